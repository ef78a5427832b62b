#!/bin/sh
# `wine-server.sh start|stop [PREFIX]`: one persistent wineserver for a whole test run, so each
# test does not pay for a server that starts, lingers and stops (seconds per test).
set -e
here=$(cd "$(dirname "$0")" && pwd)
[ -n "${2:-}" ] && export WINEPREFIX="$2"
. "$here/wine-env.sh"
case "${1:-}" in
  start)
    lumiset_wine_prefix_ready
    # A server left from test discovery would refuse the persistent one.
    "$LUMISET_WINESERVER" -k </dev/null >/dev/null 2>&1 || true
    "$LUMISET_WINESERVER" -w </dev/null >/dev/null 2>&1 || true
    # Detached from our output: CTest waits for every holder of a test's output pipe.
    "$LUMISET_WINESERVER" -p </dev/null >/dev/null 2>&1
    # A first program brings up the prefix's services, so the tests do not pay for it.
    "$LUMISET_WINE" cmd /c exit </dev/null >/dev/null 2>&1 || true
    ;;
  stop)
    "$LUMISET_WINESERVER" -k </dev/null >/dev/null 2>&1 || true
    ;;
  *)
    echo "usage: $0 start|stop [PREFIX]" >&2
    exit 64
    ;;
esac
