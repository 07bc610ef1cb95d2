"""Shared fixtures of the end-to-end suite: the built agents and their helpers.

Every test that takes the `agent` fixture runs once against the Linux build and
once against the Windows build under Wine (when that build exists).
"""
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("QUORIN_BUILD_ROOT", ROOT / "build"))

WINE_ENV = {
    "WINEDEBUG": "-all",
    "WINEDLLOVERRIDES": "mscoree,mshtml=",
    "WINEPREFIX": os.environ.get(
        "WINEPREFIX", os.path.join(os.path.expanduser("~"), ".wine-quorin")),
}


class Agent:
    """One build of the agent and how to run it."""

    def __init__(self, kind):
        self.kind = kind
        self.windows = kind == "win"
        exe = ".exe" if self.windows else ""
        self.path = BUILD / kind / "src" / "cli" / ("quorin-agent" + exe)
        self.frpc = BUILD / kind / "tests" / "fakes" / ("frpc" + exe)

    def native_path(self, path):
        """The path as the agent sees it (Wine maps / to drive Z:)."""
        path = str(path)
        if self.windows:
            return "Z:" + path.replace("/", "\\")
        return path

    def command(self, *args):
        cmd = [str(self.path), *args]
        return ["wine", *cmd] if self.windows else cmd

    def env(self, extra=None):
        env = dict(os.environ)
        env.pop("QUORIN_AGENT_DATA", None)
        env.pop("QUORIN_FRPC_PATH", None)
        if self.windows:
            env.update(WINE_ENV)
        env.update(extra or {})
        return env

    def run(self, *args, env=None, timeout=90, **kw):
        return subprocess.run(self.command(*args), env=self.env(env),
                              capture_output=True, timeout=timeout,
                              stdin=subprocess.DEVNULL, **kw)

    def popen(self, *args, env=None, **kw):
        return subprocess.Popen(self.command(*args), env=self.env(env),
                                stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                **kw)


def _kinds():
    return [k for k in ("linux", "win") if Agent(k).path.exists()]


def built_agent(kind):
    """The Agent of build `kind` ("linux" or "win"); skips the test when that
    build is missing."""
    a = Agent(kind)
    if not a.path.exists():
        pytest.skip(f"{a.path} not built")
    return a


@pytest.fixture(params=_kinds() or ["linux"])
def agent(request):
    return built_agent(request.param)


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "slow: waits out a real 60-second limit of the agent")


def pytest_collection_modifyitems(config, items):
    """Spreads the tests that wait out a 60-second limit over xdist's first
    hand-out, one per worker: the load scheduler starts each worker on a
    chunk of about a quarter of its share of the tests, in collection order,
    so these tests go to the head of successive chunks instead of ending up
    one after the other on one worker."""
    # Each worker collects (and orders) the tests itself.
    workers = getattr(config, "workerinput", {}).get("workercount", 0)
    if workers < 2:
        return
    slow = [i for i in items if i.get_closest_marker("slow")]
    rest = [i for i in items if not i.get_closest_marker("slow")]
    chunk = max(2, len(items) // workers // 4)
    ordered = []
    for test in slow:
        ordered.append(test)
        ordered.extend(rest[:chunk - 1])
        rest = rest[chunk - 1:]
    items[:] = ordered + rest
