#!/usr/bin/env bash
# The main job in one command: build the qfu tool, make a sample update card
# and a blank flash in out/demo/, run the update on a simulated box, and show
# the summary and what the flash holds afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

echo "== building qfu (build/dev) =="
cmake --preset dev >/dev/null
cmake --build --preset dev -j"$(nproc)" --target qfu >/dev/null
qfu=build/dev/tools/qfu/qfu

demo=out/demo
rm -rf "$demo"
mkdir -p "$demo"

echo
echo "== a sample update card: $demo/SDMemory =="
"$qfu" media new "$demo/SDMemory"

echo
echo "== a blank flash: $demo/flash.bin (ST NAND512W3A, factory bad block 100) =="
"$qfu" flash new "$demo/flash.bin" --part nand512 --bad-blocks 100

echo
echo "== what the update would do (dry run; the flash file stays blank) =="
"$qfu" run --media "$demo/SDMemory" --flash "$demo/flash.bin" --dry-run | sed -n '/^Outcome/,$p'

echo
echo "== the update (debug trace in $demo/trace.txt, pictures of the box and a report) =="
status=0
"$qfu" run --media "$demo/SDMemory" --flash "$demo/flash.bin" --trace "$demo/trace.txt" \
  --snapshot "$demo/front.svg" --report "$demo/report.html" || status=$?

echo
echo "== the flash afterwards =="
"$qfu" flash info "$demo/flash.bin"

echo
echo "== the card's images checked byte for byte in the flash =="
"$qfu" flash verify "$demo/flash.bin" --media "$demo/SDMemory"

echo
echo "== pictures =="
"$qfu" flash map "$demo/flash.bin" --svg "$demo/flash-map.svg" >/dev/null
echo "the box's front as the outcome showed: $demo/front.svg"
echo "the flash, block by block:             $demo/flash-map.svg"
echo "the report (open in a browser):        $demo/report.html"

exit "$status"
