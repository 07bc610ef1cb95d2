"""One agent per data directory, end to end: a second `run` (or an `enroll`)
on a directory that a running agent holds refuses with one line and touches
nothing; the lock goes with the process that held it, however it ended."""
import os
import signal
import subprocess

import pytest

from run_agent import (CONFIG, ENROLL, config_doc, full, stand_in_processes,
                       tunnel, unchanged, wait_reports, wait_status_file)

pytest_plugins = ["fixtures_cp", "fixtures_run"]


def refusal(agent, data):
    return (f"another quorin-agent is already running with data directory "
            f"{agent.native_path(data)}\n").encode()


def serve_first_config(cp, port):
    """Version 1 to an agent that knows none, "unchanged" to one that has it,
    so every new agent applies and a running one never rewrites a file. An
    agent that starts polls with knownVersion=0; counting those polls counts
    the agents that got past start-up."""
    doc = config_doc(1, [tunnel("t-web", port)], base_url=cp.url)

    def script(rec):
        if (rec.method, rec.path) != ("GET", CONFIG):
            return None
        return full(doc) if rec.query == "knownVersion=0" else unchanged(1)

    cp.script(script)


def fresh_polls(cp):
    return [r for r in cp.requests_to("GET", CONFIG)
            if r.query == "knownVersion=0"]


def snapshot(data):
    """Every file of the data directory: name, bytes and modification time."""
    out = {}
    for name in sorted(os.listdir(data)):
        st = os.stat(data / name)
        out[name] = ((data / name).read_bytes(), st.st_mtime_ns, st.st_mode)
    return out


def start_applied(agent, cp, tmp_path, start_run, listener):
    """An enrolled agent that has applied version 1 and runs the stand-in."""
    serve_first_config(cp, listener)
    run = start_run(agent, cp, tmp_path)
    wait_reports(cp, 1)
    run.stand_in.wait_invocations("run", 1)
    # The agent records its report in status.json right after sending it;
    # from then on its files stay as they are until the next turn.
    wait_status_file(run.data, lambda s: s["tunnels"] and all(
        t.get("localMessage") for t in s["tunnels"] if t["enabled"]))
    return run


def test_second_run_refuses_and_touches_nothing(agent, control_plane, tmp_path,
                                                start_run, rerun, listener):
    cp = control_plane
    first = start_applied(agent, cp, tmp_path, start_run, listener)
    data, stand_in = first.data, first.stand_in
    assert "agent.lock" in os.listdir(data)
    files = snapshot(data)
    calls = stand_in.invocations()
    clients = stand_in_processes(data)
    assert len(clients) == 1

    second = agent.run("run", "--data-dir", agent.native_path(data),
                       "--frpc", agent.native_path(agent.frpc),
                       env=stand_in.env(), timeout=60)
    assert (second.returncode, second.stdout, second.stderr) == (
        1, b"", refusal(agent, data))
    assert snapshot(data) == files
    assert stand_in.invocations() == calls
    assert stand_in_processes(data) == clients
    assert len(fresh_polls(cp)) == 1  # the first agent's only
    assert first.proc.poll() is None

    # Once the holder has stopped, the next agent starts as usual.
    assert first.stop(signal.SIGINT) == 0
    third = rerun(first)
    stand_in.wait_invocations("run", 2)
    assert len(fresh_polls(cp)) == 2
    assert third.stop(signal.SIGINT) == 0
    assert third.stdout == b""


def take_lock_file_away(agent, data, how):
    """Removes or renames agent.lock as a user of that system would: rm and
    mv on Linux, del and ren on Windows (under Wine a Unix rm or mv would go
    round Windows' rules)."""
    path = data / "agent.lock"
    if not agent.windows:
        if how == "remove":
            os.remove(path)
        else:
            os.rename(path, data / "agent.lock.old")
        return
    cmd = (["del", agent.native_path(path)] if how == "remove" else
           ["ren", agent.native_path(path), "agent.lock.old"])
    subprocess.run(["wine", "cmd", "/c", *cmd], env=agent.env(),
                   capture_output=True, timeout=60, stdin=subprocess.DEVNULL)


@pytest.mark.parametrize("how", ["remove", "rename"])
def test_taking_the_lock_file_away_lets_no_second_agent_in(
        agent, control_plane, tmp_path, start_run, listener, how):
    """On Linux the directory itself stays locked once agent.lock is gone;
    on Windows the file cannot be deleted or renamed while the agent holds
    it."""
    cp = control_plane
    first = start_applied(agent, cp, tmp_path, start_run, listener)
    data, stand_in = first.data, first.stand_in
    take_lock_file_away(agent, data, how)
    calls = stand_in.invocations()
    clients = stand_in_processes(data)

    second = agent.run("run", "--data-dir", agent.native_path(data),
                       "--frpc", agent.native_path(agent.frpc),
                       env=stand_in.env(), timeout=60)
    assert (second.returncode, second.stdout, second.stderr) == (
        1, b"", refusal(agent, data))
    assert stand_in.invocations() == calls
    assert stand_in_processes(data) == clients
    assert len(fresh_polls(cp)) == 1
    assert (data / "agent.lock").exists() == agent.windows
    # `status` still sees the agent that runs there.
    status = agent.run("status", "--data-dir", agent.native_path(data))
    assert status.returncode != 4, status.stdout
    assert first.proc.poll() is None
    assert first.stop(signal.SIGINT) == 0


def test_enroll_refuses_while_run_holds_the_directory(agent, control_plane,
                                                      tmp_path, start_run,
                                                      listener):
    """Replacing the credential under a running agent would leave it working
    as the old agent while the file names a new one: enroll refuses before
    it sends the one-time token, and works again once the agent has gone."""
    cp = control_plane
    run = start_applied(agent, cp, tmp_path, start_run, listener)
    data = run.data
    files = snapshot(data)
    enrolls = len(cp.requests_to("POST", ENROLL))
    args = ["enroll", "--server", cp.url, "--token", "second-token",
            "--data-dir", agent.native_path(data)]

    refused = agent.run(*args)
    assert (refused.returncode, refused.stdout, refused.stderr) == (
        1, b"", refusal(agent, data))
    assert len(cp.requests_to("POST", ENROLL)) == enrolls
    assert snapshot(data) == files
    assert run.proc.poll() is None

    assert run.stop(signal.SIGINT) == 0
    again = agent.run(*args)
    assert again.returncode == 0, again.stderr
    assert len(cp.requests_to("POST", ENROLL)) == enrolls + 1


def test_killed_agent_leaves_no_stale_lock(agent, control_plane, tmp_path,
                                           start_run, rerun, listener):
    """The system drops the lock with the process. The tunnel client it
    started never held the lock, so the next start does not depend on how
    soon that client goes."""
    cp = control_plane
    first = start_applied(agent, cp, tmp_path, start_run, listener)
    first.proc.send_signal(signal.SIGKILL)
    first.proc.wait(30)

    second = rerun(first)
    first.stand_in.wait_invocations("run", 2)
    assert len(fresh_polls(cp)) == 2
    assert second.proc.poll() is None, "\n".join(second.stderr_lines)
    assert second.stop(signal.SIGINT) == 0


def test_run_before_enrollment_creates_nothing(agent, tmp_path):
    data = tmp_path / "never-enrolled"
    r = agent.run("run", "--data-dir", agent.native_path(data))
    assert (r.returncode, r.stdout, r.stderr) == (
        1, b"", b"credential not found (run enroll first)\n")
    assert not data.exists()
