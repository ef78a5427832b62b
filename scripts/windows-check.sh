#!/usr/bin/env bash
# The Windows delivery, checked on Linux: cross-build both programs (the windows preset, which
# also builds the .msi and the .zip), run the Windows suite under Wine in Xvfb, then install the
# .msi in a fresh Wine prefix: over an older version, twice, a rebuild of the same version, a newer
# version and back (each must leave one uninstall entry and one set of files), run both installed
# programs, refuse to uninstall while the window is open, uninstall and check that nothing is
# left; and unpack the .zip and run its programs.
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
# Other builds of the same product: an older and a newer version, and a rebuild of this one
# (wixl gives every build a new product code).
build_msi() {
  (cd "$stage" && wixl -a x64 -D Version="$1" -D SourceDir=. -o "$2" "$root/packaging/windows/lumiset-updater.wxs")
  "$root/packaging/windows/finish-msi.sh" "$2"
}
older=$work/older.msi rebuilt=$work/rebuilt.msi newer=$work/newer.msi
build_msi 1.0.0 "$older"
build_msi "$version.0" "$rebuilt"
newer_version=${version%.*}.$((${version##*.} + 1)).0
build_msi "$newer_version" "$newer"
dir="$WINEPREFIX/drive_c/Program Files/Lumiset USB Updater"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
uninstall_entries() {
  run reg query "$uninstall_key" /s 2>/dev/null | tr -d '\r' | grep -c 'DisplayName.*Lumiset USB Updater' || true
}
installed_version() {
  run reg query "$uninstall_key" /s 2>/dev/null | tr -d '\r' |
    sed -n 's/.*DisplayVersion[[:space:]]*REG_SZ[[:space:]]*//p' | tr '\n' ' ' | sed 's/ $//'
}
shortcuts() { find "$WINEPREFIX/drive_c" -name 'Lumiset USB Updater.lnk' | wc -l; }
files() { (cd "$dir" && ls -A | tr '\n' ' '); }
all_files="LICENSE.txt THIRD-PARTY-NOTICES.txt lumiset-flash.exe lumiset-updater.exe "

# Each step leaves one uninstall entry, of the version it names, and one set of files.
#   installer  what msiexec must answer (ok: 0, refused: not 0)  the version then installed
steps=(
  "$older ok 1.0.0"
  "$msi ok $version.0"
  "$msi ok $version.0"
  "$rebuilt ok $version.0"
  "$newer ok $newer_version"
  "$msi refused $newer_version"
  "$msi ok $version.0"
)
for step in "${steps[@]}"; do
  read -r file answer want <<<"$step"
  name=$(basename "$file")
  if run msiexec /i "$file" /qn; then got=ok; else got=refused; fi
  [ "$got" = "$answer" ] || fail "installing $name over $(installed_version): msiexec $got, want $answer"
  [ "$(uninstall_entries)" = 1 ] || fail "installing $name left $(uninstall_entries) uninstall entries"
  [ "$(installed_version)" = "$want" ] || fail "after $name the installed version is '$(installed_version)', want $want"
  [ "$(files)" = "$all_files" ] || fail "after $name the folder holds: $(files)"
  [ "$(shortcuts)" = 1 ] || fail "after $name there are $(shortcuts) Start menu shortcuts"
  echo "installed $name: $answer, version $want, one entry, one set of files"
  # The downgrade was refused; the next step puts this version back by removing the newer one.
  if [ "$got" = refused ]; then run msiexec /x "$newer" /qn || fail "removing $newer_version failed"; fi
done
# Both installed programs answer, the window without opening one.
v=$(run "C:\\Program Files\\Lumiset USB Updater\\lumiset-updater.exe" --version | tr -d '\r')
[ "$v" = "lumiset-updater $version" ] || fail "installed lumiset-updater.exe --version: '$v'"
v=$(run "C:\\Program Files\\Lumiset USB Updater\\lumiset-flash.exe" --version | tr -d '\r')
[ "$v" = "lumiset-flash $version" ] || fail "installed lumiset-flash.exe --version: '$v'"
echo "installed: $(ls "$dir" | tr '\n' ' ')"

# Removing the program while its window is open is refused, and nothing is removed; once the
# window is closed it goes.
updater="C:\\Program Files\\Lumiset USB Updater\\lumiset-updater.exe"
in_use() { ! run "$updater" --installer-in-use-check 2; }
run "$updater" --simulate 0 </dev/null >/dev/null 2>&1 &
window=$!
for _ in $(seq 150); do in_use && break; sleep 0.2; done
in_use || fail "the installed window did not open within 30 s"
if run msiexec /x "$msi" /qn; then fail "the uninstaller removed the program while its window was open"; fi
[ "$(files)" = "$all_files" ] || fail "the refused removal left: $(files)"
[ "$(uninstall_entries)" = 1 ] || fail "the refused removal took the uninstall entry"
# Closed as the user closes it (taskkill without /f asks its window to close).
run taskkill /im lumiset-updater.exe >/dev/null 2>&1 || true
for _ in $(seq 150); do in_use || break; sleep 0.2; done
! in_use || fail "the window did not close"
wait "$window" 2>/dev/null || true
echo "removal refused while the window was open: everything still installed"

run msiexec /x "$msi" /qn || fail "uninstalling failed"
[ ! -e "$dir" ] || fail "left behind: $(ls -A "$dir" | tr '\n' ' ')"
[ "$(uninstall_entries)" = 0 ] || fail "the uninstall entry is left"
[ "$(shortcuts)" = 0 ] || fail "the Start menu shortcut is left"
if run reg query 'HKLM\Software\Lumiset' >/dev/null 2>&1; then fail "registry keys are left"; fi
echo "upgraded, reinstalled, rebuilt, downgrade refused, removed: nothing left"

step "the progress display's cost in a console under Wine"
tests/windows/console_progress_bench.sh "$build/src/cli/lumiset-flash.exe" \
  "$root/cmake/wine-run.sh" 3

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
