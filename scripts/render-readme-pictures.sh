#!/usr/bin/env bash
# Renders the pictures in README.md, docs/command-line.md and docs/wine.md
# from the demo's card and flash (scripts/demo.sh: out/demo/SDMemory, a new
# flash with factory bad block 100), so they show what the code draws today:
# the box's front at the outcome, 7 s into the update and just after the
# message line turned to "Software Update running..." (qfu run --snapshot),
# the flash map (qfu flash map), the dialog as Wine draws it at those two
# moments (qfu run --box wine --wine-pictures) and, with Chromium installed, a
# screenshot of the report (qfu run --report).
#
#   scripts/render-readme-pictures.sh           builds qfu and the box program's
#                                               Windows build, writes docs/pictures/
#                                               (commit what changed)
#   scripts/render-readme-pictures.sh --check   renders with the built qfu
#                                               (QFU, default build/dev/tools/qfu/qfu)
#                                               into a temporary folder and fails
#                                               naming every picture in docs/pictures/
#                                               that is not what it draws today
#
# The SVGs, the dialogs' .txt files and Wine's PNGs (kept compressed by
# scripts/png-pixels.py) compare byte for byte. The report's screenshot depends on the
# browser, so report.source records what it was taken of: the summary of the
# run it reports; a run that sums up otherwise makes the screenshot stale.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
check=false
[ "${1:-}" = --check ] && check=true
qfu=$(realpath "${QFU:-build/dev/tools/qfu/qfu}")
if ! $check; then
  scripts/setup.sh
  cmake --preset dev >/dev/null
  cmake --build --preset dev -j"$(nproc)" --target qfu qfu_box_exe >/dev/null
fi
[ -x "$qfu" ] || { echo "render-readme-pictures: no qfu at $qfu (build it, or set QFU)" >&2; exit 1; }

work=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
# qfu's own temporary folders (the Wine run's) in here too, away from what
# else happens in /tmp.
mkdir -p "$work/tmp"
export TMPDIR=$work/tmp
pictures=$root/docs/pictures
$check && pictures=$work/pictures
mkdir -p "$pictures"

# The demo's card and flash, under the demo's names (the map's title names the flash).
cd "$work"
demo=out/demo
mkdir -p "$demo"
"$qfu" media new "$demo/SDMemory" >/dev/null
"$qfu" flash new "$demo/flash.bin" --part nand512 --bad-blocks 100 >/dev/null
"$qfu" run --media "$demo/SDMemory" --flash "$demo/flash.bin" --snapshot "$pictures/front.svg" \
  --report "$demo/report.html" >run.txt
"$qfu" flash map "$demo/flash.bin" --svg "$pictures/flash-map.svg" >/dev/null

# The same card on a new flash, drawn 7 s into the update (wince0 on its way).
"$qfu" flash new running.bin --part nand512 --bad-blocks 100 >/dev/null
"$qfu" run --media "$demo/SDMemory" --flash running.bin --snapshot "$pictures/front-running.svg" \
  --snapshot-at 7 >/dev/null

# Our drawing at 5.004 s: the message line turns to "Software Update
# running..." at 5.003 s and a fraction on the box's clock, so 5.004 s is the
# first millisecond that shows it (a picture at 5.003 s shows the line still
# empty). Wine's picture of that moment is taken when the text is set.
"$qfu" flash new midrun.bin --part nand512 --bad-blocks 100 >/dev/null
"$qfu" run --media "$demo/SDMemory" --flash midrun.bin --snapshot "$pictures/front-midrun.svg" \
  --snapshot-at 5.004 >/dev/null

# The dialog as Wine draws it (docs/wine.md shows it beside our drawing).
# The box program writes its PNGs uncompressed; they are kept compressed.
"$qfu" flash new wine.bin --part nand512 --bad-blocks 100 >/dev/null
mkdir -p wine
"$qfu" run --box wine --media "$demo/SDMemory" --flash wine.bin --wine-pictures wine >/dev/null
for moment in midrun outcome; do
  python3 "$root/scripts/png-pixels.py" --compress "wine/dialog-$moment.png" "$pictures/wine-dialog-$moment.png"
  cp "wine/dialog-$moment.txt" "$pictures/wine-dialog-$moment.txt"
done

# What the report's screenshot shows: the summary of the run it reports.
{
  echo "docs/pictures/report.png is the report of this run (qfu run --report, opened at #t=7):"
  sed -n '/^Outcome:/,$p' run.txt
} >"$pictures/report.source"
if ! $check; then
  chromium=$(command -v chromium || command -v chromium-browser || true)
  if [ -n "$chromium" ]; then
    timeout 120 "$chromium" --headless --no-sandbox --disable-gpu --hide-scrollbars --no-first-run \
      --user-data-dir="$work/profile" --window-size=1100,1500 \
      --screenshot="$pictures/report.png" "file://$work/$demo/report.html#t=7" >/dev/null 2>&1
  else
    # The screenshot stays as it was, and so does the record of what it shows.
    git -C "$root" checkout -- docs/pictures/report.source 2>/dev/null || true
    echo "render-readme-pictures: no Chromium; docs/pictures/report.png left as it was" >&2
  fi
  ls -l "$pictures"
  exit 0
fi

stale=()
for f in front.svg front-running.svg front-midrun.svg flash-map.svg wine-dialog-midrun.png \
  wine-dialog-midrun.txt wine-dialog-outcome.png wine-dialog-outcome.txt report.source; do
  cmp -s "$pictures/$f" "$root/docs/pictures/$f" || stale+=("$f")
done
[ -f "$root/docs/pictures/report.png" ] || stale+=(report.png)
if [ ${#stale[@]} -gt 0 ]; then
  echo "render-readme-pictures: stale in docs/pictures: ${stale[*]}" >&2
  [[ " ${stale[*]} " != *" report.source "* ]] ||
    echo "  (report.source: report.png shows a report that is no longer what qfu writes)" >&2
  echo "  run scripts/render-readme-pictures.sh and commit docs/pictures/" >&2
  exit 1
fi
echo "render-readme-pictures: docs/pictures is what qfu draws today"
