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
# No Mono or Gecko installers; no debug chatter on the tests' output.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
export WINEDEBUG="${WINEDEBUG:--all}"
if [ -x /usr/lib/wine/wine64 ]; then LUMISET_WINE=/usr/lib/wine/wine64; else LUMISET_WINE=wine64; fi
if [ -x /usr/lib/wine/wineserver ]; then LUMISET_WINESERVER=/usr/lib/wine/wineserver; else
  LUMISET_WINESERVER=wineserver; fi

# Creates the prefix on first use, under a lock, since test discovery may run two programs at
# once. Wine's HID bus must not use SDL, or it never reads hidraw devices.
lumiset_wine_prefix_ready() {
  [ -f "$WINEPREFIX/.lumiset-ready" ] && return 0
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.lumiset-ready" ]; then
      "$LUMISET_WINE" reg add 'HKLM\System\CurrentControlSet\Services\winebus' \
        /v 'Enable SDL' /t REG_DWORD /d 0 /f </dev/null >/dev/null 2>&1
      # The bus read the setting before it was made: the next start must begin afresh.
      "$LUMISET_WINESERVER" -k </dev/null >/dev/null 2>&1 || true
      "$LUMISET_WINESERVER" -w </dev/null >/dev/null 2>&1 || true
      touch "$WINEPREFIX/.lumiset-ready"
    fi
  ) 9>"$WINEPREFIX.lock"
}
