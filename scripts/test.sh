#!/usr/bin/env bash
# Builds everything (programs, tests, benchmarks) in build/default and runs every test under
# CTest. Installs only what the suite needs; the kernel suite runs when QEMU is installed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh suite
cmake --preset default >/dev/null
cmake --build --preset default
ctest --preset default -j2
command -v qemu-system-x86_64 >/dev/null ||
  echo "test.sh: the kernel suite was not run: no QEMU here (scripts/deps.sh kernel installs it)"
