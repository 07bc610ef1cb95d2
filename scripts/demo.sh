#!/usr/bin/env bash
# See the agent work on this machine alone: two local web services, a local
# control plane that publishes them as two tunnels, and the agent enrolled and
# running against it with the stand-in tunnel client. Status reports show up
# as they arrive; Ctrl+C stops everything this script started.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/setup.sh
echo "demo: building the Linux agent and the stand-in tunnel client (build/linux)"
cmake -S . -B build/linux >/dev/null
cmake --build build/linux -j4 --target quorin-agent frpc >/dev/null
agent=$root/build/linux/src/cli/quorin-agent
stand_in=$root/build/linux/tests/fakes/frpc

work=$(mktemp -d -t quorin-demo.XXXXXX)
pids=()
agent_pid=

cleanup() {
  trap - INT TERM EXIT
  echo
  echo "demo: stopping"
  # The agent first, by its own interrupt: it stops its tunnel client.
  if [[ -n $agent_pid ]] && kill -0 "$agent_pid" 2>/dev/null; then
    kill -INT "$agent_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$agent_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$agent_pid" 2>/dev/null || true
  fi
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
  echo "demo: everything it started has ended"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Two local web services.
ports=()
for name in a b; do
  mkdir -p "$work/site-$name"
  echo "<h1>Demo service ${name^^}</h1>" >"$work/site-$name/index.html"
  port=$(free_port)
  python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work/site-$name" \
    >/dev/null 2>&1 &
  pids+=($!)
  ports+=("$port")
done
echo "demo: web services on 127.0.0.1:${ports[0]} and 127.0.0.1:${ports[1]}"

# The local control plane, seeded with a tunnel to each service.
python3 -u scripts/demo_control_plane.py --ports "${ports[0]},${ports[1]}" \
  --url-file "$work/cp-url" > >(sed -u 's/^/control plane | /') 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -s $work/cp-url ]] && break; sleep 0.1; done
[[ -s $work/cp-url ]] || { echo "demo: the control plane did not start" >&2; exit 1; }
server=$(cat "$work/cp-url")

cat <<EOF

demo: NOTE: the tunnel client here is the STAND-IN $stand_in,
demo:       a test double that replaces the real frpc. It checks and accepts the
demo:       configuration the agent writes, but it carries no traffic; see the
demo:       README (Demo) for running against a real control plane and frpc.

EOF

"$agent" enroll --server "$server" --token demo-enrollment-token --data-dir "$work/data"
echo "demo: starting the agent: quorin-agent run --data-dir $work/data --frpc $stand_in"
echo "demo: the first report comes at once, the next after 15 s, then every 5 s; Ctrl+C stops"
"$agent" run --data-dir "$work/data" --frpc "$stand_in" \
  2> >(sed -u 's/^/agent | /' >&2) &
agent_pid=$!
wait "$agent_pid" || true
agent_pid=
echo "demo: the agent has ended"
