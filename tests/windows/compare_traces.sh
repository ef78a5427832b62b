#!/bin/sh
# `compare_traces.sh LINUX_FLASH WINDOWS_FLASH_EXE WINE_RUN`: runs the Linux and the Windows
# lumiset-flash on the same images against the same simulated devices and compares what they
# leave: exit codes, standard output (without the times: the JSON's "seconds", the verdict's
# "[ Ns ]"), and the traces after the time column. Exits 77 (skipped) when the Linux program has not been built.
set -u
linux=$1
windows=$2
wine_run=$3
if [ ! -x "$linux" ]; then
  echo "skipped: no Linux lumiset-flash at $linux (cmake --build --preset default --target lumiset-flash)"
  exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
head -c 10000 /dev/urandom >"$dir/small.BIN"
head -c 400000 /dev/urandom >"$dir/large.BIN"
failed=0
cases=0
while read -r name setup image extra; do
  [ -z "$name" ] && continue
  cases=$((cases + 1))
  for side in linux windows; do
    if [ $side = linux ]; then
      (cd "$dir" && "$linux" --simulate "$setup" $extra --json --trace "$name.$side.trace" "$image" \
        >"$name.$side.out" 2>"$name.$side.err")
    else
      (cd "$dir" && "$wine_run" "$windows" --simulate "$setup" $extra --json \
        --trace "$name.$side.trace" "$image" >"$name.$side.out" 2>"$name.$side.err")
    fi
    echo $? >"$dir/$name.$side.exit"
    cut -d' ' -f2- "$dir/$name.$side.trace" >"$dir/$name.$side.wire" 2>/dev/null
    # What differs from run to run: the records' times, seconds and run id (also in the run's
    # start and end records), its trace file
    # (named by side), and the verdict's [ Ns ].
    sed -e 's/"seconds":[0-9.]*,//' -e 's/\[ [0-9]*s \]/[ Ns ]/g' \
      -e 's/"started":"[^"]*","ended":"[^"]*",//' -e 's/"run_id":"[^"]*",//' \
      -e 's/"started":"[^"]*",//' -e 's/"ended":"[^"]*",//' \
      -e "s/\"trace\":\"$name\.$side\.trace\"/\"trace\":\"$name.SIDE.trace\"/" \
      "$dir/$name.$side.out" >"$dir/$name.$side.text"
  done
  for part in exit text wire; do
    if ! cmp -s "$dir/$name.linux.$part" "$dir/$name.windows.$part"; then
      echo "$name ($setup $image $extra): the $part differs"
      diff "$dir/$name.linux.$part" "$dir/$name.windows.$part" | head -5
      failed=1
    fi
  done
  echo "$name: exit $(cat "$dir/$name.linux.exit"), $(wc -l <"$dir/$name.linux.wire") reports"
done <<'CASES'
flow-a 0 small.BIN
flow-b 0 large.BIN
flow-c 1 small.BIN
flow-d 1,mask=5 large.BIN -t CH2
flow-d-v2 2 large.BIN
bad-sum 0,bad-channel=1 small.BIN
no-board 0,board-after=0 large.BIN
lost 0,drop-after=3 small.BIN
CASES
[ $failed -eq 0 ] && echo "the traces of all $cases runs match"
exit $failed
