#!/usr/bin/env bash
# Builds everything (programs, tests, benchmarks) in build/default and runs every test under
# CTest. Installs only what the suite needs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh suite
cmake --preset default >/dev/null
cmake --build --preset default
ctest --preset default -j2
