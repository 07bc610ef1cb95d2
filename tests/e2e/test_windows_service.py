"""`quorin-agent.exe run` as a Windows service, under Wine's service control
manager: created with `sc create` for the built program, started and stopped
with `sc start` / `sc stop`, against the fake control plane and the stand-in
tunnel client.

Wine runs services inside the prefix's services.exe, which every test of a run
shares, so each test names its service uniquely and deletes it afterwards. A
service gets the environment of services.exe, not the test's: the stand-in
runs unsteered and is found by its command line, which names a copy of it in
the test's own directory.

What Wine cannot show is covered by the unit tests of the service session:
the event-log record of a failed start (Wine's ReportEventW writes only a
debug trace), pre-shutdown and shutdown requests (Wine sends them only when
the whole prefix shuts down), and a user's logoff."""
import re
import shutil
import subprocess
import time
import uuid

import pytest

from conftest import Agent
from run_agent import (STATUS, alive, config_answers, config_doc, enroll, full,
                       kill_all, live_processes, parse_record,
                       stand_in_processes, tunnel, wait_reports)

pytest_plugins = ["fixtures_cp", "fixtures_run"]

AGENT = Agent("win")
pytestmark = pytest.mark.skipif(not AGENT.path.exists(),
                                reason=f"{AGENT.path} not built")

STOP_BOUND = 3.0  # seconds from `sc stop` to a stopped service, as for Ctrl+C

# The service-specific exit codes of a failed start (cli/commands.h).
NO_CREDENTIAL = 4
ERROR_SERVICE_SPECIFIC_ERROR = 1066
EVENT_SOURCE = ("HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\"
                "Application\\quorin-agent")


def sc(*args):
    return subprocess.run(["wine", "sc", *args], env=AGENT.env(),
                          capture_output=True, text=True, timeout=60,
                          stdin=subprocess.DEVNULL)


def query(name):
    """STATE, WIN32_EXIT_CODE, SERVICE_EXIT_CODE and CHECKPOINT of `sc query`
    as numbers."""
    r = sc("query", name)
    assert r.returncode == 0, r.stdout + r.stderr
    fields = {}
    for m in re.finditer(r"^\s*([A-Z0-9_]+)\s*:\s*(0x[0-9a-fA-F]+|\d+)",
                         r.stdout, re.M):
        fields[m.group(1)] = int(m.group(2), 0)
    return fields


def wait_state(name, state, timeout=30.0):
    deadline = time.monotonic() + timeout
    while True:
        got = query(name)
        if got.get("STATE") == state or time.monotonic() > deadline:
            return got
        time.sleep(0.1)


RUNNING, STOPPED = 4, 1


def agent_processes(marker):
    """Unix pids of live quorin-agent.exe processes whose command line holds
    marker (a Wine process shows its Windows command line)."""
    win_marker = AGENT.native_path(marker)
    return [pid for pid, argv, _ in live_processes("quorin-agent.exe")
            if win_marker in " ".join(argv)]


@pytest.fixture
def service(tmp_path):
    """A service name of this test alone; the service is stopped and
    deleted afterwards, and whatever it left running is killed."""
    name = f"quorin-agent-e2e-{uuid.uuid4().hex[:12]}"
    yield name
    if query(name).get("STATE", STOPPED) != STOPPED:
        sc("stop", name)
        wait_state(name, STOPPED, timeout=10)
    sc("delete", name)
    kill_all(agent_processes(tmp_path) + stand_in_processes(tmp_path))


def create(name, *run_args):
    """`sc create` as the user guide writes it: the program path quoted, then
    `run` and its options."""
    bin_path = f'"{AGENT.native_path(AGENT.path)}" run ' + " ".join(run_args)
    r = sc("create", name, "binPath=", bin_path)
    assert r.returncode == 0, r.stdout + r.stderr


def test_service_runs_the_loop_and_stops_within_the_bound(
        control_plane, tmp_path, listener, service):
    cp = control_plane
    data = tmp_path / "data"
    enroll(AGENT, cp, data)
    cp.answer("POST", STATUS, 204)
    config_answers(cp, full(config_doc(1, [tunnel("t-web", listener)],
                                       base_url=cp.url)))
    # A copy of the stand-in in this test's directory, so that every process
    # of it (also `frpc -v`) names the directory on its command line.
    frpc = tmp_path / "bin" / "frpc.exe"
    frpc.parent.mkdir()
    shutil.copy(AGENT.frpc, frpc)
    # frpc colours its log: agent.log gets the text without the colours.
    (frpc.parent / "frpc-control.txt").write_text(
        "run.output=\x1b[1;34mfrpc says hello\\n\x1b[0m\n")
    create(service, "--data-dir", AGENT.native_path(data),
           "--frpc", AGENT.native_path(frpc))

    r = sc("start", service)
    assert r.returncode == 0, r.stdout + r.stderr
    [report] = wait_reports(cp, 1)
    assert report["configVersion"] == 1
    assert report["agent"]["tunnelClientRunning"] is True, report
    assert report["agent"]["applyState"] == "active", report
    status = wait_state(service, RUNNING)
    assert (status["STATE"], status["WIN32_EXIT_CODE"]) == (RUNNING, 0)
    assert stand_in_processes(tmp_path), "the stand-in does not run"
    [agent_pid] = agent_processes(data)

    start = time.monotonic()
    r = sc("stop", service)
    assert r.returncode == 0, r.stdout + r.stderr
    # The service process ends right after it has reported STOPPED.
    while alive(agent_pid) and time.monotonic() - start < 30:
        time.sleep(0.02)
    elapsed = time.monotonic() - start
    print(f"service stopped {elapsed:.3f} s after sc stop")
    status = query(service)
    assert (status["STATE"], status["WIN32_EXIT_CODE"],
            status["SERVICE_EXIT_CODE"]) == (STOPPED, 0, 0), status
    assert elapsed < STOP_BOUND
    assert stand_in_processes(tmp_path) == []

    # The records went to agent.log in the data directory, in the usual form,
    # and frpc's output without its colour sequences.
    lines = (data / "agent.log").read_text(encoding="utf-8").splitlines()
    assert "frpc says hello" in lines
    lines.remove("frpc says hello")
    records = [parse_record(line) for line in lines]
    assert all(records), lines
    assert [r["version"] for r in records
            if r["msg"] == "frpc version detected"] == ["0.70.0"], lines

    # The stopped service let go of its data directory before it said so:
    # started again at once, it runs (no "another agent" code) and appends
    # to the same log.
    r = sc("start", service)
    assert r.returncode == 0, r.stdout + r.stderr
    status = wait_state(service, RUNNING)
    assert (status["STATE"], status["SERVICE_EXIT_CODE"]) == (RUNNING, 0)
    sc("stop", service)
    assert wait_state(service, STOPPED)["STATE"] == STOPPED
    lines = (data / "agent.log").read_text(encoding="utf-8").splitlines()
    assert [parse_record(l)["msg"] for l in lines
            if l != "frpc says hello"].count("frpc version detected") == 2, lines


def test_service_that_cannot_start_stops_with_its_code(tmp_path, service):
    """Not enrolled: the service stops by itself with the service-specific
    code of a missing credential, and creates nothing."""
    data = tmp_path / "data"
    create(service, "--data-dir", AGENT.native_path(data),
           "--frpc", AGENT.native_path(AGENT.frpc))
    sc("start", service)
    status = wait_state(service, STOPPED)
    assert (status["STATE"], status["WIN32_EXIT_CODE"],
            status["SERVICE_EXIT_CODE"]) == (
        STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, NO_CREDENTIAL), status
    assert not data.exists()
    assert agent_processes(data) == []
    # The failure went to the event log under a source that names the
    # program as its message file, so its text shows there.
    r = subprocess.run(["wine", "reg", "query", EVENT_SOURCE, "/v",
                        "EventMessageFile"], env=AGENT.env(),
                       capture_output=True, text=True, timeout=60)
    assert AGENT.native_path(AGENT.path).lower() in r.stdout.lower(), r.stdout
