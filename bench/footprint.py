#!/usr/bin/env python3
"""Footprint of a running Linux agent: peak resident memory and CPU time of
the agent process alone (not its tunnel client) over a run of --duration
seconds against the fake control plane, with a configuration of --tunnels
tunnels polled every 5 seconds; half of the tunnels point at one live local
listener, half at closed ports, so every turn probes them all.

    /usr/bin/python3 bench/footprint.py [--duration 70] [--no-build]

Builds the agent and the stand-in tunnel client in Release (build/release)
unless --no-build. Prints the figures and whether they meet the bars
(peak RSS <= 6 MiB, CPU <= 0.25 % of wall time); exits 1 when they do not.
"""
import argparse
import os
import pathlib
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from fake_control_plane import Answer, FakeControlPlane  # noqa: E402

RSS_BAR_KIB = 6 * 1024
CPU_BAR_PERCENT = 0.25
AGENT_ID = "bench-agent"
TOKEN = "bench-token"


def build(build_dir):
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build_dir),
                    "-DCMAKE_BUILD_TYPE=Release"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build_dir), "-j4", "--target",
                    "quorin-agent", "frpc"], check=True,
                   stdout=subprocess.DEVNULL)


class Listener:
    """A local service that accepts and closes every connection, so the
    backlog never fills however many probes come."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0), backlog=128)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            self.accepted += 1
            conn.close()

    def close(self):
        self._stop.set()
        self._thread.join(5)
        self.sock.close()


def closed_ports(n):
    """Ports on which nothing listens (bound, then released)."""
    socks = []
    for _ in range(n):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        socks.append(s)
    ports = [s.getsockname()[1] for s in socks]
    for s in socks:
        s.close()
    return ports


def config(base_url, live_port, dead_ports, n):
    tunnels = []
    for i in range(n):
        port = live_port if i % 2 == 0 else dead_ports[i // 2]
        tunnels.append({"id": f"t{i:03d}", "name": f"tunnel {i}",
                        "domain": f"t{i:03d}.bench.example.test",
                        "localIp": "127.0.0.1", "localPort": port,
                        "enabled": True})
    return {"schemaVersion": 1, "version": 1, "agentId": AGENT_ID,
            "server": {"baseUrl": base_url, "pollIntervalSeconds": 5},
            "tunnel": {"serverAddr": "127.0.0.1", "serverPort": 7000,
                       "authToken": "bench", "transportProtocol": "websocket"},
            "tunnels": tunnels}


def proc_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def cpu_seconds(pid):
    """utime + stime of the process itself (children not included)."""
    with open(f"/proc/{pid}/stat") as f:
        rest = f.read().rsplit(")", 1)[1].split()
    # After the command: state is field 3, utime 14, stime 15 (1-based).
    utime, stime = int(rest[11]), int(rest[12])
    return (utime + stime) / os.sysconf("SC_CLK_TCK")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--duration", type=float, default=70.0,
                    help="seconds to run the agent (at least 60; default 70)")
    ap.add_argument("--tunnels", type=int, default=100)
    ap.add_argument("--build-dir", default=str(ROOT / "build" / "release"))
    ap.add_argument("--no-build", action="store_true",
                    help="use the binaries already in --build-dir")
    args = ap.parse_args()
    if args.duration < 60:
        ap.error("--duration must be at least 60 seconds")

    build_dir = pathlib.Path(args.build_dir)
    if not args.no_build:
        build(build_dir)
    agent = build_dir / "src" / "cli" / "quorin-agent"
    stand_in = build_dir / "tests" / "fakes" / "frpc"

    listener = Listener()
    dead = closed_ports((args.tunnels + 1) // 2)
    cp = FakeControlPlane().start()
    doc = config(cp.url, listener.port, dead, args.tunnels)
    cp.answer("POST", "/api/v1/agent/enroll", 201,
              {"agentId": AGENT_ID, "agentToken": TOKEN, "serverBaseUrl": cp.url})
    cp.answer("POST", "/api/v1/agent/status", 204)

    def poll(rec):
        if (rec.method, rec.path) != ("GET", "/api/v1/agent/config"):
            return None
        if rec.query == "knownVersion=1":
            return Answer(200, {"unchanged": True, "version": 1})
        return Answer(200, doc)

    cp.script(poll)

    env = dict(os.environ)
    env.pop("QUORIN_AGENT_DATA", None)
    env.pop("QUORIN_FRPC_PATH", None)
    with tempfile.TemporaryDirectory(prefix="quorin-footprint-") as tmp:
        data = pathlib.Path(tmp) / "data"
        subprocess.run([str(agent), "enroll", "--server", cp.url, "--token",
                        "one-time", "--data-dir", str(data)], check=True,
                       capture_output=True, timeout=60, env=env)
        log = open(pathlib.Path(tmp) / "agent.log", "wb")
        start = time.monotonic()
        proc = subprocess.Popen([str(agent), "run", "--data-dir", str(data),
                                 "--frpc", str(stand_in)],
                                stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT, env=env)
        samples = []
        try:
            deadline = start + args.duration
            while time.monotonic() < deadline and proc.poll() is None:
                st = proc_status(proc.pid)
                samples.append((time.monotonic() - start,
                                int(st["VmRSS"].split()[0]),
                                int(st["Threads"])))
                time.sleep(min(1.0, max(0.0, deadline - time.monotonic())))
            if proc.poll() is not None:
                sys.exit(f"the agent ended early with status {proc.returncode}; "
                         f"see {log.name}")
            # Read the figures while the process is still there.
            wall = time.monotonic() - start
            status = proc_status(proc.pid)
            cpu = cpu_seconds(proc.pid)
        finally:
            if proc.poll() is None:
                proc.send_signal(signal.SIGINT)
                try:
                    proc.wait(30)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(10)
            log.close()
            cp.stop()
            listener.close()
        warnings = [l for l in (pathlib.Path(tmp) / "agent.log").read_text(
            errors="replace").splitlines() if "level=WARN" in l]

    reports = cp.requests_to("POST", "/api/v1/agent/status")
    last = reports[-1].json() if reports else {}
    reachable = sum(1 for t in last.get("tunnels") or [] if t["localReachable"])
    hwm_kib = int(status["VmHWM"].split()[0])
    rss_kib = int(status["VmRSS"].split()[0])
    percent = 100.0 * cpu / wall
    print(f"agent:            {agent}")
    print(f"run:              {wall:.1f} s wall, {args.tunnels} tunnels "
          f"({reachable} reachable in the last report), poll interval 5 s")
    print(f"status reports:   {len(reports)} (exit status on SIGINT: "
          f"{proc.returncode})")
    print(f"peak RSS (VmHWM): {hwm_kib} KiB = {hwm_kib / 1024:.2f} MiB "
          f"(bar {RSS_BAR_KIB / 1024:.0f} MiB)")
    print(f"RSS at the end:   {rss_kib} KiB; threads {status['Threads']}; "
          f"VmSize {status['VmSize']}")
    print(f"CPU (utime+stime): {cpu:.3f} s = {percent:.3f} % of wall time "
          f"(bar {CPU_BAR_PERCENT} %)")
    if samples:
        peak_sample = max(samples, key=lambda s: s[1])
        print(f"RSS samples:      first {samples[0][1]} KiB at "
              f"{samples[0][0]:.1f} s, max {peak_sample[1]} KiB at "
              f"{peak_sample[0]:.1f} s, threads max "
              f"{max(s[2] for s in samples)}")
    if warnings:
        print(f"agent warnings:   {len(warnings)}, first: {warnings[0]}")
    ok = hwm_kib <= RSS_BAR_KIB and percent <= CPU_BAR_PERCENT
    print("bars:             " + ("met" if ok else "NOT met"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
