"""Files in the data directory against another local user who prepared it:
a link or a loosely permitted file planted where the agent writes its
secrets must never be written through or reused, and a data directory that
others can write to, or that sits where others could move it away, is
refused with the fix.

What the Windows build under Wine can show: that planted links (Unix links,
which Wine follows like any path) and planted files are replaced, never
written through, and that a directory others can write to is refused: Wine
keeps no access lists of its own but shows one made from the Unix mode,
where the bits of others become an entry for Everyone (the group bits show
nowhere). Wine has no counterpart of the sticky bit, so the Windows agent
leaves the parents alone there; their check runs on the Linux build, and the
Windows rule is tried on lists of every kind in the unit tests.
"""
import os
import pathlib
import shutil
import stat
import tempfile

import pytest

from run_agent import CONFIG, config_answers, config_doc, full, tunnel, \
    wait_reports

pytest_plugins = ["fixtures_cp", "fixtures_run"]

ENROLL = "/api/v1/agent/enroll"
VICTIM = b"someone else's file\n"


def answer(n):
    return {"agentId": f"agent-{n}", "agentToken": f"secret-{n}",
            "serverBaseUrl": f"https://cp{n}.example.test"}


def credential_bytes(n):
    a = answer(n)
    return ('{\n'
            f'  "agentId": "{a["agentId"]}",\n'
            f'  "agentToken": "{a["agentToken"]}",\n'
            f'  "serverBaseUrl": "{a["serverBaseUrl"]}"\n'
            '}').encode()


def enroll(agent, cp, data, n):
    cp.answer("POST", ENROLL, 201, answer(n))
    return agent.run("enroll", "--server", cp.url, "--token", "one-time",
                     "--data-dir", agent.native_path(data))


def private_dir(path):
    path.mkdir()
    os.chmod(path, 0o700)
    return path


def plant(kind, at, target):
    """A link to `target` at `at`, or a world-writable file of its own."""
    if kind == "link":
        target.write_bytes(VICTIM)
        at.symlink_to(target)
    else:
        at.write_bytes(b"planted")
        os.chmod(at, 0o666)


# The one user Wine runs everything as.
WINE_USER_SID = "S-1-5-21-0-0-0-1000"


def refused_text(agent, data):
    d = agent.native_path(data)
    if agent.windows:
        return (f"data directory {d} is writable by other users (Everyone); "
                f'run icacls "{d}" /inheritance:r /grant:r '
                f"*{WINE_USER_SID}:(OI)(CI)F *S-1-5-18:(OI)(CI)F "
                "*S-1-5-32-544:(OI)(CI)F /remove:g *S-1-1-0\n")
    return f"data directory {d} is writable by other users; run chmod 700 {d}\n"


def open_to_others(agent):
    """A mode that lets other users write to a directory, as each build sees
    it (Wine shows only the bits of others)."""
    return 0o777 if agent.windows else 0o770


def assert_owner_only_regular_file(agent, path):
    st = os.lstat(path)
    assert stat.S_ISREG(st.st_mode), path
    if not agent.windows:
        assert stat.S_IMODE(st.st_mode) == 0o600, oct(st.st_mode)


@pytest.mark.parametrize("kind", ["link", "loose-file"])
@pytest.mark.parametrize("dir_mode", [0o700, 0o777])
def test_planted_temporary_credential_is_never_used(agent, control_plane,
                                                    tmp_path, kind, dir_mode):
    data = private_dir(tmp_path / "data")
    r = enroll(agent, control_plane, data, 1)
    assert r.returncode == 0, r.stderr
    cred = data / "credential.json"
    target = tmp_path / "target"
    plant(kind, data / "credential.json.tmp", target)
    os.chmod(data, dir_mode)

    r = enroll(agent, control_plane, data, 2)

    if kind == "link":  # the token never went through the link
        assert target.read_bytes() == VICTIM
    if dir_mode & 0o022:
        assert (r.returncode, r.stdout, r.stderr.decode()) == (
            1, b"", refused_text(agent, data))
        assert len(control_plane.requests) == 1  # the token is not spent
        assert cred.read_bytes() == credential_bytes(1)
        return
    assert r.returncode == 0, r.stderr
    assert cred.read_bytes() == credential_bytes(2)
    assert_owner_only_regular_file(agent, cred)
    assert not os.path.lexists(data / "credential.json.tmp")


def test_run_refuses_a_data_directory_others_can_write(agent, control_plane,
                                                       tmp_path):
    data = private_dir(tmp_path / "data")
    assert enroll(agent, control_plane, data, 1).returncode == 0
    os.chmod(data, open_to_others(agent))
    r = agent.run("run", "--data-dir", agent.native_path(data),
                  "--frpc", agent.native_path(agent.frpc), timeout=60)
    assert (r.returncode, r.stdout, r.stderr.decode()) == (
        1, b"", refused_text(agent, data))
    assert control_plane.requests_to("GET", CONFIG) == []


def test_link_planted_at_the_pending_file_is_not_written_through(
        agent, control_plane, tmp_path, start_run, listener):
    """frpc.pending.toml holds the tunnel server's token before it becomes
    frpc.toml."""
    data = private_dir(tmp_path / "data")
    target = tmp_path / "target"
    plant("link", data / "frpc.pending.toml", target)
    doc = config_doc(1, [tunnel("t-web", listener)], base_url=control_plane.url)
    config_answers(control_plane, full(doc))
    run = start_run(agent, control_plane, tmp_path)
    [report] = wait_reports(control_plane, 1)
    assert report["agent"]["applyState"] == "active", report
    run.stop()

    assert target.read_bytes() == VICTIM
    active = data / "frpc.toml"
    assert b'auth.token = "tunnel-secret"' in active.read_bytes()
    assert_owner_only_regular_file(agent, active)
    assert not os.path.lexists(data / "frpc.pending.toml")


def parent_refused_text(data):
    p = data.parent
    return (f"data directory {data}: parent {p} is writable by other users, "
            "who could move the data directory away; "
            f"run chmod go-w {p} or chmod +t {p}\n")


@pytest.mark.parametrize("parent_mode", [0o777, 0o775])
def test_a_parent_others_can_write_is_refused(agent, control_plane, tmp_path,
                                              parent_mode):
    """Another user who can rename entries of a parent can move the data
    directory away while the agent runs and put one of their own, with an
    frpc.toml of their choosing, in its place."""
    if agent.windows:
        pytest.skip("Wine shows /tmp's sticky bit nowhere: the Windows agent "
                    "leaves the parents alone there")
    parent = tmp_path / "shared"
    parent.mkdir()
    data = private_dir(parent / "data")
    assert enroll(agent, control_plane, data, 1).returncode == 0
    os.chmod(parent, parent_mode)

    r = agent.run("run", "--data-dir", str(data),
                  "--frpc", str(agent.frpc), timeout=60)
    assert (r.returncode, r.stdout, r.stderr.decode()) == (
        1, b"", parent_refused_text(data))
    assert control_plane.requests_to("GET", CONFIG) == []

    r = enroll(agent, control_plane, data, 2)
    assert (r.returncode, r.stdout, r.stderr.decode()) == (
        1, b"", parent_refused_text(data))
    assert len(control_plane.requests) == 1  # the token is not spent
    assert (data / "credential.json").read_bytes() == credential_bytes(1)


def test_a_data_directory_right_in_tmp_is_fine(agent, control_plane):
    """/tmp lets everyone write, but its sticky bit keeps each user to their
    own entries."""
    data = pathlib.Path(tempfile.mkdtemp(prefix="quorin-e2e-", dir="/tmp"))
    try:
        os.rmdir(data)  # enroll makes it
        assert stat.S_IMODE(os.stat(data.parent).st_mode) & 0o1002 == 0o1002
        r = enroll(agent, control_plane, data, 1)
        assert r.returncode == 0, r.stderr
        assert (data / "credential.json").read_bytes() == credential_bytes(1)
    finally:
        shutil.rmtree(data, ignore_errors=True)
