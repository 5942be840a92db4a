#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, ASan and UBSan into build-fuzz/ and
# runs each for the given number of seconds (default 60), one after another.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DMORVIK_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$(nproc)"
for fuzzer in build-fuzz/*_fuzzer; do
  [ -x "$fuzzer" ] || continue
  name=$(basename "$fuzzer")
  corpus=build-fuzz/corpus-$name
  mkdir -p "$corpus"
  echo "== $name for ${seconds}s"
  log=build-fuzz/$name.log
  # Inputs that once failed stay in the seeds, so every run replays them.
  seeds=packages/terminal-wrapper/fuzz/seeds/$name
  [ -d "$seeds" ] || seeds=
  if ! "$fuzzer" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=2048 \
       -artifact_prefix=build-fuzz/ "$corpus" $seeds >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "$name failed; the input that failed is in build-fuzz/ (crash-*, leak-*, timeout-*)"
    exit 1
  fi
  grep -E 'stat::number_of_executed_units|^Done' "$log" || true
done
