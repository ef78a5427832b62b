#!/usr/bin/env bash
# Builds everything (programs, tests, benchmarks) in build/default and runs every test under
# CTest. Installs only what the suite needs; the shared history's tests also need the
# PostgreSQL server (scripts/deps.sh postgresql) and are skipped, saying so, without it.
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
