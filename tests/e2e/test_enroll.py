"""`enroll` end to end: the request on the wire, the line on standard output,
the credential file, and every way an enrollment can fail without leaving a
credential behind."""
import json
import os
import pathlib
import pwd
import shutil
import socket
import subprocess
import tempfile
import time

import pytest

from conftest import built_agent

pytest_plugins = ["fixtures_cp"]

ENROLL = "/api/v1/agent/enroll"
ANSWER = {"agentId": "agent-1", "agentToken": "agent-secret",
          "serverBaseUrl": "https://cp.example.test/base"}


def credential_text(agent_id, token, base):
    return ('{\n'
            f'  "agentId": "{agent_id}",\n'
            f'  "agentToken": "{token}",\n'
            f'  "serverBaseUrl": "{base}"\n'
            '}')


def enroll(agent, server, token="one-time", data_dir=None, env=None, **kw):
    args = ["enroll", "--server", server, "--token", token]
    if data_dir is not None:
        args += ["--data-dir", agent.native_path(data_dir)]
    return agent.run(*args, env=env, **kw)


def platform_words(agent):
    return ("windows", "amd64") if agent.windows else ("linux", "amd64")


def assert_no_credential(data_dir):
    """What a failed enrollment leaves: the data directory it made ready
    before the request, holding only its empty lock file."""
    assert sorted(p.name for p in data_dir.iterdir()) == ["agent.lock"]
    assert (data_dir / "agent.lock").read_bytes() == b""


def test_request_on_the_wire_and_credential(agent, control_plane, tmp_path):
    control_plane.answer("POST", ENROLL, 201, ANSWER)
    data = tmp_path / "data"
    r = enroll(agent, control_plane.url, token="tok<&>", data_dir=data)

    cred = data / "credential.json"
    assert r.returncode == 0, r.stderr
    assert r.stdout == (f"Enrolled agent agent-1; credential saved to "
                        f"{agent.native_path(cred)}\n").encode()
    assert r.stderr == b""
    assert cred.read_text() == credential_text(
        "agent-1", "agent-secret", "https://cp.example.test/base")

    [req] = control_plane.requests
    assert req.request_line == f"POST {ENROLL} HTTP/1.1"
    # Exactly the members, in order, compact, with <, > and & escaped.
    platform, arch = platform_words(agent)
    body = req.body.decode()
    hostname = json.loads(body)["hostname"]
    assert body == ('{"enrollmentToken":"tok\\u003c\\u0026\\u003e",'
                    f'"hostname":{json.dumps(hostname)},'
                    f'"platform":"{platform}","arch":"{arch}",'
                    '"agentVersion":"1.0.0"}')
    if agent.windows:
        assert hostname.lower() == socket.gethostname().lower()
    else:
        assert hostname == socket.gethostname()

    assert req.header("Content-Type") == "application/json"
    assert req.header("Content-Length") == str(len(req.body))
    assert req.header("Host") == f"127.0.0.1:{control_plane.port}"
    names = {n.lower() for n in req.header_names()}
    for absent in ("authorization", "user-agent", "accept", "expect",
                   "accept-encoding", "cookie", "transfer-encoding"):
        assert absent not in names, req.headers
    assert names <= {"host", "content-type", "content-length", "connection"}, \
        req.headers


def test_default_data_directory_from_environment(agent, control_plane, tmp_path):
    control_plane.answer("POST", ENROLL, 201, ANSWER)
    data = tmp_path / "env-data"
    r = enroll(agent, control_plane.url,
               env={"QUORIN_AGENT_DATA": agent.native_path(data)})
    assert r.returncode == 0, r.stderr
    cred = data / "credential.json"
    assert r.stdout == (f"Enrolled agent agent-1; credential saved to "
                        f"{agent.native_path(cred)}\n").encode()
    assert cred.exists()


@pytest.mark.parametrize("suffix,path", [
    ("", ENROLL),
    ("///", ENROLL),
    ("/base/", "/base" + ENROLL),
])
def test_server_url_is_trimmed_but_keeps_its_path(agent, control_plane, tmp_path,
                                                  suffix, path):
    control_plane.answer("POST", path, 201, ANSWER)
    r = enroll(agent, f"  {control_plane.url}{suffix}  ", data_dir=tmp_path / "d")
    assert r.returncode == 0, r.stderr
    assert [q.target for q in control_plane.requests] == [path]


@pytest.mark.parametrize("answer,missing", [
    ({"agentId": "a2", "extra": [1]}, "agentToken"),
    ({"agentToken": "t2", "serverBaseUrl": "https://two"}, "agentId"),
    ({"agentId": "a2", "agentToken": "t2", "serverBaseUrl": ""},
     "serverBaseUrl"),
])
def test_incomplete_answer_keeps_the_earlier_credential(agent, control_plane,
                                                        tmp_path, answer,
                                                        missing):
    control_plane.answer("POST", ENROLL, 201, ANSWER)
    data = tmp_path / "data"
    assert enroll(agent, control_plane.url, data_dir=data).returncode == 0
    cred = data / "credential.json"
    before = cred.read_bytes()

    control_plane.answer("POST", ENROLL, 201, answer)
    r = enroll(agent, control_plane.url, data_dir=data)
    assert (r.returncode, r.stdout, r.stderr) == (
        1, b"", f"enroll failed: enrollment answer incomplete: {missing} "
                "missing\n".encode())
    assert cred.read_bytes() == before
    assert not (data / "credential.json.tmp").exists()


def _long_error():
    return "x" * 300


@pytest.mark.parametrize("status,body,stderr", [
    (200, '{"agentId":"a"}', 'enroll failed: HTTP 200: {"agentId":"a"}'),
    (400, "", "enroll failed: HTTP 400: "),
    (403, "\n  enrollment token already used  \n",
     "enroll failed: HTTP 403: enrollment token already used"),
    (500, _long_error(), "enroll failed: HTTP 500: " + "x" * 200 + "..."),
])
def test_wrong_status_fails_with_an_excerpt(agent, control_plane, tmp_path,
                                            status, body, stderr):
    control_plane.answer("POST", ENROLL, status, body)
    data = tmp_path / "data"
    r = enroll(agent, control_plane.url, data_dir=data)
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", (stderr + "\n").encode())
    assert_no_credential(data)


@pytest.mark.parametrize("status,answer,out,err", [
    # An agent id with a terminal escape sequence: the whole id quoted.
    (201, dict(ANSWER, agentId="a\x1b[2Jb"),
     'Enrolled agent "a\\x1b[2Jb"; credential saved to {cred}\n', ""),
    # An error body that would set the window title and end the line.
    (403, "used\r\n\x1b]0;pwned\x07 token", "",
     '"enroll failed: HTTP 403: used\\r\\n\\x1b]0;pwned\\a token"\n'),
])
def test_control_plane_text_reaches_the_terminal_escaped(
        agent, control_plane, tmp_path, status, answer, out, err):
    control_plane.answer("POST", ENROLL, status, answer)
    data = tmp_path / "data"
    r = enroll(agent, control_plane.url, data_dir=data)
    cred = agent.native_path(data / "credential.json")
    assert (r.returncode, r.stdout, r.stderr) == (
        0 if status == 201 else 1, out.format(cred=cred).encode(), err.encode())


def test_redirect_is_not_followed(agent, control_plane, tmp_path):
    control_plane.answer("POST", ENROLL, 307, "moved",
                         headers=[("Location", "/elsewhere")])
    control_plane.answer("POST", "/elsewhere", 201, ANSWER)
    data = tmp_path / "data"
    r = enroll(agent, control_plane.url, data_dir=data)
    assert (r.returncode, r.stderr) == (1, b"enroll failed: HTTP 307: moved\n")
    assert [q.target for q in control_plane.requests] == [ENROLL]
    assert_no_credential(data)


@pytest.mark.parametrize("body", ["not json", "", '{"agentId":7}', "[]"])
def test_undecodable_answer_fails(agent, control_plane, tmp_path, body):
    control_plane.answer("POST", ENROLL, 201, body)
    data = tmp_path / "data"
    r = enroll(agent, control_plane.url, data_dir=data)
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr.endswith(b"\n") and r.stderr.count(b"\n") == 1
    assert not r.stderr.startswith(b"enroll failed")
    assert_no_credential(data)


def test_refused_connection(agent, closed_port, tmp_path):
    data = tmp_path / "data"
    url = f"http://127.0.0.1:{closed_port}"
    r = enroll(agent, url, data_dir=data)
    assert r.returncode == 1
    assert r.stdout == b""
    prefix = f'Post "{url}{ENROLL}": '.encode()
    assert r.stderr.startswith(prefix), r.stderr
    assert b"connection refused" in r.stderr
    assert r.stderr.count(b"\n") == 1
    assert_no_credential(data)


def test_connection_closed_without_answer(agent, control_plane, tmp_path):
    control_plane.answer("POST", ENROLL, close=True)
    data = tmp_path / "data"
    r = enroll(agent, control_plane.url, data_dir=data)
    assert r.returncode == 1
    assert r.stderr.startswith(f'Post "{control_plane.url}{ENROLL}": '.encode())
    assert_no_credential(data)


def test_blank_server_url_fails_in_the_transport(agent, tmp_path):
    data = tmp_path / "data"
    r = enroll(agent, " ", data_dir=data)
    assert (r.returncode, r.stdout, r.stderr) == (
        1, b"", b'Post "/api/v1/agent/enroll": unsupported protocol scheme ""\n')
    assert_no_credential(data)


def test_unquoted_path_with_a_blank_sends_nothing(agent, control_plane,
                                                  tmp_path):
    """`--data-dir C:\\My Data\\qa` without quotes reaches the agent as two
    words; the second is refused rather than enrolling into C:\\My."""
    control_plane.answer("POST", ENROLL, 201, ANSWER)
    target = tmp_path / "My Data" / "qa"
    head, tail = agent.native_path(target).split(" ")
    r = agent.run("enroll", "--server", control_plane.url, "--token",
                  "one-time", "--data-dir", head, tail)
    assert (r.returncode, r.stdout, r.stderr.decode()) == (
        2, b"", f'unexpected argument "{tail}" (put quotes around a path '
                'that contains spaces)\n')
    assert control_plane.requests == []
    assert not (tmp_path / "My").exists()

    # Quoted, it is one word, and the directory it names.
    r = enroll(agent, control_plane.url, data_dir=target)
    assert r.returncode == 0, r.stderr
    assert r.stdout == (f"Enrolled agent agent-1; credential saved to "
                        f"{agent.native_path(target / 'credential.json')}\n"
                        ).encode()


def test_data_directory_that_cannot_be_made_sends_nothing(agent, control_plane,
                                                          tmp_path):
    control_plane.answer("POST", ENROLL, 201, ANSWER)
    blocker = tmp_path / "file"
    blocker.write_bytes(b"no directory")
    r = enroll(agent, control_plane.url, data_dir=blocker / "data")
    assert (r.returncode, r.stdout, r.stderr.decode()) == (
        1, b"", f"mkdir {agent.native_path(blocker)}: not a directory\n")
    assert control_plane.requests == []
    assert blocker.read_bytes() == b"no directory"


def test_data_directory_the_account_cannot_write_sends_nothing(control_plane):
    """As an account without write permission (nobody, when the tests run as
    root): a data directory that cannot be created, and one that exists but
    cannot be written to, are found out before the token is spent."""
    linux = built_agent("linux")
    prefix = []
    if os.geteuid() == 0:
        if shutil.which("setpriv") is None:
            pytest.skip("setpriv is needed to drop root rights")
        nobody = pwd.getpwnam("nobody")
        prefix = ["setpriv", f"--reuid={nobody.pw_uid}",
                  f"--regid={nobody.pw_gid}", "--clear-groups"]
    control_plane.answer("POST", ENROLL, 201, ANSWER)
    # tmp_path is root's own; this folder and a copy of the agent in it are
    # open to every account.
    shared = pathlib.Path(tempfile.mkdtemp(prefix="quorin-enroll-"))
    parent, existing = shared / "parent", shared / "existing"
    try:
        os.chmod(shared, 0o755)
        program = shutil.copy(linux.path, shared / "quorin-agent")
        parent.mkdir()
        existing.mkdir()
        if prefix:
            os.chown(existing, nobody.pw_uid, nobody.pw_gid)
        os.chmod(parent, 0o555)
        os.chmod(existing, 0o500)
        for data, err in [
                (parent / "data", f"mkdir {parent}/data: permission denied\n"),
                (existing, f"open {existing}/agent.lock: permission denied\n")]:
            r = subprocess.run(
                [*prefix, program, "enroll", "--server", control_plane.url,
                 "--token", "one-time", "--data-dir", str(data)],
                env=linux.env(), capture_output=True, timeout=60,
                stdin=subprocess.DEVNULL)
            assert (r.returncode, r.stdout, r.stderr.decode()) == (1, b"", err)
        assert control_plane.requests == []
        assert os.listdir(parent) == [] and os.listdir(existing) == []
    finally:
        for d in (parent, existing):
            if d.exists():
                os.chmod(d, 0o700)
        shutil.rmtree(shared)


def test_credential_that_cannot_be_saved_says_the_agent_was_enrolled(
        agent, control_plane, tmp_path):
    """The token is spent by then: the message says so, where the credential
    was to go and why it could not, and no copy of the secret stays."""
    control_plane.answer("POST", ENROLL, 201, ANSWER)
    data = tmp_path / "data"
    cred = data / "credential.json"
    (cred / "kept").mkdir(parents=True)  # a directory where the file goes
    r = enroll(agent, control_plane.url, data_dir=data)
    c = agent.native_path(cred)
    head = (f"the control plane enrolled this machine as agent agent-1, but "
            f"the credential could not be saved to {c}: rename {c}.tmp {c}: ")
    tail = "; ask for a new enrollment token\n"
    text = r.stderr.decode()
    assert (r.returncode, r.stdout) == (1, b"")
    assert (text.startswith(head) and text.endswith(tail)
            and len(text) > len(head) + len(tail)), text
    assert len(control_plane.requests) == 1
    assert sorted(p.name for p in data.iterdir()) == ["agent.lock",
                                                      "credential.json"]
    assert [p.name for p in cred.iterdir()] == ["kept"]


def test_proxy_from_environment(agent, control_plane, tmp_path):
    """A far control plane is reached through HTTP_PROXY (the fake plays the
    proxy); a loopback one would never be."""
    control_plane.answer("POST", ENROLL, 201, ANSWER)
    data = tmp_path / "data"
    r = enroll(agent, "http://cp.invalid", data_dir=data,
               env={"HTTP_PROXY": control_plane.url, "NO_PROXY": "other.test"})
    assert r.returncode == 0, r.stderr
    [req] = control_plane.requests
    assert req.target in (f"http://cp.invalid{ENROLL}",
                          f"http://cp.invalid:80{ENROLL}")
    assert req.header("Host") == "cp.invalid"


@pytest.mark.slow
def test_server_that_never_answers_hits_the_60_second_limit(agent, control_plane,
                                                            tmp_path):
    control_plane.answer("POST", ENROLL, hang=True)
    data = tmp_path / "data"
    start = time.monotonic()
    r = enroll(agent, control_plane.url, data_dir=data, timeout=120)
    waited = time.monotonic() - start
    assert r.returncode == 1
    assert r.stderr == (f'Post "{control_plane.url}{ENROLL}": time limit of 60s '
                        'exceeded while awaiting the answer\n').encode()
    assert waited >= 59, waited  # the product's limit, not a shorter one
    assert len(control_plane.requests) == 1
    assert_no_credential(data)


def test_untrusted_self_signed_https_fails(agent, make_control_plane, tls_files,
                                          tmp_path):
    cp = make_control_plane(tls=(tls_files.self_signed_cert,
                                 tls_files.self_signed_key))
    cp.answer("POST", ENROLL, 201, ANSWER)
    data = tmp_path / "data"
    r = enroll(agent, cp.url, data_dir=data)
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr.startswith(f'Post "{cp.url}{ENROLL}": tls: '.encode()), r.stderr
    assert cp.requests == []
    assert_no_credential(data)


def test_https_trusted_through_ssl_cert_file(agent, make_control_plane, tls_files,
                                            tmp_path):
    if agent.windows:
        pytest.skip("the Windows trust store is the system's; SSL_CERT_FILE is "
                    "an OpenSSL convention")
    cp = make_control_plane(tls=(tls_files.server_cert, tls_files.server_key))
    cp.answer("POST", ENROLL, 201, ANSWER)
    data = tmp_path / "data"
    r = enroll(agent, cp.url, data_dir=data,
               env={"SSL_CERT_FILE": str(tls_files.ca_cert)})
    assert r.returncode == 0, r.stderr
    assert [q.target for q in cp.requests] == [ENROLL]
    assert (data / "credential.json").exists()


def test_trusted_ca_but_wrong_host_name_fails(agent, make_control_plane,
                                             tls_files, tmp_path):
    if agent.windows:
        pytest.skip("needs a trust anchor the Windows build cannot be given")
    cp = make_control_plane(tls=(tls_files.wrong_name_cert,
                                 tls_files.wrong_name_key))
    cp.answer("POST", ENROLL, 201, ANSWER)
    data = tmp_path / "data"
    r = enroll(agent, cp.url, data_dir=data,
               env={"SSL_CERT_FILE": str(tls_files.ca_cert)})
    assert r.returncode == 1
    assert r.stderr.startswith(f'Post "{cp.url}{ENROLL}": tls: '.encode()), r.stderr
    assert cp.requests == []
    assert_no_credential(data)


def test_ssl_cert_dir_names_trust_anchors_too(agent, make_control_plane,
                                              tls_files, tmp_path):
    if agent.windows:
        pytest.skip("SSL_CERT_DIR is an OpenSSL convention")
    certs = tmp_path / "certs"
    certs.mkdir()
    (certs / "ca.pem").write_bytes(tls_files.ca_cert.read_bytes())
    import subprocess
    subprocess.run(["openssl", "rehash", str(certs)], check=True,
                   capture_output=True)
    cp = make_control_plane(tls=(tls_files.server_cert, tls_files.server_key))
    cp.answer("POST", ENROLL, 201, ANSWER)
    r = enroll(agent, cp.url, data_dir=tmp_path / "data",
               env={"SSL_CERT_DIR": str(certs)})
    assert r.returncode == 0, r.stderr
