"""`status` end to end: the verdict from the lock that a running agent holds
and the status file beside it, with its exit status, text and JSON.

The status files here are written by the test: what matters is how `status`
reads them. A real `run` holds the lock; its stand-in's `frpc -v` hangs, so the
agent stays in its start-up (lock held, up to the 10-second probe limit) while
the test looks."""
import datetime
import json
import os
import signal

from run_agent import kill_all, stand_ins_steered_by

pytest_plugins = ["fixtures_cp", "fixtures_run"]

UTC = {"TZ": "UTC"}  # times in the text show on a UTC wall clock (Wine too)


def utc_now():
    return datetime.datetime.now(datetime.timezone.utc).strftime(
        "%Y-%m-%dT%H:%M:%SZ")


def compact(value):
    return json.dumps(value, separators=(",", ":"))


def status_doc(updated, offline=False, stopped=None):
    """A status file in the agent's own member order, empty optional members
    left out as the agent leaves them out."""
    admin = {"id": "t-admin", "name": "Admin", "domain": "admin.example.test",
             "localAddr": "127.0.0.1:9090", "enabled": True,
             "connected": True, "state": "online", "localReachable": True}
    if offline:
        admin = {**{k: v for k, v in admin.items() if k != "localReachable"},
                 "state": "offline", "reason": "router config conflict",
                 "localReachable": False,
                 "localMessage": "127.0.0.1:9090: connection refused"}
    doc = {"pid": 4242, "startedAt": "2026-12-17T23:40:01Z",
           "updatedAt": updated}
    if stopped:
        doc["stoppedAt"] = stopped
    doc.update({
        "pollIntervalSeconds": 30, "configVersion": 3, "applyState": "active",
        "lastContact": "2026-12-17T23:45:02Z",
        "frpc": {"running": True, "version": "0.70.0", "server": "logged in"},
        "tunnels": [admin]})
    return doc


def write_status(data, doc):
    tmp = data / "status.json.tmp"
    tmp.write_text(compact(doc) + "\n")
    os.replace(tmp, data / "status.json")


def status(agent, data, *args):
    return agent.run("status", "--data-dir", agent.native_path(data), *args,
                     env=UTC)


def test_missing_data_directory(agent, tmp_path):
    missing = agent.native_path(tmp_path / "missing")
    want = (1, b"", f"no agent data in {missing}: the directory does not "
                    f"exist (run enroll first, or pass --data-dir)\n".encode())
    r = agent.run("status", "--data-dir", missing)
    assert (r.returncode, r.stdout, r.stderr) == want
    # Without --data-dir, the directory `run` would use.
    r = agent.run("status", "--json", env={"QUORIN_AGENT_DATA": missing})
    assert (r.returncode, r.stdout, r.stderr) == want
    assert not (tmp_path / "missing").exists()


def test_no_agent_running(agent, tmp_path):
    data = tmp_path / "data"
    data.mkdir(mode=0o700)
    native = agent.native_path(data)
    r = status(agent, data)
    assert (r.returncode, r.stdout, r.stderr) == (
        4, f"quorin-agent is not running (no status recorded in "
           f"{native})\n".encode(), b"")
    assert os.listdir(data) == []  # not even a lock file

    doc = status_doc("2026-12-17T23:50:00Z", stopped="2026-12-17T23:50:00Z")
    write_status(data, doc)
    r = status(agent, data)
    assert (r.returncode, r.stderr) == (4, b"")
    assert r.stdout.decode().splitlines()[:2] == [
        "quorin-agent: not running (stopped 2026-12-17 23:50:00)",
        "last known state, from the run started 2026-12-17 23:40:01 (pid "
        "4242), updated 2026-12-17 23:50:00:"]
    r = status(agent, data, "--json")
    assert (r.returncode, r.stderr) == (4, b"")
    assert r.stdout == ('{"running":false,"stale":false,' + compact(doc)[1:] +
                        "\n").encode()


def test_running_agent(agent, control_plane, tmp_path, start_run):
    run = start_run(agent, control_plane, tmp_path,
                    control={"version_delay_ms": "forever"})
    try:
        run.stand_in.wait_invocations("version", 1)  # after the lock
        data = run.data

        write_status(data, status_doc(utc_now()))
        r = status(agent, data)
        assert (r.returncode, r.stderr) == (0, b""), r.stdout
        assert r.stdout.decode().splitlines() == [
            "quorin-agent: running since 2026-12-17 23:40:01 (pid 4242)",
            "configuration: version 3, active",
            "frpc: running, version 0.70.0, logged in to the server",
            "control plane: last contact 2026-12-17 23:45:02",
            "tunnels:",
            "  Admin  admin.example.test -> 127.0.0.1:9090  online, local "
            "service reachable"]

        doc = status_doc(utc_now(), offline=True)
        write_status(data, doc)
        r = status(agent, data)
        assert (r.returncode, r.stderr) == (3, b""), r.stdout
        assert r.stdout.decode().splitlines()[-3:] == [
            "  Admin  admin.example.test -> 127.0.0.1:9090  offline (router "
            "config conflict), local service unreachable: 127.0.0.1:9090: "
            "connection refused",
            "not online: 1 of 1 enabled tunnels (see why above)",
            "a local service that is unreachable must be started, or its "
            "address corrected in the control plane"]
        write_status(data, doc)
        r = status(agent, data, "--json")
        assert (r.returncode, r.stderr) == (3, b"")
        assert json.loads(r.stdout) == {"running": True, "stale": False, **doc}
        assert r.stdout == ('{"running":true,"stale":false,' +
                            compact(doc)[1:] + "\n").encode()
        assert run.proc.poll() is None, "\n".join(run.stderr_lines)

        # The lock goes with the agent; its file is the last known state.
        assert run.stop(signal.SIGINT) == 0
        r = status(agent, data)
        assert r.returncode == 4, r.stdout
        assert r.stdout.startswith(b"quorin-agent: not running")
    finally:
        kill_all(stand_ins_steered_by(run.stand_in))
