#!/usr/bin/env python3
"""How long a running agent's status report takes when its local services do
not answer: the time from a configuration poll (answered at once with
"unchanged") to the status report of the same turn, whose probes fill the
gap. The agent runs against the fake control plane with a configuration of
--tunnels tunnels that all point at one of:

    black-hole  a local listener whose accept queue is full, so a connection
                attempt gets no answer at all (each probe runs into its
                2-second limit)
    refused     a local port where nothing listens

    /usr/bin/python3 bench/probe_report.py --kind black-hole --tunnels 100
    /usr/bin/python3 bench/probe_report.py --kind refused --tunnels 20000
    /usr/bin/python3 bench/probe_report.py --windows ...   (the Windows agent
                                                          under Wine)

Uses the agents already built in build/linux and build/win (Release, as
scripts/test.sh builds them). Prints each turn's figure and their median over
--turns turns; the first turn comes 15 s after start-up, the next ones 5 s
after the previous report.
"""
import argparse
import os
import pathlib
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from fake_control_plane import Answer, FakeControlPlane  # noqa: E402
from run_agent import black_hole  # noqa: E402

CONFIG = "/api/v1/agent/config"
STATUS = "/api/v1/agent/status"
AGENT_ID = "bench-agent"
WINE_ENV = {"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml=",
            "WINEPREFIX": os.environ.get(
                "WINEPREFIX", os.path.expanduser("~/.wine-quorin"))}


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def config(base_url, port, n):
    tunnels = [{"id": f"t{i:05d}", "name": f"t{i}",
                "domain": f"t{i:05d}.bench.example.test",
                "localIp": "127.0.0.1", "localPort": port, "enabled": True}
               for i in range(n)]
    return {"schemaVersion": 1, "version": 1, "agentId": AGENT_ID,
            "server": {"baseUrl": base_url, "pollIntervalSeconds": 5},
            "tunnel": {"serverAddr": "127.0.0.1", "serverPort": 7000,
                       "authToken": "bench", "transportProtocol": "websocket"},
            "tunnels": tunnels}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--kind", choices=["black-hole", "refused"],
                    default="black-hole")
    ap.add_argument("--tunnels", type=int, default=100)
    ap.add_argument("--turns", type=int, default=3)
    ap.add_argument("--windows", action="store_true")
    args = ap.parse_args()

    kind = "win" if args.windows else "linux"
    exe = ".exe" if args.windows else ""
    agent = ROOT / "build" / kind / "src" / "cli" / ("quorin-agent" + exe)
    stand_in = ROOT / "build" / kind / "tests" / "fakes" / ("frpc" + exe)

    def native(p):
        return "Z:" + str(p).replace("/", "\\") if args.windows else str(p)

    def command(*a):
        return (["wine"] if args.windows else []) + [str(agent), *a]

    env = dict(os.environ)
    env.pop("QUORIN_AGENT_DATA", None)
    env.pop("QUORIN_FRPC_PATH", None)
    if args.windows:
        env.update(WINE_ENV)

    keep = []
    if args.kind == "black-hole":
        port, keep = black_hole()
    else:
        port = closed_port()
    cp = FakeControlPlane().start()
    doc = config(cp.url, port, args.tunnels)
    cp.answer("POST", "/api/v1/agent/enroll", 201,
              {"agentId": AGENT_ID, "agentToken": "t", "serverBaseUrl": cp.url})
    cp.answer("POST", STATUS, 204)
    cp.script(lambda rec: None if (rec.method, rec.path) != ("GET", CONFIG)
              else Answer(200, {"unchanged": True, "version": 1})
              if rec.query == "knownVersion=1" else Answer(200, doc))

    figures = []
    with tempfile.TemporaryDirectory(prefix="quorin-probe-report-") as tmp:
        data = pathlib.Path(tmp) / "data"
        subprocess.run(command("enroll", "--server", cp.url, "--token", "x",
                               "--data-dir", native(data)),
                       check=True, capture_output=True, timeout=120, env=env)
        log = open(pathlib.Path(tmp) / "agent.log", "wb")
        proc = subprocess.Popen(
            command("run", "--data-dir", native(data), "--frpc",
                    native(stand_in)),
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
            env=env)
        try:
            # Each turn after the start-up apply: an unchanged poll, then
            # the probes, then the report.
            want = args.turns + 1
            cp.wait_for(lambda reqs: sum(
                1 for r in reqs if r.path == STATUS) >= want,
                timeout=15 + args.turns * (5 + 3 * args.tunnels) + 60)
            reqs = cp.requests
            polls = [r for r in reqs if r.path == CONFIG]
            posts = [r for r in reqs if r.path == STATUS]
            for poll, post in zip(polls[1:want], posts[1:want]):
                figures.append(post.time - poll.time)
        finally:
            proc.send_signal(signal.SIGINT)
            try:
                proc.wait(30)
            except subprocess.TimeoutExpired:
                proc.kill()
            log.close()
            cp.stop()
            for s in keep:
                s.close()
        last = posts[want - 1].json()["tunnels"]
        down = sum(1 for t in last if not t["localReachable"])

    print(f"agent:   {agent}")
    print(f"tunnels: {args.tunnels} {args.kind} ({down} unreachable in the "
          f"last report)")
    print("turns:   " + ", ".join(f"{f:.3f} s" for f in figures))
    print(f"median:  {statistics.median(figures):.3f} s from the poll to "
          f"the report")
    return 0


if __name__ == "__main__":
    sys.exit(main())
