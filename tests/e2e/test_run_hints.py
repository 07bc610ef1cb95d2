"""`run` when what it is given is wrong: the records say what happened and
what to do, once, and the control plane learns of a configuration the agent
refuses."""
from run_agent import (config_answers, config_doc, full, tunnel, wait_reports)
from fake_control_plane import Answer

pytest_plugins = ["fixtures_cp", "fixtures_run", "fixtures_frp"]


def test_refused_configuration_is_a_failed_apply(agent, control_plane,
                                                 tmp_path, start_run,
                                                 listener):
    """A document that fails the agent's checks is reported as a failed
    apply with its reason, not as an unreachable control plane."""
    doc = config_doc(1, [tunnel("t-web", listener, domain="-bad-.example")],
                     base_url=control_plane.url)
    config_answers(control_plane, full(doc))
    run = start_run(agent, control_plane, tmp_path)
    [report] = wait_reports(control_plane, 1)
    [rec] = run.wait_record("initial config apply failed")
    assert report["configVersion"] == 0
    assert report["agent"]["applyState"] == "failed", report
    assert report["agent"]["lastError"] == rec["err"]
    assert "domain" in rec["err"], rec
    assert run.stand_in.invocations("verify") == []
    assert run.stop() == 0


def test_spent_credential_says_enroll_again(agent, control_plane, tmp_path,
                                            start_run):
    config_answers(control_plane, Answer(401, {"error": "unknown agent"}))
    run = start_run(agent, control_plane, tmp_path)
    [rec] = run.wait_record("initial config apply failed")
    assert rec["err"] == "config poll unauthorized"
    run.wait_record("the control plane no longer accepts this agent's "
                    "credential: enroll again with a new token")
    assert run.stop() == 0


def test_program_that_is_not_frpc(agent, control_plane, tmp_path, start_run,
                                  listener):
    """frps answers `verify` with its own reading of frpc's file."""
    config_answers(control_plane, full(config_doc(
        1, [tunnel("t-web", listener)], base_url=control_plane.url)))
    run = start_run(agent, control_plane, tmp_path, control={
        "verify_output": 'json: unknown field "proxies"', "verify_exit": 1})
    [rec] = run.wait_record("initial config apply failed")
    assert rec["err"].endswith('frpc verify: exit status 1: json: unknown '
                               'field "proxies"'), rec
    run.wait_record(f"{agent.native_path(agent.frpc)} does not look like frpc "
                    "(is it frps?)")
    assert run.stop() == 0


def test_real_frps_in_place_of_frpc(agent, control_plane, tmp_path, start_run,
                                   listener, real_frp):
    if agent.windows:
        return  # there is no frps.exe among the programs
    config_answers(control_plane, full(config_doc(
        1, [tunnel("t-web", listener)], base_url=control_plane.url)))
    frps = str(real_frp / "frps")
    run = start_run(agent, control_plane, tmp_path, frpc_via=None,
                    extra_args=("--frpc", frps))
    run.wait_record(f"{frps} does not look like frpc (is it frps?)")
    assert run.stop() == 0


def test_explicit_frpc_that_is_missing(agent, control_plane, tmp_path,
                                       start_run):
    """Quotes that cmd.exe or a service's command line kept around a path are
    the usual cause; the agent keeps trying, as with any explicit path."""
    quoted = '"' + agent.native_path(tmp_path / "frpc") + '"'
    run = start_run(agent, control_plane, tmp_path, frpc_via=None,
                    extra_args=("--frpc", quoted))
    hint = [r for r in run.records()
            if r["msg"].startswith("frpc not found at ")]
    if not hint:
        run.wait_record("initial config apply failed")
        hint = [r for r in run.records()
                if r["msg"].startswith("frpc not found at ")]
    [rec] = hint
    assert rec["level"] == "WARN"
    assert rec["msg"].endswith("(from --frpc); the tunnels stay down until it "
                               "exists (remove the quotes around the path)")
    assert run.stop() == 0
