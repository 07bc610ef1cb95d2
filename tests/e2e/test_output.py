"""frpc's output on the agent's own streams: a stream that nobody reads never
holds the agent up, and a record always starts a line of its own."""
import signal
import subprocess
import time

from run_agent import (StandIn, config_answers, config_doc, enroll, full,
                       parse_record, stand_ins_steered_by, tunnel)
from run_agent import STATUS

pytest_plugins = ["fixtures_cp", "fixtures_run"]


def bound(agent):
    return 3.0 if agent.windows else 1.0


def test_stop_while_nobody_reads_standard_output(agent, control_plane,
                                                 tmp_path, listener):
    """frpc fills a standard output that nobody reads (a pipe whose reader
    stopped, a paused terminal): the stop still takes its usual time, and
    standard error says once that output is dropped."""
    cp = control_plane
    data = tmp_path / "data"
    stand_in = StandIn(agent, tmp_path / "stand-in")
    stand_in.set(run_output_bytes=8 * 1024 * 1024)
    enroll(agent, cp, data)
    cp.answer("POST", STATUS, 204)
    config_answers(cp, full(config_doc(1, [tunnel("t-web", listener)],
                                       base_url=cp.url)))
    err = tmp_path / "stderr.txt"
    with open(err, "wb") as err_file:
        proc = subprocess.Popen(
            agent.command("run", "--data-dir", agent.native_path(data),
                          "--frpc", agent.native_path(agent.frpc)),
            env=agent.env(stand_in.env()), stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=err_file)
    try:
        stand_in.wait_invocations("run", 1)
        cp.wait_for(lambda reqs: any(r.path == STATUS for r in reqs), 30)
        time.sleep(1.0)  # the stand-in's output has filled the pipe
        start = time.monotonic()
        proc.send_signal(signal.SIGINT)
        rc = proc.wait(30)
        elapsed = time.monotonic() - start
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(10)
        proc.stdout.close()
    print(f"{agent.kind}: exit {elapsed:.3f} s after the signal")
    assert rc == 0
    assert elapsed <= bound(agent), f"took {elapsed:.2f} s"
    text = err.read_bytes().decode(errors="replace")
    assert text.count("quorin-agent: nothing reads standard output") == 1
    assert stand_ins_steered_by(stand_in) == []


def test_records_start_their_own_lines(agent, control_plane, tmp_path,
                                       start_run, listener):
    """A line of frpc's without its line feed never has a record glued to
    it, on standard error or wherever the two meet."""
    config_answers(control_plane, full(config_doc(
        1, [tunnel("t-web", listener)], base_url=control_plane.url)))
    run = start_run(agent, control_plane, tmp_path, control={
        "run_output": "LLLL", "run_exit_after_ms": 300, "run_exit": 1})
    run.wait_record("frpc restart scheduled")
    assert run.stop() == 0
    lines = run.stderr_lines
    assert "LLLL" in lines, lines
    assert all(l == "LLLL" or parse_record(l) is not None for l in lines), lines
