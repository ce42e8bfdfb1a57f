#!/usr/bin/env bash
# Sets up a machine, builds everything with sanitizers and runs every test:
# the unit and integration tests (GCC, ASan+UBSan, warnings as errors), then
# a plain optimised build as a user would configure it, then a short run of
# each fuzz target (clang, libFuzzer).
set -euo pipefail
cd "$(dirname "$0")/.."

# Each phase ends with a line of the CPU time spent so far by the commands it
# waited for (user and system, in seconds), so a run shows where it went.
# (times must run in this shell: in a subshell it would count nothing.)
# The same sums from /proc (the children's user and system clock ticks)
# give each phase's own share in CPU-minutes, so a run's cost reads without
# subtracting by hand.
tick=$(getconf CLK_TCK)
phase_start=0
cpu_ticks() {
  local stat
  read -r -a stat < "/proc/$$/stat"
  echo $(( stat[13] + stat[14] + stat[15] + stat[16] ))
}
phase() {
  echo "phase: $1 done at $(date -u +%H:%M:%S); shell, then children (user sys):"
  times
  local now
  now=$(cpu_ticks)
  awk -v p="$1" -v d=$(( now - phase_start )) -v t="$now" -v hz="$tick" \
    'BEGIN { printf "phase: %s took %.1f CPU-minutes, %.1f so far\n", p, d / hz / 60, t / hz / 60 }'
  phase_start=$now
}

bash scripts/setup.sh

if [ -f interop/package-lock.json ]; then
  (cd interop && npm ci --no-audit --no-fund --loglevel=error)
fi
phase setup

jobs=$(nproc)
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/kovra-ccache}"
# The cache sits on the same disk as the build; bound it so the two fit.
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-2G}"
# CI builds a fresh clone in a new folder each time: hash paths relative to
# the checkout so that a clone elsewhere still hits the cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
# Key the cache on the dependency list the compiler writes anyway (-MD)
# rather than on a second, preprocessor-only run of every file: on a cold
# cache that run was pure overhead.
export CCACHE_DEPEND="${CCACHE_DEPEND:-1}"
df -h . | sed 's/^/disk: /'
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
phase "asan build"
# A test that fails is run once more on its own before the run counts as
# red: the cases against real js-libp2p peers and sockets share the machine
# with a thousand others, and one lost race should not hide the rest of the
# run. A fault that repeats still fails.
ctest --preset asan -j "$jobs" || ctest --preset asan --rerun-failed
phase "asan tests"

# The plain configuration (no preset, optimised, warnings not errors) must
# keep building. The node binary pulls in every product library; the Kademlia
# interop test is the one that once tripped an -O3-only compiler warning. The
# rest of the tests are already built above.
cmake -S . -B build/plain -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/plain -j "$jobs" --target kovra-daemon p2p_kad_interop_test
phase "plain build"

if [ "${KOVRA_SKIP_FUZZ:-0}" != "1" ]; then
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs"
  phase "fuzz build"
  ctest --preset fuzz -j "$jobs"
  phase "fuzz runs"
fi
