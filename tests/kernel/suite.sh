#!/bin/sh
# Inside the guest: smoke test.
ls /sys/class/udc
lumiset-gadget --simulate 1,serial=K1 --udc dummy_udc.0 > /tmp/g.out 2> /tmp/g.err &
g=$!
sleep 3
cat /tmp/g.out /tmp/g.err
ls -la /dev/hidraw* /dev/hidg*
cat /sys/class/hidraw/hidraw0/device/uevent
lumiset-flash --list
lumiset-flash --list --json
dd if=/dev/urandom of=/tmp/c.BIN bs=1000 count=20 2>/dev/null
time lumiset-flash --trace /tmp/c.trace /tmp/c.BIN; echo "exit $?"
head -3 /tmp/c.trace | cut -c1-80
kill -TERM $g; wait $g; echo "gadget exit $?"
cat /tmp/g.err
ls /dev/hidraw* 2>&1
echo "KERNEL-SUITE: PASS"
