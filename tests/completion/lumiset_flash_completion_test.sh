#!/usr/bin/env bash
# The bash completion of lumiset-flash, driven as bash drives it: the line is split into
# COMP_WORDS at blanks and at COMP_WORDBREAKS ('=' and ':' become words of their own), and
# what the function leaves in COMPREPLY is compared with what a user should be offered.
#   lumiset_flash_completion_test.sh COMPLETION_FILE LUMISET_FLASH
set -uo pipefail
completion=$(realpath "$1")
flash=$(realpath "$2")
# shellcheck source=/dev/null
source "$completion"
complete -p lumiset-flash >/dev/null || { echo "FAIL: nothing registered for lumiset-flash"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The completion asks the program on the line (for --list): the one under test.
mkdir "$work/bin" "$work/files"
ln -s "$flash" "$work/bin/lumiset-flash"
PATH="$work/bin:$PATH"
cd "$work/files"
mkdir sub
touch fw.BIN old.bin notes.txt run.trace "my firmware.BIN"
failures=0

# Splits a line as bash does for completion: at blanks (not one a backslash holds, which stays
# in the word as typed) and around '=' and ':'. No quotes in these lines.
split_words() {
  COMP_WORDS=()
  local line=$1 token="" ch k
  for ((k = 0; k < ${#line}; k++)); do
    ch=${line:k:1}
    if [[ $ch == "\\" ]]; then
      token+=${line:k:2}
      k=$((k + 1))
    elif [[ $ch == " " ]]; then
      [[ -n $token ]] && COMP_WORDS+=("$token")
      token=""
    elif [[ $ch == "=" || $ch == ":" ]]; then
      [[ -n $token ]] && COMP_WORDS+=("$token")
      COMP_WORDS+=("$ch")
      token=""
    else
      token+=$ch
    fi
  done
  [[ -n $token ]] && COMP_WORDS+=("$token")
  [[ $1 == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
}

# complete LINE: what the function offers, sorted, one line.
complete_line() {
  COMP_LINE=$1
  COMP_POINT=${#1}
  split_words "$1"
  COMPREPLY=()
  _lumiset_flash
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

check() {
  local line=$1 expected=$2 got
  got=$(complete_line "$line")
  if [[ $got != "$expected" ]]; then
    echo "FAIL: '$line': expected '$expected', got '$got'"
    failures=$((failures + 1))
  fi
}

# Options, and the values of those that take a fixed set.
check "lumiset-flash --pro" "--progress"
check "lumiset-flash --str" "--strict-target"
check "lumiset-flash --hist" "--history"
check "lumiset-flash --progress " "always auto never"
check "lumiset-flash --progress=a" "always auto"
check "lumiset-flash -t c" "CH1 CH2 CH3 CH4"
check "lumiset-flash --target=M" "MCU"
# --simulate: the variant, then its keys after each comma; replay= takes a file.
check "lumiset-flash --simulate " "0 1 2"
check "lumiset-flash --simulate 0,bo" "0,board-after="
check "lumiset-flash --simulate 1,mask=5,la" "5,latency-us="
check "lumiset-flash --simulate=1,mask=5,version-e" "5,version-every="
check "lumiset-flash --simulate 1,replay=run." "run.trace"
# Images: .BIN in any case and folders; other files only where any file goes.
check "lumiset-flash " "fw.BIN my firmware.BIN old.bin sub"
check "lumiset-flash -t CH2 o" "old.bin"
check "lumiset-flash --trace n" "notes.txt"
check "lumiset-flash --log=n" "notes.txt"
check "lumiset-flash --serial " ""
# Devices as --list names them, the simulated ones of the line included.
check "lumiset-flash --simulate 1 --simulate 0 -d " "sim:0 sim:1"
check "lumiset-flash --simulate 1 --device sim:" "0"
# A blank held by a backslash stays in its word: the name is offered whole (bash quotes it).
check "lumiset-flash my\\ f" "my firmware.BIN"
check "lumiset-flash -t CH2 my\\ firmware." "my firmware.BIN"
# Serial numbers and ports as --list shows them; a fixture's port, then its device's serial.
check "lumiset-flash --simulate 1 --simulate 0,serial=B-7 --serial " "B-7 SIM0000"
check "lumiset-flash --simulate 1 --simulate 0 --port " "sim-0 sim-1"
check "lumiset-flash --simulate 1 --simulate 0 --fixture " "sim-0= sim-1="
check "lumiset-flash --simulate 1 --simulate 0 --fixture sim-1=" "SIM0001"

# Every option the program itself lists is offered.
help=$("$flash" --help) || { echo "FAIL: $flash --help"; exit 1; }
offered=" $(complete_line "lumiset-flash -") "
listed=$(printf '%s\n' "$help" | grep -oE '^ +-[-a-zA-Z,]+' | tr ',' '\n' | tr -d ' ')
[[ -n $listed ]] || { echo "FAIL: no options found in --help"; failures=$((failures + 1)); }
for option in $listed; do
  if [[ $offered != *" $option "* ]]; then
    echo "FAIL: --help lists $option, the completion does not offer it"
    failures=$((failures + 1))
  fi
done

if ((failures)); then
  echo "$failures failed"
  exit 1
fi
echo "completion: all cases passed"
