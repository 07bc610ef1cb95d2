#!/usr/bin/env python3
"""A local control plane for the demo (scripts/demo.sh), built on the fake one
of the end-to-end tests. It enrolls any agent, hands it one sample
configuration with a tunnel to each given local port, and prints every status
report it receives as one readable line. It runs until it gets SIGINT or
SIGTERM.

    demo_control_plane.py --ports 8001,8002 --url-file /tmp/cp-url

With --frps-config FILE it also writes the configuration of a local frps
(loopback only, token auth, an HTTP vhost port) into FILE and points the
agent's tunnels at that frps. When a status report first says a tunnel is
connected, it fetches that service once through the frps vhost port, the way
a visitor would, and prints what came back; when a later report says the
tunnel is no longer connected, it says so, and fetches again once it is back.
"""
import argparse
import http.client
import os
import pathlib
import queue
import re
import secrets
import signal
import socket
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from fake_control_plane import Answer, FakeControlPlane  # noqa: E402

AGENT_ID = "demo-agent"
AGENT_TOKEN = "demo-agent-token"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class LocalFrps:
    """The settings of a frps on this machine and its configuration text."""

    def __init__(self):
        self.bind_port = free_port()
        self.vhost_port = free_port()
        self.token = secrets.token_hex(16)

    def config_text(self):
        return (f'bindAddr = "127.0.0.1"\n'
                f"bindPort = {self.bind_port}\n"
                f"vhostHTTPPort = {self.vhost_port}\n"
                f'auth.method = "token"\n'
                f'auth.token = "{self.token}"\n')

    def fetch(self, domain):
        """A GET of / for `domain` through the vhost port: the HTTP status
        (None without an answer) and the outcome in a few words."""
        conn = http.client.HTTPConnection("127.0.0.1", self.vhost_port, timeout=5)
        try:
            conn.request("GET", "/", headers={"Host": domain})
            resp = conn.getresponse()
            text = re.sub(r"<[^>]*>", " ", resp.read(4096).decode(errors="replace"))
            return resp.status, f"HTTP {resp.status} {' '.join(text.split())[:60]!r}"
        except (OSError, http.client.HTTPException) as e:
            return None, f"no answer ({e})"
        finally:
            conn.close()


class TunnelWatch:
    """Follows each tunnel's `connected` through the status reports, one
    report at a time and in the order they came, so its lines keep that
    order. A tunnel is fetched through frps when it becomes connected, not on
    every report: before frpc has its proxy running, frps would only answer
    404 for the domain."""

    def __init__(self, tunnels, frps, say):
        self.tunnels = tunnels  # of the configuration, in its order
        self.frps = frps
        self.say = say
        self.connected = {t["id"]: False for t in tunnels}
        self.reports = queue.Queue()
        threading.Thread(target=self._run, daemon=True).start()

    def report(self, report):
        self.reports.put(report)

    def _run(self):
        while True:
            self.step(self.reports.get())

    def step(self, report):
        told = {t.get("id"): t for t in report.get("tunnels") or []
                if isinstance(t, dict)}
        for t in self.tunnels:
            now = bool((told.get(t["id"]) or {}).get("connected"))
            was = self.connected[t["id"]]
            self.connected[t["id"]] = now
            if now and not was:
                status, seen = self.frps.fetch(t["domain"])
                verdict = ("reachable" if status is not None and 200 <= status < 300
                           else "connected but NOT reachable")
                self.say(f"{t['id']}: {verdict} through the tunnel: "
                         f"http://{t['domain']}/ -> {seen}")
            elif was and not now:
                # The report tells no reason, only how the local service is.
                local = (told.get(t["id"]) or {}).get("message")
                self.say(f"{t['id']}: no longer connected"
                         + (f" (local service: {local})" if local else ""))


def sample_config(base_url, ports, frps=None):
    tunnels = []
    for i, port in enumerate(ports):
        letter = chr(ord("a") + i)
        tunnels.append({
            "id": f"svc-{letter}", "name": f"Service {letter.upper()}",
            "domain": f"svc-{letter}.demo.example.test",
            "localIp": "127.0.0.1", "localPort": port, "enabled": True})
    return {"schemaVersion": 1, "version": 1, "agentId": AGENT_ID,
            "server": {"baseUrl": base_url, "pollIntervalSeconds": 5},
            "tunnel": {"serverAddr": "127.0.0.1" if frps else "tunnel.demo.example.test",
                       "serverPort": frps.bind_port if frps else 7000,
                       "authToken": frps.token if frps else "demo-tunnel-token",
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
    ap.add_argument("--frps-config",
                    help="write a local frps configuration here and use that frps")
    args = ap.parse_args()
    ports = [int(p) for p in args.ports.split(",") if p]

    frps = LocalFrps() if args.frps_config else None
    if frps:
        pathlib.Path(args.frps_config).write_text(frps.config_text())
    cp = FakeControlPlane()
    doc = sample_config(cp.url, ports, frps)
    lock = threading.Lock()

    def say(line):
        with lock:
            print(f"{time.strftime('%H:%M:%S')} {line}", flush=True)

    watch = TunnelWatch(doc["tunnels"], frps, say) if frps else None

    def script(rec):
        if (rec.method, rec.path) == ("POST", "/api/v1/agent/enroll"):
            say(f"enrolled an agent as {AGENT_ID}")
            return Answer(201, {"agentId": AGENT_ID, "agentToken": AGENT_TOKEN,
                                "serverBaseUrl": cp.url})
        if rec.header("Authorization") != f"Bearer {AGENT_TOKEN}":
            return Answer(401, "unknown agent token")
        if (rec.method, rec.path) == ("GET", "/api/v1/agent/config"):
            if rec.query == f"knownVersion={doc['version']}":
                return Answer(200, {"unchanged": True, "version": doc["version"]})
            say(f"sending configuration v{doc['version']} ({rec.query})")
            return Answer(200, doc)
        if (rec.method, rec.path) == ("POST", "/api/v1/agent/status"):
            try:
                report = rec.json()
            except ValueError:
                report = None
            if isinstance(report, dict):
                line = describe(report)
            else:
                line = f"undecodable report: {rec.body[:80]!r}"
            say(f"status report: {line}")
            if watch and isinstance(report, dict):
                # Fetches run off the request's thread, so the agent's report
                # is not held up by them.
                watch.report(report)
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
