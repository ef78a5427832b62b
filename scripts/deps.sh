#!/usr/bin/env bash
# Installs the Debian packages a task needs, when any is missing. Each script names its set, so
# the demo does not pull in the test and cross-build tools.
#   scripts/deps.sh SET... [PACKAGE...]
# Sets (each includes what it builds on):
#   window    build the window (scripts/demo.sh)
#   suite     build and run the whole test suite, benchmarks and lumiset-flash (scripts/test.sh)
#   sanitize  the suite under clang's sanitizers (scripts/sanitize.sh)
#   release   the release builds: GCC, clang 14 and 16, Debian's flags (scripts/release-check.sh)
#   package   the Debian packages and their checks (scripts/package-check.sh)
#   windows   the mingw-w64 cross build, its suite under Wine in Xvfb, the .msi and the .zip
#             (scripts/windows-check.sh)
#   kernel    the suite on a real Linux USB stack in QEMU (scripts/kernel-check.sh); the guest's
#             kernel, busybox and udev are fetched with apt-get download, not installed
# Any other word is taken as a package name.
set -euo pipefail

build=(g++ cmake ninja-build pkg-config libhidapi-dev libudev-dev libsystemd-dev libsqlite3-dev
  libpq-dev nlohmann-json3-dev)
window=("${build[@]}" qt6-base-dev qt6-base-dev-tools libgl1-mesa-dev fonts-dejavu-core)
suite=("${window[@]}" libcli11-dev libgtest-dev libgmock-dev libbenchmark-dev
  umockdev libumockdev-dev dbus python3-dbusmock)
sanitize=("${suite[@]}" clang libclang-rt-14-dev)
release=("${window[@]}" libcli11-dev clang clang-16 dpkg-dev)
package=("${suite[@]}" dpkg-dev file lintian devscripts desktop-file-utils appstream mandoc
  groff-base)
windows=("${suite[@]}" g++-mingw-w64-x86-64-posix wine64 wixl msitools zip unzip xvfb xauth python3)
kernel=("${suite[@]}" qemu-system-x86 cpio xz-utils)

if (($# == 0)); then
  sed -n '2,/^set -e/p' "$0" | sed '$d' >&2
  exit 64
fi
packages=()
for word in "$@"; do
  case "$word" in
    window | suite | sanitize | release | package | windows | kernel)
      declare -n set="$word"
      packages+=("${set[@]}")
      unset -n set
      ;;
    *) packages+=("$word") ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  # Each package once, in the order named.
  [[ " ${missing[*]} " == *" $p "* ]] && continue
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
