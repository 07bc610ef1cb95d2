#!/usr/bin/env python3
"""The apply pipeline of a running Linux agent with a large configuration:
how long a new document takes from the control plane to `frpc verify`, and
the agent's peak resident memory over the whole apply.

    /usr/bin/python3 bench/apply_pipeline.py [--agent PATH] [--frpc PATH]
        [--runs 5] [--tunnels 20000]

Builds nothing; build the Release agent and the stand-in tunnel client first:

    cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQUORIN_BENCH=ON
    cmake --build build/release -j3 --target quorin-agent frpc config_bench

Each run enrolls a fresh agent into a temporary data directory against the
end-to-end tests' fake control plane, which answers the first poll with a
generated document of --tunnels tunnels with UTF-8 names (about 2.9 MB for
20,000), and runs it with the stand-in tunnel client. Measured per run:

  latency  from the control plane handing the answer's last byte to its
           socket (time.time()) to the start of the stand-in's `verify`
           (the wall-clock time it stamps first thing in main)
  peak RSS VmHWM of the agent once the stand-in runs on the applied file,
           so it covers receiving, decoding, validating, generating, writing,
           verifying and swapping in the document

Every local service of the document is one black-holed port (a listener
whose backlog is full), so the status report that follows the apply probes
slowly and adds nothing to the figures before the agent is stopped.
Prints every run and the medians against the agent's speed budget, stated
here and nowhere else (LATENCY_BAR_MS, RSS_BAR_KIB); exits 1 when a median
misses its bar.
"""
import argparse
import json
import os
import pathlib
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from fake_control_plane import Answer, FakeControlPlane  # noqa: E402
from run_agent import black_hole  # noqa: E402

# The speed budget of applying a new configuration: a document of 20,000
# tunnels reaches `frpc verify` within 30 ms of its last byte, in a peak of
# 16 MiB of resident memory.
LATENCY_BAR_MS = 30.0
RSS_BAR_KIB = 16 * 1024
AGENT_ID = "bench-agent"
TOKEN = "bench-token"
CONFIG = "/api/v1/agent/config"

# Display names in several scripts, so that decoding, validation and the
# proxy-name cleaning all meet multi-byte characters.
NAMES = ["Café Straße", "東京 ウェブ", "Москва сервис", "Ελληνικά",
         "مرحبا", "Ñandú piñata", "서울 서비스", "web shop"]


def document(n, port):
    tunnels = []
    for i in range(n):
        t = {"id": f"tun-{i:05d}",
             "name": f"{NAMES[i % len(NAMES)]} {i:05d}",
             "domain": f"Svc{i:05d}.example.test",
             "localIp": "127.0.0.1",
             "localPort": port,
             "enabled": i % 10 != 9}
        if i % 3 == 0:
            t["localScheme"] = "https"
        tunnels.append(t)
    doc = {"schemaVersion": 1, "version": 1, "agentId": AGENT_ID,
           "server": {"baseUrl": "https://cp.example.test",
                      "pollIntervalSeconds": 300},
           "tunnel": {"serverAddr": "tunnel.example.test", "serverPort": 7000,
                      "authToken": "tok-0123456789abcdef", "tlsEnable": True,
                      "transportProtocol": "wss"},
           "tunnels": tunnels}
    return json.dumps(doc, ensure_ascii=False,
                      separators=(",", ":")).encode("utf-8")


def read_stamp(path):
    """The stand-in's stamp in seconds, or None while it is not written."""
    try:
        text = path.read_text()
    except OSError:
        return None
    if not text.endswith("\n"):
        return None
    return int(text) / 1e9


def vm_hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM in /proc status")


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(10)


def one_run(args, body, tmp, env):
    cp = FakeControlPlane().start()
    try:
        cp.answer("POST", "/api/v1/agent/enroll", 201,
                  {"agentId": AGENT_ID, "agentToken": TOKEN,
                   "serverBaseUrl": cp.url})
        cp.answer("POST", "/api/v1/agent/status", 204)

        def poll(rec):
            if (rec.method, rec.path) != ("GET", CONFIG):
                return None
            if rec.query == "knownVersion=0":
                return Answer(200, body)
            return Answer(200, b'{"unchanged":true,"version":1}')

        cp.script(poll)
        data = tmp / "data"
        subprocess.run([args.agent, "enroll", "--server", cp.url, "--token",
                        "one-time", "--data-dir", str(data)], check=True,
                       capture_output=True, timeout=60, env=env)
        verify_stamp = tmp / "verify.stamp"
        run_stamp = tmp / "run.stamp"
        control = tmp / "frpc.control"
        control.write_text(f"verify.stamp={verify_stamp}\n"
                           f"run.stamp={run_stamp}\n")
        run_env = dict(env, QUORIN_FAKE_FRPC_CONTROL=str(control))
        with open(tmp / "agent.log", "wb") as log:
            proc = subprocess.Popen([args.agent, "run", "--data-dir",
                                     str(data), "--frpc", args.frpc],
                                    stdin=subprocess.DEVNULL, stdout=log,
                                    stderr=subprocess.STDOUT, env=run_env)
            try:
                deadline = time.monotonic() + 60
                while read_stamp(run_stamp) is None:
                    if proc.poll() is not None or time.monotonic() > deadline:
                        sys.exit("the agent did not start the tunnel client; "
                                 "its log:\n" + (tmp / "agent.log").read_text(
                                     errors="replace"))
                    time.sleep(0.005)
                hwm = vm_hwm_kib(proc.pid)
            finally:
                stop(proc)
        polls = [r for r in cp.requests
                 if (r.method, r.path) == ("GET", CONFIG)
                 and r.query == "knownVersion=0"]
        if not polls or polls[0].sent == 0:
            sys.exit("the control plane sent no configuration")
        latency_ms = (read_stamp(verify_stamp) - polls[0].sent) * 1000
        return latency_ms, hwm
    finally:
        cp.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--agent", default=str(
        ROOT / "build" / "release" / "src" / "cli" / "quorin-agent"))
    ap.add_argument("--frpc", default=str(
        ROOT / "build" / "release" / "tests" / "fakes" / "frpc"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--tunnels", type=int, default=20000)
    args = ap.parse_args()
    for path in (args.agent, args.frpc):
        if not os.access(path, os.X_OK):
            ap.error(f"{path} is not an executable; build it first")

    env = dict(os.environ)
    env.pop("QUORIN_AGENT_DATA", None)
    env.pop("QUORIN_FRPC_PATH", None)
    port, keep = black_hole()
    body = document(args.tunnels, port)
    latencies, peaks = [], []
    try:
        for i in range(args.runs):
            with tempfile.TemporaryDirectory(prefix="quorin-apply-") as tmp:
                latency, hwm = one_run(args, body, pathlib.Path(tmp), env)
            latencies.append(latency)
            peaks.append(hwm)
            print(f"run {i + 1}: latency {latency:7.2f} ms, "
                  f"peak RSS {hwm} KiB = {hwm / 1024:.2f} MiB", flush=True)
    finally:
        for s in keep:
            s.close()

    lat = statistics.median(latencies)
    rss = statistics.median(peaks)
    print(f"agent:    {args.agent}")
    print(f"document: {args.tunnels} tunnels, {len(body)} bytes")
    print(f"latency:  median {lat:.2f} ms over {args.runs} runs "
          f"(bar {LATENCY_BAR_MS:.0f} ms)")
    print(f"peak RSS: median {rss / 1024:.2f} MiB over {args.runs} runs "
          f"(bar {RSS_BAR_KIB // 1024} MiB)")
    ok = lat <= LATENCY_BAR_MS and rss <= RSS_BAR_KIB
    print("bars:     " + ("met" if ok else "NOT met"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
