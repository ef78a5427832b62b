#!/bin/sh
# `compare_windows.sh QT_DUMP WIN32_DUMP_EXE WINE_RUN SHOTS_DIR`: runs the scripted window run
# through the Qt window (offscreen) and the Win32 window (under Wine) and compares, line by
# line, what each showed after every step; each step's two pictures are put side by side in
# SHOTS_DIR/NN.png (two windows of the same size, or the test fails). Exits 77 (skipped) when
# the Qt program has not been built (no Qt 6 on this machine).
set -u
qt=$1
win32=$2
wine_run=$3
shots=$4
if [ ! -x "$qt" ]; then
  echo "skipped: no Qt window dump at $qt (Qt 6 is not installed)"
  exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
rm -rf "$shots"
mkdir -p "$shots"
LUMISET_WINDOW_SHOTS=$shots QT_QPA_PLATFORM=offscreen "$qt" >"$dir/qt.txt" ||
  { echo "the Qt run failed"; exit 1; }
# Wine reads the folder's Linux path through its drive Z:.
LUMISET_WINDOW_SHOTS=Z:$shots WINEDEBUG=-all "$wine_run" "$win32" | tr -d '\r' >"$dir/win32.txt" ||
  { echo "the Win32 run failed"; exit 1; }
status=0
if ! diff -u "$dir/qt.txt" "$dir/win32.txt"; then
  echo "the Qt window (-) and the Win32 window (+) differ"
  status=1
fi
"$(dirname "$0")/side_by_side.py" "$shots" || status=1
[ "$(ls "$shots"/*.png 2>/dev/null | wc -l)" = "$(grep -c '^== ' "$dir/qt.txt")" ] ||
  { echo "not every step has its pictures side by side in $shots"; status=1; }
[ $status = 0 ] || exit 1
echo "$(grep -c '^== ' "$dir/qt.txt") steps, $(wc -l <"$dir/qt.txt") lines alike; pictures in $shots"
