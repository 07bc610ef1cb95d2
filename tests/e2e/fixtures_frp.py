"""Fixtures around the real frp programs (frpc, frps; frpc.exe for the
Windows agent under Wine), for tests that need real tunnel behaviour: a login,
a proxy that frps refuses, frps going away and coming back. A test module
loads them with

    pytest_plugins = ["fixtures_frp"]

real_frp   the folder that holds the programs; the test is skipped, with the
           reason, when their archive is not on this machine
make_frps  factory: make_frps(tmp_path) writes a frps configuration (loopback,
           token auth, an HTTP vhost port on free ports) and starts frps;
           stopped at teardown
web_service factory: web_service(text) serves `text` over HTTP on a free
           loopback port and returns the port
run_frpc   factory: run_frpc(real_frp, frps, proxies, tmp_path) runs a real
           Linux frpc of its own against frps (another client); killed at
           teardown
"""
import http.server
import os
import pathlib
import shutil
import socket
import subprocess
import threading
import time

import pytest

from conftest import ROOT, WINE_ENV

TOKEN = "e2e-frps-token"


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError(f"nothing listens on 127.0.0.1:{port}")


def _find_programs():
    folder = os.environ.get("QUORIN_FRP_BIN")
    if folder:
        return pathlib.Path(folder)
    r = subprocess.run([str(ROOT / "scripts" / "find_frp.sh")],
                       capture_output=True, text=True, timeout=120)
    if r.returncode != 0 or not r.stdout.strip():
        return None
    return pathlib.Path(r.stdout.strip())


@pytest.fixture(scope="session")
def real_frp():
    folder = _find_programs()
    if folder is None or not (folder / "frpc").exists():
        pytest.skip("the real frp programs are not on this machine "
                    "(no ../shared/frp beside the tree; set QUORIN_FRP_DIR)")
    # Go programs for Windows load this DLL from the system folder, and
    # Wine 8 has none of its own.
    system32 = (pathlib.Path(WINE_ENV["WINEPREFIX"]) / "drive_c" / "windows"
                / "system32")
    dll = folder / "bcryptprimitives.dll"
    if system32.is_dir() and dll.exists() and \
            not (system32 / dll.name).exists():
        shutil.copyfile(dll, system32 / dll.name)
    return folder


class Frps:
    """One frps on loopback; start() and stop() may alternate, on the same
    ports."""

    def __init__(self, folder, directory):
        self.program = folder / "frps"
        self.bind_port = _free_port()
        self.vhost_port = _free_port()
        self.token = TOKEN
        self.config = directory / "frps.toml"
        self.config.write_text(
            'bindAddr = "127.0.0.1"\n'
            f"bindPort = {self.bind_port}\n"
            'proxyBindAddr = "127.0.0.1"\n'
            f"vhostHTTPPort = {self.vhost_port}\n"
            'auth.method = "token"\n'
            f'auth.token = "{TOKEN}"\n')
        self.log = directory / "frps.log"
        self.proc = None

    def start(self):
        with open(self.log, "ab") as log:
            self.proc = subprocess.Popen(
                [str(self.program), "-c", str(self.config)],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        wait_port(self.bind_port)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.proc = None

    def fetch(self, domain, timeout=5.0):
        """GET / through frps's HTTP port for `domain`: (status, body)."""
        with socket.create_connection(("127.0.0.1", self.vhost_port),
                                      timeout=timeout) as s:
            s.sendall(f"GET / HTTP/1.0\r\nHost: {domain}\r\n\r\n".encode())
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        return int(head.split()[1]), body.decode(errors="replace")


@pytest.fixture
def make_frps(real_frp):
    made = []

    def make(directory):
        frps = Frps(real_frp, directory)
        frps.start()
        made.append(frps)
        return frps

    yield make
    for frps in made:
        frps.stop()


class _Quiet(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = self.server.text.encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture
def web_service():
    servers = []

    def serve(text):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Quiet)
        server.text = text
        threading.Thread(target=server.serve_forever, daemon=True).start()
        servers.append(server)
        return server.server_address[1]

    yield serve
    for server in servers:
        server.shutdown()
        server.server_close()


@pytest.fixture
def run_frpc():
    procs = []

    def run(folder, frps, proxies, directory):
        """proxies: (name, domain, local port) of http proxies."""
        config = directory / "other-frpc.toml"
        text = (f'serverAddr = "127.0.0.1"\nserverPort = {frps.bind_port}\n'
                f'auth.method = "token"\nauth.token = "{frps.token}"\n')
        for name, domain, port in proxies:
            text += (f'\n[[proxies]]\nname = "{name}"\ntype = "http"\n'
                     f'localIP = "127.0.0.1"\nlocalPort = {port}\n'
                     f'customDomains = ["{domain}"]\n')
        config.write_text(text)
        log = directory / "other-frpc.log"
        with open(log, "ab") as out:
            proc = subprocess.Popen([str(folder / "frpc"), "-c", str(config)],
                                    stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=out)
        procs.append(proc)
        deadline = time.monotonic() + 15
        while b"start proxy success" not in log.read_bytes():
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the other frpc did not start its proxies:\n"
                                   + log.read_text(errors="replace"))
            time.sleep(0.05)
        return proc

    yield run
    for proc in procs:
        if proc.poll() is None:
            proc.kill()
            proc.wait(10)
