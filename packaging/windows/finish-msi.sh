#!/bin/sh
# What wixl cannot write into the installer, added with msibuild:
# - an installer of the same version replaces an installed one (a rebuild, or a fix that kept
#   its number): wixl writes the upgrade rule with an exclusive upper bound, so it would catch
#   only older versions and a rebuild would be installed beside the first copy. The rule's
#   attributes get "maximum included" (0x200) on top of "migrate features" (0x1);
# - removing the program while its window is open would leave the window's file behind: before
#   anything is removed, the installed lumiset-updater.exe says whether a window is open (and
#   asks the user to close it unless the removal is silent); while one is, the removal is
#   refused. Run from the install folder (type 34), not through its file's entry, which Wine's
#   installer could not resolve in a removal started by an upgrade. A removal that an upgrade
#   makes (UPGRADINGPRODUCTCODE) replaces files in use as Windows Installer does.
#   finish-msi.sh FILE.msi
set -eu
msi=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
msiinfo export "$msi" Upgrade | tr -d '\r' >"$work/Upgrade.idt"
awk -F '\t' 'BEGIN { OFS = "\t" }
  NR > 3 && $7 == "WIX_UPGRADE_DETECTED" { $5 = 513; n++ }
  { print }
  END { if (n != 1) { print "finish-msi: no upgrade rule to widen" > "/dev/stderr"; exit 1 } }' \
  "$work/Upgrade.idt" >"$work/Upgrade.new"
mv "$work/Upgrade.new" "$work/Upgrade.idt"
(cd "$work" && msibuild "$msi" -i Upgrade.idt)

printf '%s\t%s\t%s\t%s\t%s\n' Action Type Source Target ExtendedType s72 i2 S72 S255 I4 \
  CustomAction Action >"$work/CustomAction.idt"
printf 'RefuseWhileOpen\t34\tINSTALLDIR\t"[INSTALLDIR]lumiset-updater.exe" --installer-in-use-check [UILevel]\t\n' \
  >>"$work/CustomAction.idt"
msiinfo export "$msi" InstallExecuteSequence | tr -d '\r' >"$work/InstallExecuteSequence.idt"
printf 'RefuseWhileOpen\tREMOVE~="ALL" AND NOT UPGRADINGPRODUCTCODE\t1399\n' \
  >>"$work/InstallExecuteSequence.idt"
(cd "$work" && msibuild "$msi" -i CustomAction.idt -i InstallExecuteSequence.idt)

msiinfo export "$msi" Upgrade | tr -d '\r' | awk -F '\t' '$7 == "WIX_UPGRADE_DETECTED" && $5 == 513 { ok = 1 }
  END { exit !ok }' || { echo "finish-msi: the upgrade rule was not written" >&2; exit 1; }
msiinfo export "$msi" InstallExecuteSequence | grep -q '^RefuseWhileOpen' ||
  { echo "finish-msi: the check for an open window was not written" >&2; exit 1; }
