#!/usr/bin/env bash
# See the agent work on this machine alone: two local web services, a local
# control plane that publishes them as two tunnels, and the agent enrolled and
# running against it. Status reports show up as they arrive; Ctrl+C stops
# everything this script started.
#
# The tunnel client is the real frpc whenever the frp programs are at hand:
# FRPC=/path/to/frpc FRPS=/path/to/frps when both are set, else the ones
# scripts/find_frp.sh finds. Then a local frps runs too (loopback only, token
# auth, an HTTP vhost port), and once a status report says a tunnel is
# connected the control plane fetches that service through frps, as a
# visitor would. Without them the agent runs the stand-in tunnel client of the
# tests, which carries no traffic.
#
#   QUORIN_DEMO_STAND_IN=1   use the stand-in even where find_frp.sh finds frp
#                            (FRPC and FRPS, when set, still win)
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
  echo "demo: using the frp programs from FRPC and FRPS"
elif [[ -n ${QUORIN_DEMO_STAND_IN:-} ]]; then
  echo "demo: QUORIN_DEMO_STAND_IN is set: using the stand-in tunnel client"
elif frp_dir=$(scripts/find_frp.sh) && [[ -x $frp_dir/frpc && -x $frp_dir/frps ]]; then
  FRPC=$frp_dir/frpc FRPS=$frp_dir/frps
  real_frp=1
  echo "demo: using the frp programs that scripts/find_frp.sh found in $frp_dir"
else
  echo "demo: scripts/find_frp.sh found no frp programs: using the stand-in tunnel client"
fi

scripts/setup.sh
echo "demo: building the Linux agent and the stand-in tunnel client (build/linux)"
cmake -S . -B build/linux >/dev/null
cmake --build build/linux -j4 --target quorin-agent frpc >/dev/null
agent=$root/build/linux/src/cli/quorin-agent
stand_in=$root/build/linux/tests/fakes/frpc
frpc=$stand_in
[[ -z $real_frp ]] || frpc=$(realpath "$FRPC")
if [[ -n $real_frp ]]; then
  echo "demo: frpc $("$frpc" -v 2>&1 | head -n 1) ($frpc)"
  echo "demo: frps $("$FRPS" -v 2>&1 | head -n 1) ($FRPS)"
fi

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

demo: the tunnel client is the real frpc $frpc, connected to that frps.
demo: When a status report first says a tunnel is connected, the control plane
demo: fetches its service through frps's HTTP port with the tunnel's domain as
demo: Host, as a visitor would, and prints one "reachable through the tunnel"
demo: line; it says so too when a tunnel stops being connected. By hand:
demo:   curl -H 'Host: svc-a.demo.example.test' http://127.0.0.1:$vhost_port/

EOF
else
  cat <<EOF

demo: NOTE: the tunnel client here is the STAND-IN $stand_in,
demo:       a test double that replaces the real frpc. It checks and accepts the
demo:       configuration the agent writes, but it carries no traffic; with the
demo:       frp programs (FRPC and FRPS, or found by scripts/find_frp.sh) the
demo:       demo runs the real frpc and frps instead; see the README (Demo).

EOF
fi

"$agent" enroll --server "$server" --token demo-enrollment-token --data-dir "$work/data"
echo "demo: starting the agent: quorin-agent run --data-dir $work/data --frpc $frpc"
echo "demo: the first report comes at once, the next after 15 s, then every 5 s; Ctrl+C stops"
# Both streams into one pipe: the agent passes frpc's output to standard output
# and to standard error, and only once when the two are the same.
"$agent" run --data-dir "$work/data" --frpc "$frpc" \
  > >(sed -u 's/^/agent | /' >&2) 2>&1 &
agent_pid=$!
wait "$agent_pid" || true
agent_pid=
echo "demo: the agent has ended"
