#!/usr/bin/env bash
# Builds the fuzz targets (build/fuzz) and runs each for SECONDS (default 60)
# on its seed corpus, FUZZ_PARALLEL of them at once (default: the number of
# cores). New inputs go to build/fuzz/corpus/<target>, crashes to
# build/fuzz/crashes/; the checked-in seeds in fuzz/corpus/ are only read.
# Exits 1 when a target crashed, with its log's end and the crashing input.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(json_fuzz http_wire_fuzz transport_fuzz config_fuzz flags_fuzz noproxy_fuzz frpc_output_fuzz)
fi
parallel=${FUZZ_PARALLEL:-$(nproc)}
out=build/fuzz
mkdir -p "$out"  # a fresh clone has no build/ yet: the configure log goes beside it

# The longest input worth trying per target.
max_len() {
  case $1 in
    transport_fuzz) echo 8192 ;;
    flags_fuzz) echo 1024 ;;
    noproxy_fuzz) echo 256 ;;
    *) echo 4096 ;;
  esac
}

if [[ ! -f $out/CMakeCache.txt ]]; then
  cmake -S . -B "$out" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/fuzz.cmake" >"$out.log" 2>&1 ||
    { tail -n 40 "$out.log"; exit 1; }
fi
cmake --build "$out" -j "$parallel" --target fuzzers >>"$out.log" 2>&1 ||
  { echo "fuzz build FAILED"; tail -n 40 "$out.log"; exit 1; }
mkdir -p "$out/crashes" "$out/logs"
for s in llvm-symbolizer-19 llvm-symbolizer-14 llvm-symbolizer; do
  if command -v "$s" >/dev/null; then
    export ASAN_SYMBOLIZER_PATH=$(command -v "$s")
    break
  fi
done

run_one() {
  local t=$1 log=$out/logs/$1.log
  mkdir -p "$out/corpus/$t"
  if "$out/fuzz/$t" -max_total_time="$seconds" -timeout=60 -max_len="$(max_len "$t")" \
    -print_final_stats=1 -artifact_prefix="$out/crashes/$t-" \
    "$out/corpus/$t" "fuzz/corpus/$t" >"$log" 2>&1; then
    local runs rate
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    echo "fuzz $t ok: $runs runs, $rate/s"
  else
    echo "fuzz $t FAILED (log: $log)"
    # The target's own message or the sanitizer's report, its first frames,
    # and where the input went.
    grep -E -A 12 '^(==[0-9]+==ERROR|[a-z_]+_fuzz: )' "$log" | head -n 20
    grep -E '^(SUMMARY|artifact_prefix)' "$log"
    return 1
  fi
}
export -f run_one max_len
export out seconds

printf '%s\n' "${targets[@]}" | xargs -P "$parallel" -I{} bash -c 'run_one {}' || exit 1

