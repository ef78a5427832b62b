#!/bin/sh
# `wine-server.sh start|stop [PREFIX]`: one persistent wineserver for a whole test run, so each
# test does not pay for a server that starts, lingers and stops (seconds per test), and one
# X display (Xvfb) for the windows the tests open. The display's name is left in PREFIX.display,
# where wine-env.sh finds it.
set -e
here=$(cd "$(dirname "$0")" && pwd)
[ -n "${2:-}" ] && export WINEPREFIX="$2"
. "$here/wine-env.sh"

stop_display() {
  if [ -f "$WINEPREFIX.xvfb-pid" ]; then
    kill "$(cat "$WINEPREFIX.xvfb-pid")" 2>/dev/null || true
    rm -f "$WINEPREFIX.xvfb-pid"
  fi
  rm -f "$WINEPREFIX.display"
}

# The first free display from :70 on; nothing when Xvfb is not installed (the window tests
# then fail to open windows and say so).
start_display() {
  stop_display
  command -v Xvfb >/dev/null 2>&1 || return 0
  n=70
  while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
  Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
  echo $! >"$WINEPREFIX.xvfb-pid"
  i=0
  while [ ! -e "/tmp/.X11-unix/X$n" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
  echo ":$n" >"$WINEPREFIX.display"
  DISPLAY=":$n"
  export DISPLAY
}

case "${1:-}" in
  start)
    # Already up for this prefix (CTest's --repeat runs the setup again while tests run): keep
    # it, or the running tests would lose their server and display.
    if [ -f "$WINEPREFIX.server-up" ] && [ -f "$WINEPREFIX.xvfb-pid" ] &&
      kill -0 "$(cat "$WINEPREFIX.xvfb-pid")" 2>/dev/null &&
      "$LUMISET_WINE" cmd /c exit </dev/null >/dev/null 2>&1; then
      exit 0
    fi
    mkdir -p "$(dirname "$WINEPREFIX")"
    start_display
    lumiset_wine_prefix_ready
    # A server left from test discovery would refuse the persistent one.
    "$LUMISET_WINESERVER" -k </dev/null >/dev/null 2>&1 || true
    "$LUMISET_WINESERVER" -w </dev/null >/dev/null 2>&1 || true
    # Detached from our output: CTest waits for every holder of a test's output pipe.
    "$LUMISET_WINESERVER" -p </dev/null >/dev/null 2>&1
    # A first program brings up the prefix's services, so the tests do not pay for it.
    "$LUMISET_WINE" cmd /c exit </dev/null >/dev/null 2>&1 || true
    touch "$WINEPREFIX.server-up"
    ;;
  stop)
    rm -f "$WINEPREFIX.server-up"
    "$LUMISET_WINESERVER" -k </dev/null >/dev/null 2>&1 || true
    stop_display
    ;;
  *)
    echo "usage: $0 start|stop [PREFIX]" >&2
    exit 64
    ;;
esac
