"""install-systemd of the built agents. The Linux build writes the systemd
unit that runs the agent at boot (into QUORIN_SYSTEMD_UNIT_DIR here, never
into /etc/systemd/system); the Windows build answers that it is only
supported on Linux."""
import os
import pwd
import shutil
import stat
import subprocess
import tempfile

import pytest

from conftest import built_agent

LISTING = (
    b"Usage of install-systemd:\n"
    b"  -binary string\n    \tPath to quorin-agent binary\n"
    b"  -data-dir string\n    \tAgent data directory\n"
    b"  -user string\n    \tUser to run the service\n"
)
NEXT = (b"\nTo start the agent now and at every boot, run:\n"
        b"  systemctl daemon-reload && systemctl enable --now quorin-agent\n")


@pytest.fixture
def linux():
    return built_agent("linux")


@pytest.fixture
def units(tmp_path):
    d = tmp_path / "units"
    d.mkdir()
    return d


def install(agent, units, *args, env=None):
    return agent.run("install-systemd", *args,
                     env={"QUORIN_SYSTEMD_UNIT_DIR": str(units), **(env or {})})


def service_lines(text):
    """The [Service] section as a list of lines."""
    section = text.split("[Service]\n", 1)[1].split("\n\n", 1)[0]
    return section.splitlines()


@pytest.mark.parametrize("args, status, stderr", [
    (["-h"], 0, LISTING),
    (["--user", "x", "--service", "y"], 2,
     b"flag provided but not defined: -service\n" + LISTING),
])
def test_option_errors_come_first(agent, tmp_path, args, status, stderr):
    result = install(agent, tmp_path, *args)
    assert (result.returncode, result.stdout, result.stderr) == (status, b"", stderr)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("args", [[], ["--user", "x"], ["--binary", "/b", "--data-dir", "/d"]])
def test_windows_build_is_unchanged(tmp_path, args):
    result = install(built_agent("win"), tmp_path, *args)
    assert (result.returncode, result.stdout, result.stderr) == (
        2, b"", b"install-systemd is only supported on Linux\n")
    assert list(tmp_path.iterdir()) == []


def test_writes_the_unit_for_root_with_the_defaults(linux, units, tmp_path):
    data = tmp_path / "data dir"
    result = install(linux, units, env={"QUORIN_AGENT_DATA": str(data)})
    assert result.returncode == 0, result.stderr
    unit = units / "quorin-agent.service"
    text = unit.read_text()
    assert result.stdout == f"Wrote {unit}:\n\n{text}".encode() + NEXT
    assert result.stderr == (f"note: {data}/credential.json does not exist yet; "
                             f"enroll with --data-dir {data} before starting "
                             f"the service\n").encode()
    assert stat.S_IMODE(unit.stat().st_mode) == 0o644
    assert [p.name for p in units.iterdir()] == ["quorin-agent.service"]
    assert service_lines(text) == [
        f'ExecStart={linux.path.resolve()} run --data-dir "{data}"',
        "Restart=always",
        "RestartSec=5",
        "NoNewPrivileges=yes",
        "ProtectSystem=strict",
        f'ReadWritePaths="{data}"',
        "ProtectHome=read-only",
        "PrivateTmp=yes",
    ]
    assert "After=network-online.target\n" in text
    assert "Wants=network-online.target\n" in text
    assert "WantedBy=multi-user.target\n" in text


def test_a_named_user_gets_the_data_directory_in_its_home(linux, units, tmp_path):
    data = tmp_path / "data"
    data.mkdir()
    (data / "credential.json").write_text("{}")
    # The installing user's own setting says nothing about another account.
    env = {"QUORIN_AGENT_DATA": str(data)}
    root_home = pwd.getpwnam("root").pw_dir
    result = install(linux, units, "--user", "root", env=env)
    assert result.returncode == 0, result.stderr
    lines = service_lines((units / "quorin-agent.service").read_text())
    assert f"ExecStart={linux.path.resolve()} run --data-dir {root_home}/.config/quorin-agent" in lines
    assert "User=root" in lines
    # ProtectHome would make a data directory in a home tree read-only.
    assert not any(line.startswith("ProtectHome=") for line in lines)

    # An explicit --data-dir wins; the existing credential means no note.
    result = install(linux, units, "--user", "root", "--data-dir", str(data) + "/", env=env)
    assert (result.returncode, result.stderr) == (0, b"")
    lines = service_lines((units / "quorin-agent.service").read_text())
    assert f"ReadWritePaths={data}" in lines


@pytest.mark.parametrize("args, env, status, stderr", [
    (["--data-dir", "relative/data"], {}, 2,
     b'install-systemd needs an absolute data directory, got "relative/data"\n'),
    ([], {"QUORIN_AGENT_DATA": "relative/data"}, 2,
     b'install-systemd needs an absolute data directory, got "relative/data"\n'),
    (["--binary", "quorin-agent", "--data-dir", "/var/lib/q"], {}, 2,
     b'install-systemd needs an absolute agent binary path, got "quorin-agent"\n'),
    (["--user", "no-such-user-here", "--data-dir", "/var/lib/q"], {}, 2,
     b'install-systemd found no user "no-such-user-here" on this system\n'),
])
def test_bad_input_writes_nothing(linux, units, args, env, status, stderr):
    result = install(linux, units, *args, env=env)
    assert (result.returncode, result.stdout, result.stderr) == (status, b"", stderr)
    assert list(units.iterdir()) == []


def test_a_unit_directory_that_cannot_be_written(linux, tmp_path):
    missing = tmp_path / "missing"
    result = install(linux, missing, "--data-dir", "/var/lib/q")
    assert (result.returncode, result.stdout, result.stderr) == (
        1, b"", f"write {missing}/quorin-agent.service: no such file or directory\n".encode())

    # Not root: the system unit directory belongs to root. A copy of the agent
    # that any account can run stands in for one installed system-wide.
    shared = tempfile.mkdtemp(prefix="quorin-install-")
    try:
        os.chmod(shared, 0o755)
        agent = shutil.copy(linux.path, os.path.join(shared, "quorin-agent"))
        units = os.path.join(shared, "units")
        os.mkdir(units, 0o755)
        cmd = [agent, "install-systemd", "--data-dir", "/var/lib/q"]
        if os.geteuid() == 0:
            if shutil.which("setpriv") is None:
                pytest.skip("setpriv is needed to drop root rights")
            nobody = pwd.getpwnam("nobody")
            cmd = ["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}",
                   "--clear-groups", *cmd]
        else:
            os.chmod(units, 0o555)
        result = subprocess.run(cmd, capture_output=True, timeout=30,
                                env={**os.environ, "QUORIN_SYSTEMD_UNIT_DIR": units})
        assert (result.returncode, result.stdout, result.stderr) == (
            1, b"", f"write {units}/quorin-agent.service: permission denied\n".encode())
        assert os.listdir(units) == []
    finally:
        shutil.rmtree(shared)


def test_systemd_accepts_the_unit(linux, units, tmp_path):
    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        pytest.skip("systemd-analyze is not installed (Debian package systemd)")
    # Paths with blanks, a percent sign, dollars, quotes and a backslash,
    # each of which systemd reads specially unless quoted, escaped or doubled
    # (the program path may hold no quotes or backslashes at all).
    home = tmp_path / 'my agents 100% $HOME'
    home.mkdir()
    binary = shutil.copy(linux.path, home / "quorin-agent")
    data = home / 'data "$dir" \\ it\'s'
    result = install(linux, units, "--binary", str(binary), "--data-dir", str(data))
    assert result.returncode == 0, result.stderr
    # verify loads the unit as systemd would and checks that ExecStart names
    # an executable file; quoting mistakes show as warnings on stderr.
    check = subprocess.run([analyze, "verify", str(units / "quorin-agent.service")],
                           capture_output=True, text=True, timeout=120, cwd=tmp_path)
    if check.returncode != 0 and "Failed to" in check.stderr and "quorin-agent" not in check.stderr:
        pytest.skip(f"systemd-analyze cannot run here: {check.stderr.strip()}")
    assert (check.returncode, check.stderr) == (0, "")
