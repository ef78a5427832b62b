#!/usr/bin/env bash
# Builds the two Debian packages from the default preset and checks them and their metadata:
# lintian (no error, no warning), hardening-check, desktop-file-validate, appstreamcli validate,
# the man-page lint, and that each package carries the licence, the notices of what it
# contains, the changelogs (and lumiset-flash its bash completion).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh package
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

echo "== licence, notices, changelogs, completion"
# Words alone, so line breaks and the copyright file's indentation do not count.
words() { tr -s ' \n' '\n\n' | grep -v '^\.\?$'; }
licence="$(sed -n '/^Permission is hereby granted/,$p' LICENSE | words)"
for deb in "${debs[@]}"; do
  package="$(dpkg-deb -f "$deb" Package)"
  root="$tmp/$package"
  dpkg-deb -x "$deb" "$root"
  doc="$root/usr/share/doc/$package"
  problems=()
  copyright="$(cat "$doc/copyright" 2>/dev/null)" || problems+=("no copyright file")
  grep -qx 'Copyright: 2026 the Lumiset USB Updater authors' <<<"$copyright" ||
    problems+=("the copyright file names other copyright holders")
  # The stand-alone paragraph that holds the text (the Files paragraph only names it).
  expat="$(awk '/^License: Expat$/ {p = 1; next} p && /^$/ {p = 0} p' <<<"$copyright" | words)"
  [ "$expat" = "$licence" ] || problems+=("the copyright file's Expat text is not LICENSE's")
  # CLI11 is compiled into lumiset-flash: its BSD-3-clause notice must come along.
  for line in 'University of Cincinnati' 'Redistributions in binary form must reproduce' \
    'THIS SOFTWARE IS PROVIDED BY THE COPYRIGHT HOLDERS AND CONTRIBUTORS'; do
    grep -q "$line" <<<"$copyright" || problems+=("the CLI11 notice lacks '$line'")
  done
  # So is the JSON library (Expat: its copyright lines must come along).
  grep -q "Copyright: 2013-2022 Niels Lohmann" <<<"$copyright" ||
    problems+=("the copyright file lacks the JSON library's notice")
  zcat "$doc/changelog.gz" 2>/dev/null | grep -q "^## $(dpkg-deb -f "$deb" Version | cut -d- -f1) " ||
    problems+=("changelog.gz has no entry for this version")
  [ -s "$doc/changelog.Debian.gz" ] || problems+=("no changelog.Debian.gz")
  if [ "$package" = lumiset-flash ]; then
    [ -s "$root/usr/share/bash-completion/completions/lumiset-flash" ] ||
      problems+=("no bash completion")
  fi
  if ((${#problems[@]})); then
    printf '%s: %s\n' "$package" "${problems[@]}"
    status=1
  fi
done

echo "== man pages"
for page in docs/man/*.1; do
  out="$(mandoc -T lint "$page" 2>&1; groff -ww -z -man "$page" 2>&1)"
  [ -z "$out" ] || { echo "$out"; status=1; }
done

((status == 0)) && echo "all checks passed"
exit "$status"
