#!/usr/bin/env bash
# Builds the updater's window and starts it with one simulated device attached.
#   scripts/demo.sh [SPEC]    SPEC as for --simulate, default 0 (a variant-0 device)
# Installs only what the window's build needs, and builds only the window, in build/window
# (without the tests, the benchmarks and lumiset-flash; scripts/test.sh builds those).
set -euo pipefail
cd "$(dirname "$0")/.."
# The window needs a display (or a Qt platform chosen by hand, such as offscreen).
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}${QT_QPA_PLATFORM:-}" ]; then
  echo "No display found: run this on a desktop, or under Xvfb" \
    "(apt-get install xvfb xauth, then xvfb-run -a scripts/demo.sh)." >&2
  exit 1
fi
scripts/deps.sh window
cmake --preset default -B build/window \
  -DLUMISET_TESTS=OFF -DLUMISET_BENCH=OFF -DLUMISET_CLI=OFF >/dev/null
cmake --build build/window --target lumiset-updater
mkdir -p samples
# Two images of our own bytes: a small one (flows A and C) and a large one (flows B and D).
[ -f samples/small.BIN ] || head -c 10000 /dev/urandom >samples/small.BIN
[ -f samples/large.BIN ] || head -c 400000 /dev/urandom >samples/large.BIN
echo "Sample images: $(pwd)/samples/small.BIN, $(pwd)/samples/large.BIN"
cd samples
exec ../build/window/src/gui/qt/lumiset-updater --simulate "${1:-0}"
