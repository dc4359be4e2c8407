#!/usr/bin/env bash
# Builds and runs the whole test suite: developer build, address+undefined
# sanitizer build, the thread sanitizer build of the threaded tests, then the
# target checks (C++03, Win32 headers with windres, mipsel under qemu).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --target-checks
jobs=$(nproc)
for preset in dev asan tsan; do
  start=$SECONDS
  echo "== $preset =="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
  if [ "$preset" = tsan ]; then
    # The threaded tests; not the sweep end to end, whose hundred-odd runs of
    # the box repeat the threads the other qfu cases check here, at many
    # times their cost (the dev and asan builds run it).
    ctest --preset "$preset" -j"$jobs" -L threads -E '^Qfu\.Sweep' --no-tests=ignore
  else
    ctest --preset "$preset" -j"$jobs"
  fi
  echo "== $preset: passed in $((SECONDS - start)) s =="
done
scripts/target-checks.sh
