"""Files in the data directory against another local user who prepared it:
a link or a loosely permitted file planted where the agent writes its
secrets must never be written through or reused, and a data directory that
others can write to is refused with the fix.

What the Windows build under Wine can show: that planted links (Unix links,
which Wine follows like any path) and planted files are replaced, never
written through. What it cannot: Wine keeps no access lists and makes files
with the Unix mode its umask gives, and the Windows agent guards its data
directory with an owner-only access list rather than with mode bits, so the
mode checks and the refusal of a directory others can write to are checked
on the Linux build only.
"""
import os
import stat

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


def refused_text(agent, data):
    d = agent.native_path(data)
    return f"data directory {d} is writable by other users; run chmod 700 {d}\n"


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
    if dir_mode & 0o022 and not agent.windows:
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
    if agent.windows:
        pytest.skip("the Windows agent relies on the directory's access list, "
                    "which Wine does not keep")
    data = private_dir(tmp_path / "data")
    assert enroll(agent, control_plane, data, 1).returncode == 0
    os.chmod(data, 0o770)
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
