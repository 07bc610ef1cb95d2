#!/usr/bin/env bash
# Makes the release archives from the Release builds of both agents:
#   dist/quorin-agent-<version>-windows-amd64.zip
#   dist/quorin-agent-<version>-linux-amd64.tar.gz
#   dist/SHA256SUMS
# Each holds the agent, the user guide as README.md and the licence notices
# of what the program contains. One commit gives byte-identical archives: the
# builds are reproducible and every archive entry carries SOURCE_DATE_EPOCH
# (default: the commit time of HEAD).
#
# By default it builds build/package/linux and build/package/win itself.
# QUORIN_PACKAGE_LINUX_BUILD and QUORIN_PACKAGE_WIN_BUILD name Release build
# trees that already hold quorin-agent (CI's own); they are used as they are.
# QUORIN_PACKAGE_DIST names another output folder than dist/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${JOBS:-$(nproc)}
dist=${QUORIN_PACKAGE_DIST:-$root/dist}

fail() {
  echo "package: $*" >&2
  exit 1
}

scripts/setup.sh

# build NAME DIR [cmake options...]: configures and builds DIR unless the
# caller named it; either way it must be a Release tree holding the agent.
build() {
  local name=$1 dir=$2 given=$3
  shift 3
  if [[ -z $given ]]; then
    echo "package: building the $name agent (Release) in ${dir#$root/}"
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
    cmake --build "$dir" -j "$jobs" --target quorin-agent >/dev/null
  fi
  grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$dir/CMakeCache.txt" 2>/dev/null ||
    fail "$dir is not a Release build tree"
}

linux_build=${QUORIN_PACKAGE_LINUX_BUILD:-$root/build/package/linux}
win_build=${QUORIN_PACKAGE_WIN_BUILD:-$root/build/package/win}
build Linux "$linux_build" "${QUORIN_PACKAGE_LINUX_BUILD:-}"
build Windows "$win_build" "${QUORIN_PACKAGE_WIN_BUILD:-}" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake"
linux_agent=$linux_build/src/cli/quorin-agent
win_agent=$win_build/src/cli/quorin-agent.exe
[[ -x $linux_agent ]] || fail "$linux_agent is missing"
[[ -f $win_agent ]] || fail "$win_agent is missing"

version=$("$linux_agent" version)
if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null) ||
    fail "not a git checkout: set SOURCE_DATE_EPOCH"
fi
export SOURCE_DATE_EPOCH

# The licence texts as this machine's packages ship them, so that they match
# the libraries the programs were just linked with.
gcc_major=$(c++ -dumpversion | cut -d. -f1)
declare -A notices_linux=(
  [gcc-runtime.txt]=/usr/share/doc/gcc-$gcc_major-base/copyright
  [nlohmann-json.txt]=/usr/share/doc/nlohmann-json3-dev/copyright
  [openssl.txt]=/usr/share/doc/libssl3/copyright
)
declare -A notices_windows=(
  [gcc-runtime.txt]=/usr/share/doc/gcc-mingw-w64-base/copyright
  [mingw-w64-runtime.txt]=/usr/share/doc/mingw-w64-x86-64-dev/copyright
  [nlohmann-json.txt]=/usr/share/doc/nlohmann-json3-dev/copyright
)

stage=$(mktemp -d -t quorin-package.XXXXXX)
trap 'rm -rf "$stage"' EXIT

# stage OS PROGRAM NOTICES-ARRAY-NAME: fills $stage/<folder> and prints the
# folder's path.
stage() {
  local os=$1 program=$2
  local -n notices=$3
  local folder=$stage/quorin-agent-$version-$os-amd64
  mkdir -p "$folder/licenses"
  cp "$program" "$folder/"
  cp docs/user-guide.md "$folder/README.md"
  cp "packaging/notices-$os.txt" "$folder/licenses/THIRD-PARTY-NOTICES.txt"
  local name
  for name in "${!notices[@]}"; do
    [[ -f ${notices[$name]} ]] || fail "${notices[$name]} is missing"
    cp "${notices[$name]}" "$folder/licenses/$name"
  done
  echo "$folder"
}

mkdir -p "$dist"
zip=quorin-agent-$version-windows-amd64.zip
tgz=quorin-agent-$version-linux-amd64.tar.gz
rm -f "$dist/$zip" "$dist/$tgz" "$dist/SHA256SUMS"
win_folder=$(stage windows "$win_agent" notices_windows)
linux_folder=$(stage linux "$linux_agent" notices_linux)
python3 scripts/package_archive.py "$dist/$zip" "$win_folder"
python3 scripts/package_archive.py "$dist/$tgz" "$linux_folder"
(cd "$dist" && sha256sum "$zip" "$tgz" >SHA256SUMS)
echo "package: wrote ${dist#$root/}/ (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH):"
(cd "$dist" && cat SHA256SUMS)
