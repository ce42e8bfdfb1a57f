#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, run and test the node.
# Idempotent: when every package is already there it only checks and returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache git
  clang libclang-rt-14-dev libfuzzer-14-dev
  libboost1.81-dev
  libssl-dev libsodium-dev libargon2-dev libyaml-cpp-dev
  libsqlite3-dev sqlite3 libpq-dev postgresql
  libprotobuf-dev protobuf-compiler libgrpc++-dev protobuf-compiler-grpc
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev libusrsctp-dev
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  nodejs curl iproute2 nftables prometheus wrk
  chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm ships with Debian's nodejs on some machines and separately on others.
if ! command -v npm >/dev/null 2>&1; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends npm >/dev/null
fi
