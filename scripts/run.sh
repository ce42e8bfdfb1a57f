#!/usr/bin/env bash
# Sets up a machine, builds the optimised node and runs it with its
# defaults; arguments are passed to kovra-daemon.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/kovra-ccache}"
cmake -S "$root" --preset release >/dev/null
cmake --build "$root/build/release" -j "$(nproc)" --target kovra-daemon
exec "$root/build/release/daemon/src/main/kovra-daemon" "$@"
