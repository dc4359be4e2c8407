#!/usr/bin/env bash
# Builds the libFuzzer binaries (clang; every library instrumented for
# coverage and the address and undefined-behaviour sanitizers) in build/fuzz
# and runs each target for SECONDS (default 600), one after another, with a
# corpus kept in build/fuzz/corpus/<target>. Prints libFuzzer's last status
# line of each run (execs, coverage, features).
#   scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh fuzz
seconds=${1:-600}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fault_list config_file dump_reader options)
CXX=clang++ cmake -S . -B build/fuzz -DQFU_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/fuzz -j"$(nproc)" --target "${targets[@]/#/fuzz_}"
for t in "${targets[@]}"; do
  mkdir -p "build/fuzz/corpus/$t" build/fuzz/artifacts
  extra=()
  [ "$t" = dump_reader ] && extra=(-max_len=6500)
  [ "$t" = options ] && extra=(-max_len=512)
  echo "== fuzz_$t ($seconds s) =="
  "build/fuzz/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 "${extra[@]}" \
    -artifact_prefix=build/fuzz/artifacts/ \
    "build/fuzz/corpus/$t" 2>&1 | grep -E "^#[0-9]+.*(DONE|pulse)|stat::|ERROR|SUMMARY" | tail -8
done
