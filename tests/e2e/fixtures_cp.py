"""Fixtures around the fake control plane. A test module loads them with

    pytest_plugins = ["fixtures_cp"]

control_plane       a started plain-HTTP FakeControlPlane, stopped afterwards
make_control_plane  factory: make_control_plane(tls=(cert, key)) for more
tls_files           a test CA and certificates made with openssl (per session);
                    tls_files.signed(...) makes more
closed_port         a local TCP port where nothing listens

Tests that sit out the agent's 60-second request limit are marked "slow"
(registered in conftest.py; deselect them with -m "not slow").
"""
import dataclasses
import pathlib
import socket
import subprocess

import pytest

from fake_control_plane import FakeControlPlane


@pytest.fixture
def control_plane():
    cp = FakeControlPlane().start()
    yield cp
    cp.stop()


@pytest.fixture
def make_control_plane():
    made = []

    def make(tls=None):
        cp = FakeControlPlane(tls=tls).start()
        made.append(cp)
        return cp

    yield make
    for cp in made:
        cp.stop()


@pytest.fixture
def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@dataclasses.dataclass
class TLSFiles:
    ca_cert: pathlib.Path           # trust anchor for the certificates below
    server_cert: pathlib.Path       # signed by the CA, for 127.0.0.1 and localhost
    server_key: pathlib.Path
    wrong_name_cert: pathlib.Path   # signed by the CA, for other.test only
    wrong_name_key: pathlib.Path
    self_signed_cert: pathlib.Path  # for 127.0.0.1, trusted by nobody
    self_signed_key: pathlib.Path

    def signed(self, name, cn, san=None):
        """A certificate and key signed by the CA, made once per session:
        subject CN=cn, and the alternative names san ("DNS:*.test,IP:...";
        None for none, so that only the common name names a host)."""
        d = self.ca_cert.parent
        if not (d / f"{name}.pem").exists():
            _signed(d, "ca", name, san, cn=cn)
        return d / f"{name}.pem", d / f"{name}.key"


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   capture_output=True, timeout=60)


KEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]


def _signed(d, ca, name, san, cn=None):
    _openssl("req", *KEY, "-keyout", f"{name}.key", "-out", f"{name}.csr",
             "-subj", f"/CN={cn or name}", cwd=d)
    (d / f"{name}.ext").write_text(
        (f"subjectAltName={san}\n" if san else "") +
        "basicConstraints=critical,CA:FALSE\n"
        "keyUsage=critical,digitalSignature\n"
        "extendedKeyUsage=serverAuth\n")
    _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem",
             "-CAkey", f"{ca}.key", "-CAcreateserial", "-days", "2",
             "-out", f"{name}.pem", "-extfile", f"{name}.ext", cwd=d)
    return d / f"{name}.pem", d / f"{name}.key"


@pytest.fixture(scope="session")
def tls_files(tmp_path_factory):
    d = tmp_path_factory.mktemp("tls")
    _openssl("req", "-x509", *KEY, "-keyout", "ca.key", "-out", "ca.pem",
             "-days", "2", "-subj", "/CN=Quorin Test CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
    server = _signed(d, "ca", "server", "IP:127.0.0.1,DNS:localhost")
    wrong = _signed(d, "ca", "wrong", "DNS:other.test")
    _openssl("req", "-x509", *KEY, "-keyout", "self.key", "-out", "self.pem",
             "-days", "2", "-subj", "/CN=127.0.0.1",
             "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", cwd=d)
    return TLSFiles(d / "ca.pem", *server, *wrong, d / "self.pem", d / "self.key")
