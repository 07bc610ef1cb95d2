"""Fixtures for tests of `quorin-agent run`. A test module loads them with

    pytest_plugins = ["fixtures_cp", "fixtures_run"]

listener     a local TCP port that accepts connections (nothing is exchanged)
start_run    factory: start_run(agent, control_plane, tmp_path, ...) enrolls,
             then starts `run` and returns a RunningAgent; whatever it started
             is killed at teardown, also when the test failed half way
"""
import socket
from typing import List

import pytest

from run_agent import STATUS, RunningAgent, StandIn, enroll


@pytest.fixture
def start_run():
    started: List[RunningAgent] = []

    def start(agent, cp, tmp_path, frpc_via="option", control=None,
              extra_args=()):
        """Enrolls into tmp_path/data and starts `run` there; the stand-in is
        named by --frpc (frpc_via="option") or QUORIN_FRPC_PATH ("env")."""
        data = tmp_path / "data"
        stand_in = StandIn(agent, tmp_path / "stand-in")
        stand_in.set(**(control or {}))
        enroll(agent, cp, data)
        cp.answer("POST", STATUS, 204)
        args = ["run", "--data-dir", agent.native_path(data), *extra_args]
        env = stand_in.env()
        if frpc_via == "option":
            args += ["--frpc", agent.native_path(agent.frpc)]
        elif frpc_via == "env":
            env["QUORIN_FRPC_PATH"] = agent.native_path(agent.frpc)
        run = RunningAgent(agent, agent.popen(*args, env=env), data, stand_in)
        started.append(run)
        return run

    yield start
    for run in started:
        run.kill_everything()


@pytest.fixture
def listener():
    with socket.create_server(("127.0.0.1", 0), backlog=64) as s:
        yield s.getsockname()[1]


