#!/usr/bin/env python3
"""A local control plane for the demo (scripts/demo.sh), built on the fake one
of the end-to-end tests. It enrolls any agent, hands it one sample
configuration with a tunnel to each given local port, and prints every status
report it receives as one readable line. It runs until it gets SIGINT or
SIGTERM.

    demo_control_plane.py --ports 8001,8002 --url-file /tmp/cp-url
"""
import argparse
import os
import pathlib
import signal
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from fake_control_plane import Answer, FakeControlPlane  # noqa: E402

AGENT_ID = "demo-agent"
AGENT_TOKEN = "demo-agent-token"


def sample_config(base_url, ports):
    tunnels = []
    for i, port in enumerate(ports):
        letter = chr(ord("a") + i)
        tunnels.append({
            "id": f"svc-{letter}", "name": f"Service {letter.upper()}",
            "domain": f"svc-{letter}.demo.example.test",
            "localIp": "127.0.0.1", "localPort": port, "enabled": True})
    return {"schemaVersion": 1, "version": 1, "agentId": AGENT_ID,
            "server": {"baseUrl": base_url, "pollIntervalSeconds": 5},
            "tunnel": {"serverAddr": "tunnel.demo.example.test",
                       "serverPort": 7000, "authToken": "demo-tunnel-token",
                       "transportProtocol": "websocket"},
            "tunnels": tunnels}


def describe(report):
    """One line for a status report."""
    agent = report.get("agent") or {}
    client = "frpc running" if agent.get("tunnelClientRunning") else "frpc DOWN"
    if agent.get("tunnelClientVersion"):
        client += f" ({agent['tunnelClientVersion']})"
    parts = [f"config v{report.get('configVersion')}",
             f"up {agent.get('uptimeSeconds')}s", client,
             f"apply {agent.get('applyState')}"]
    if agent.get("lastError"):
        parts.append(f"last error: {agent['lastError'].splitlines()[0]}")
    for t in report.get("tunnels") or []:
        state = "connected" if t.get("connected") else "not connected"
        parts.append(f"{t.get('id')}: {state}, {t.get('message', '-')}")
    return " | ".join(parts)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--ports", required=True,
                    help="comma-separated local ports, one tunnel each")
    ap.add_argument("--url-file", required=True,
                    help="where to write the base URL once listening")
    args = ap.parse_args()
    ports = [int(p) for p in args.ports.split(",") if p]

    cp = FakeControlPlane()
    doc = sample_config(cp.url, ports)
    lock = threading.Lock()

    def script(rec):
        if (rec.method, rec.path) == ("POST", "/api/v1/agent/enroll"):
            print(f"{time.strftime('%H:%M:%S')} enrolled an agent as {AGENT_ID}",
                  flush=True)
            return Answer(201, {"agentId": AGENT_ID, "agentToken": AGENT_TOKEN,
                                "serverBaseUrl": cp.url})
        if rec.header("Authorization") != f"Bearer {AGENT_TOKEN}":
            return Answer(401, "unknown agent token")
        if (rec.method, rec.path) == ("GET", "/api/v1/agent/config"):
            if rec.query == f"knownVersion={doc['version']}":
                return Answer(200, {"unchanged": True, "version": doc["version"]})
            print(f"{time.strftime('%H:%M:%S')} sending configuration "
                  f"v{doc['version']} ({rec.query})", flush=True)
            return Answer(200, doc)
        if (rec.method, rec.path) == ("POST", "/api/v1/agent/status"):
            try:
                line = describe(rec.json())
            except ValueError:
                line = f"undecodable report: {rec.body[:80]!r}"
            with lock:
                print(f"{time.strftime('%H:%M:%S')} status report: {line}",
                      flush=True)
            return Answer(204)
        return None

    cp.script(script)
    cp.start()
    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    tmp = args.url_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(cp.url + "\n")
    os.replace(tmp, args.url_file)
    print(f"control plane listening on {cp.url}", flush=True)
    stop.wait()
    cp.stop()


if __name__ == "__main__":
    main()
