#!/usr/bin/env bash
# Runs every test of the project against an existing build: CTest for the C++
# tests, node's test runner for the Node packages. One summary at the end,
# non-zero exit when anything failed.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
export MORVIK_BUILD_DIR=$PWD/$build

failed=()

echo "== C++ tests (ctest)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" || failed+=("ctest")

node_tests=$(find packages -path '*/node_modules' -prune -o -name '*.test.js' -print | sort)
if [ -n "$node_tests" ]; then
  echo "== Node tests (node --test)"
  # shellcheck disable=SC2086
  node --test $node_tests || failed+=("node --test")
fi

# In CI (or with SANITIZE=1) the C++ tests run a second time against a build
# with AddressSanitizer and UndefinedBehaviorSanitizer, and the fuzzers get a
# short run.
if [ -n "${CI:-}" ] || [ "${SANITIZE:-0}" = 1 ]; then
  echo "== C++ tests under ASan and UBSan (build-asan)"
  if cmake -S . -B build-asan -DMORVIK_SANITIZE=ON -DMORVIK_BENCH=OFF \
       -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
     cmake --build build-asan -j "$(nproc)" >/dev/null; then
    ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
      ctest --test-dir build-asan --output-on-failure -j "$(nproc)" || failed+=("ctest (sanitizers)")
  else
    failed+=("sanitizer build")
  fi
  echo "== fuzzers, ${FUZZ_SECONDS:-30}s each"
  scripts/fuzz.sh "${FUZZ_SECONDS:-30}" || failed+=("fuzz")
fi

if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "All test suites passed."
