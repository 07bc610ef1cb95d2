#!/usr/bin/env bash
# The whole test run: installs what is missing, builds every configuration in
# parallel and runs every test.
#   build/linux  native Release build (unit, component and end-to-end tests)
#   build/asan   native build with AddressSanitizer + UndefinedBehaviorSanitizer
#   build/tsan   native build with ThreadSanitizer (concurrent modules only)
#   build/win    Windows x86-64 cross Release build; its tests run under Wine
#   build/fuzz   the libFuzzer targets (clang), each run for 20 s on its seeds
#   dist/        the release archives (scripts/package.sh, from the two Release
#                builds above), which the end-to-end suite unpacks and runs
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/setup.sh

jobs=$(nproc)
mkdir -p build

configure_and_build() {
  local name=$1 targets=$2
  shift 2
  local log=build/$name.log
  {
    cmake -S . -B "build/$name" "$@" &&
      cmake --build "build/$name" -j "$jobs" ${targets:+--target $targets}
  } >"$log" 2>&1 || { echo "build $name FAILED"; tail -n 60 "$log"; return 1; }
  echo "build $name ok"
}

# The release archives, from the Release builds that the tests run (the
# end-to-end suite packages them once more to compare the bytes).
export QUORIN_PACKAGE_LINUX_BUILD=$root/build/linux
export QUORIN_PACKAGE_WIN_BUILD=$root/build/win
package_release() {
  JOBS=$jobs scripts/package.sh >build/package.log 2>&1 ||
    { echo "package FAILED"; tail -n 60 build/package.log; return 1; }
  echo "package ok"
}

pids=()
configure_and_build linux "" -DCMAKE_BUILD_TYPE=Release & pids+=($!)
configure_and_build win "" -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" & pids+=($!)
configure_and_build asan "" -DQUORIN_SANITIZE=ON & pids+=($!)
configure_and_build tsan "$(cat scripts/tsan-targets.txt)" -DQUORIN_TSAN=ON & pids+=($!)
# fuzz.sh configures and builds build/fuzz itself: on CI's clean clone this
# proves that it works from a fresh checkout (5 s per target here, 20 s below).
{ scripts/fuzz.sh 5 >build/fuzz-fresh.log 2>&1 && echo "build fuzz ok (fuzz.sh 5 from a fresh tree)"; } ||
  { echo "build fuzz FAILED"; tail -n 60 build/fuzz-fresh.log; false; } & pids+=($!)
fail=0
for p in "${pids[@]}"; do wait "$p" || fail=1; done
((fail == 0)) || exit 1
package_release

status=0
run_ctest() {
  local name=$1
  shift
  echo "== ctest $name"
  ctest --test-dir "build/$name" --output-on-failure -j "$jobs" "$@" || status=1
}
echo "== fuzz"
scripts/fuzz.sh 20 || status=1
run_ctest linux
run_ctest asan
run_ctest tsan -R "$(tr ' ' '|' <scripts/tsan-targets.txt)"
source scripts/wine-env.sh
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
run_ctest win

echo "== end-to-end"
# The real frp programs, where this machine has them; the tests that need
# them are skipped otherwise.
if frp=$(scripts/find_frp.sh); then
  export QUORIN_FRP_BIN=$frp
  echo "real frp programs: $frp"
else
  echo "real frp programs: not on this machine (their tests are skipped)"
fi
/usr/bin/python3 -m pytest -q -n "$jobs" tests/e2e || status=1

exit $status
