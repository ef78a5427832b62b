#!/usr/bin/env bash
# The Windows delivery, checked on Linux: cross-build both programs (the windows preset, which
# also builds the .msi and the .zip), run the Windows suite under Wine in Xvfb, then install the
# .msi in a fresh Wine prefix, run both installed programs, upgrade over an older build,
# uninstall and check that nothing is left; and unpack the .zip and run its programs.
#   scripts/windows-check.sh [--no-tests]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/deps.sh windows
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
if command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
fi
step() { echo "== $1 ($(date -u +%T))"; }

step "Windows cross build (both programs, the .msi and the .zip)"
cmake --preset windows >/dev/null
cmake --build --preset windows
if [ "${1:-}" != "--no-tests" ]; then
  step "the Windows suite under Wine"
  ctest --preset windows
fi

build=$root/build/windows
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
msi=$build/packaging/windows/lumiset-updater-$version-x64.msi
zip=$build/packaging/windows/lumiset-updater-$version-windows-x64.zip
stage=$build/packaging/windows/stage
[ -f "$msi" ] && [ -f "$zip" ] || { echo "no .msi or .zip in $build/packaging/windows" >&2; exit 1; }

step "the .msi under Wine: install, run, upgrade, uninstall"
work=$(mktemp -d)
export WINEPREFIX=$work/prefix
cleanup() {
  "$root/cmake/wine-server.sh" stop "$WINEPREFIX" || true
  rm -rf "$work"
}
trap cleanup EXIT
"$root/cmake/wine-server.sh" start "$WINEPREFIX"
run() { "$root/cmake/wine-run.sh" "$@"; }
fail() { echo "windows-check: $*" >&2; exit 1; }
# An older build of the same product, to be replaced.
old=$work/lumiset-updater-older.msi
(cd "$stage" && wixl -a x64 -D Version=1.0.0 -D SourceDir=. -o "$old" "$root/packaging/windows/lumiset-updater.wxs")
dir="$WINEPREFIX/drive_c/Program Files/Lumiset USB Updater"
uninstall_entries() {
  run reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null |
    tr -d '\r' | grep -c 'DisplayName.*Lumiset USB Updater' || true
}
shortcuts() { find "$WINEPREFIX/drive_c" -name 'Lumiset USB Updater.lnk' | wc -l; }

run msiexec /i "$old" /qn || fail "installing the older .msi failed"
[ -f "$dir/lumiset-updater.exe" ] || fail "the older .msi installed no lumiset-updater.exe"
[ "$(uninstall_entries)" = 1 ] || fail "no uninstall entry after the first install"

run msiexec /i "$msi" /qn || fail "installing the .msi over the older one failed"
for f in lumiset-updater.exe lumiset-flash.exe LICENSE.txt THIRD-PARTY-NOTICES.txt; do
  [ -f "$dir/$f" ] || fail "$f is not installed"
done
[ "$(uninstall_entries)" = 1 ] || fail "the upgrade left $(uninstall_entries) uninstall entries"
run reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null |
  tr -d '\r' | grep -q "DisplayVersion.*$version" || fail "the uninstall entry is not version $version"
[ "$(shortcuts)" = 1 ] || fail "no Start menu shortcut"
# Both installed programs answer, the window without opening one.
v=$(run "C:\\Program Files\\Lumiset USB Updater\\lumiset-updater.exe" --version | tr -d '\r')
[ "$v" = "lumiset-updater $version" ] || fail "installed lumiset-updater.exe --version: '$v'"
v=$(run "C:\\Program Files\\Lumiset USB Updater\\lumiset-flash.exe" --version | tr -d '\r')
[ "$v" = "lumiset-flash $version" ] || fail "installed lumiset-flash.exe --version: '$v'"
echo "installed: $(ls "$dir" | tr '\n' ' ')"

run msiexec /x "$msi" /qn || fail "uninstalling failed"
[ ! -e "$dir" ] || fail "left behind: $(ls -A "$dir" | tr '\n' ' ')"
[ "$(uninstall_entries)" = 0 ] || fail "the uninstall entry is left"
[ "$(shortcuts)" = 0 ] || fail "the Start menu shortcut is left"
if run reg query 'HKLM\Software\Lumiset' >/dev/null 2>&1; then fail "registry keys are left"; fi
echo "upgraded from 1.0.0 to $version and removed: nothing left"

step "the .zip"
list=$(unzip -Z1 "$zip" | sort | tr '\n' ' ')
want="lumiset-updater-$version-windows-x64/ lumiset-updater-$version-windows-x64/LICENSE.txt lumiset-updater-$version-windows-x64/THIRD-PARTY-NOTICES.txt lumiset-updater-$version-windows-x64/lumiset-flash.exe lumiset-updater-$version-windows-x64/lumiset-updater.exe "
[ "$list" = "$want" ] || [ "$list" = "${want#lumiset-updater-$version-windows-x64/ }" ] ||
  fail "the .zip holds: $list"
unzip -q "$zip" -d "$work/zip"
v=$(run "$work/zip/lumiset-updater-$version-windows-x64/lumiset-flash.exe" --version | tr -d '\r')
[ "$v" = "lumiset-flash $version" ] || fail "lumiset-flash.exe from the .zip: '$v'"
# Nothing but system DLLs: the programs run from the unpacked folder alone.
for exe in lumiset-updater lumiset-flash; do
  x86_64-w64-mingw32-objdump -p "$work/zip/lumiset-updater-$version-windows-x64/$exe.exe" |
    sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z' |
    grep -vxE 'kernel32.dll|user32.dll|gdi32.dll|comctl32.dll|comdlg32.dll|shell32.dll|uxtheme.dll|msvcrt.dll|hid.dll|setupapi.dll|advapi32.dll|cfgmgr32.dll|ole32.dll|ws2_32.dll' &&
    fail "$exe.exe needs a DLL that is not part of Windows"
done
ls -l "$msi" "$zip" | awk '{print $5, $9}'
echo "windows-check: all good"
