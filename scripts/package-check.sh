#!/usr/bin/env bash
# Builds the two Debian packages from the default preset and checks them and their metadata:
# lintian (no error, no warning), hardening-check, desktop-file-validate, appstreamcli validate
# and the man-page lint.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh lintian devscripts desktop-file-utils appstream mandoc groff-base
cmake --preset default >/dev/null
cmake --build --preset default --target package
build=build/default
debs=("$build"/lumiset-flash_*.deb "$build"/lumiset-updater_*.deb)
status=0

echo "== lintian"
# lintian exits non-zero on errors only; warnings fail this check as well.
out="$(lintian --info --display-info --fail-on error,warning "${debs[@]}")" || status=1
[ -z "$out" ] || echo "$out"

echo "== hardening-check"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
for deb in "${debs[@]}"; do
  dpkg-deb -x "$deb" "$tmp"
done
# Control flow integrity (the IBT/SHSTK note) needs every linked object built for it; Debian
# 12's own C start-up files are not, so no program there has it and the check is left out.
hardening-check --nocfprotection "$tmp"/usr/bin/* || status=1

echo "== desktop-file-validate"
out="$(desktop-file-validate "$tmp"/usr/share/applications/*.desktop)" || status=1
[ -z "$out" ] || { echo "$out"; status=1; }

echo "== appstreamcli validate"
appstreamcli validate --no-net "$tmp"/usr/share/metainfo/*.xml || status=1

echo "== man pages"
for page in docs/man/*.1; do
  out="$(mandoc -T lint "$page" 2>&1; groff -ww -z -man "$page" 2>&1)"
  [ -z "$out" ] || { echo "$out"; status=1; }
done

((status == 0)) && echo "all checks passed"
exit "$status"
