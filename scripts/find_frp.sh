#!/usr/bin/env bash
# Prints the folder that holds the real frp programs (frpc, frps, frpc.exe and
# the DLL that Wine needs for it), unpacked into build/frp of this tree, and
# exits 1 when their archive is not on this machine. It is looked for in
# $QUORIN_FRP_DIR, then in ../shared/frp beside this tree, then beside the
# tree this one was cloned from (a CI clone of a working tree).
set -euo pipefail
cd "$(dirname "$0")/.."
candidates=()
[[ -z ${QUORIN_FRP_DIR:-} ]] || candidates+=("$QUORIN_FRP_DIR")
candidates+=("../shared/frp")
if origin=$(git config --get remote.origin.url 2>/dev/null) && [[ -d $origin ]]; then
  candidates+=("$origin/../shared/frp")
fi
for dir in "${candidates[@]}"; do
  [[ -f $dir/unpack.sh ]] || continue
  # One unpacking at a time: test workers may ask at once.
  mkdir -p build
  exec 9>build/.frp.lock
  flock 9
  sh "$dir/unpack.sh" "$PWD/build/frp"
  exit
done
exit 1
