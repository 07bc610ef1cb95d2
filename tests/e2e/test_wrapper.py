"""`run` with frpc behind a wrapper that forgot `exec` (a shell script on
Linux, a .cmd file under Wine), and with a frpc that leaves something of its
own running on the output pipe: the agent deals with the whole tree, never
with the direct child alone.

- a configuration change leaves exactly one client running;
- an interrupt still ends `run` within the bound of test_shutdown.py (1 s on
  Linux, 3 s under Wine) and leaves nothing of the tree;
- a SIGKILL of the agent leaves nothing of the tree (test_orphans.py);
- `frpc -v` and `frpc verify` end at their limits (10 s and 30 s) even when
  a grandchild keeps the output pipe open, and at once when only that
  grandchild is left;
- once on Linux, the real frpc behind `sh` against a real frps."""
import os
import re
import signal
import time

import pytest

from run_agent import (CONFIG, alive, config_answers, config_doc, full,
                       kill_all, live_processes, tunnel, unchanged)

pytest_plugins = ["fixtures_cp", "fixtures_run", "fixtures_frp"]

FIRST_TICK = 15  # seconds from start-up to the loop's first turn

# The programs a wrapper's tree is made of (the agent's own guard on Linux
# too, which must not outlive it either).
TREE_PROGRAMS = ("frpc", "frpc.exe", "sh", "cmd.exe", "quorin-agent",
                 "quorin-agent.exe")


def write_wrapper(agent, directory, program):
    """A wrapper around `program` that runs it as its child (no `exec`) and
    writes its own pid and arguments to wrapper.log beside it."""
    directory.mkdir(parents=True, exist_ok=True)
    log = directory / "wrapper.log"
    if agent.windows:
        path = directory / "frpc-wrapper.cmd"
        path.write_bytes(
            f'@echo %* >> "{agent.native_path(log)}"\r\n'
            f'@"{agent.native_path(program)}" %*\r\n'.encode())
    else:
        path = directory / "frpc-wrapper.sh"
        path.write_text("#!/bin/sh\n"
                        f'echo "$$ $*" >> "{log}"\n'
                        f'"{program}" "$@"\n'
                        f'echo "$$ ended: $?" >> "{log}"\n')
        path.chmod(0o755)
    return path


def members(run):
    """(pid, command line) of the live processes of the agent's children's
    trees (wrappers, stand-ins, their lingering children, the agent's
    guards): those whose environment names this test's control file, the
    agent itself left out."""
    names = {str(run.stand_in.control).encode(),
             run.agent.native_path(run.stand_in.control).encode()}
    return [(pid, " ".join(argv).strip())
            for pid, argv, environ in live_processes(*TREE_PROGRAMS)
            if pid != run.proc.pid and any(n in environ for n in names)]


def tree(run):
    return [pid for pid, _ in members(run)]


def clients(run):
    """The live stand-ins of this test in run mode."""
    return [pid for pid, line in members(run)
            if re.split(r"[\\/]", line.split(" ")[0])[-1].lower()
            in ("frpc", "frpc.exe") and "-c" in line.split(" ")]


def lingering(run):
    """The live children that stand-ins started with `spawn`."""
    return [pid for pid, line in members(run) if line.endswith(" linger")]


def wait_until(cond, timeout):
    deadline = time.monotonic() + timeout
    while not cond() and time.monotonic() < deadline:
        time.sleep(0.05)
    return cond()


def wrappers(run):
    return [pid for pid, line in members(run)
            if re.split(r"[\\/]", line.split(" ")[0])[-1].lower()
            in ("sh", "cmd.exe")]


@pytest.fixture
def runs(start_run):
    """start_run, and at teardown whatever is left of the trees, which the
    fixture's own clean-up (by the data folder on command lines) misses."""
    started = []

    def start(*args, **kw):
        run = start_run(*args, **kw)
        started.append(run)
        return run

    yield start
    for run in started:
        if run.proc.poll() is None:
            run.proc.kill()
            run.proc.wait(10)
        kill_all(tree(run))


def start_wrapped(agent, cp, tmp_path, runs, control=None):
    wrapper = write_wrapper(agent, tmp_path / "wrap", agent.frpc)
    return runs(agent, cp, tmp_path, frpc_via=None, control=control,
                extra_args=("--frpc", agent.native_path(wrapper)))


def two_versions(cp, listener):
    """Version 1, then version 2 (another domain) on the first tick."""
    v1 = config_doc(1, [tunnel("t-web", listener)], base_url=cp.url)
    v2 = config_doc(2, [tunnel("t-web", listener, domain="v2.example.test")],
                    base_url=cp.url)
    config_answers(cp, full(v1), full(v2), unchanged(2))


def test_config_change_then_interrupt(agent, control_plane, tmp_path,
                                      runs, listener):
    """After a configuration change exactly one wrapper and one client run;
    an interrupt then ends `run` within the shutdown bound, with nothing of
    the tree left."""
    two_versions(control_plane, listener)
    run = start_wrapped(agent, control_plane, tmp_path, runs)
    run.stand_in.wait_invocations("run", 1)
    assert wait_until(lambda: len(clients(run)) == 1, 10), members(run)
    first = members(run)
    print(f"{agent.kind}: first client's tree {first}")
    run.stand_in.wait_invocations("run", 2, timeout=FIRST_TICK + 30)
    run.wait_record("config applied", count=2)
    # The old tree went before the new client started.
    time.sleep(0.5)
    now = members(run)
    print(f"{agent.kind}: after the change {now}")
    assert [m for m in first if m in now] == []
    assert len(clients(run)) == 1 and len(wrappers(run)) == 1, now

    bound = 3.0 if agent.windows else 1.0
    start = time.monotonic()
    rc = run.stop(signal.SIGINT)
    elapsed = time.monotonic() - start
    print(f"{agent.kind}: exit {elapsed:.3f} s after the signal")
    left = members(run)
    kill_all(pid for pid, _ in left)
    assert rc == 0, "\n".join(run.stderr_lines)
    assert elapsed <= bound, f"took {elapsed:.2f} s"
    assert left == []


def test_killed_agent_leaves_no_tree(agent, control_plane, tmp_path,
                                     runs, listener):
    """SIGKILL of the agent while the wrapper, the client and the client's
    own lingering child run."""
    config_answers(control_plane, full(config_doc(
        1, [tunnel("t-web", listener)], base_url=control_plane.url)))
    run = start_wrapped(agent, control_plane, tmp_path, runs,
                        control={"run_spawn": 1})
    run.stand_in.wait_invocations("linger", 1)
    assert wait_until(lambda: len(tree(run)) >= 3, 10), members(run)
    print(f"{agent.kind}: tree {members(run)}")

    run.proc.send_signal(signal.SIGKILL)
    assert run.proc.wait(30) == -signal.SIGKILL
    killed = time.monotonic()
    # Generous: under Wine the server first has to notice the death.
    wait_until(lambda: tree(run) == [], 30 if agent.windows else 10)
    left = members(run)
    print(f"{agent.kind}: {len(left)} left "
          f"{time.monotonic() - killed:.2f} s after the kill: {left}")
    kill_all(pid for pid, _ in left)
    assert left == []


def test_grandchild_alone_on_the_pipe(agent, control_plane, tmp_path,
                                      runs, listener):
    """`frpc -v` and `frpc verify` that leave a child of their own on the
    output pipe: their answers count as soon as they end, and the child goes
    with them."""
    config_answers(control_plane, full(config_doc(
        1, [tunnel("t-web", listener)], base_url=control_plane.url)))
    run = runs(agent, control_plane, tmp_path,
                    control={"version_spawn": 1, "verify_spawn": 1})
    started = time.monotonic()
    [rec] = run.wait_record("frpc version detected", timeout=15)
    assert rec["version"] == "0.70.0"
    run.wait_record("config applied", timeout=15)
    print(f"{agent.kind}: applied {time.monotonic() - started:.2f} s "
          "after the start")
    assert wait_until(lambda: lingering(run) == [], 10), members(run)
    assert run.stop() == 0


@pytest.mark.slow
def test_limits_hold_with_a_grandchild_on_the_pipe(agent, control_plane,
                                                   tmp_path, runs,
                                                   listener):
    """A `frpc -v` and a `frpc verify` that hang with a child of their own on
    the output pipe end at their limits: 10 s, then 30 s."""
    cp = control_plane
    config_answers(cp, full(config_doc(1, [tunnel("t-web", listener)],
                                       base_url=cp.url)))
    run = runs(agent, cp, tmp_path, control={
        "version_spawn": 1, "version_delay_ms": "forever",
        "verify_spawn": 1, "verify_delay_ms": "forever"})
    run.stand_in.wait_invocations("version", 1)
    probe_started = time.monotonic()
    cp.wait_for(lambda reqs: any(r.path == CONFIG for r in reqs), 40)
    probe = time.monotonic() - probe_started
    print(f"{agent.kind}: first poll {probe:.2f} s after `frpc -v` began")
    assert 9.5 <= probe <= 13.0, probe
    assert run.records("frpc version detected") == []

    run.stand_in.wait_invocations("verify", 1)
    verify_started = time.monotonic()
    [rec] = run.wait_record("initial config apply failed", timeout=45)
    verify = time.monotonic() - verify_started
    print(f"{agent.kind}: verify failed {verify:.2f} s after it began")
    assert 29.5 <= verify <= 33.0, verify
    killed = "exit status 1" if agent.windows else "signal: killed"
    assert f"frpc verify: {killed}" in rec["err"], rec
    assert wait_until(lambda: tree(run) == [], 10), members(run)
    assert len(run.stand_in.invocations("linger")) == 2
    assert run.stop() == 0


def real_frpc_processes(program):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            exe = os.readlink(f"/proc/{entry}/exe")
        except OSError:
            continue
        if exe == str(program) and alive(int(entry)):
            out.append(int(entry))
    return out


def test_real_frpc_behind_sh(agent, real_frp, control_plane, tmp_path,
                             runs, make_frps, web_service):
    """The real frpc behind `sh` without exec, against a real frps: after a
    configuration change one frpc serves the new configuration."""
    if agent.windows:
        pytest.skip("the shell wrapper is a Linux case")
    cp = control_plane
    frps = make_frps(tmp_path)
    port = web_service("web here")
    docs = []
    for version, domain in ((1, "web.e2e.test"), (2, "web2.e2e.test")):
        doc = config_doc(version, [tunnel("t-web", port, domain=domain,
                                          name="Web")],
                         base_url=cp.url, poll=5)
        doc["tunnel"].update(serverPort=frps.bind_port, authToken=frps.token)
        docs.append(full(doc))
    config_answers(cp, *docs, unchanged(2))
    program = real_frp / "frpc"
    wrapper = write_wrapper(agent, tmp_path / "wrap", program)
    run = runs(agent, cp, tmp_path, frpc_via=None,
                    extra_args=("--frpc", str(wrapper)))
    run.wait_record("tunnel online", timeout=60)
    assert frps.fetch("web.e2e.test") == (200, "web here")
    first = real_frpc_processes(program)
    assert len(first) == 1

    run.wait_record("config applied", count=2, timeout=FIRST_TICK + 30)
    assert wait_until(lambda: frps.fetch("web2.e2e.test")[0] == 200, 20), \
        run.stdout.decode(errors="replace")
    now = real_frpc_processes(program)
    print(f"real frpc after the change: {now} (first {first})")
    assert len(now) == 1 and now != first
    assert b"already exists" not in run.stdout
    assert run.stop() == 0
    assert real_frpc_processes(program) == []
