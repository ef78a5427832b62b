#!/bin/sh
# The kernel suite, inside the QEMU guest that scripts/kernel-check.sh boots. Every device is a
# lumiset-gadget on one of dummy_hcd's three controllers, so every report crosses the guest's
# USB stack, usbhid, hid-generic and hidraw; lumiset-flash and the window's core use the real
# hidapi backend. Groups (ONLY="group ..." runs some): list flows errors unplug watch station
# rule window; BENCH=1 adds bench. Prints "KERNEL-SUITE: PASS" or "KERNEL-SUITE: FAIL n".
export PATH=/usr/local/bin:/bin HOME=/root
passes=0
fails=0
ok() { passes=$((passes + 1)); echo "ok   $*"; }
bad() { fails=$((fails + 1)); echo "FAIL $*"; }
# check TEXT COMMAND...: passes when the command succeeds
check() {
  what=$1
  shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}
uptime_s() { cut -d' ' -f1 /proc/uptime; }
want() { [ -z "$ONLY" ] || case " $ONLY " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }
group() { echo "== $1 ($(uptime_s) s)"; }

# The hidraw node of the device with this USB serial number, empty when there is none.
node_of() {
  for d in /sys/class/hidraw/hidraw*; do
    [ -e "$d/device/uevent" ] || continue
    if grep -qx "HID_UNIQ=$1" "$d/device/uevent"; then
      echo "/dev/${d##*/}"
      return
    fi
  done
}
# gadget NAME DEVICE UDC: plugs a device in (DEVICE, as --simulate takes it, names its serial) and waits for its node.
gadget() {
  lumiset-gadget --simulate "$2" --udc "$3" >/tmp/$1.gout 2>/tmp/$1.gerr &
  eval "gpid_$1=$!"
  serial=$(echo "$2" | sed -n 's/.*serial=\([^,]*\).*/\1/p')
  i=0
  while [ $i -lt 100 ]; do
    n=$(node_of "$serial")
    if [ -n "$n" ] && [ -e "$n" ]; then return 0; fi
    sleep 0.1
    i=$((i + 1))
  done
  echo "gadget $1 ($2) did not appear:"
  cat /tmp/$1.gout /tmp/$1.gerr
  return 1
}
# unplug NAME: SIGTERM; the gadget unbinds and removes itself. Fails when it does not end well.
unplug() {
  eval "p=\$gpid_$1"
  kill -TERM "$p" 2>/dev/null
  wait "$p"
}
# gone NAME: waits for a gadget that left on its own to end.
gone() {
  eval "p=\$gpid_$1"
  wait "$p"
}
# until_line FILE TEXT [SECONDS]: waits until FILE holds a line with TEXT.
until_line() {
  i=0
  while [ $i -lt $((${3:-60} * 10)) ]; do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
    i=$((i + 1))
  done
  return 1
}
# The exchanges of a trace, without times and without the idle reports before the first command.
exchanges() { cut -d' ' -f2- "$1" | awk '/^>/ { s = 1 } s'; }
# Start waits for a variant 1 or 2 device's version report: a fresh link's idle report that
# races Start (it spends milliseconds in the emulated USB stack) would end the run out of step.
flash() { timeout 600 lumiset-flash --progress never --version-wait 3 "$@"; }

# Images: small ones take flows A and C, large ones B and D.
dd if=/dev/urandom of=/tmp/small.BIN bs=1000 count=20 2>/dev/null
dd if=/dev/urandom of=/tmp/large.BIN bs=1024 count=400 2>/dev/null
dd if=/dev/urandom of=/tmp/mib.BIN bs=1024 count=1024 2>/dev/null
small=/tmp/small.BIN
large=/tmp/large.BIN

# FLOW VARIANT IMAGE TARGET FINAL-CHECK-CODE: the table the flow groups run through.
flows="A 0 $small MCU 0x84
B 0 $large CH2 0x8E
C 1 $small MCU 0x13
D 2 $large CH1 0x93"

if want list; then
  group list
  gadget l0 0,serial=LIST0 dummy_udc.0 && gadget l1 1,serial=LIST1 dummy_udc.1 &&
    gadget l2 2,serial=LIST2 dummy_udc.2
  flash --list >/tmp/list.out
  cat /tmp/list.out
  for v in 0 1 2; do
    pid=$(echo "0277 FE02 FE01" | cut -d' ' -f$((v + 1)))
    check "--list shows variant $v with its serial and port" \
      grep -Eq "^/dev/hidraw[0-9]+  0416:$pid  variant $v  serial LIST$v  port $((v + 1))-1" /tmp/list.out
  done
  flash --list --json >/tmp/list.json
  for v in 0 1 2; do
    check "--list --json shows variant $v with its serial and port" \
      grep -q "\"variant\":$v,\"serial\":\"LIST$v\",\"product\":\"[^\"]*\",\"port\":\"$((v + 1))-1\"" /tmp/list.json
  done
  for g in l0 l1 l2; do check "gadget $g unplugs cleanly" unplug $g; done
  check "the nodes leave with the gadgets" test -z "$(node_of LIST0)$(node_of LIST1)$(node_of LIST2)"
fi

# flow_run FLOW VARIANT IMAGE TARGET FINAL UDC: the flow against --simulate and through the
# kernel; both end "Process Done!!" with the same exchanges.
flow_run() {
  f=$1 v=$2 image=$3 target=$4 udc=$6
  t0=$(uptime_s)
  flash --simulate "$v" -t "$target" --trace /tmp/$f.sim.trace "$image" >/tmp/$f.sim.out 2>&1
  t1=$(uptime_s)
  gadget f$f "$v,serial=FLOW$f" "$udc" || { bad "flow $f: no device"; return; }
  flash --serial "FLOW$f" -t "$target" --trace /tmp/$f.real.trace "$image" >/tmp/$f.out 2>&1
  code=$?
  t2=$(uptime_s)
  unplug f$f
  echo "flow $f: simulated $(awk "BEGIN { print $t1 - $t0 }") s, through the kernel $(awk "BEGIN { print $t2 - $t1 }") s"
  check "flow $f ends Process Done!! (exit $code)" grep -q "^Process Done!! \[ [0-9]*s \]" /tmp/$f.out
  exchanges /tmp/$f.sim.trace >/tmp/$f.sim.x
  exchanges /tmp/$f.real.trace >/tmp/$f.real.x
  check "flow $f: $(wc -l </tmp/$f.real.x) reports, the same as against --simulate" \
    cmp -s /tmp/$f.sim.x /tmp/$f.real.x
  cmp /tmp/$f.sim.x /tmp/$f.real.x | head -2
  idle() { awk '$2 == ">" { exit } { n++ } END { print n + 0 }' "$1"; }
  echo "flow $f: idle reports before the first command: $(idle /tmp/$f.sim.trace) simulated, $(idle /tmp/$f.real.trace) through the kernel"
}
# Flow B's 12,288 exchanges wait on the emulated controller's timer tick, not on the processors:
# it runs on a controller of its own beside the others. background NAME COMMAND... starts such
# a run; collect NAME shows its lines and counts its results.
background() {
  name=$1
  shift
  ("$@") >/tmp/bg.$name 2>&1 &
  eval "bgpid_$name=$!"
}
collect() {
  eval "wait \$bgpid_$1"
  cat /tmp/bg.$1
  passes=$((passes + $(grep -c '^ok ' /tmp/bg.$1)))
  fails=$((fails + $(grep -c '^FAIL ' /tmp/bg.$1)))
}
if want flows; then
  group flows
  background flowB flow_run B 0 "$large" CH2 0x8E dummy_udc.1
  while read -r f v image target final; do
    [ "$f" = B ] || flow_run "$f" "$v" "$image" "$target" "$final" dummy_udc.0
  done <<EOF
$flows
EOF
  collect flowB
  # The gadget answers from a recorded trace as --simulate does.
  if gadget rp "1,replay=/tmp/C.sim.trace,serial=REPLAY" dummy_udc.0; then
    flash --serial REPLAY "$small" >/tmp/rp.out 2>&1
    check "flow C replayed from its trace by the gadget ends Process Done!!" grep -q '^Process Done!!' /tmp/rp.out
    unplug rp
    # A different image goes astray from the recording: the device leaves.
    dd if=/dev/urandom of=/tmp/other.BIN bs=1000 count=20 2>/dev/null
    gadget rp "1,replay=/tmp/C.sim.trace,serial=REPLAY" dummy_udc.0
    flash --serial REPLAY /tmp/other.BIN >/tmp/rp.out 2>&1
    code=$?
    check "a host that leaves the recording loses the replaying gadget (exit $code)" \
      sh -c "[ $code = 5 ] && grep -qx 'Device lost!!' /tmp/rp.out"
    gone rp
  fi
  # The version report crosses the stack too: Start waits for it and the record holds it.
  if gadget ver "1,version=4.2.15,version-every=400,serial=VERSION" dummy_udc.0; then
    timeout 600 lumiset-flash --progress never --json --version-wait 5 --serial VERSION "$small" \
      >/tmp/ver.json 2>/tmp/ver.err
    check "--version-wait: the record holds the version the device reported" \
      grep -q '"result":"done".*"device_version":"4.2f"' /tmp/ver.json
    unplug ver
  fi
fi

if want errors; then
  group errors
  # DEVICE IMAGE TARGET: a device fault and the verdict it must give, as --simulate gives it.
  while read -r device image target what; do
    flash --simulate "$device" -t "$target" "$image" >/tmp/e.sim.out 2>/dev/null
    gadget e "$device,serial=ERR" dummy_udc.0 || { bad "$what: no device"; continue; }
    flash --serial ERR -t "$target" "$image" >/tmp/e.out 2>/dev/null
    code=$?
    unplug e
    check "$what: exit 1 and the verdict of --simulate ($(cat /tmp/e.out))" \
      sh -c "[ $code = 1 ] && grep -q '^Process Error!!' /tmp/e.out && cmp -s /tmp/e.sim.out /tmp/e.out"
  done <<EOF
0,bad-channel=1 $small MCU wrong-checksum
2,bad-channel=3,mask=7 $large CH1 bad-channel
EOF
fi

# lost FLOW PLACE DEVICE IMAGE TARGET HOW [UDC]: the device leaves at PLACE; "Device lost!!", exit
# 5, the record says so, and the run ends. HOW: self (the DEVICE makes it leave) or the SIGTERM
# the gadget gets once it has left a report unanswered.
lost() {
  f=$1 place=$2 device=$3 image=$4 target=$5 how=$6 udc=${7:-dummy_udc.0}
  u=u${udc##*.}
  gadget $u "$device,serial=LOST$u" "$udc" || { bad "flow $f, $place: no device"; return; }
  t0=$(uptime_s)
  flash --serial LOST$u -t "$target" --json --answer-timeout 60 "$image" >/tmp/$u.json 2>/tmp/$u.err &
  run=$!
  if [ "$how" = term ]; then
    until_line /tmp/$u.gerr "left unanswered" 300 && sleep 0.3
    unplug $u
  else
    gone $u
  fi
  wait $run
  code=$?
  t1=$(uptime_s)
  check "flow $f, unplugged $place: Device lost!!, exit $code, record (in $(awk "BEGIN { print $t1 - $t0 }") s)" \
    sh -c "[ $code = 5 ] && grep -qx 'Device lost!!' /tmp/$u.err && grep -q '\"message\":\"Device lost!!\"' /tmp/$u.json && grep -q '\"exit_code\":5' /tmp/$u.json"
  [ -z "$(node_of LOST$u)" ] || bad "flow $f, $place: the node stayed"
}
if want unplug; then
  group unplug
  background lostB lost B "before the final check" "0,silent=0x8E" "$large" CH2 term dummy_udc.1
  while read -r f v image target final; do
    lost "$f" "before the first answer" "$v,silent-after=0" "$image" "$target" term
    case $f in A | C) mid=40 ;; B) mid=600 ;; D) mid=400 ;; esac
    lost "$f" "mid-stream" "$v,drop-after=$mid" "$image" "$target" self
    case $f in
      B) lost B "during the board poll" "0,board-after=0,drop-after=4" "$image" "$target" self ;;
      D) lost D "during the channel poll" "2,mask-after=0,drop-after=4" "$image" "$target" self ;;
    esac
    [ "$f" = B ] || lost "$f" "before the final check" "$v,silent=$final" "$image" "$target" term
  done <<EOF
$flows
EOF
  collect lostB
fi

udevd_up=0
start_udevd() {
  [ $udevd_up = 1 ] && return
  /lib/systemd/systemd-udevd --daemon 2>/dev/null
  udevd_up=1
  sleep 0.5
}

if want watch; then
  group watch
  # Without udevd only the kernel's own events tell of an arrival.
  timeout 120 lumiset-flash --watch --progress never --version-wait 3 --json --log /tmp/w0.log "$small" >/dev/null 2>&1 &
  watch=$!
  sleep 2
  gadget w0 "1,serial=NOUDEVD" dummy_udc.0
  until_line /tmp/w0.log '"result":"done"' 60
  check "--watch without udevd: a device that arrives is flashed" grep -q '"result":"done"' /tmp/w0.log
  kill -TERM $watch
  wait $watch
  unplug w0
  start_udevd
  timeout 600 lumiset-flash --watch --progress never --version-wait 3 --json --log /tmp/w.log "$small" >/tmp/w.json 2>/tmp/w.err &
  watch=$!
  sleep 2
  # Update records only: the log also holds the run's start (and, at the end, its end) record.
  records() {
    [ -f /tmp/w.log ] || { echo 0; return; }
    grep -v '"kind":"run-' /tmp/w.log | grep -c '"result":"' || true
  }
  gadget w "1,serial=WATCH" dummy_udc.0
  i=0
  while [ "$(records)" -lt 1 ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
  check "--watch: a device that arrives is flashed" grep -q '"result":"done"' /tmp/w.log
  sleep 4
  check "--watch: a device that stays is not flashed twice" test "$(records)" = 1
  unplug w
  sleep 1
  gadget w "1,serial=WATCH" dummy_udc.1
  i=0
  while [ "$(records)" -lt 2 ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
  check "--watch: unplugged and plugged in again, it is flashed again" \
    test "$(grep -v '"kind":"run-' /tmp/w.log | grep -c '"result":"done"')" = 2
  kill -TERM $watch
  wait $watch
  code=$?
  check "--watch ends on SIGTERM with exit 0 (got $code)" test $code = 0
  unplug w
fi

if want station; then
  group station
  # One image for all: flow A on variant 0, flow C on the two of variant 1.
  gadget s0 0,serial=ST0 dummy_udc.0 && gadget s1 1,serial=ST1 dummy_udc.1 &&
    gadget s2 1,serial=ST2,version-every=700 dummy_udc.2
  t0=$(uptime_s)
  flash --all --json --trace /tmp/st "$small" >/tmp/st.json 2>/tmp/st.err
  code=$?
  t1=$(uptime_s)
  cat /tmp/st.err | tail -5
  check "station: three devices at once, all done, exit $code (in $(awk "BEGIN { print $t1 - $t0 }") s)" \
    sh -c "[ $code = 0 ] && [ \$(grep -c '\"result\":\"done\"' /tmp/st.json) = 3 ]"
  for s in ST0 ST1 ST2; do check "station: $s has its record" grep -q "\"serial\":\"$s\"" /tmp/st.json; done
  for g in s0 s1 s2; do unplug $g; done
fi

if want rule; then
  group rule
  start_udevd
  cp /suite/70-lumiset-updater.rules /etc/udev/rules.d/
  udevadm control --reload
  gadget r "1,serial=RULE" dummy_udc.0
  udevadm settle
  node=$(node_of RULE)
  check "the rule gives the node to group plugdev, mode 660 ($(stat -c '%a %U:%G' "$node"))" \
    test "$(stat -c '%a %G' "$node")" = "660 plugdev"
  mkdir -p /tmp/alice /tmp/bob
  chown 1000 /tmp/alice
  chown 1001 /tmp/bob
  # as USER COMMAND: runs a shell command as USER, with the groups /etc/group gives USER.
  as() { su -s /bin/sh "$1" -c "HOME=/tmp/$1 PATH=$PATH $2"; }
  as alice "timeout 300 lumiset-flash --progress never --version-wait 3 --serial RULE $small" >/tmp/alice.out 2>&1
  code=$?
  check "a user in plugdev updates (exit $code)" grep -q '^Process Done!!' /tmp/alice.out
  as bob "timeout 300 lumiset-flash --progress never --version-wait 3 --serial RULE $small" >/tmp/bob.out 2>&1
  code=$?
  cat /tmp/bob.out
  check "a user outside plugdev is told the fix (exit $code)" \
    sh -c "[ $code = 5 ] && grep -q 'No permission to open the device $node' /tmp/bob.out && grep -q 'plugdev' /tmp/bob.out"
  check "the node opens for a member of plugdev" as alice "exec 3<>$node"
  check "nobody else opens the node" sh -c "! su -s /bin/sh bob -c 'exec 3<>$node' 2>/dev/null"
  unplug r
  rm /etc/udev/rules.d/70-lumiset-updater.rules
  udevadm control --reload
fi

if want window; then
  group window
  gadget win "1,serial=WINDOW" dummy_udc.0
  timeout 600 kernel_window "$small" >/tmp/win.out 2>&1
  code=$?
  check "the window's core runs flow C on a real device ($(head -1 /tmp/win.out))" test $code = 0
  unplug win
fi

if [ "$BENCH" = 1 ] && want bench; then
  group bench
  # In-process first: the program's own cost under the emulator, no USB.
  t0=$(uptime_s)
  flash --simulate 1 --trace /tmp/b.sim.trace /tmp/mib.BIN >/dev/null 2>&1
  t1=$(uptime_s)
  gadget b "1,serial=BENCH" dummy_udc.0
  t2=$(uptime_s)
  flash --serial BENCH --trace /tmp/b.trace /tmp/mib.BIN >/tmp/b.out 2>&1
  t3=$(uptime_s)
  unplug b
  check "bench: 1 MiB flow D done" grep -q '^Process Done!!' /tmp/b.out
  # Out -> in is the stack, the emulator and the gadget; in -> next out is the program.
  awk -v sim="$(awk "BEGIN { print $t1 - $t0 }")" -v real="$(awk "BEGIN { print $t3 - $t2 }")" '
    $2 == ">" { if (last_in) { host += $1 - last_in; nh++ } out = $1; first = first ? first : $1 }
    $2 == "<" { if (out) { dev += $1 - out; nd++; out = 0 } last_in = $1; end = $1 }
    END {
      printf "bench: 1 MiB flow D: %.2f s through the kernel, %.2f s in-process (no USB)\n", real, sim
      printf "bench: %d exchanges from the first command to the last answer in %.2f s: %.2f ms each\n", nd, end - first, (end - first) * 1000 / nd
      printf "bench: out->in (USB stack, emulator, gadget) %.3f ms; in->next out (lumiset-flash) %.3f ms\n", dev * 1000 / nd, host * 1000 / nh
      printf "bench: frame limit (one report per ms each way): %.2f s\n", nd / 1000
    }' /tmp/b.trace
fi

echo "kernel-suite: $passes passed, $fails failed"
if [ "$fails" = 0 ] && [ "$passes" -gt 0 ]; then
  echo "KERNEL-SUITE: PASS"
else
  echo "KERNEL-SUITE: FAIL $fails"
fi
