#!/usr/bin/env bash
# See the agent work on this machine alone: two local web services, a local
# control plane that publishes them as two tunnels, and the agent enrolled and
# running against it with the stand-in tunnel client. Status reports show up
# as they arrive; Ctrl+C stops everything this script started.
#
# With real frp programs, FRPC=/path/to/frpc FRPS=/path/to/frps scripts/demo.sh
# also starts a local frps (loopback only, token auth, an HTTP vhost port), the
# agent runs the real frpc, and after every status report the control plane
# fetches both services through the tunnel.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

real_frp=
if [[ -n ${FRPC:-} || -n ${FRPS:-} ]]; then
  for program in "${FRPC:-}" "${FRPS:-}"; do
    [[ -n $program && -x $program && ! -d $program ]] || {
      echo "demo: set both FRPC and FRPS to the frp programs (frpc and frps)" >&2
      exit 2
    }
  done
  real_frp=1
fi

scripts/setup.sh
echo "demo: building the Linux agent and the stand-in tunnel client (build/linux)"
cmake -S . -B build/linux >/dev/null
cmake --build build/linux -j4 --target quorin-agent frpc >/dev/null
agent=$root/build/linux/src/cli/quorin-agent
stand_in=$root/build/linux/tests/fakes/frpc
frpc=$stand_in
[[ -z $real_frp ]] || frpc=$(realpath "$FRPC")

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

# wait_for_port PORT: until something accepts on 127.0.0.1:PORT, at most 10 s.
wait_for_port() {
  python3 -c 'import socket, sys, time
for _ in range(100):
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=1).close()
        sys.exit(0)
    except OSError:
        time.sleep(0.1)
sys.exit(1)' "$1"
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
cp_args=(--ports "${ports[0]},${ports[1]}" --url-file "$work/cp-url")
[[ -z $real_frp ]] || cp_args+=(--frps-config "$work/frps.toml")
python3 -u scripts/demo_control_plane.py "${cp_args[@]}" \
  > >(sed -u 's/^/control plane | /') 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -s $work/cp-url ]] && break; sleep 0.1; done
[[ -s $work/cp-url ]] || { echo "demo: the control plane did not start" >&2; exit 1; }
server=$(cat "$work/cp-url")

if [[ -n $real_frp ]]; then
  # The tunnel server, on loopback only, configured by the control plane.
  bind_port=$(sed -n 's/^bindPort = //p' "$work/frps.toml")
  vhost_port=$(sed -n 's/^vhostHTTPPort = //p' "$work/frps.toml")
  echo "demo: starting frps on 127.0.0.1:$bind_port (HTTP vhost port $vhost_port)"
  "$FRPS" -c "$work/frps.toml" > >(sed -u 's/^/frps | /') 2>&1 &
  pids+=($!)
  wait_for_port "$bind_port" || { echo "demo: frps did not start listening" >&2; exit 1; }
  cat <<EOF

demo: the tunnel client is $frpc (FRPC), connected to that frps.
demo: After every status report the control plane fetches each service through
demo: frps's HTTP port with the tunnel's domain as Host, as a visitor would:
demo:   curl -H 'Host: svc-a.demo.example.test' http://127.0.0.1:$vhost_port/

EOF
else
  cat <<EOF

demo: NOTE: the tunnel client here is the STAND-IN $stand_in,
demo:       a test double that replaces the real frpc. It checks and accepts the
demo:       configuration the agent writes, but it carries no traffic; see the
demo:       README (Demo) for running it with real frp programs.

EOF
fi

"$agent" enroll --server "$server" --token demo-enrollment-token --data-dir "$work/data"
echo "demo: starting the agent: quorin-agent run --data-dir $work/data --frpc $frpc"
echo "demo: the first report comes at once, the next after 15 s, then every 5 s; Ctrl+C stops"
"$agent" run --data-dir "$work/data" --frpc "$frpc" \
  2> >(sed -u 's/^/agent | /' >&2) &
agent_pid=$!
wait "$agent_pid" || true
agent_pid=
echo "demo: the agent has ended"
