"""Control planes that misbehave, end to end on both builds: one that drips
its answer a byte at a time, one that sends bytes past the end of an answer,
and certificates that do not name the host the way both builds require
(alternative names only; a wildcard for one whole label, never straight
under a one-label suffix).

Names other than localhost do not resolve: a small CONNECT proxy in
HTTPS_PROXY carries every tunnel to the local server. The Windows build
trusts the test CA through the current user's root store in the Wine prefix,
where a session fixture puts it and takes it out again."""
import hashlib
import os
import ssl
import struct
import subprocess
import time

import pytest

from conftest import WINE_ENV
from fake_control_plane import Answer
from forwarder import Forwarder
from run_agent import CONFIG, STATUS, config_answers, enroll_routed, unchanged

pytest_plugins = ["fixtures_cp", "fixtures_run"]

ENROLL = "/api/v1/agent/enroll"
ENROLLED = {"agentId": "agent-1", "agentToken": "agent-secret",
            "serverBaseUrl": "https://cp.example.test"}
FAILURES = ("initial config apply failed", "config poll/apply failed",
            "status report failed")


def threads(pid):
    """How many threads the (Unix) process has; a Wine process counts
    Wine's own threads too."""
    return len(os.listdir(f"/proc/{pid}/task"))


@pytest.mark.slow
def test_dripping_server_holds_one_connection_and_one_thread(
        agent, control_plane, start_run, tmp_path):
    # The first poll is answered at once; every later one a byte every 2 s,
    # for longer than the test runs. Each of those polls gives up at the
    # 60-second limit, and the next one starts 15 s after that.
    dripped = Answer(200, {"unchanged": True, "version": 0},
                     headers=[("X-Drip", "d" * 150)], drip=2)
    config_answers(control_plane, unchanged(0), dripped)
    run = start_run(agent, control_plane, tmp_path)
    # Between the first and the second poll no request is in flight: the
    # fewest threads then are the agent's own.
    control_plane.wait_for(lambda r: any(q.path == STATUS for q in r))
    time.sleep(3)
    baseline = threads(run.proc.pid)
    for _ in range(10):
        baseline = min(baseline, threads(run.proc.pid))
        time.sleep(0.5)
    # The third poll starts about 91 s after the start; it and whatever the
    # second one left behind are looked at for 10 s, once Wine's own thread
    # pool has let go of the thread that resolved the name.
    control_plane.wait_for(
        lambda r: len([q for q in r if q.path == CONFIG]) >= 3, timeout=150)
    time.sleep(6)
    most_threads = most_open = 0
    for _ in range(20):
        most_threads = max(most_threads, threads(run.proc.pid))
        most_open = max(most_open, control_plane.open_connections)
        time.sleep(0.5)
    assert run.proc.poll() is None, "\n".join(run.stderr_lines)
    assert most_open <= 1, f"{most_open} connections open at once"
    assert most_threads <= baseline + 1, (
        f"{most_threads} threads while polling, {baseline} between polls")
    limits = [r for r in run.records("config poll/apply failed")
              if "time limit of 60s exceeded" in r["err"]]
    assert limits, "\n".join(run.stderr_lines)


def test_bytes_after_an_answer_never_answer_the_next(
        agent, control_plane, start_run, tmp_path):
    # Each poll's answer is followed by what looks like another answer.
    config_answers(control_plane, Answer(
        200, {"unchanged": True, "version": 0},
        extra=b"HTTP/1.1 409 Spilled\r\nContent-Length: 7\r\n\r\nspilled"))
    run = start_run(agent, control_plane, tmp_path)
    reqs = control_plane.wait_for(
        lambda r: len([q for q in r if q.path == STATUS]) >= 2, timeout=40)
    time.sleep(1)  # the agent's word on the second report, if any
    for msg in FAILURES:
        assert run.records(msg) == [], "\n".join(run.stderr_lines)
    assert not any("pilled" in line for line in run.stderr_lines)
    # The connection of an answer with bytes past its end carries nothing
    # more.
    first_poll = next(q for q in reqs if q.path == CONFIG)
    first_report = next(q for q in reqs if q.path == STATUS)
    assert first_report.connection != first_poll.connection


# ---- certificates that do not name the host --------------------------------

class ConnectProxy(Forwarder):
    """A CONNECT proxy that carries every tunnel to 127.0.0.1 at the port
    asked for, whatever the name."""

    def serve(self, c):
        head = b""
        while b"\r\n\r\n" not in head:
            data = c.recv(4096)
            if not data:
                return
            head += data
        target = head.split(b" ")[1].decode()
        upstream = self.connect(int(target.rsplit(":", 1)[1]))
        if upstream is None:
            c.sendall(b"HTTP/1.1 502 No\r\nContent-Length: 0\r\n\r\n")
            return
        c.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        self.pipe(c, upstream)


@pytest.fixture
def connect_proxy():
    proxy = ConnectProxy()
    yield proxy
    proxy.stop()


def wine_reg(*args):
    subprocess.run(["wine", "reg", *args], env={**os.environ, **WINE_ENV},
                   check=True, capture_output=True, timeout=120,
                   stdin=subprocess.DEVNULL)


@pytest.fixture(scope="session")
def wine_trusts_test_ca(tls_files):
    """The test CA in the current user's root store of the Wine prefix for
    the session, as a serialized store element (the certificate's property,
    id 32) under its SHA-1 thumbprint; Wine's crypt32 reads the store anew
    in every process."""
    der = ssl.PEM_cert_to_DER_cert(tls_files.ca_cert.read_text())
    key = ("HKCU\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\"
           + hashlib.sha1(der).hexdigest().upper())
    blob = struct.pack("<III", 32, 1, len(der)) + der
    wine_reg("add", key, "/v", "Blob", "/t", "REG_BINARY", "/d", blob.hex(),
             "/f")
    yield
    wine_reg("delete", key, "/f")


@pytest.fixture
def trusting_env(agent, tls_files, request):
    """The environment under which the agent trusts the test CA."""
    if agent.windows:
        request.getfixturevalue("wine_trusts_test_ca")
        return {}
    return {"SSL_CERT_FILE": str(tls_files.ca_cert)}


# (host in the URL, subject CN, alternative names or None, named)
CASES = [
    ("localhost", "localhost", None, False),
    ("127.0.0.1", "127.0.0.1", None, False),
    ("foo.example.test", "foo.example.test", None, False),
    ("example.test", "leaf", "DNS:*.test", False),
    ("foo.example.test", "leaf", "DNS:*.example.test", True),
    ("localhost", "leaf", "DNS:localhost", True),
]


@pytest.mark.parametrize("host,cn,san,named", CASES,
                         ids=[f"{h}-{s or 'CN ' + c}" for h, c, s, _ in CASES])
def test_certificate_must_name_the_host(agent, make_control_plane, tls_files,
                                        trusting_env, connect_proxy, tmp_path,
                                        host, cn, san, named):
    name = "".join(ch if ch.isalnum() else "_" for ch in f"{cn}-{san}")
    cp = make_control_plane(tls=tls_files.signed(name, cn, san))
    cp.answer("POST", ENROLL, 201, ENROLLED)
    server = f"https://{host}:{cp.port}"
    data = tmp_path / "data"
    # Loopback hosts never go through the proxy.
    r = enroll_routed(agent, server, data,
               {**trusting_env,
                "HTTPS_PROXY": f"http://127.0.0.1:{connect_proxy.port}"})
    if named:
        assert r.returncode == 0, r.stderr
        assert (data / "credential.json").exists()
        return
    if agent.windows:
        why = "certificate is not valid for this host name"
    elif host == "127.0.0.1":
        why = "certificate not trusted: IP address mismatch"
    else:
        why = "certificate not trusted: hostname mismatch"
    assert r.returncode == 1
    assert r.stderr == f'Post "{server}{ENROLL}": tls: {why}\n'.encode()
    assert not (data / "credential.json").exists()
    if not agent.windows:
        # Refused before a byte of the request went out. Windows cancels
        # the send the same way; Wine's WinHTTP sends it all the same, and
        # only its answer goes unread.
        assert cp.requests == []
