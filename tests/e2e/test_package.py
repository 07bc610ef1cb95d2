"""The release archives that scripts/package.sh writes into dist/: what each
holds, that each unpacks into an agent that runs (the Windows one under Wine),
and that packaging the same builds again gives the same bytes."""
import gzip
import hashlib
import os
import re
import subprocess
import tarfile
import zipfile

import pytest

from conftest import BUILD, ROOT, WINE_ENV
from test_exe_resources import check_exe_metadata

DIST = os.environ.get("QUORIN_PACKAGE_DIST", str(ROOT / "dist"))
GUIDE = (ROOT / "docs" / "user-guide.md").read_bytes()
STALE = "differs from this tree: is dist/ older than it? (scripts/package.sh)"


def source_version():
    text = (ROOT / "src" / "base" / "version.h").read_text()
    parts = [re.search(rf"#define QUORIN_VERSION_{p} (\d+)", text).group(1)
             for p in ("MAJOR", "MINOR", "PATCH")]
    return ".".join(parts)


VERSION = source_version()
WIN_TOP = f"quorin-agent-{VERSION}-windows-amd64"
LINUX_TOP = f"quorin-agent-{VERSION}-linux-amd64"
ZIP = os.path.join(DIST, WIN_TOP + ".zip")
TGZ = os.path.join(DIST, LINUX_TOP + ".tar.gz")

# Licence files and a phrase each must contain.
WIN_LICENSES = {
    "THIRD-PARTY-NOTICES.txt": "mingw-w64",
    "gcc-runtime.txt": "GCC RUNTIME LIBRARY EXCEPTION",
    "mingw-w64-runtime.txt": "winpthreads",
    "nlohmann-json.txt": "Niels Lohmann",
}
LINUX_LICENSES = {
    "THIRD-PARTY-NOTICES.txt": "OpenSSL",
    "gcc-runtime.txt": "GCC RUNTIME LIBRARY EXCEPTION",
    "nlohmann-json.txt": "Niels Lohmann",
    "openssl.txt": "OpenSSL",
}


def layout(top, program, licenses):
    return sorted([f"{top}/", f"{top}/README.md", f"{top}/licenses/", f"{top}/{program}"] +
                  [f"{top}/licenses/{name}" for name in licenses])


@pytest.fixture(scope="module", autouse=True)
def archives():
    if not (os.path.exists(ZIP) and os.path.exists(TGZ)):
        pytest.skip(f"no release archives in {DIST}: run scripts/package.sh first")


def check_licenses(read, top, licenses):
    for name, phrase in licenses.items():
        assert phrase in read(f"{top}/licenses/{name}").decode(), name


def test_checksums_cover_both_archives():
    with open(os.path.join(DIST, "SHA256SUMS")) as f:
        listed = f.read()
    expected = ""
    for path in (ZIP, TGZ):
        with open(path, "rb") as f:
            expected += f"{hashlib.sha256(f.read()).hexdigest()}  {os.path.basename(path)}\n"
    assert listed == expected


def test_windows_zip(tmp_path):
    with zipfile.ZipFile(ZIP) as z:
        infos = z.infolist()
        names = [i.filename for i in infos]
        assert names == layout(WIN_TOP, "quorin-agent.exe", WIN_LICENSES)
        # Nothing that differs between two packaging runs.
        assert len({i.date_time for i in infos}) == 1
        assert all(i.extra == b"" and i.comment == b"" for i in infos)
        modes = {i.filename: i.external_attr >> 16 & 0o7777 for i in infos}
        assert modes[f"{WIN_TOP}/quorin-agent.exe"] == 0o755
        assert modes[f"{WIN_TOP}/README.md"] == 0o644
        assert z.read(f"{WIN_TOP}/README.md") == GUIDE, STALE
        check_licenses(z.read, WIN_TOP, WIN_LICENSES)
        z.extractall(tmp_path)

    exe = tmp_path / WIN_TOP / "quorin-agent.exe"
    check_exe_metadata(exe.read_bytes(), VERSION)
    result = subprocess.run(["wine", str(exe), "version"], capture_output=True, timeout=120,
                            stdin=subprocess.DEVNULL, env={**os.environ, **WINE_ENV})
    assert (result.returncode, result.stdout) == (0, f"{VERSION}\n".encode()), result.stderr


def test_linux_tarball(tmp_path):
    with open(TGZ, "rb") as f:
        head = f.read(10)
    # No file name in the gzip header, and its time is the entries' time.
    assert head[3] == 0
    with tarfile.open(TGZ) as t:
        members = t.getmembers()
        assert [m.name + ("/" if m.isdir() else "") for m in members] == layout(
            LINUX_TOP, "quorin-agent", LINUX_LICENSES)
        assert {(m.uid, m.gid, m.uname, m.gname) for m in members} == {(0, 0, "root", "root")}
        assert {m.mtime for m in members} == {int.from_bytes(head[4:8], "little")}
        modes = {m.name: m.mode for m in members}
        assert modes[f"{LINUX_TOP}/quorin-agent"] == 0o755
        assert modes[f"{LINUX_TOP}/licenses/openssl.txt"] == 0o644
        assert t.extractfile(f"{LINUX_TOP}/README.md").read() == GUIDE, STALE
        check_licenses(lambda n: t.extractfile(n).read(), LINUX_TOP, LINUX_LICENSES)
        t.extractall(tmp_path)

    agent = tmp_path / LINUX_TOP / "quorin-agent"
    result = subprocess.run([str(agent), "version"], capture_output=True, timeout=30,
                            stdin=subprocess.DEVNULL)
    assert (result.returncode, result.stdout) == (0, f"{VERSION}\n".encode()), result.stderr


def test_packaging_again_gives_the_same_bytes(tmp_path):
    builds = {
        "QUORIN_PACKAGE_LINUX_BUILD": os.environ.get(
            "QUORIN_PACKAGE_LINUX_BUILD", str(BUILD / "package" / "linux")),
        "QUORIN_PACKAGE_WIN_BUILD": os.environ.get(
            "QUORIN_PACKAGE_WIN_BUILD", str(BUILD / "package" / "win")),
    }
    for path in builds.values():
        if not os.path.exists(os.path.join(path, "CMakeCache.txt")):
            pytest.skip(f"{path} is not there to package from")
    env = {**os.environ, **builds, "QUORIN_PACKAGE_DIST": str(tmp_path)}
    result = subprocess.run([str(ROOT / "scripts" / "package.sh")], capture_output=True,
                            text=True, timeout=600, stdin=subprocess.DEVNULL, env=env)
    assert result.returncode == 0, result.stderr
    for name in (os.path.basename(ZIP), os.path.basename(TGZ), "SHA256SUMS"):
        with open(os.path.join(DIST, name), "rb") as a, open(tmp_path / name, "rb") as b:
            assert a.read() == b.read(), f"{name}: {STALE}"
