#!/usr/bin/env bash
# The suite under AddressSanitizer + UndefinedBehaviorSanitizer (all of it) and under
# ThreadSanitizer (everything below the window; Qt is not instrumented).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh sanitize
for preset in asan tsan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset" -j2
done
