"""Fixtures for tests of `quorin-agent run`. A test module loads them with

    pytest_plugins = ["fixtures_cp", "fixtures_run"]

listener     a local TCP port that accepts connections (nothing is exchanged)
start_run    factory: start_run(agent, control_plane, tmp_path, ...) enrolls,
             then starts `run` and returns a RunningAgent
rerun        factory: rerun(earlier) starts `run` again on the data directory
             and stand-in of an earlier RunningAgent
Whatever the two factories started is killed at teardown, also when the test
failed half way.
"""
import socket
from typing import List

import pytest

from run_agent import STATUS, RunningAgent, StandIn, enroll


@pytest.fixture
def _started():
    started: List[RunningAgent] = []
    yield started
    for run in started:
        run.kill_everything()


def _run(started, agent, data, stand_in, args, env):
    """`run --data-dir data` with args, kept in started for the teardown."""
    proc = agent.popen("run", "--data-dir", agent.native_path(data), *args,
                       env=env)
    run = RunningAgent(agent, proc, data, stand_in)
    started.append(run)
    return run


@pytest.fixture
def start_run(_started):
    def start(agent, cp, tmp_path, frpc_via="option", control=None,
              extra_args=()):
        """Enrolls into tmp_path/data and starts `run` there; the stand-in is
        named by --frpc (frpc_via="option") or QUORIN_FRPC_PATH ("env")."""
        data = tmp_path / "data"
        stand_in = StandIn(agent, tmp_path / "stand-in")
        stand_in.set(**(control or {}))
        enroll(agent, cp, data)
        cp.answer("POST", STATUS, 204)
        args = list(extra_args)
        env = stand_in.env()
        if frpc_via == "option":
            args += ["--frpc", agent.native_path(agent.frpc)]
        elif frpc_via == "env":
            env["QUORIN_FRPC_PATH"] = agent.native_path(agent.frpc)
        return _run(_started, agent, data, stand_in, args, env)

    return start


@pytest.fixture
def rerun(_started):
    def start(earlier):
        """`run` on the data directory of earlier, its stand-in named by
        --frpc."""
        agent = earlier.agent
        return _run(_started, agent, earlier.data, earlier.stand_in,
                    ["--frpc", agent.native_path(agent.frpc)],
                    earlier.stand_in.env())

    return start


@pytest.fixture
def listener():
    with socket.create_server(("127.0.0.1", 0), backlog=64) as s:
        yield s.getsockname()[1]


