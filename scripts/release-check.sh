#!/usr/bin/env bash
# The release configurations, built warning-free with -Werror (programs only, no tests):
#   release        GCC, Release (-O3)
#   release-clang  clang (Debian 12: 14), Release (-O3)
#   release-clang16  clang 16, Release (-O3): a newer compiler's warnings are found here first
#   debian         GCC with Debian's hardening flags, the way debhelper passes them
#                  (CPPFLAGS appended to CFLAGS and CXXFLAGS, since CMake does not read them)
#   scripts/release-check.sh [CONFIG...]   default: all four
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh release
jobs="${JOBS:-2}"
configs=("$@")
((${#configs[@]})) || configs=(release release-clang release-clang16 debian)

for config in "${configs[@]}"; do
  echo "== $config"
  case "$config" in
    release | release-clang | release-clang16)
      cmake --preset "$config" >/dev/null
      cmake --build --preset "$config" -j "$jobs"
      ;;
    debian)
      export DEB_BUILD_MAINT_OPTIONS=hardening=+all
      cppflags="$(dpkg-buildflags --get CPPFLAGS)"
      cmake -S . -B build/debian -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
        -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags" \
        -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags" \
        -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
        -DLUMISET_WERROR=ON -DLUMISET_TESTS=OFF -DLUMISET_BENCH=OFF >/dev/null
      cmake --build build/debian -j "$jobs"
      ;;
    *)
      echo "unknown configuration: $config" >&2
      exit 64
      ;;
  esac
done
