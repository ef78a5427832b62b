#!/bin/bash
# What the progress display costs in a console: lumiset-flash.exe writes a 1 MiB image in flow D
# to a simulated device (answers after 1 ms) under Wine on a pseudo-terminal, which Wine gives
# the program as its console, with --progress=always and --progress=never in turns. Prints the
# median of each and their ratio. Then the same update with the console paused (nothing reads
# the terminal): the record must reach the log while the console still holds the display back.
#   console_progress_bench.sh LUMISET_FLASH_EXE WINE_RUN [ROUNDS]
set -euo pipefail
exe=$1
wine_run=$2
rounds=${3:-5}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
head -c 1048576 /dev/urandom >"$dir/fw.BIN"
command -v script >/dev/null || { echo "script (util-linux) is needed for a terminal" >&2; exit 1; }

# One run on a terminal of 100 columns; prints its wall time in milliseconds.
run() {
  local start end
  start=$(date +%s%N)
  script -qec "stty cols 100 rows 30; '$wine_run' '$exe' --simulate 1,latency-us=1000 \
    --progress=$1 '$dir/fw.BIN'" /dev/null >"$dir/out-$1.txt" 2>&1 ||
    { echo "the run with --progress=$1 failed:" >&2; tail -5 "$dir/out-$1.txt" >&2; exit 1; }
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

run never >/dev/null  # warm-up: Wine's first start in a prefix is slower
always=() never=()
for ((i = 0; i < rounds; i++)); do
  always+=("$(run always)")
  never+=("$(run never)")
done
grep -q '% of bytes' "$dir/out-always.txt" ||
  { echo "no progress line was drawn: Wine gave no console" >&2; exit 1; }
a=$(printf '%s\n' "${always[@]}" | median)
n=$(printf '%s\n' "${never[@]}" | median)
echo "flow D, 1 MiB, device answering after 1 ms, under Wine on a terminal, median of $rounds:"
echo "  --progress=always ${a} ms (${always[*]})"
echo "  --progress=never  ${n} ms (${never[*]})"
awk -v a="$a" -v n="$n" 'BEGIN { printf "  ratio %.3f\n", a / n }'

# A paused console: 2 s into the update the terminal's output is suspended (tcflow TCOOFF, as
# Ctrl-S does; a write to it then waits), as a user selecting text in a console window pauses
# it. The record must still reach the log about when it would have; then output resumes.
cat >"$dir/pause.py" <<'PY'
import os, sys, termios, time
log, limit = sys.argv[1], float(sys.argv[2])
time.sleep(2)
termios.tcflow(1, termios.TCOOFF)
paused = time.monotonic()
while not (os.path.exists(log) and os.path.getsize(log) > 0) and time.monotonic() - paused < limit:
    time.sleep(0.05)
with open(sys.argv[3], "w") as out:
    out.write("%d\n" % ((time.monotonic() - paused) * 1000) if os.path.getsize(log) else "none\n")
termios.tcflow(1, termios.TCOON)
PY
: >"$dir/log.jsonl"
start=$(date +%s%N)
script -qec "stty cols 100 rows 30; python3 '$dir/pause.py' '$dir/log.jsonl' 120 '$dir/paused.txt' &
  '$wine_run' '$exe' --simulate 1,latency-us=1000 --progress=always --log '$dir/log.jsonl' \
  '$dir/fw.BIN'; wait" /dev/null >"$dir/out-paused.txt" 2>&1 || true
end=$(date +%s%N)
logged=$(cat "$dir/paused.txt")
[ "$logged" != none ] || { echo "the record did not reach the log while the console was paused" >&2; exit 1; }
echo "  console paused 2 s in: the record was in the log $((logged + 2000)) ms after the start" \
  "(the whole run took $(((end - start) / 1000000)) ms; unpaused: ${a} ms)"
