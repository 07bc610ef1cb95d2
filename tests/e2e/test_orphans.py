"""No child outlives the agent, even when the agent is killed outright
(SIGKILL; under Wine, the Unix process of the Windows agent): whatever the
agent had started at that moment, the tunnel client, its verification or its
version probe, goes with it. Linux relies on the parent-death signal, Windows
on the kill-on-close job that holds every child."""
import signal
import time

import pytest

from run_agent import (config_answers, config_doc, full, kill_all,
                       stand_ins_steered_by, tunnel)

pytest_plugins = ["fixtures_cp", "fixtures_run"]


def stand_ins(run):
    return stand_ins_steered_by(run.stand_in)


def wait_no_stand_in(run, timeout):
    deadline = time.monotonic() + timeout
    while stand_ins(run) and time.monotonic() < deadline:
        time.sleep(0.05)
    return stand_ins(run)


# mode: the stand-in invocation that is under way when the agent dies;
# control: what keeps it there (the running client runs until killed).
CASES = {
    "running-client": ("run", {}),
    "hung-verify": ("verify", {"verify_delay_ms": "forever"}),
    "hung-version-probe": ("version", {"version_delay_ms": "forever"}),
}


@pytest.mark.parametrize("case", list(CASES))
def test_killed_agent_leaves_no_child(agent, control_plane, tmp_path,
                                      start_run, listener, case):
    mode, control = CASES[case]
    config_answers(control_plane, full(config_doc(
        1, [tunnel("t-web", listener)], base_url=control_plane.url)))
    run = start_run(agent, control_plane, tmp_path, control=control)
    [inv] = run.stand_in.wait_invocations(mode, 1)
    assert len(stand_ins(run)) == 1, inv

    run.proc.send_signal(signal.SIGKILL)
    assert run.proc.wait(30) == -signal.SIGKILL
    # Generous: under Wine the server first has to notice the death.
    left = wait_no_stand_in(run, 30 if agent.windows else 10)
    kill_all(left)  # the fixture finds only those that name the data folder
    assert left == []
