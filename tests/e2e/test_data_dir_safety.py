"""Reading the data directory's files end to end: `run` reads credential.json
and `status` reads status.json only when it is a regular file at that very
name (a link there is not followed) and no larger than such a file can be.
Anything else ends the command at once with exit status 1 and one line that
names the file and what is wrong with it; the file stays as it was, and
nothing is sent or started.

The Windows build under Wine shows the directory and the size bound. Wine
neither makes Windows symbolic links (CreateSymbolicLinkW says yes and makes
nothing) nor shows a Unix link as one, and FIFOs and /dev/zero are Unix
things, so those cases run on the Linux build only.
"""
import os
import resource
import stat

import pytest

from run_agent import enroll

pytest_plugins = ["fixtures_cp"]

KIB, MIB = 1024, 1024 * 1024
CREDENTIAL_LIMIT = 64 * KIB
STATUS_LIMIT = 16 * MIB
LINUX_ONLY = {"fifo", "link-to-dev-zero", "link-to-a-good-file"}


def plant(kind, path, good, limit):
    """Puts `kind` where the file `path` belongs; `good` is a file that would
    be read as it should, `limit` the bound for that file."""
    if kind == "fifo":
        os.mkfifo(path, 0o600)
    elif kind == "link-to-dev-zero":
        path.symlink_to("/dev/zero")
    elif kind == "link-to-a-good-file":
        elsewhere = path.parent.parent / ("elsewhere-" + path.name)
        elsewhere.write_bytes(good)
        path.symlink_to(elsewhere)
    elif kind == "directory":
        path.mkdir()
    elif kind == "too-large":
        # Good content, padded just past the bound.
        path.write_bytes(good + b" " * (limit + 1 - len(good)))


def refusal(agent, path, kind, what, limit_text):
    p = agent.native_path(path)
    there = {"fifo": "a FIFO", "link-to-dev-zero": "a symbolic link",
             "link-to-a-good-file": "a symbolic link",
             "directory": "a directory"}
    if kind == "too-large":
        return f"{p}: {what} too large (more than {limit_text})\n".encode()
    return f"read {p}: not a regular file ({there[kind]})\n".encode()


def kind_of(path):
    return stat.S_IFMT(os.lstat(path).st_mode)


def bounded_memory():
    """An agent that reads without end fails fast instead of taking the
    machine's memory with it."""
    resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))


def run_bounded(agent, *args):
    # The timeout only keeps a hanging agent from hanging the suite.
    extra = {} if agent.windows else {"preexec_fn": bounded_memory}
    return agent.run(*args, timeout=60, **extra)


@pytest.mark.parametrize("kind", ["fifo", "link-to-dev-zero",
                                  "link-to-a-good-file", "directory",
                                  "too-large"])
def test_run_reads_only_a_regular_credential_file(agent, control_plane,
                                                  tmp_path, kind):
    if agent.windows and kind in LINUX_ONLY:
        pytest.skip("a Unix FIFO, device or link: Linux build only")
    data = tmp_path / "data"
    enroll(agent, control_plane, data)
    cred = data / "credential.json"
    good = cred.read_bytes()
    cred.unlink()
    plant(kind, cred, good, CREDENTIAL_LIMIT)
    before = kind_of(cred)
    requests = len(control_plane.requests)

    r = run_bounded(agent, "run", "--data-dir", agent.native_path(data),
                    "--frpc", agent.native_path(agent.frpc))

    assert (r.returncode, r.stdout, r.stderr) == (
        1, b"", refusal(agent, cred, kind, "credential file", "64 KiB"))
    assert len(control_plane.requests) == requests
    assert kind_of(cred) == before
    assert not (data / "frpc.toml").exists()


@pytest.mark.parametrize("kind", ["fifo", "link-to-a-good-file", "directory",
                                  "too-large"])
def test_status_reads_only_a_regular_status_file(agent, tmp_path, kind):
    if agent.windows and kind in LINUX_ONLY:
        pytest.skip("a Unix FIFO or link: Linux build only")
    data = tmp_path / "data"
    data.mkdir(mode=0o700)
    status = data / "status.json"
    good = (b'{"pid":4242,"startedAt":"2026-12-17T23:40:01Z",'
            b'"updatedAt":"2026-12-17T23:45:02Z","tunnels":[]}')
    plant(kind, status, good, STATUS_LIMIT)

    r = run_bounded(agent, "status", "--data-dir", agent.native_path(data))

    assert (r.returncode, r.stdout, r.stderr) == (
        1, b"", refusal(agent, status, kind, "status file", "16 MiB"))
    assert os.listdir(data) == ["status.json"]
