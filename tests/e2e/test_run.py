"""`run` end to end: the built agent against the fake control plane and the
stand-in tunnel client, through whole poll/apply/report cycles.

The loop's first wait is 15 seconds and a configuration's poll interval is at
least 5, so each slow test drives one agent through several turns and checks
many facts on the way; independent slow tests stay separate functions so that
xdist runs them side by side.
"""
import json
import os
import signal

import pytest

from fake_control_plane import Answer
from run_agent import (AGENT_TOKEN, CONFIG, STATUS, alive, config_answers,
                          config_doc, enroll, full, parse_record,
                          stand_in_processes, tunnel, unchanged, wait_reports)

pytest_plugins = ["fixtures_cp", "fixtures_run"]

FIRST_TICK = 15  # seconds from start-up to the loop's first turn


def expected_toml(tunnels_text):
    return ('serverAddr = "127.0.0.1"\n'
            'serverPort = 7000\n'
            '\n'
            'auth.method = "token"\n'
            'auth.token = "tunnel-secret"\n'
            'transport.protocol = "websocket"\n'
            '\n' + "\n".join(tunnels_text))


def proxy_text(name, port, domain):
    return (f'[[proxies]]\nname = "{name}"\ntype = "http"\n'
            f'localIP = "127.0.0.1"\nlocalPort = {port}\n'
            f'customDomains = ["{domain}"]\n')


def compact(value):
    """JSON text in member order (decoded bodies keep the order they came
    in), so comparing two of them also compares the order of members."""
    return json.dumps(value, separators=(",", ":"))


def split_closed_port_message(report, tid, port):
    """Checks the form of an unreachable tunnel's message and replaces the
    platform's connect error (its wording is the platform's) by "<err>"."""
    for t in report["tunnels"] or []:
        if t["id"] == tid:
            prefix = f"127.0.0.1:{port}: "
            assert t["message"].startswith(prefix), t
            assert len(t["message"]) > len(prefix), t
            t["message"] = prefix + "<err>"
    return report


def assert_clean_shutdown(run, sig=signal.SIGINT):
    """The signal ends `run` with status 0, nothing on standard output, and
    no tunnel client left behind."""
    rc = run.stop(sig)
    assert rc == 0, "\n".join(run.stderr_lines)
    assert run.stdout == b""
    assert stand_in_processes(run.data) == []
    if not run.agent.windows:  # the stand-in's own pids are Unix pids here
        for inv in run.stand_in.invocations("run"):
            assert not alive(inv.pid), inv
    # A client stopped at shutdown is not an unexpected exit.
    assert run.records("frpc exited") == []
    assert run.records("frpc restart scheduled") == []
    # Every line on standard error is a log record.
    assert all(parse_record(l) is not None for l in run.stderr_lines), \
        run.stderr_lines


def test_startup_fails_without_a_tunnel_client(agent, control_plane, tmp_path):
    """Without --frpc or QUORIN_FRPC_PATH the program is looked for beside
    the agent, where there is none."""
    data = tmp_path / "data"
    enroll(agent, control_plane, data)
    r = agent.run("run", "--data-dir", agent.native_path(data), timeout=60)
    beside = agent.path.parent / ("frpc.exe" if agent.windows else "frpc")
    assert (r.returncode, r.stdout, r.stderr.decode()) == (
        1, b"", f"frpc not found beside agent ({agent.native_path(beside)}); "
                "set QUORIN_FRPC_PATH or --frpc\n")
    assert control_plane.requests_to("GET", CONFIG) == []


def test_word_after_the_options_starts_nothing(agent, control_plane, tmp_path):
    """Option parsing stops at a plain word; the word is a usage error
    rather than the --frpc after it going unseen."""
    data = tmp_path / "data"
    enroll(agent, control_plane, data)
    before = sorted(os.listdir(data))
    r = agent.run("run", "--data-dir", agent.native_path(data), "stray",
                  "--frpc", agent.native_path(agent.frpc), timeout=60)
    assert (r.returncode, r.stdout, r.stderr) == (
        2, b"", b'unexpected argument "stray" (put quotes around a path that '
                b'contains spaces)\n')
    assert [q.target for q in control_plane.requests] == ["/api/v1/agent/enroll"]
    assert sorted(os.listdir(data)) == before  # no status, no frpc config


def test_tunnel_client_that_does_not_exist(agent, control_plane, tmp_path,
                                           start_run, listener):
    """A --frpc path is not checked at start-up; the version stays unknown
    and the first apply fails in the verification, which the report shows."""
    doc = config_doc(1, [tunnel("t-web", listener)], base_url=control_plane.url)
    config_answers(control_plane, full(doc))
    missing = tmp_path / "no-such-frpc"
    run = start_run(agent, control_plane, tmp_path, frpc_via=None,
                    extra_args=("--frpc", agent.native_path(missing)))
    [report] = wait_reports(control_plane, 1)
    [rec] = run.wait_record("initial config apply failed")
    assert rec["level"] == "WARN"
    assert rec["err"].startswith("validate pending frpc config: frpc binary: "), rec
    assert run.records("frpc version detected") == []
    agent_part = report["agent"]
    assert list(agent_part) == ["uptimeSeconds", "tunnelClientRunning",
                                "applyState", "lastError"]  # no version member
    assert agent_part["tunnelClientRunning"] is False
    assert agent_part["applyState"] == "failed"
    assert agent_part["lastError"] == rec["err"]
    assert report["configVersion"] == 0
    assert report["tunnels"] is None  # nothing applied yet
    # The rejected text stays pending; nothing was swapped in.
    assert (run.data / "frpc.pending.toml").exists()
    assert not (run.data / "frpc.toml").exists()
    assert_clean_shutdown(run)


def test_configuration_lifecycle(agent, control_plane, tmp_path, start_run,
                                 listener, closed_port):
    """Start-up apply, a second version rotating the files and restarting the
    client, an unchanged answer, a rejected version, then Ctrl+C."""
    cp = control_plane
    v1_tunnels = [tunnel("t-web", listener, domain="Shop.Example.test",
                         name="Web Shop"),
                  tunnel("t-down", closed_port, domain="down.example.test"),
                  tunnel("t-off", closed_port, enabled=False)]
    v2_tunnels = [tunnel("t-web", listener, domain="shop2.example.test",
                         name="Web Shop")]
    v1 = config_doc(1, v1_tunnels, base_url=cp.url)
    v2 = config_doc(2, v2_tunnels, base_url=cp.url)
    v3 = config_doc(3, [tunnel("t-new", listener)], base_url=cp.url)
    rejection = "rejected by the stand-in\nsecond line"
    run_box = []

    def reject_v3():
        # Runs before the agent sees v3, so its verification is refused.
        run_box[0].stand_in.set(verify_exit=1,
                                verify_output=rejection.replace("\n", "\\n"))
        return full(v3)

    config_answers(cp, full(v1), full(v2), unchanged(2), reject_v3)
    run = start_run(agent, cp, tmp_path)
    run_box.append(run)
    data, stand_in = run.data, run.stand_in
    native = agent.native_path

    # ---- start-up: first poll, apply, start, report -------------------------
    [r0] = wait_reports(cp, 1)
    polls = cp.requests_to("GET", CONFIG)
    assert polls[0].target == f"{CONFIG}?knownVersion=0"
    assert polls[0].header("Authorization") == f"Bearer {AGENT_TOKEN}"
    post = cp.requests_to("POST", STATUS)[0]
    assert post.header("Authorization") == f"Bearer {AGENT_TOKEN}"
    assert post.header("Content-Type") == "application/json"
    [ver] = run.records("frpc version detected")
    assert (ver["level"], ver["version"]) == ("INFO", "0.70.0")

    stand_in.wait_invocations("run", 1)  # the client logs once it runs
    v1_text = expected_toml([
        proxy_text("Web_Shop", listener, "shop.example.test"),
        proxy_text("t-down", closed_port, "down.example.test")])
    assert (data / "frpc.toml").read_bytes() == v1_text.encode()
    assert not (data / "frpc.pending.toml").exists()
    assert not (data / "frpc.toml.bak").exists()
    invs = stand_in.invocations()
    assert [(i.mode, i.args) for i in invs] == [
        ("version", ["-v"]),
        ("verify", ["verify", "-c", native(data / "frpc.pending.toml")]),
        ("run", ["-c", native(data / "frpc.toml")])]
    first_client = stand_in_processes(data)
    assert len(first_client) == 1

    assert 0 <= r0["agent"]["uptimeSeconds"] < FIRST_TICK
    r0["agent"]["uptimeSeconds"] = 0
    split_closed_port_message(r0, "t-down", closed_port)
    assert compact(r0) == compact({
            "configVersion": 1,
            "agent": {"uptimeSeconds": 0, "tunnelClientRunning": True,
                      "tunnelClientVersion": "0.70.0", "applyState": "active"},
            "tunnels": [
                {"id": "t-web", "connected": True, "localReachable": True,
                 "message": f"127.0.0.1:{listener} reachable"},
                {"id": "t-down", "connected": True, "localReachable": False,
                 "message": f"127.0.0.1:{closed_port}: <err>"},
                {"id": "t-off", "connected": False, "localReachable": False}],
    })

    # ---- first tick: version 2 rotates the files and restarts the client -----
    r0_, r1 = wait_reports(cp, 2, timeout=FIRST_TICK + 30)
    polls = cp.requests_to("GET", CONFIG)
    assert polls[1].target == f"{CONFIG}?knownVersion=1"
    assert polls[1].time - polls[0].time >= FIRST_TICK - 0.5
    assert (data / "frpc.toml.bak").read_bytes() == v1_text.encode()
    v2_text = expected_toml([proxy_text("Web_Shop", listener,
                                        "shop2.example.test")])
    assert (data / "frpc.toml").read_bytes() == v2_text.encode()
    assert not (data / "frpc.pending.toml").exists()
    runs = stand_in.wait_invocations("run", 2)
    assert len(runs) == 2 and runs[1].args == ["-c", native(data / "frpc.toml")]
    second_client = stand_in_processes(data)
    assert len(second_client) == 1 and second_client != first_client
    assert r1["configVersion"] == 2
    assert r1["agent"]["applyState"] == "active"
    assert r1["agent"]["tunnelClientRunning"] is True
    assert r1["agent"]["uptimeSeconds"] >= FIRST_TICK - 1
    assert r1["tunnels"] == [{"id": "t-web", "connected": True,
                              "localReachable": True,
                              "message": f"127.0.0.1:{listener} reachable"}]

    # ---- second tick, 5 s later: unchanged; nothing is touched --------------
    *_, r2 = wait_reports(cp, 3, timeout=30)
    polls = cp.requests_to("GET", CONFIG)
    assert polls[2].target == f"{CONFIG}?knownVersion=2"
    # The configuration's poll interval (5 s) now governs the wait.
    assert 5 - 0.5 <= polls[2].time - polls[1].time < FIRST_TICK - 1
    assert len(stand_in.invocations("verify")) == 2
    assert stand_in_processes(data) == second_client
    assert r2["configVersion"] == 2
    assert r2["agent"]["applyState"] == "active"
    assert "lastError" not in r2["agent"]

    # ---- third tick: version 3 is rejected by the verification --------------
    *_, r3 = wait_reports(cp, 4, timeout=30)
    polls = cp.requests_to("GET", CONFIG)
    assert polls[3].target == f"{CONFIG}?knownVersion=2"
    err = ("validate pending frpc config: frpc verify: exit status 1: "
           + rejection)
    assert r3["agent"]["applyState"] == "failed"
    assert r3["agent"]["lastError"] == err
    assert r3["agent"]["tunnelClientRunning"] is True
    assert r3["configVersion"] == 2
    assert [t["id"] for t in r3["tunnels"]] == ["t-web"]  # still version 2's
    [warn] = run.wait_record("config poll/apply failed")
    assert (warn["level"], warn["err"]) == ("WARN", err)
    # frpc.toml still holds what the client runs on (a restart would run
    # version 2, as the reports say), the backup stays, and the rejected
    # text stays pending.
    assert run.records("restored previous frpc config after apply failure") == []
    assert (data / "frpc.toml").read_bytes() == v2_text.encode()
    assert (data / "frpc.toml.bak").read_bytes() == v1_text.encode()
    assert b't-new.example.test' in (data / "frpc.pending.toml").read_bytes()
    # The running client was left alone.
    assert len(stand_in.invocations("run")) == 2
    assert stand_in_processes(data) == second_client

    assert run.records("status report failed") == []
    assert_clean_shutdown(run)


def test_refusals_leave_the_running_client_alone(agent, control_plane, tmp_path,
                                                 start_run, listener):
    """A failed status report, a configuration for another agent and a 401
    are logged; the agent keeps its configuration and its client."""
    cp = control_plane
    v1 = config_doc(1, [tunnel("t-web", listener)], base_url=cp.url)
    other = config_doc(2, [tunnel("t-x", listener)], base_url=cp.url,
                       agent_id="agent-2")
    config_answers(cp, full(v1), full(other),
                   Answer(401, "token revoked"), unchanged(1))
    cp.queue("POST", STATUS, 500, "boom")
    run = start_run(agent, cp, tmp_path, frpc_via="env")

    [failed] = run.wait_record("status report failed")
    assert (failed["level"], failed["err"]) == (
        "WARN", "status report: HTTP 500: boom")
    client = stand_in_processes(run.data)
    assert len(client) == 1

    reports = wait_reports(cp, 3, timeout=FIRST_TICK + 35)
    polls = cp.requests_to("GET", CONFIG)
    assert [p.target for p in polls[:3]] == [
        f"{CONFIG}?knownVersion=0", f"{CONFIG}?knownVersion=1",
        f"{CONFIG}?knownVersion=1"]
    # The records went out before the report; their lines may still be on
    # the way through the pipe.
    warns = run.wait_record("config poll/apply failed", count=2)
    assert [w["err"] for w in warns[:2]] == ["config agentId mismatch",
                                             "config poll unauthorized"]
    for r in reports[1:]:
        assert r["configVersion"] == 1
        assert r["agent"]["applyState"] == "active"
        assert r["agent"]["tunnelClientRunning"] is True
        assert "lastError" not in r["agent"]
        assert [t["id"] for t in r["tunnels"]] == ["t-web"]
    assert len(run.stand_in.invocations("verify")) == 1
    assert len(run.stand_in.invocations("run")) == 1
    assert stand_in_processes(run.data) == client
    assert b"t-x" not in (run.data / "frpc.toml").read_bytes()
    assert len(run.records("status report failed")) == 1

    if agent.windows:
        assert_clean_shutdown(run, signal.SIGINT)
    else:
        assert_clean_shutdown(run, signal.SIGTERM)


def test_exited_client_is_restarted_on_the_first_turn_5_seconds_later(
        agent, control_plane, tmp_path, start_run, listener):
    """The clients here end soon after their start. Ticks come every 5 s plus
    the tick's own time, so the turn right after an exit is too early and
    the one after it restarts the client. The second client lives 2.5 s, so
    that a slow tick (Wine on a busy machine) neither comes late enough to
    restart it nor early enough to find it still running."""
    cp = control_plane
    config_answers(cp, full(config_doc(1, [tunnel("t-web", listener)],
                                       base_url=cp.url)), unchanged(1))
    run = start_run(agent, cp, tmp_path,
                    control={"run_exit_after_ms": 1000, "run_exit": 3,
                             "run_output": "stand-in speaking\\n"})
    stand_in = run.stand_in

    [exited] = run.wait_record("frpc exited")
    assert (exited["level"], exited["err"]) == ("WARN", "exit status 3")
    [sched] = run.wait_record("frpc restart scheduled")
    assert sched["level"] == "INFO"
    assert list(sched.items())[3:] == [("after", "5s"), ("failures", "1")]
    # The client's output goes to the agent's standard output and error.
    assert b"stand-in speaking\n" in run.stdout
    assert "stand-in speaking" in run.stderr_lines

    # The first tick (15 s) restarts it; this one ends cleanly (status 0).
    stand_in.set(run_exit_after_ms=2500, run_exit=0)
    reports = wait_reports(cp, 2, timeout=FIRST_TICK + 30)
    assert len(stand_in.wait_invocations("run", 2)) == 2
    assert reports[1]["agent"]["tunnelClientRunning"] is True
    run.wait_record("frpc restart scheduled", count=2)

    # Next tick: about 2.5 s after that exit, too early for a restart.
    reports = wait_reports(cp, 3, timeout=30)
    assert len(stand_in.invocations("run")) == 2
    assert reports[2]["agent"]["tunnelClientRunning"] is False
    assert reports[2]["tunnels"][0]["connected"] is False
    assert reports[2]["tunnels"][0]["localReachable"] is True

    # The tick after it restarts the client, which now stays up.
    stand_in.set()
    reports = wait_reports(cp, 4, timeout=30)
    assert len(stand_in.wait_invocations("run", 3)) == 3
    assert reports[3]["agent"]["tunnelClientRunning"] is True
    assert reports[3]["agent"]["applyState"] == "active"
    # A clean exit is rescheduled without an "frpc exited" record.
    assert len(run.records("frpc exited")) == 1
    assert len(run.records("frpc restart scheduled")) == 2

    rc = run.stop(signal.SIGINT)
    assert rc == 0
    assert stand_in_processes(run.data) == []
    assert len(stand_in.invocations("run")) == 3


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM],
                         ids=["interrupt", "terminate"])
def test_signal_ends_run_cleanly(agent, control_plane, tmp_path, start_run,
                                 listener, sig):
    if agent.windows and sig == signal.SIGTERM:
        pytest.skip("a Windows program has no terminate signal from a Unix "
                    "process; its terminate is console close or shutdown")
    config_answers(control_plane, full(config_doc(
        1, [tunnel("t-web", listener)], base_url=control_plane.url)))
    run = start_run(agent, control_plane, tmp_path)
    [report] = wait_reports(control_plane, 1)
    assert report["agent"]["tunnelClientRunning"] is True
    run.stand_in.wait_invocations("run", 1)
    assert len(stand_in_processes(run.data)) == 1
    assert_clean_shutdown(run, sig)
