#!/usr/bin/env bash
# The Debian package, made by CPack from this build's outputs, unpacked into a
# temporary root as dpkg would install it, and run from there: its version is
# the build's, qfu makes a card and runs an update on it, finds the box
# program's Windows build where the package put it, and the docs, the manual
# page and the shell completion are there.
#   package_test.sh BUILD_DIR PROJECT_VERSION
set -euo pipefail
build=$1
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "package test: $*" >&2
  exit 1
}

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$work"/out/qfu_"$version"_*.deb) || fail "no qfu_${version}_*.deb made"
[ "$(dpkg-deb -f "$deb" Package)" = qfu ] || fail "the package is not named qfu"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version $(dpkg-deb -f "$deb" Version), not $version"
dpkg-deb -f "$deb" Depends | grep -q libstdc++6 || fail "no dependency on the C++ library: $(dpkg-deb -f "$deb" Depends)"
dpkg-deb -x "$deb" "$work/root"

qfu=$work/root/usr/bin/qfu
[ -x "$qfu" ] || fail "no /usr/bin/qfu in the package"
"$qfu" --version >"$work/version.txt" || fail "qfu --version failed"
[ "$(head -1 "$work/version.txt")" = "qfu (Quorvane Flash Updater) $version" ] ||
  fail "qfu --version says: $(cat "$work/version.txt")"
[ "$(sed -n 2p "$work/version.txt")" = "$("$build/tools/qfu/qfu" --version | sed -n 2p)" ] ||
  fail "the packaged qfu names another commit than the build's"

cd "$work"
"$qfu" media new card >/dev/null || fail "qfu media new failed"
"$qfu" run --media card --flash flash.bin >run.txt || fail "qfu run failed: $(tail -3 run.txt)"
grep -q '^Outcome: update finished (exit 0)$' run.txt || fail "qfu run did not finish: $(tail -3 run.txt)"
"$qfu" flash verify flash.bin --media card >/dev/null || fail "the packaged qfu's update does not verify"

# With the box program's Windows build in the package, --box wine finds it in
# /usr/libexec/qfu: with no Wine on PATH, qfu gets past it to say that Wine is
# missing (a real Wine run is the Wine tests' work).
if [ -f root/usr/libexec/qfu/qfu_box.exe ]; then
  status=0
  PATH=/nonexistent "$qfu" run --box wine --media card --flash wine.bin >/dev/null 2>wine.txt || status=$?
  grep -q 'needs Wine, which is not installed' wine.txt ||
    fail "--box wine did not find the packaged box program (status $status): $(cat wine.txt)"
fi

# The manual page and the completion, as the packaged qfu itself prints them.
[ "$(cat root/usr/share/man/man1/qfu.1)" = "$("$qfu" help --man)" ] ||
  fail "no /usr/share/man/man1/qfu.1 in the package, or not what 'qfu help --man' prints"
[ "$(cat root/usr/share/bash-completion/completions/qfu)" = "$("$qfu" completion bash)" ] ||
  fail "no bash completion in the package, or not what 'qfu completion bash' prints"
[ "$(cat root/usr/share/zsh/vendor-completions/_qfu)" = "$("$qfu" completion zsh)" ] ||
  fail "no zsh completion in the package, or not what 'qfu completion zsh' prints"

for doc in README.md docs/command-line.md docs/pictures/front.svg docs/examples/fleet.txt; do
  [ -f "root/usr/share/doc/qfu/$doc" ] || fail "no /usr/share/doc/qfu/$doc in the package"
done
echo "package test: $(basename "$deb") installs into a temporary root and runs there"
