# Sourced by wine-run.sh and wine-server.sh: picks the prefix, sets Wine's environment and
# prepares the prefix once.
if [ -z "${WINEPREFIX:-}" ]; then
  dir=$(pwd)
  while [ "$dir" != / ] && [ ! -f "$dir/CMakeCache.txt" ]; do dir=$(dirname "$dir"); done
  if [ "$dir" = / ]; then
    echo "wine-run: set WINEPREFIX or run inside a build folder" >&2
    exit 1
  fi
  WINEPREFIX="$dir/wine-prefix"
fi
export WINEPREFIX
export WINEARCH=win64
# No Mono or Gecko installers, no menu entries written into the Linux home, no debug chatter
# on the tests' output.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}"
export WINEDEBUG="${WINEDEBUG:--all}"
if [ -x /usr/lib/wine/wine64 ]; then LUMISET_WINE=/usr/lib/wine/wine64; else LUMISET_WINE=wine64; fi
if [ -x /usr/lib/wine/wineserver ]; then LUMISET_WINESERVER=/usr/lib/wine/wineserver; else
  LUMISET_WINESERVER=wineserver; fi

# The test run's own X display (wine-server.sh start makes one with Xvfb), so windows never
# open on the developer's screen and CI needs no desktop.
# LUMISET_NO_DISPLAY=1: none at all (for what must answer without one).
if [ -n "${LUMISET_NO_DISPLAY:-}" ]; then
  unset DISPLAY WAYLAND_DISPLAY
elif [ -f "$WINEPREFIX.display" ]; then
  DISPLAY=$(cat "$WINEPREFIX.display")
  export DISPLAY
elif [ -n "${LUMISET_DISPLAY_FILE:-}" ] && [ -f "$LUMISET_DISPLAY_FILE" ]; then
  # Another prefix's display (the HID tests run in a prefix of their own).
  DISPLAY=$(cat "$LUMISET_DISPLAY_FILE")
  export DISPLAY
fi

# Creates the prefix on first use, under a lock, since test discovery may run two programs at
# once. Wine's HID bus must not use SDL, or it never reads hidraw devices. Windows open on
# Wine's own virtual desktop: without a window manager each hidden top-level window costs
# seconds.
lumiset_wine_prefix_ready() {
  [ -f "$WINEPREFIX/.lumiset-ready-2" ] && return 0
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.lumiset-ready-2" ]; then
      "$LUMISET_WINE" reg add 'HKLM\System\CurrentControlSet\Services\winebus' \
        /v 'Enable SDL' /t REG_DWORD /d 0 /f </dev/null >/dev/null 2>&1
      "$LUMISET_WINE" reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f \
        </dev/null >/dev/null 2>&1
      "$LUMISET_WINE" reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1024x768 /f \
        </dev/null >/dev/null 2>&1
      # The bus read the setting before it was made: the next start must begin afresh.
      "$LUMISET_WINESERVER" -k </dev/null >/dev/null 2>&1 || true
      "$LUMISET_WINESERVER" -w </dev/null >/dev/null 2>&1 || true
      touch "$WINEPREFIX/.lumiset-ready-2"
    fi
  ) 9>"$WINEPREFIX.lock"
}
