"""Shutdown of `quorin-agent run` whatever the agent is doing: an interrupt
(Ctrl+C under Wine) or terminate ends the process promptly with status 0,
nothing on standard output, no record about the cancelled work and no tunnel
client or verification left running.

The bound is the one a service manager needs: the process is gone within a
second of the signal on Linux, within three under Wine (whose own process
start and exit are slow)."""
import signal
import time

import pytest

from fake_control_plane import Answer
from run_agent import (CONFIG, STATUS, black_hole, config_answers, config_doc,
                       full, parse_record, stand_ins_steered_by, tunnel)

pytest_plugins = ["fixtures_cp", "fixtures_run"]


def bound(agent):
    return 3.0 if agent.windows else 1.0


@pytest.fixture
def black_holes():
    """Ten local ports that never answer a connection attempt."""
    ports, keep = [], []
    for _ in range(10):
        port, socks = black_hole()
        ports.append(port)
        keep += socks
    yield ports
    for s in keep:
        s.close()


def stop_and_time(run, sig=signal.SIGINT):
    start = time.monotonic()
    rc = run.stop(sig)
    return rc, time.monotonic() - start


def assert_quiet_exit(run, rc, elapsed):
    print(f"{run.agent.kind}: exit {elapsed:.3f} s after the signal")
    assert rc == 0, "\n".join(run.stderr_lines)
    assert elapsed <= bound(run.agent), f"took {elapsed:.2f} s"
    assert run.stdout == b""
    assert stand_ins_steered_by(run.stand_in) == []
    records = [parse_record(l) for l in run.stderr_lines]
    assert all(r is not None for r in records), run.stderr_lines
    # Nothing is said about work that the shutdown itself cut short.
    assert [r for r in records if r["level"] != "INFO"] == [], records


@pytest.mark.parametrize("hang", ["poll", "post"])
def test_hung_control_plane(agent, control_plane, tmp_path, start_run,
                            listener, hang):
    cp = control_plane
    doc = config_doc(1, [tunnel("t-web", listener)], base_url=cp.url)
    if hang == "poll":
        cp.answer("GET", CONFIG, hang=True)
    else:
        config_answers(cp, full(doc))
    run = start_run(agent, cp, tmp_path)
    if hang == "post":
        cp.answer("POST", STATUS, hang=True)
        run.stand_in.wait_invocations("run", 1)
    path = CONFIG if hang == "poll" else STATUS
    cp.wait_for(lambda reqs: any(r.path == path for r in reqs), 30)
    time.sleep(0.3)  # well inside the exchange
    assert_quiet_exit(run, *stop_and_time(run))
    if hang == "post":
        assert len(cp.requests_to("POST", STATUS)) == 1


def test_hung_verification(agent, control_plane, tmp_path, start_run,
                           listener):
    cp = control_plane
    config_answers(cp, full(config_doc(1, [tunnel("t-web", listener)],
                                       base_url=cp.url)))
    run = start_run(agent, cp, tmp_path, control={"verify_delay_ms": "forever"})
    run.stand_in.wait_invocations("verify", 1)
    time.sleep(0.3)
    assert_quiet_exit(run, *stop_and_time(run))
    assert cp.requests_to("POST", STATUS) == []
    assert not (run.data / "frpc.toml").exists()


def test_black_holed_local_services(agent, control_plane, tmp_path, start_run,
                                    black_holes):
    cp = control_plane
    tunnels = [tunnel(f"t-{i}", port) for i, port in enumerate(black_holes)]
    config_answers(cp, full(config_doc(1, tunnels, base_url=cp.url)))
    run = start_run(agent, cp, tmp_path)
    run.stand_in.wait_invocations("run", 1)
    time.sleep(0.5)  # the report's probes are under way
    assert_quiet_exit(run, *stop_and_time(run))
    assert cp.requests_to("POST", STATUS) == []


def test_interrupt_during_start_up(agent, control_plane, tmp_path, start_run):
    """An interrupt while `frpc -v` runs, before the loop has started."""
    run = start_run(agent, control_plane, tmp_path,
                    control={"version_delay_ms": "forever"})
    run.stand_in.wait_invocations("version", 1)
    time.sleep(0.3)
    assert_quiet_exit(run, *stop_and_time(run))
    assert control_plane.requests_to("GET", CONFIG) == []
