#!/usr/bin/env bash
# Installs what the build needs on a fresh Debian machine (only what is missing):
# the compilers and libraries, the mingw-w64 x86_64 compiler and Wine (64-bit
# only: Debian's 32-bit Wine would need the i386 architecture) with Xvfb.
# With --target-checks also the toolchains of scripts/target-checks.sh: the
# mipsel cross compiler and qemu-user, the mingw-w64 i686 compiler and windres.
# `setup.sh fuzz` installs only what the libFuzzer build needs (clang and
# its fuzzer runtime); the normal build never needs them.
set -euo pipefail
need=()

# apt-get install of the packages given, as root (sudo when not root).
apt_install() {
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq || return 1
  $sudo apt-get install -y -qq "$@" >/dev/null
}

if [ "${1:-}" = fuzz ]; then
  command -v clang++ >/dev/null || need+=(clang)
  command -v cmake >/dev/null || need+=(cmake)
  command -v make >/dev/null || need+=(make)
  [ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
  ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-*.a >/dev/null 2>&1 || need+=(libclang-rt-dev)
  if [ ${#need[@]} -gt 0 ]; then
    echo "setup: installing ${need[*]}"
    apt_install "${need[@]}"
  fi
  exit 0
fi
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v make >/dev/null || need+=(make)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/gmock/gmock.h ] || need+=(libgmock-dev)
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
command -v x86_64-w64-mingw32-windres >/dev/null || need+=(binutils-mingw-w64-x86-64)
# The box program's Windows build and the Wine it runs under (the dev build
# makes qfu_box.exe; the test command compares its runs with the Linux box's).
command -v x86_64-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-x86-64-posix)
command -v wine >/dev/null || need+=(wine wine64)
command -v Xvfb >/dev/null || need+=(xvfb)
# GNU parallel: the sweep test runs a sweep's shards with it, as docs/sweep-sharding.md shows.
parallel --version 2>/dev/null | grep -q 'GNU parallel' || need+=(parallel)
# The transcripts of README.md and docs/ run under Python (tests/docs), some through jq.
command -v python3 >/dev/null || need+=(python3)
command -v jq >/dev/null || need+=(jq)
# CPack's Debian package (the package test) names its dependencies with dpkg-shlibdeps.
command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
if [ "${1:-}" = --target-checks ]; then
  command -v mipsel-linux-gnu-g++ >/dev/null || need+=(g++-mipsel-linux-gnu)
  command -v qemu-mipsel >/dev/null || need+=(qemu-user)
  [ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
  command -v i686-w64-mingw32-g++ >/dev/null || need+=(g++-mingw-w64-i686)
  command -v i686-w64-mingw32-windres >/dev/null || need+=(binutils-mingw-w64-i686)
fi
if [ ${#need[@]} -gt 0 ]; then
  echo "setup: installing ${need[*]}"
  apt_install "${need[@]}"
fi
# The report's browser test opens it in headless Chromium. Without it that
# test reports itself skipped, so a machine where it cannot be installed can
# still build and test everything else.
if ! command -v chromium >/dev/null && ! command -v chromium-browser >/dev/null; then
  echo "setup: installing chromium (for the report's browser test)"
  apt_install chromium ||
    echo "setup: chromium could not be installed; the browser test will be reported as skipped"
fi
