"""The demo's control plane in its real-frp mode (scripts/demo.sh with frp):
the frps configuration it writes and the tunnel section it hands the agent
must describe the same local frps, and it fetches a service through that
frps's HTTP vhost port only when a status report says the service's tunnel
has become connected. A small HTTP server stands in for the frps vhost port
here and records the Host of every fetch."""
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
        self.server.hosts.append(self.headers["Host"])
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


def test_frps_config_and_visits_once_a_tunnel_is_connected(tmp_path):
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
        vhost.hosts = []
        threading.Thread(target=vhost.serve_forever, daemon=True).start()

        status, enrolled = call(url + "/api/v1/agent/enroll", "POST",
                                body={"enrollmentToken": "t"})
        assert status == 201
        token = enrolled["agentToken"]
        status, doc = call(url + "/api/v1/agent/config?knownVersion=0", token=token)
        assert doc["tunnel"] == {"serverAddr": "127.0.0.1", "serverPort": frps["bindPort"],
                                 "authToken": frps["auth"]["token"],
                                 "transportProtocol": "websocket"}
        assert [t["id"] for t in doc["tunnels"]] == ["svc-a", "svc-b"]
        a, b = (t["domain"] for t in doc["tunnels"])

        def report(**connected):
            tunnels = None if connected.get("none") else [
                {"id": i, "connected": connected.get(i.replace("-", "_"), False),
                 "localReachable": True, "message": f"{i} message"}
                for i in ("svc-a", "svc-b")]
            body = {"configVersion": 1, "agent": {"uptimeSeconds": 0,
                    "tunnelClientRunning": True, "applyState": "active"},
                    "tunnels": tunnels}
            assert call(url + "/api/v1/agent/status", "POST", token=token,
                        body=body)[0] == 204

        def tunnel_lines(count):
            """The next `count` lines about tunnels, past all others."""
            got = []
            while len(got) < count:
                line = lines.get(timeout=30).rstrip("\n").split(" ", 1)[1]  # no time
                if line.startswith("svc-"):
                    got.append(line)
            return got

        # Reports are taken in the order they came, so a fetch that should
        # not have happened would show before the lines awaited here.
        report(none=True)
        report()
        report(svc_a=True)
        assert tunnel_lines(1) == [
            f"svc-a: reachable through the tunnel: http://{a}/ -> HTTP 200 'service for {a}'"]
        report(svc_a=True, svc_b=True)
        report(svc_a=True, svc_b=True)
        report(svc_b=True)
        report(svc_a=True, svc_b=True)
        assert tunnel_lines(3) == [
            f"svc-b: reachable through the tunnel: http://{b}/ -> HTTP 200 'service for {b}'",
            "svc-a: no longer connected (local service: svc-a message)",
            f"svc-a: reachable through the tunnel: http://{a}/ -> HTTP 200 'service for {a}'"]
        assert vhost.hosts == [a, b, a]
    finally:
        proc.terminate()
        proc.wait(timeout=30)
        if vhost:
            vhost.shutdown()
