#!/usr/bin/env bash
# Renders the pictures in README.md and docs/command-line.md from a demo run,
# so they show what the code draws today: the box's front at the outcome and
# in the middle of the update (qfu run --snapshot), the flash map (qfu flash
# map), the dialog as Wine draws it (qfu run --box wine) and, with Chromium installed, a screenshot of the report (qfu run
# --report). Writes docs/pictures/; commit what changed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/demo.sh >/dev/null || true
qfu=build/dev/tools/qfu/qfu
demo=out/demo
pictures=docs/pictures
mkdir -p "$pictures"
for f in front.svg flash-map.svg; do
  [ -s "$demo/$f" ] || { echo "render-readme-pictures: the demo wrote no $demo/$f" >&2; exit 1; }
done
cp "$demo/front.svg" "$pictures/front.svg"
cp "$demo/flash-map.svg" "$pictures/flash-map.svg"

# The same card on a fresh flash, drawn 7 s into the update (wince0 on its way).
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$qfu" flash new "$work/flash.bin" --part nand512 --bad-blocks 100 >/dev/null
"$qfu" run --media "$demo/SDMemory" --flash "$work/flash.bin" \
  --snapshot "$pictures/front-running.svg" --snapshot-at 7 >/dev/null

# The dialog as Wine draws it (qfu run --box wine --wine-pictures), beside our
# own drawing at the same two moments: the message line just turned to
# "Software Update running..." (5.003 s on the box) and the outcome
# (docs/wine.md shows them side by side). ImageMagick, where installed,
# compresses the PNGs the box program writes uncompressed.
"$qfu" flash new "$work/wine.bin" --part nand512 --bad-blocks 100 >/dev/null
cp "$work/wine.bin" "$work/linux.bin"
mkdir -p "$work/wine"
"$qfu" run --box wine --media "$demo/SDMemory" --flash "$work/wine.bin" --wine-pictures "$work/wine" >/dev/null
for moment in midrun outcome; do
  if command -v convert >/dev/null; then
    convert "$work/wine/dialog-$moment.png" "$pictures/wine-dialog-$moment.png"
  else
    cp "$work/wine/dialog-$moment.png" "$pictures/wine-dialog-$moment.png"
  fi
  cp "$work/wine/dialog-$moment.txt" "$pictures/wine-dialog-$moment.txt"
done
"$qfu" run --media "$demo/SDMemory" --flash "$work/linux.bin" --snapshot "$pictures/front-midrun.svg" \
  --snapshot-at 5.004 >/dev/null

chromium=$(command -v chromium || command -v chromium-browser || true)
if [ -n "$chromium" ]; then
  timeout 120 "$chromium" --headless --no-sandbox --disable-gpu --hide-scrollbars --no-first-run \
    --user-data-dir="$work/profile" --window-size=1100,1500 \
    --screenshot="$(pwd)/$pictures/report.png" "file://$(pwd)/$demo/report.html#t=7" >/dev/null 2>&1
else
  echo "render-readme-pictures: no Chromium; $pictures/report.png left as it was" >&2
fi
ls -l "$pictures"
