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

if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "All test suites passed."
