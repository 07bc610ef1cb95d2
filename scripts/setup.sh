#!/usr/bin/env bash
# Installs every package the builds, tests and demo need. Idempotent, and quick
# when everything is already there.
set -euo pipefail

packages=(
  cmake g++ make pkg-config clang-19 libclang-rt-19-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  nlohmann-json3-dev libssl-dev libre2-dev libtomlplusplus-dev
  g++-mingw-w64-x86-64-posix wine wine64
  python3 python3-pytest python3-pytest-xdist openssl ca-certificates procps
  systemd tinyproxy
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
