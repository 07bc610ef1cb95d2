"""Helpers for tests that keep `quorin-agent run` going against the fake
control plane and the stand-in tunnel client: configuration documents and
scripted poll answers, the log-record parser, the stand-in's control file and
invocation log, and RunningAgent. The fixtures are in fixtures_run.py."""
import ast
import dataclasses
import json
import os
import re
import signal
import socket
import subprocess
import threading
import time
from typing import List

from fake_control_plane import Answer

ENROLL = "/api/v1/agent/enroll"
CONFIG = "/api/v1/agent/config"
STATUS = "/api/v1/agent/status"

AGENT_ID = "agent-1"
AGENT_TOKEN = "agent-secret"


# ---- configuration documents -------------------------------------------------

def tunnel(tid, port, domain=None, name="", enabled=True, host="127.0.0.1"):
    return {"id": tid, "name": name, "domain": domain or f"{tid}.example.test",
            "localIp": host, "localPort": port, "enabled": enabled}


def config_doc(version, tunnels, base_url="http://cp.example.test",
               agent_id=AGENT_ID, poll=5, protocol="websocket"):
    return {"schemaVersion": 1, "version": version, "agentId": agent_id,
            "server": {"baseUrl": base_url, "pollIntervalSeconds": poll},
            "tunnel": {"serverAddr": "127.0.0.1", "serverPort": 7000,
                       "authToken": "tunnel-secret",
                       "transportProtocol": protocol},
            "tunnels": tunnels}


def config_answers(cp, *answers):
    """Answers the n-th configuration poll with answers[n] (the last one
    repeats). An entry is an Answer, or a function of no arguments that runs
    just before the answer is sent (so a test can change the stand-in's
    behaviour at an exact point of the agent's cycle) and returns one."""
    lock = threading.Lock()
    seen = [0]

    def script(rec):
        if (rec.method, rec.path) != ("GET", CONFIG):
            return None
        with lock:
            n = seen[0]
            seen[0] += 1
        entry = answers[min(n, len(answers) - 1)]
        return entry() if callable(entry) else entry

    cp.script(script)


def full(doc):
    return Answer(200, doc)


def unchanged(version):
    return Answer(200, {"unchanged": True, "version": version})


# ---- log records on standard error --------------------------------------------

TIME_RE = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)")
TOKEN_RE = re.compile(r'([A-Za-z_][\w.]*)=("(?:[^"\\]|\\.)*"|\S*)( |$)')


def parse_record(line):
    """key=value pairs of one log line, in order; None when the line is not
    a record (a line of the tunnel client's passed-through output)."""
    pairs, pos = [], 0
    while pos < len(line):
        m = TOKEN_RE.match(line, pos)
        if not m:
            return None
        key, value = m.group(1), m.group(2)
        if value.startswith('"'):
            value = ast.literal_eval(value)
        pairs.append((key, value))
        pos = m.end()
    keys = [k for k, _ in pairs]
    if keys[:3] != ["time", "level", "msg"] or not TIME_RE.fullmatch(pairs[0][1]):
        return None
    return dict(pairs)


# ---- the stand-in tunnel client ------------------------------------------------

@dataclasses.dataclass
class Invocation:
    mode: str        # version, verify, run, other
    pid: int         # as the stand-in saw it (a Windows process id under Wine)
    args: List[str]


class StandIn:
    """Steers the stand-in through its control file and reads its log."""

    def __init__(self, agent, directory):
        self.agent = agent
        directory.mkdir(parents=True, exist_ok=True)
        self.control = directory / "frpc-control.txt"
        self.log = directory / "frpc-invocations.log"
        self.set()

    def set(self, **keys):
        """Rewrites the control file; keys like run_exit_after_ms=1000 stand
        for run.exit_after_ms=1000. Every later invocation reads it anew."""
        lines = [f"log={self.agent.native_path(self.log)}"]
        for k, v in keys.items():
            k = re.sub(r"^(run|verify|version)_", r"\1.", k)
            lines.append(f"{k}={v}")
        tmp = self.control.with_suffix(".tmp")
        tmp.write_text("\n".join(lines) + "\n")
        os.replace(tmp, self.control)

    def env(self):
        return {"QUORIN_FAKE_FRPC_CONTROL": self.agent.native_path(self.control)}

    def invocations(self, mode=None) -> List[Invocation]:
        if not self.log.exists():
            return []
        out = []
        for line in self.log.read_text(encoding="utf-8").splitlines():
            f = line.split("\t")
            if mode is None or f[0] == mode:
                out.append(Invocation(f[0], int(f[1]), f[2:]))
        return out

    def wait_invocations(self, mode, count, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = self.invocations(mode)
            if len(got) >= count:
                return got
            time.sleep(0.05)
        raise TimeoutError(f"stand-in: wanted {count} {mode} invocations, "
                           f"saw {self.invocations()}")


def _proc_state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def alive(pid):
    """Whether a (Unix) process runs; a zombie has ended."""
    state = _proc_state(pid)
    return state is not None and state != "Z"


def live_processes(*programs):
    """(pid, argv, environ) of every live process whose program file is one
    of programs (lower case), Wine ones too: a Wine process shows its
    Windows command line."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = f.read().decode(errors="replace").split("\0")
            with open(f"/proc/{entry}/environ", "rb") as f:
                environ = f.read()
        except OSError:
            continue
        prog = re.split(r"[\\/]", argv[0])[-1].lower() if argv else ""
        if prog in programs and alive(int(entry)):
            yield int(entry), argv, environ


def _stand_ins():
    """(pid, argv, environ) of every live stand-in process."""
    return live_processes("frpc", "frpc.exe")


def stand_in_processes(data_dir):
    """Unix pids of live stand-in processes started on files in data_dir,
    found by their command lines."""
    marker = str(data_dir)
    win_marker = "Z:" + marker.replace("/", "\\")
    return [pid for pid, argv, _ in _stand_ins()
            if marker in " ".join(argv) or win_marker in " ".join(argv)]


def kill_all(pids):
    """SIGKILL to each of pids; one that has ended meanwhile is no error."""
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def stand_ins_steered_by(stand_in):
    """Unix pids of live stand-in processes of any mode (also `frpc -v`,
    whose command line names no data file) that this StandIn steers: their
    environment names its control file."""
    names = {str(stand_in.control).encode(),
             stand_in.agent.native_path(stand_in.control).encode()}
    return [pid for pid, _, environ in _stand_ins()
            if any(n in environ for n in names)]


def black_hole():
    """A local port whose listener never takes a connection: its accept
    queue is full, so a connection attempt gets no answer at all. Returns
    the port and the sockets to keep open (and close afterwards)."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(0)
    fillers = []
    for _ in range(3):
        c = socket.socket()
        c.setblocking(False)
        try:
            c.connect(s.getsockname())
        except BlockingIOError:
            pass
        fillers.append(c)
    time.sleep(0.2)
    return s.getsockname()[1], [s, *fillers]


# ---- the running agent -----------------------------------------------------------

class RunningAgent:
    def __init__(self, agent, proc, data_dir, stand_in):
        self.agent = agent
        self.proc = proc
        self.data = data_dir
        self.stand_in = stand_in
        self._lock = threading.Condition()
        self._stderr: List[str] = []
        self._stdout = bytearray()
        self._threads = [
            threading.Thread(target=self._read_stderr, daemon=True),
            threading.Thread(target=self._read_stdout, daemon=True)]
        for t in self._threads:
            t.start()

    def _read_stderr(self):
        for raw in self.proc.stderr:
            with self._lock:
                self._stderr.append(raw.decode("utf-8", errors="replace"))
                self._lock.notify_all()

    def _read_stdout(self):
        while True:
            chunk = self.proc.stdout.read1(4096)
            if not chunk:
                return
            with self._lock:
                self._stdout += chunk

    @property
    def stderr_lines(self):
        with self._lock:
            return [l.rstrip("\n") for l in self._stderr]

    @property
    def stdout(self):
        with self._lock:
            return bytes(self._stdout)

    def records(self, msg=None):
        recs = [parse_record(l) for l in self.stderr_lines]
        return [r for r in recs if r and (msg is None or r["msg"] == msg)]

    def wait_record(self, msg, count=1, timeout=30.0):
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                got = self.records(msg)
                if len(got) >= count:
                    return got
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    raise TimeoutError(
                        f"agent: wanted {count} x {msg!r}; stderr so far:\n"
                        + "\n".join(self.stderr_lines))
                self._lock.wait(min(left, 0.2))

    def stop(self, sig=signal.SIGINT, timeout=30.0):
        """Sends sig to the agent and waits for it to end; returns its exit
        status. Under Wine the process started is the Windows program itself
        (wine execs its loader), so SIGINT arrives as a console Ctrl+C."""
        self.proc.send_signal(sig)
        rc = self.proc.wait(timeout)
        for t in self._threads:
            t.join(10)
        return rc

    def kill_everything(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        kill_all(stand_in_processes(self.data))
        for stream in (self.proc.stdout, self.proc.stderr):
            stream.close()


def enroll(agent, cp, data_dir):
    cp.answer("POST", ENROLL, 201, {"agentId": AGENT_ID,
                                    "agentToken": AGENT_TOKEN,
                                    "serverBaseUrl": cp.url})
    r = agent.run("enroll", "--server", cp.url, "--token", "one-time",
                  "--data-dir", agent.native_path(data_dir))
    assert r.returncode == 0, r.stderr


# Variables of the test's environment that would route the agent otherwise.
NO_PROXIES = {"HTTP_PROXY": "", "HTTPS_PROXY": "", "NO_PROXY": "",
              "http_proxy": "", "https_proxy": "", "no_proxy": ""}


def enroll_routed(agent, server, data, env):
    """Runs `enroll` with the proxy variables of `env` only (none of the
    test's own), and returns the finished process."""
    env = agent.env({**NO_PROXIES, **env})
    if agent.windows:
        # One variable whatever the letter case: keep only the upper-case
        # spelling, or Wine may read the other one.
        for name in ("http_proxy", "https_proxy", "no_proxy"):
            env.pop(name, None)
    return subprocess.run(
        agent.command("enroll", "--server", server, "--token", "one-time",
                      "--data-dir", agent.native_path(data)),
        env=env, capture_output=True, timeout=90, stdin=subprocess.DEVNULL)


def wait_status_file(data, want, timeout=30.0):
    """The agent's status.json in data, decoded, once want(it) holds."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            got = json.loads((data / "status.json").read_bytes())
            if want(got):
                return got
        except (OSError, ValueError):
            got = None
        if time.monotonic() > deadline:
            raise TimeoutError(f"status.json never came to hold it: {got}")
        time.sleep(0.05)


def status_reports(cp):
    return [r.json() for r in cp.requests_to("POST", STATUS)]


def wait_reports(cp, count, timeout=45.0):
    cp.wait_for(lambda reqs: sum(1 for r in reqs if r.path == STATUS) >= count,
                timeout)
    return status_reports(cp)[:count]
