#!/usr/bin/env bash
# Builds and runs the whole test suite: developer build (with the box
# program's Windows build, whose runs under Wine are compared with the Linux
# box's), address+undefined sanitizer build, the thread sanitizer build of the
# threaded tests, then the target checks (C++03, Win32 headers with windres,
# mipsel under qemu).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --target-checks
jobs=$(nproc)
# A step run in the background (the Wine runs) does not outlive a failure.
wine_pid=
trap '[ -z "$wine_pid" ] || kill -- -"$wine_pid" 2>/dev/null || true' EXIT
for preset in dev asan tsan; do
  start=$SECONDS
  echo "== $preset =="
  cmake --preset "$preset" >/dev/null
  if [ "$preset" = tsan ]; then
    # Only the programs of the threaded tests (tests/CMakeLists.txt).
    cmake --build --preset "$preset" -j"$jobs" --target qfu_threads_tests
  else
    cmake --build --preset "$preset" -j"$jobs"
  fi
  if [ -n "$wine_pid" ]; then
    echo "== the box program under Wine against the Linux box (run beside the $preset build) =="
    wine_rc=0
    wait "$wine_pid" || wine_rc=$?
    cat "$wine_log"
    wine_pid=
    [ "$wine_rc" = 0 ] || exit "$wine_rc"
  fi
  if [ "$preset" = dev ]; then
    # Everything but the runs under Wine, which come as their own step below.
    ctest --preset "$preset" -j"$jobs" -LE wine
    echo "== $preset: passed in $((SECONDS - start)) s =="
    # The box program under Wine against the Linux box, then the check that
    # docs/pictures is what render-readme-pictures.sh draws today (Wine's
    # dialog among them). Fails when Wine,
    # Xvfb or the Windows build is missing (setup.sh installs them); the test
    # makes Wine's prefix once, in build/dev. Most of its minute is spent
    # waiting on Wine, not computing, so it runs beside the next build.
    [ -x build/dev/tools/qfu/qfu_box.exe ] || { echo "build/dev/tools/qfu/qfu_box.exe was not built"; exit 1; }
    wine_log=build/dev/wine-ctest.log
    # A session of its own, so that a failure elsewhere stops all of it.
    setsid bash -c 'rc=0
      ctest --preset dev -L wine >"$0" 2>&1 || rc=$?
      echo "== wine: $([ $rc = 0 ] && echo passed || echo FAILED) in $SECONDS s ==" >>"$0"
      exit $rc' "$wine_log" &
    wine_pid=$!
    continue
  elif [ "$preset" = tsan ]; then
    # The threaded tests; not the sweeps end to end (Qfu.Sweep*, SweepShard.*),
    # whose hundred-odd runs of the box repeat the threads the other qfu cases
    # check here, at many times their cost (the dev and asan builds run them).
    ctest --preset "$preset" -j"$jobs" -L threads -E '^Qfu\.Sweep|^SweepShard\.' --no-tests=ignore
  else
    ctest --preset "$preset" -j"$jobs"
  fi
  echo "== $preset: passed in $((SECONDS - start)) s =="
done
scripts/target-checks.sh
