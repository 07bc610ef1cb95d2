"""The command line of the built agent: dispatch, usage, option errors and
exit statuses, byte for byte on both output streams."""
import pytest

USAGE = (
    b"quorin-agent 1.0.0 (CLI)\n"
    b"\n"
    b"Usage:\n"
    b"  quorin-agent enroll --server <url> --token <enrollmentToken> [--data-dir <path>]\n"
    b"  quorin-agent run [--data-dir <path>] [--frpc <path>]\n"
    b"  quorin-agent status [--data-dir <path>] [--json]\n"
    b"  quorin-agent install-systemd [--binary <path>] [--data-dir <path>] [--user <name>]\n"
    b"  quorin-agent version\n"
    b"\n"
    b"For the Windows tray GUI (no console), use quorin-agent-gui.exe instead.\n"
    b"\n"
    b"Environment:\n"
    b"  QUORIN_AGENT_DATA   Data directory for credentials and frpc config\n"
    b"  QUORIN_FRPC_PATH    Path to frpc binary\n"
)

ENROLL_LISTING = (
    b"Usage of enroll:\n"
    b"  -data-dir string\n    \tAgent data directory\n"
    b"  -server string\n    \tQuorin server base URL\n"
    b"  -token string\n    \tOne-time enrollment token\n"
)

RUN_LISTING = (
    b"Usage of run:\n"
    b"  -data-dir string\n    \tAgent data directory\n"
    b"  -frpc string\n    \tPath to frpc binary\n"
)

ENROLL_REQUIRED = b"enroll requires --server and --token\n"
NOT_ENROLLED = b"credential not found (run enroll first)\n"


def unexpected(word):
    return (b'unexpected argument "' + word +
            b'" (put quotes around a path that contains spaces)\n')


def expect(result, status, stdout=b"", stderr=b""):
    assert (result.returncode, result.stdout, result.stderr) == (status, stdout, stderr)


def test_usage_text_is_529_bytes():
    assert len(USAGE) == 529


def test_no_arguments_prints_usage(agent):
    expect(agent.run(), 2, stderr=USAGE)


@pytest.mark.parametrize("word", ["help", "-h", "--help"])
def test_help(agent, word):
    expect(agent.run(word), 0, stderr=USAGE)


@pytest.mark.parametrize("args", [["version"], ["version", "--bogus", "extra words"]])
def test_version(agent, args):
    expect(agent.run(*args), 0, stdout=b"1.0.0\n")


@pytest.mark.parametrize("word, quoted", [
    ("-help", b'"-help"'),
    ("HELP", b'"HELP"'),
    ("Version", b'"Version"'),
    ("", b'""'),
    ("enroll2", b'"enroll2"'),
    ('say "hi"', b'"say \\"hi\\""'),
    ("dépôt→数据", '"dépôt→数据"'.encode()),
])
def test_unknown_command(agent, word, quoted):
    expect(agent.run(word), 2, stderr=b"unknown command " + quoted + b"\n" + USAGE)


@pytest.mark.parametrize("args, status, stderr", [
    ([], 2, ENROLL_REQUIRED),
    (["--server", "http://127.0.0.1:9"], 2, ENROLL_REQUIRED),
    (["--server=", "--token", "t"], 2, ENROLL_REQUIRED),
    (["now", "--server", "http://127.0.0.1:9", "--token", "t"], 2, ENROLL_REQUIRED),
    # A word left after the options, once both are there.
    (["--server", "http://127.0.0.1:9", "--token", "t", "now"], 2, unexpected(b"now")),
    (["--server", "http://127.0.0.1:9", "--token", "t", "--", "-x"], 2,
     unexpected(b"-x")),
    (["-h"], 0, ENROLL_LISTING),
    (["--server", "http://127.0.0.1:9", "--help"], 0, ENROLL_LISTING),
    (["--server", "s", "--tokn", "t"], 2,
     b"flag provided but not defined: -tokn\n" + ENROLL_LISTING),
    (["---x"], 2, b"bad flag syntax: ---x\n" + ENROLL_LISTING),
    (["-=x"], 2, b"bad flag syntax: -=x\n" + ENROLL_LISTING),
    (["--server", "s", "--token"], 2, b"flag needs an argument: -token\n" + ENROLL_LISTING),
])
def test_enroll_option_errors(agent, args, status, stderr):
    expect(agent.run("enroll", *args), status, stderr=stderr)


def test_run_before_enrollment(agent, tmp_path):
    data = agent.native_path(tmp_path / "data")
    expect(agent.run("run", "--data-dir", data), 1, stderr=NOT_ENROLLED)
    # An empty --data-dir means the default one, here from the environment.
    expect(agent.run("run", "--data-dir=", env={"QUORIN_AGENT_DATA": data}), 1,
           stderr=NOT_ENROLLED)
    assert not (tmp_path / "data").exists()


def test_run_option_errors(agent):
    expect(agent.run("run", "--frcp", "x"), 2,
           stderr=b"flag provided but not defined: -frcp\n" + RUN_LISTING)
    expect(agent.run("run", "--help"), 0, stderr=RUN_LISTING)
    expect(agent.run("run", "stray", "--frpc", "x"), 2, stderr=unexpected(b"stray"))
    # Quoted for a reader: one backslash stays one, a control character is
    # escaped.
    expect(agent.run("run", "--frpc", "x", "Data\\qa"), 2,
           stderr=unexpected(b"Data\\qa"))
    expect(agent.run("run", "--", "\x1b[2J"), 2, stderr=unexpected(b"\\x1b[2J"))
