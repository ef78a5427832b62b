#!/bin/sh
# `compare_windows.sh QT_DUMP WIN32_DUMP_EXE WINE_RUN`: runs the scripted window run through the
# Qt window (offscreen) and the Win32 window (under Wine) and compares, line by line, what
# each showed after every step. Exits 77 (skipped) when the Qt program has not been built
# (no Qt 6 on this machine).
set -u
qt=$1
win32=$2
wine_run=$3
if [ ! -x "$qt" ]; then
  echo "skipped: no Qt window dump at $qt (Qt 6 is not installed)"
  exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
QT_QPA_PLATFORM=offscreen "$qt" >"$dir/qt.txt" || { echo "the Qt run failed"; exit 1; }
"$wine_run" "$win32" | tr -d '\r' >"$dir/win32.txt" || { echo "the Win32 run failed"; exit 1; }
if ! diff -u "$dir/qt.txt" "$dir/win32.txt"; then
  echo "the Qt window (-) and the Win32 window (+) differ"
  exit 1
fi
echo "$(grep -c '^== ' "$dir/qt.txt") steps, $(wc -l <"$dir/qt.txt") lines alike"
