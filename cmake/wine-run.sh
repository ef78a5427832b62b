#!/bin/sh
# Runs a Windows program under Wine in the build's own prefix: `wine-run.sh PROGRAM.exe ARGS...`.
# The prefix is WINEPREFIX when set, else wine-prefix in the build folder around the current
# directory (CTest and test discovery run from inside it). The first run prepares the prefix.
set -e
here=$(cd "$(dirname "$0")" && pwd)
. "$here/wine-env.sh"
lumiset_wine_prefix_ready
exec "$LUMISET_WINE" "$@"
