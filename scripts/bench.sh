#!/usr/bin/env bash
# Runs every benchmark against the build in $1 (default: build) and prints
# their figures with ratios. QUICK=1 runs one round and a shorter idle
# window; ROUNDS=N and IDLE_SECONDS=S set them directly. Extra arguments
# after the build directory choose the harness's sections (throughput
# latency idle memory snapshot).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
shift || true
bench="$build/bench"

rounds=${ROUNDS:-3}
idle=${IDLE_SECONDS:-10}
if [ "${QUICK:-0}" = 1 ]; then
  rounds=${ROUNDS:-1}
  idle=${IDLE_SECONDS:-3}
fi

cmake --build "$build" --target wrapper_bench wrapper_snapshot_bench >/dev/null

# Every relay writes its snapshot files into a directory of its own.
MORVIK_TMPDIR=$(mktemp -d)
export MORVIK_TMPDIR
trap 'rm -rf "$MORVIK_TMPDIR"' EXIT

"$bench/wrapper_bench" --wrapper "$build/morvik_terminal_wrapper" --echo "$bench/wrapper_echo" \
  --shim "$bench/wrapper_count_truncate.so" --work "$bench/data" \
  --rounds "$rounds" --idle-seconds "$idle" "$@"

if [ $# -eq 0 ] || [[ " $* " == *" snapshot "* ]]; then
  echo
  echo "== 5b. One snapshot rewrite, measured alone"
  "$bench/wrapper_snapshot_bench"
fi

if [ $# -eq 0 ]; then
  if [ -x "$bench/screen_bench" ]; then
    echo
    echo "== Emulator feed throughput"
    "$bench/screen_bench" --benchmark_min_time=0.2
  fi
  if [ -f bench/proclist_bench.js ]; then
    echo
    echo "== Process-tree addon"
    MORVIK_BUILD_DIR="$build" node bench/proclist_bench.js
  fi
fi
