#!/usr/bin/env bash
# Builds everything (programs, tests, benchmarks) in build/default and runs every test under
# CTest. Installs only what the suite needs; the kernel suite runs when QEMU is installed, the
# shared history's tests when the PostgreSQL server is (scripts/deps.sh postgresql), and each
# says so when it was not run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh suite
cmake --preset default >/dev/null
cmake --build --preset default
if [ -z "$(ls /usr/lib/postgresql/*/bin/initdb 2>/dev/null)" ]; then
  echo "The PostgreSQL server is not installed (Debian package postgresql): the shared history's" \
    "tests are skipped." >&2
fi
ctest --preset default -j2
command -v qemu-system-x86_64 >/dev/null ||
  echo "test.sh: the kernel suite was not run: no QEMU here (scripts/deps.sh kernel installs it)"
