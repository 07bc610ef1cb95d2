"""`run` with the real frpc against a real frps (frpc.exe under Wine for the
Windows agent): what the agent says of the tunnels is what frpc says of them.
A proxy that frps refuses, frps going away and coming back, each shows in the
records, the status reports and `quorin-agent status`; frpc's output reaches
the agent's streams as the one-window rule says. Skipped, with the reason,
where the frp programs are not on the machine."""
import json
import signal
import subprocess
import time

from run_agent import (STATUS, config_answers, config_doc, full, status_reports,
                       tunnel, unchanged)

pytest_plugins = ["fixtures_cp", "fixtures_run", "fixtures_frp"]

WEB, SHOP = "web.e2e.test", "shop.e2e.test"


def frpc_program(agent, real_frp):
    return real_frp / ("frpc.exe" if agent.windows else "frpc")


def tunnels_doc(cp, frps, web_port, shop_port):
    doc = config_doc(1, [tunnel("t-web", web_port, domain=WEB, name="Web"),
                         tunnel("t-shop", shop_port, domain=SHOP,
                                name="Shop")],
                     base_url=cp.url, poll=5)
    doc["tunnel"].update(serverPort=frps.bind_port, authToken=frps.token)
    return doc


def connected(report):
    return {t["id"]: t["connected"] for t in report["tunnels"] or []}


def wait_report(cp, want, after=0, timeout=60.0):
    """The first status report after the first `after` ones for which
    want(report) holds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for r in status_reports(cp)[after:]:
            if want(r):
                return r
        time.sleep(0.1)
    raise TimeoutError(f"no such report among {status_reports(cp)[after:]}")


def status(agent, data):
    r = agent.run("status", "--data-dir", agent.native_path(data), "--json")
    return r.returncode, json.loads(r.stdout) if r.stdout.strip() else None


def states(view):
    return {t["id"]: t["state"] for t in view["tunnels"]}


def test_tunnels_are_what_frpc_says(agent, real_frp, control_plane, tmp_path,
                                    start_run, make_frps, web_service,
                                    run_frpc):
    cp = control_plane
    frps = make_frps(tmp_path)
    web_port, shop_port = web_service("web here"), web_service("shop here")
    # Another client holds the shop's domain first: frps refuses it to us.
    squatter = run_frpc(real_frp, frps, [("squat", SHOP, web_service("other"))],
                        tmp_path)
    config_answers(cp, full(tunnels_doc(cp, frps, web_port, shop_port)),
                   unchanged(1))
    run = start_run(agent, cp, tmp_path, frpc_via=None,
                    extra_args=("--frpc", agent.native_path(
                        frpc_program(agent, real_frp))))

    # ---- up: the web tunnel carries traffic, the shop's is refused ----------
    run.wait_record("tunnel online", timeout=60)
    [off] = run.wait_record("tunnel offline")
    assert (off["name"], off["reason"]) == ("Shop", "router config conflict")
    assert [r["name"] for r in run.records("tunnel online")] == ["Web"]
    [applied] = run.records("config applied")
    assert (applied["version"], applied["tunnels"]) == ("1", "2")
    assert [(r["name"], r["domain"], r["local"])
            for r in run.records("tunnel configured")] == [
        ("Web", WEB, f"127.0.0.1:{web_port}"),
        ("Shop", SHOP, f"127.0.0.1:{shop_port}")]
    first = wait_report(cp, lambda r: r["tunnels"] is not None)
    assert connected(first) == {"t-web": True, "t-shop": False}
    assert frps.fetch(WEB) == (200, "web here")
    code, view = status(agent, run.data)
    assert code == 3 and view["running"] and not view["stale"], view
    assert states(view) == {"t-web": "online", "t-shop": "offline"}
    assert view["frpc"]["server"] == "logged in"

    # ---- frps goes away: no tunnel is connected while frpc runs --------------
    squatter.kill()
    frps.stop()
    down = time.monotonic()
    offline = run.wait_record("tunnel offline", count=2, timeout=30)[-1]
    assert offline["name"] == "Web"
    assert offline["reason"].startswith("frpc not logged in"), offline
    seen_down = len(status_reports(cp))
    report = wait_report(cp, lambda r: r["agent"]["tunnelClientRunning"] and
                         not any(connected(r).values()), after=seen_down)
    assert connected(report) == {"t-web": False, "t-shop": False}
    code, view = status(agent, run.data)
    assert code == 3, view
    assert view["frpc"]["server"] == "not logged in"
    assert set(states(view).values()) == {"offline"}

    # ---- frps is back: frpc logs in again and both tunnels come online ------
    frps.start()
    onlines = run.wait_record("tunnel online", count=3, timeout=60)
    assert sorted(r["name"] for r in onlines[1:]) == ["Shop", "Web"]
    assert time.monotonic() - down < 120
    report = wait_report(cp, lambda r: all(connected(r).values()),
                         after=len(status_reports(cp)) - 1)
    assert connected(report) == {"t-web": True, "t-shop": True}
    assert frps.fetch(SHOP) == (200, "shop here")
    code, view = status(agent, run.data)
    assert code == 0, view
    assert set(states(view).values()) == {"online"}

    # ---- stop ----------------------------------------------------------------
    assert run.stop() == 0
    run.wait_record("agent stopping", timeout=5)
    code, view = status(agent, run.data)
    assert code == 4 and not view["running"], view
    # Two streams that are not one object each get frpc's output (its own
    # log, colours and all).
    banner = b"start frpc service for config file"
    assert run.stdout.count(banner) == 1
    assert sum(banner.decode() in l for l in run.stderr_lines) == 1


def test_frpc_output_once_on_one_stream(agent, real_frp, control_plane,
                                        tmp_path, make_frps, web_service):
    """Standard output and standard error on one pipe: each of frpc's lines
    shows once, and every record still starts a line."""
    cp = control_plane
    frps = make_frps(tmp_path)
    web_port = web_service("web here")
    doc = tunnels_doc(cp, frps, web_port, web_port)
    doc["tunnels"] = doc["tunnels"][:1]
    config_answers(cp, full(doc), unchanged(1))
    from run_agent import enroll
    data = tmp_path / "data"
    enroll(agent, cp, data)
    cp.answer("POST", STATUS, 204)
    proc = subprocess.Popen(
        agent.command("run", "--data-dir", agent.native_path(data), "--frpc",
                      agent.native_path(frpc_program(agent, real_frp))),
        env=agent.env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT)
    try:
        out = b""
        deadline = time.monotonic() + 60
        while b'msg="tunnel online"' not in out:
            assert time.monotonic() < deadline, out.decode(errors="replace")
            out += proc.stdout.read1(65536)
        proc.send_signal(signal.SIGINT)
        out += proc.communicate(timeout=30)[0]
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(10)
    assert proc.returncode == 0, out.decode(errors="replace")
    assert out.count(b"start frpc service for config file") == 1
    assert out.count(b"[Web] start proxy success") == 1


def test_frpc_output_cannot_forge_records(agent, real_frp, control_plane,
                                          tmp_path, start_run, make_frps,
                                          web_service):
    """A tunnel id (the proxy name when the tunnel has no name) is the
    control plane's text, which frpc prints as it is: on the agent's own
    streams it cannot rewrite a line, send a control sequence or pass for a
    record."""
    cp = control_plane
    frps = make_frps(tmp_path)
    forged = ("x\r\ntime=2026-12-18T00:00:00.000Z level=WARN msg=FORGED"
              "\u009b31m")
    doc = config_doc(1, [tunnel(forged, web_service("web"), domain=WEB)],
                     base_url=cp.url, poll=5)
    doc["tunnel"].update(serverPort=frps.bind_port, authToken=frps.token)
    config_answers(cp, full(doc), unchanged(1))
    run = start_run(agent, cp, tmp_path, frpc_via=None,
                    extra_args=("--frpc", agent.native_path(
                        frpc_program(agent, real_frp))))
    deadline = time.monotonic() + 60
    while not any("start proxy success" in l for l in run.stderr_lines):
        assert time.monotonic() < deadline, run.stderr_lines
        time.sleep(0.1)
    assert run.stop() == 0
    err = "\n".join(run.stderr_lines)
    assert "msg=FORGED" in err  # frpc did print the name
    assert [r for r in run.records() if r["msg"] == "FORGED"] == []
    for raw in ("\r", "\u009b", "\x1b"):
        assert raw not in err, repr(raw)
    assert "\ufffdtime=2026-12-18T00:00:00.000Z level=WARN msg=FORGED" in err
