#!/bin/sh
# `updater_arguments.sh LUMISET_UPDATER_EXE WINE_RUN VERSION`: the window program answers
# --help, --version, -V and every usage error on its standard streams, with no display at all.
set -u
exe=$1
wine_run=$2
version=$3
export LUMISET_NO_DISPLAY=1
failed=0
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
check() {  # check WHAT EXPECTED_CODE PATTERN STREAM ARGS...
  what=$1 want=$2 pattern=$3 stream=$4
  shift 4
  "$wine_run" "$exe" "$@" >"$dir/out" 2>"$dir/err"
  rc=$?
  out=$(tr -d '\r' <"$dir/out")
  err=$(tr -d '\r' <"$dir/err")
  [ "$stream" = err ] && text=$err || text=$out
  if [ "$rc" -ne "$want" ] || ! printf '%s\n' "$text" | grep -q -- "$pattern"; then
    echo "FAIL $what: exit $rc (want $want)"
    echo "  stdout: $out"
    echo "  stderr: $err"
    failed=1
  else
    echo "ok   $what: exit $rc"
  fi
}
check "--help" 0 '^Usage: lumiset-updater \[--simulate SPEC\] \[FILE.BIN\]' out --help
check "--version" 0 "^lumiset-updater $version\$" out --version
check "-V" 0 "^lumiset-updater $version\$" out -V
check "an unknown option" 64 '^lumiset-updater: unknown option --bogus' err --bogus
check "two images" 64 '^lumiset-updater: only one image can be chosen' err a.BIN b.BIN
check "a bad SPEC" 64 '^lumiset-updater: bad --simulate SPEC' err --simulate 7
check "a Qt option" 64 '^lumiset-updater: unknown option -platform' err -platform offscreen
exit $failed
