#!/usr/bin/env bash
# Builds and runs the whole test suite: developer build, address+undefined
# sanitizer build, and the thread sanitizer build of the threaded tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
for preset in dev asan tsan; do
  echo "== $preset =="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
  if [ "$preset" = tsan ]; then
    ctest --preset "$preset" -j"$jobs" -L threads --no-tests=ignore
  else
    ctest --preset "$preset" -j"$jobs"
  fi
done
