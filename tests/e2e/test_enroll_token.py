"""The one-time enrollment token from the environment: a token on the command
line is visible to every user's process list while `enroll` runs, so scripts
can pass it in QUORIN_ENROLL_TOKEN instead; --token, when given, wins."""
import json

from run_agent import AGENT_ID, AGENT_TOKEN, ENROLL

pytest_plugins = ["fixtures_cp"]


def enroll_with(agent, cp, data, args, env):
    cp.answer("POST", ENROLL, 201, {"agentId": AGENT_ID,
                                    "agentToken": AGENT_TOKEN,
                                    "serverBaseUrl": cp.url})
    return agent.run("enroll", "--server", cp.url, "--data-dir",
                     agent.native_path(data), *args, env=env)


def test_token_from_the_environment(agent, control_plane, tmp_path):
    cases = [
        ([], {"QUORIN_ENROLL_TOKEN": "from-env"}, "from-env"),
        (["--token", "from-option"], {"QUORIN_ENROLL_TOKEN": "from-env"},
         "from-option"),
    ]
    for i, (args, env, want) in enumerate(cases):
        r = enroll_with(agent, control_plane, tmp_path / f"d{i}", args, env)
        assert r.returncode == 0, r.stderr
        sent = json.loads(control_plane.requests_to("POST", ENROLL)[-1].body)
        assert sent["enrollmentToken"] == want
    # Without either, the usual usage error, and no request.
    before = len(control_plane.requests)
    r = enroll_with(agent, control_plane, tmp_path / "d9", [],
                    {"QUORIN_ENROLL_TOKEN": ""})
    assert (r.returncode, r.stderr) == (
        2, b"enroll requires --server and --token\n")
    assert len(control_plane.requests) == before
