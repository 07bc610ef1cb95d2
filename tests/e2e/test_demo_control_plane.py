"""The demo's control plane in its real-frp mode (scripts/demo.sh with FRPC
and FRPS): the frps configuration it writes and the tunnel section it hands
the agent must describe the same local frps, and after every status report it
fetches each service through that frps's HTTP vhost port. A small HTTP server
stands in for the frps vhost port here."""
import http.server
import json
import queue
import subprocess
import sys
import threading
import tomllib
import urllib.request

from conftest import ROOT


class EchoHost(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = f"<h1>service for {self.headers['Host']}</h1>".encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def call(url, method="GET", token=None, body=None):
    req = urllib.request.Request(url, method=method,
                                 data=json.dumps(body).encode() if body is not None else None)
    if token:
        req.add_header("Authorization", f"Bearer {token}")
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(req, timeout=10) as resp:
        raw = resp.read()
        return resp.status, json.loads(raw) if raw else None


def test_frps_config_and_visits_through_the_tunnel(tmp_path):
    frps_config = tmp_path / "frps.toml"
    proc = subprocess.Popen(
        [sys.executable, "-u", str(ROOT / "scripts" / "demo_control_plane.py"),
         "--ports", "8001,8002", "--url-file", str(tmp_path / "url"),
         "--frps-config", str(frps_config)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(x) for x in proc.stdout], daemon=True).start()
    vhost = None
    try:
        assert lines.get(timeout=30).startswith("control plane listening on ")
        url = (tmp_path / "url").read_text().strip()
        frps = tomllib.loads(frps_config.read_text())
        assert frps["bindAddr"] == "127.0.0.1"
        assert frps["auth"] == {"method": "token", "token": frps["auth"]["token"]}
        assert len(frps["auth"]["token"]) >= 16

        vhost = http.server.HTTPServer(("127.0.0.1", frps["vhostHTTPPort"]), EchoHost)
        threading.Thread(target=vhost.serve_forever, daemon=True).start()

        status, enrolled = call(url + "/api/v1/agent/enroll", "POST",
                                body={"enrollmentToken": "t"})
        assert status == 201
        token = enrolled["agentToken"]
        status, doc = call(url + "/api/v1/agent/config?knownVersion=0", token=token)
        assert doc["tunnel"] == {"serverAddr": "127.0.0.1", "serverPort": frps["bindPort"],
                                 "authToken": frps["auth"]["token"],
                                 "transportProtocol": "websocket"}
        domains = [t["domain"] for t in doc["tunnels"]]

        report = {"configVersion": 1, "agent": {"uptimeSeconds": 0,
                  "tunnelClientRunning": True, "applyState": "active"}, "tunnels": None}
        assert call(url + "/api/v1/agent/status", "POST", token=token, body=report)[0] == 204
        seen = {}
        while len(seen) < len(domains):
            line = lines.get(timeout=30)
            if " through the tunnel: " in line:
                target, result = line.split(" through the tunnel: ", 1)[1].split(" -> ")
                seen[target] = result.strip()
        assert seen == {f"http://{d}/": f"HTTP 200 'service for {d}'" for d in domains}
    finally:
        proc.terminate()
        proc.wait(timeout=30)
        if vhost:
            vhost.shutdown()
