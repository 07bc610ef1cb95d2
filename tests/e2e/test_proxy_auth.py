"""`enroll` errors that say what to fix, end to end on both builds: a real
proxy that wants Basic credentials (tinyproxy, started here with its own
configuration), and a server URL whose scheme is not what the server speaks.

The fake control plane listens on 127.0.0.1, which never goes through a
proxy; the requests name it by this machine's host name instead, which
tinyproxy resolves (through a relay when the name leads to another local
address)."""
import shutil
import socket
import subprocess
import time

import pytest

from forwarder import Forwarder
from run_agent import enroll_routed

pytest_plugins = ["fixtures_cp"]

ENROLL = "/api/v1/agent/enroll"
ANSWER = {"agentId": "agent-1", "agentToken": "agent-secret",
          "serverBaseUrl": "https://cp.example.test/base"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class TinyProxy:
    """tinyproxy in the foreground on a loopback port, wanting user:pass."""

    def __init__(self, folder):
        for _ in range(3):  # another program may take the port first
            self.port = free_port()
            conf = folder / "tinyproxy.conf"
            self.log = folder / "tinyproxy.log"
            conf.write_text(f"Port {self.port}\n"
                            "Listen 127.0.0.1\n"
                            "Timeout 30\n"
                            "MaxClients 20\n"
                            "BasicAuth user pass\n"
                            "DisableViaHeader Yes\n"
                            f"LogFile \"{self.log}\"\n"
                            "LogLevel Info\n")
            self.proc = subprocess.Popen(
                ["tinyproxy", "-d", "-c", str(conf)], stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if self._ready():
                return
            self.stop()
        pytest.fail("tinyproxy did not start: " + self._log_text())

    def _ready(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", self.port), 1).close()
                return True
            except OSError:
                time.sleep(0.05)
        return False

    def _log_text(self):
        return self.log.read_text() if self.log.exists() else "(no log)"

    def url(self, user_info=""):
        return f"http://{user_info}127.0.0.1:{self.port}"

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def tinyproxy(tmp_path):
    if shutil.which("tinyproxy") is None:
        pytest.skip("tinyproxy is not installed (Debian package tinyproxy; "
                    "scripts/setup.sh installs it)")
    proxy = TinyProxy(tmp_path)
    yield proxy
    proxy.stop()


class Relay(Forwarder):
    """Carries each connection to ip:port on to 127.0.0.1:target."""

    def __init__(self, ip, target):
        self.target = target
        super().__init__(ip)

    def serve(self, client):
        upstream = self.connect(self.target)
        if upstream is not None:
            self.pipe(client, upstream)


@pytest.fixture(scope="module")
def host_name():
    """This machine's name and the IPv4 address that tinyproxy will reach
    for it. Unlike 127.0.0.1 or localhost, the agent sends it to a proxy."""
    name = socket.gethostname()
    try:
        addr = socket.getaddrinfo(name, None, socket.AF_INET)[0][4][0]
    except OSError as e:
        pytest.skip(f"this machine's name {name!r} does not resolve: {e}")
    return name, addr


@pytest.fixture
def reach(host_name):
    """reach(cp): the control plane's base URL by the host name, with a
    relay in front of it when the name leads elsewhere than 127.0.0.1."""
    name, addr = host_name
    relays = []

    def make(cp):
        port = cp.port
        if addr != "127.0.0.1":
            relays.append(Relay(addr, cp.port))
            port = relays[-1].port
        return f"{cp.scheme}://{name}:{port}"

    yield make
    for r in relays:
        r.stop()


def test_right_password_enrolls_through_the_proxy(agent, tinyproxy, reach,
                                                  control_plane, tmp_path):
    control_plane.answer("POST", ENROLL, 201, ANSWER)
    base = reach(control_plane)
    data = tmp_path / "data"
    r = enroll_routed(agent, base, data,
               {"HTTP_PROXY": tinyproxy.url("user:pass@")})
    assert r.returncode == 0, r.stderr
    assert (data / "credential.json").exists()
    [req] = control_plane.requests
    assert req.path == ENROLL
    assert req.header("Host") == base.split("//", 1)[1]
    # The credentials were for the proxy alone.
    assert req.header("Proxy-Authorization") is None


def test_right_password_opens_a_tunnel_for_https(agent, tinyproxy, reach,
                                                 make_control_plane,
                                                 tls_files, host_name,
                                                 tmp_path):
    if agent.windows:
        pytest.skip("the Windows build takes no trust anchor for the test's "
                    "server, and Wine's WinHTTP sends no credentials with "
                    "CONNECT")
    from fixtures_cp import _signed  # once the plugin is loaded
    name, _ = host_name
    cert, key = _signed(tls_files.ca_cert.parent, "ca", "named",
                        f"DNS:{name}")
    cp = make_control_plane(tls=(str(cert), str(key)))
    cp.answer("POST", ENROLL, 201, ANSWER)
    data = tmp_path / "data"
    r = enroll_routed(agent, reach(cp), data,
               {"HTTPS_PROXY": tinyproxy.url("user:pass@"),
                "SSL_CERT_FILE": str(tls_files.ca_cert)})
    assert r.returncode == 0, r.stderr
    [req] = cp.requests
    assert req.header("Proxy-Authorization") is None


def refused(url, status, variable):
    return (f'Post "{url}{ENROLL}": the proxy refused the request '
            f'({status}): check the user and password in {variable}\n'
            ).encode()


def test_missing_password_is_the_proxys_refusal(agent, tinyproxy, reach,
                                                control_plane, tmp_path):
    base = reach(control_plane)
    data = tmp_path / "data"
    # tinyproxy closes the connection without reading a POST's body. The
    # Linux agent has sent head and body at once and reads the 407; WinHTTP
    # sends the body after the head, and under Wine the reset that the close
    # then causes may overtake the 407: such a run is tried again.
    for _ in range(6 if agent.windows else 1):
        r = enroll_routed(agent, base, data, {"HTTP_PROXY": tinyproxy.url()})
        if b"connection lost" not in r.stderr:
            break
    assert (r.returncode, r.stdout, r.stderr) == (
        1, b"", refused(base, 407, "HTTP_PROXY"))
    assert not (data / "credential.json").exists()
    assert control_plane.requests == []


def test_wrong_password_refuses_the_tunnel(agent, tinyproxy, reach,
                                           make_control_plane, tls_files,
                                           tmp_path):
    if agent.windows:
        pytest.skip("Wine's WinHTTP sends no credentials with CONNECT and "
                    "words a refused tunnel as a failed TLS handshake")
    cp = make_control_plane(tls=(tls_files.server_cert, tls_files.server_key))
    base = reach(cp)
    data = tmp_path / "data"
    # tinyproxy answers a wrong password with 401: only the proxy can have
    # answered a CONNECT, so that is its refusal too.
    r = enroll_routed(agent, base, data,
               {"https_proxy": tinyproxy.url("user:wrong@")})
    assert (r.returncode, r.stdout, r.stderr) == (
        1, b"", refused(base, 401, "https_proxy"))
    assert not (data / "credential.json").exists()
    assert cp.requests == []


# ---- the URL's scheme --------------------------------------------------------

SCHEME_HINT = ("(the server URL must start with https://, for example "
               "https://control.example.com)")


@pytest.mark.parametrize("server,word", [
    ("127.0.0.1:8080", "127.0.0.1"),
    ("htps://x", "htps"),
    ("localhost", ""),
])
def test_server_url_without_a_usable_scheme(agent, tmp_path, server, word):
    data = tmp_path / "data"
    r = enroll_routed(agent, server, data, {})
    assert (r.returncode, r.stdout, r.stderr) == (
        1, b"", (f'Post "{server}{ENROLL}": unsupported protocol scheme '
                 f'"{word}" {SCHEME_HINT}\n').encode())
    assert not (data / "credential.json").exists()


def test_https_url_of_a_plain_http_server(agent, control_plane, tmp_path):
    url = control_plane.url.replace("http://", "https://")
    data = tmp_path / "data"
    r = enroll_routed(agent, url, data, {})
    assert r.returncode == 1
    assert r.stderr.startswith(f'Post "{url}{ENROLL}": tls: '.encode())
    assert r.stderr.endswith(
        b"the server may speak plain http: check the URL's scheme)\n"), r.stderr
    assert not (data / "credential.json").exists()


def test_http_url_of_an_https_server(agent, make_control_plane, tls_files,
                                     tmp_path):
    cp = make_control_plane(tls=(tls_files.server_cert, tls_files.server_key))
    url = cp.url.replace("https://", "http://")
    data = tmp_path / "data"
    r = enroll_routed(agent, url, data, {})
    assert r.returncode == 1
    assert r.stderr.startswith(f'Post "{url}{ENROLL}": '.encode())
    assert r.stderr.endswith(
        b"it may expect https: check that the URL starts with https://)\n"), \
        r.stderr
    assert not (data / "credential.json").exists()
