#!/usr/bin/env bash
# The kernel suite: lumiset-flash and the window's core against simulated devices served on USB
# gadgets inside a QEMU guest, so every report crosses a real Linux USB and HID stack (dummy_hcd,
# usbhid, hid-generic, hidraw, udev). Needs only Debian packages on the host: the kernel, busybox
# and udev are fetched with apt-get download and unpacked under build/kernel (kept, so a second
# run starts at once); nothing is installed. One boot runs the whole suite (tests/kernel/suite.sh)
# and prints a pass/fail marker that this script reads back.
#   scripts/kernel-check.sh [--no-build] [--build-dir DIR] [--only NAME...] [--bench]
#   --no-build   use the programs already built in the build folder (CTest does this)
#   --only NAME  run only the named groups of the suite (see tests/kernel/suite.sh)
#   --bench      also run the speed benchmark (a 1 MiB flow D)
# Exit: 0 passed, 1 failed, 77 QEMU is not installed (the suite was not run).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=build/default
do_build=1
only=""
bench=0
while (($#)); do
  case "$1" in
    --no-build) do_build=0 ;;
    --build-dir) build=$2; shift ;;
    --only) only="$only $2"; shift ;;
    --bench) bench=1 ;;
    *) echo "kernel-check: unknown argument $1" >&2; exit 64 ;;
  esac
  shift
done
qemu=$(command -v qemu-system-x86_64 || true)
if [ -z "$qemu" ]; then
  echo "kernel suite not run: qemu-system-x86_64 is not installed (scripts/deps.sh kernel installs it)"
  exit 77
fi
if ((do_build)); then
  scripts/deps.sh kernel
  cmake --preset default >/dev/null
  cmake --build --preset default --target lumiset-flash lumiset-gadget kernel_window
fi
build=$(cd "$build" && pwd)
for p in src/cli/lumiset-flash tools/lumiset-gadget tests/kernel/kernel_window; do
  [ -x "$build/$p" ] || { echo "kernel-check: $build/$p is not built" >&2; exit 1; }
done

cache=$root/build/kernel
mkdir -p "$cache/debs"
t0=$(date +%s.%N)

# ---- the Debian pieces, fetched once
kpkg=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
[ -n "$kpkg" ] || { echo "kernel-check: apt-cache names no kernel package (apt-get update?)" >&2; exit 1; }
kver=${kpkg#linux-image-}
fetch() { # PACKAGE: its .deb in the cache, downloaded when missing
  local deb
  deb=$(ls "$cache/debs/$1"_*.deb 2>/dev/null | head -1 || true)
  if [ -z "$deb" ]; then
    (cd "$cache/debs" && apt-get download -q "$1" >/dev/null 2>&1) ||
      { echo "kernel-check: apt-get download $1 failed" >&2; exit 1; }
    deb=$(ls "$cache/debs/$1"_*.deb | head -1)
  fi
  echo "$deb"
}
kdir=$cache/$kver
modules=(kernel/drivers/usb/common/usb-common.ko kernel/drivers/usb/core/usbcore.ko
  kernel/drivers/usb/gadget/udc/udc-core.ko kernel/drivers/usb/gadget/udc/dummy_hcd.ko
  kernel/fs/configfs/configfs.ko kernel/drivers/usb/gadget/libcomposite.ko
  kernel/drivers/usb/gadget/function/usb_f_hid.ko kernel/drivers/hid/hid.ko
  kernel/drivers/hid/usbhid/usbhid.ko kernel/drivers/hid/hid-generic.ko)
if [ ! -f "$kdir/vmlinux" ]; then
  deb=$(fetch "$kpkg")
  rm -rf "$kdir.tmp" && mkdir -p "$kdir.tmp"
  paths=("./boot/vmlinuz-$kver")
  for m in "${modules[@]}"; do paths+=("./lib/modules/$kver/$m"); done
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$kdir.tmp" "${paths[@]}"
  # The raw kernel boots without decompressing itself, which takes seconds under emulation.
  off=$(LC_ALL=C grep -m1 -obUaP '\xfd7zXZ\x00' "$kdir.tmp/boot/vmlinuz-$kver" | cut -d: -f1)
  tail -c +$((off + 1)) "$kdir.tmp/boot/vmlinuz-$kver" | xz -dc 2>/dev/null >"$kdir.tmp/vmlinux" || true
  [ -s "$kdir.tmp/vmlinux" ] || { echo "kernel-check: no kernel in $deb" >&2; exit 1; }
  mkdir -p "$kdir.tmp/modules"
  for m in "${modules[@]}"; do cp "$kdir.tmp/lib/modules/$kver/$m" "$kdir.tmp/modules/"; done
  rm -rf "$kdir.tmp/boot" "$kdir.tmp/lib" "$kdir"
  mv "$kdir.tmp" "$kdir"
fi
tools=$cache/tools
if [ ! -x "$tools/bin/busybox" ] || [ ! -x "$tools/bin/udevadm" ]; then
  rm -rf "$tools.tmp" && mkdir -p "$tools.tmp/x"
  dpkg-deb -x "$(fetch busybox-static)" "$tools.tmp/x"
  dpkg-deb -x "$(fetch udev)" "$tools.tmp/x"
  mkdir -p "$tools.tmp/bin"
  cp "$tools.tmp/x/bin/busybox" "$tools.tmp/x/bin/udevadm" "$tools.tmp/bin/"
  rm -rf "$tools.tmp/x" "$tools"
  mv "$tools.tmp" "$tools"
fi
t1=$(date +%s.%N)

# ---- the initramfs
stage=$cache/initramfs
rm -rf "$stage"
mkdir -p "$stage"/{bin,sbin,etc/udev/rules.d,lib/systemd,lib64,proc,sys,dev,tmp,run,root,modules,usr/local/bin,suite}
cp "$tools/bin/busybox" "$stage/bin/"
cp "$tools/bin/udevadm" "$stage/bin/"
ln -s /bin/udevadm "$stage/lib/systemd/systemd-udevd"
cp "$kdir"/modules/*.ko "$stage/modules/"
cp "$build/src/cli/lumiset-flash" "$build/tools/lumiset-gadget" \
  "$build/tests/kernel/kernel_window" "$stage/usr/local/bin/"
# Each program's libraries, where the guest's loader looks for them.
for bin in "$stage"/usr/local/bin/* "$stage/bin/udevadm"; do
  ldd "$bin" | awk '/=> \// {print $3} /^\t\/lib64/ {print $1}'
done | sort -u | while read -r lib; do
  mkdir -p "$stage$(dirname "$lib")"
  cp -L "$lib" "$stage$lib"
done
cp packaging/linux/70-lumiset-updater.rules "$stage/suite/"
cp tests/kernel/suite.sh "$stage/suite/"
cat >"$stage/etc/passwd" <<'PASSWD'
root:x:0:0:root:/root:/bin/sh
alice:x:1000:1000:in plugdev:/tmp:/bin/sh
bob:x:1001:1001:not in plugdev:/tmp:/bin/sh
PASSWD
cat >"$stage/etc/group" <<'GROUP'
root:x:0:
plugdev:x:46:alice
alice:x:1000:
bob:x:1001:
GROUP
cat >"$stage/init" <<INIT
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/usr/local/bin:/bin:/sbin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
echo "kernel-suite: booted in \$(cut -d' ' -f1 /proc/uptime) s"
for m in usb-common usbcore udc-core dummy_hcd configfs libcomposite usb_f_hid hid usbhid hid-generic; do
  case \$m in dummy_hcd) insmod /modules/\$m.ko num=3 ;; *) insmod /modules/\$m.ko ;; esac
done
mount -t configfs none /sys/kernel/config
ONLY="$only" BENCH=$bench sh /suite/suite.sh
echo "kernel-suite: ended at \$(cut -d' ' -f1 /proc/uptime) s"
poweroff -f
INIT
chmod +x "$stage/init"
(cd "$stage" && find . | cpio -o -H newc --quiet | gzip -1) >"$cache/initrd.cpio.gz"
t2=$(date +%s.%N)

# ---- one boot
log=$cache/console.log
cpus=$(nproc)
((cpus > 2)) && cpus=2
status=0
timeout 1500 "$qemu" -nographic -no-reboot -m 1024 -smp "$cpus" -accel tcg,thread=multi \
  -nic none -kernel "$kdir/vmlinux" -initrd "$cache/initrd.cpio.gz" \
  -append "console=ttyS0 panic=-1 quiet loglevel=3" </dev/null 2>&1 | sed -u 's/\r$//' | tee "$log" ||
  status=$?
t3=$(date +%s.%N)
awk -v a="$t0" -v b="$t1" -v c="$t2" -v d="$t3" 'BEGIN {
  printf "kernel-check: fetch %.1f s, initramfs %.1f s, boot and suite %.1f s\n", b - a, c - b, d - c }'
if grep -q '^KERNEL-SUITE: PASS' "$log"; then
  exit 0
fi
if ((status == 124)); then echo "kernel-check: the guest did not finish within 1500 s" >&2; fi
grep '^KERNEL-SUITE' "$log" >&2 || echo "kernel-check: the guest ended without a verdict" >&2
exit 1
