#!/usr/bin/env bash
# The updater's target code (app/ update/ nand/) as box software, checked the
# three ways this machine allows:
#   1. the box's language: every target file and every platform/ header on
#      its own as C++03, pedantic, without exceptions or RTTI, with only
#      platform/ and the target folders on the include path (every CMake
#      build also compiles the target libraries this way, with its own
#      variant of platform/hw.h first);
#   2. against the real Win32 headers: the target code compiled by the 32-bit
#      x86 mingw-w64 compiler with <windows.h>/<commctrl.h> and our shim for
#      the CE-only calls (platform/win32/), and the resource script compiled
#      to a COFF object by that toolchain's windres;
#   3. the box's processor and word size: the whole project cross-built for
#      32-bit little-endian MIPS, with its tests run under qemu-user.
# The platform's own compiler and CE headers are not on this machine: these
# checks catch what a box build would refuse, not everything it would.
# Needs the dev build (for the icon the resource script includes).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
out=build/target-checks
rm -rf "$out"
mkdir -p "$out"

timed() {
  local name=$1
  shift
  local start=$SECONDS
  echo "== target check: $name =="
  "$@"
  echo "== target check: $name: passed in $((SECONDS - start)) s =="
}

target_sources() {
  ls app/*.cpp update/*.cpp nand/*.cpp
}

# The target code's whole include path: its own folders and platform/, never
# the source root, so that an include of anything in host/ or sim/ fails.
seam="$out/target-include"
mkdir -p "$seam"
for dir in platform app update nand; do
  ln -s "$PWD/$dir" "$seam/$dir"
done

cxx03() {
  local flags=(-std=c++03 -pedantic -fno-exceptions -fno-rtti -Wall -Wextra -Wconversion -Wno-sign-conversion
               -Werror -DQFU_TARGET_CODE -I"$seam")
  local h
  for h in platform/*.h; do
    g++ "${flags[@]}" -x c++ -fsyntax-only "$h"
  done
  target_sources | xargs -P "$jobs" -I{} g++ "${flags[@]}" -fsyntax-only {}
}

win32() {
  local flags=(-std=c++03 -pedantic -fno-exceptions -fno-rtti -DUNICODE -D_UNICODE -Wall -Wextra -Wconversion
               -Wno-sign-conversion -Werror -DQFU_TARGET_CODE -Iplatform/win32 -I"$seam")
  mkdir -p "$out/win32"
  target_sources | xargs -P "$jobs" -I{} sh -c \
    'i686-w64-mingw32-g++ "$@" -c "$0" -o "'"$out"'/win32/$(echo "$0" | tr / _).o"' {} "${flags[@]}"
  build/dev/app/qfu_resgen icon "$out/win32/updater.ico"
  i686-w64-mingw32-windres -DRC_INVOKED -I app -I "$out/win32" -i app/updater.rc -O coff \
    -o "$out/win32/updater_res.o"
  i686-w64-mingw32-objdump -h "$out/win32/updater_res.o" | grep -q '\.rsrc'
}

mipsel() {
  cmake --preset mipsel >/dev/null
  cmake --build --preset mipsel -j"$jobs"
  # Every test but the sweeps end to end (the sharded and fleet ones too),
  # which like the power-cut campaign (not built here) run the box a
  # hundred-odd times: too slow emulated.
  # Nor the case of a stopped sweep's processes: it adopts the orphans
  # (PR_SET_CHILD_SUBREAPER), which qemu-user does not pass to the kernel.
  # Nor the flash log's first line in a fresh process: its death test runs the
  # test program again by exec, which qemu-user cannot do for a MIPS program.
  ctest --preset mipsel -j"$jobs" -E '^Qfu\.Sweep|^SweepShard\.|^QfuSafety\.ASweepStoppedAnyWay|^FlashLogAtStart\.'
}

timed "C++03 target code and platform headers" cxx03
timed "target code against the Win32 headers (mingw-w64 i686) and windres" win32
timed "32-bit MIPS cross build, tests under qemu-mipsel" mipsel
