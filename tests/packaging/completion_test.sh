#!/usr/bin/env bash
# The bash completion of krt700 against a table of command lines. A stand-in
# krt700 prints a `ports` listing with more columns and rows than today's
# (devices found besides COM1 to COM19), so the device lookup is shown to take
# device paths wherever they stand.
#
#   tests/packaging/completion_test.sh COMPLETION_FILE
set -uo pipefail
export LC_ALL=C
completion=$(realpath "${1:?usage: completion_test.sh COMPLETION_FILE}")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/cwd/imgs" "$work/cwd/images2"
touch "$work/cwd/image-file"
cat >"$work/bin/krt700" <<'FAKE'
#!/bin/sh
[ "$1" = ports ] || exit 2
cat <<'LIST'
PORT   DEVICE                          EXISTS  MAPPED
COM1   /dev/ttyS0                      yes     no  (stored port)
COM2   /dev/ttyUSB0                    yes     yes
COM3   /dev/ttyS2                      no      no

FOUND  /dev/ttyACM0  "Probe adapter"  vendor=0403
       /dev/serial/by-id/usb-FTDI_FT232R-if00-port0
LIST
FAKE
chmod +x "$work/bin/krt700"
export PATH="$work/bin:$PATH"
cd "$work/cwd" || exit 1

# shellcheck source=/dev/null
source "$completion"

# Completes the words of `line` (the last one being completed, "" for a
# trailing space) as bash would split them, and prints the replies sorted.
complete_line() {
  local line=$1
  read -r -a COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  # bash splits --name=value into three words.
  local split=() w
  for w in "${COMP_WORDS[@]}"; do
    if [[ $w == --*= ]]; then
      split+=("${w%=}" "=")
    elif [[ $w == --*=* ]]; then
      split+=("${w%%=*}" "=" "${w#*=}")
    else
      split+=("$w")
    fi
  done
  COMP_WORDS=("${split[@]}")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _krt700
  printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//'
}

failures=0
check() {
  local line=$1 expected=$2 got
  got=$(complete_line "$line")
  if [[ $got != "$expected" ]]; then
    echo "FAIL: '$line'"
    echo "  expected: $expected"
    echo "  got:      $got"
    failures=$((failures + 1))
  fi
}

all_com="COM1 COM10 COM11 COM12 COM13 COM14 COM15 COM16 COM17 COM18 COM19 COM2 COM3 COM4 COM5 COM6 COM7 COM8 COM9"
devices="/dev/serial/by-id/usb-FTDI_FT232R-if00-port0 /dev/ttyACM0 /dev/ttyS0 /dev/ttyS2 /dev/ttyUSB0"

# line                                     expected replies, sorted
check "krt700 "                            "dashboard erase history identify netsetup pool ports station update verify"
check "krt700 up"                          "update"
check "krt700 --json "                     "dashboard erase history identify netsetup pool ports station update verify"
check "krt700 --port COM2 "                "dashboard erase history identify netsetup pool ports station update verify"
check "krt700 --port=COM2 v"               "verify"
check "krt700 --speed 9600 --images imgs i" "identify"
check "krt700 --"                          "--help --images --json --no-start --port --records --speed --trace"
check "krt700 erase --y"                   "--yes"
check "krt700 --port COM1 netsetup --"     "--gateway --help --images --ip --json --mask --no-start --port --records --speed --trace"
check "krt700 history --s"                 "--serial --since --speed --station --summary"
check "krt700 history --result "           "failed interrupted passed skipped"
check "krt700 --records "                  "default postgresql:// sqlite:"
check "krt700 --records default h"         "history"
check "krt700 pool "                       "release"
check "krt700 pool --c"                    "--csv"
check "krt700 history --since 2026-01-01 --"  "--csv --help --images --json --limit --no-start --operator --port --records --result --serial --since --speed --station --summary --trace --until"
check "krt700 update --y"                  ""
check "krt700 update "                     ""
check "krt700 --port "                     "$devices $all_com"
check "krt700 --port COM1"                 "COM1 COM10 COM11 COM12 COM13 COM14 COM15 COM16 COM17 COM18 COM19"
check "krt700 --port /dev/ttyU"            "/dev/ttyUSB0"
check "krt700 --port /dev/serial/"         "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0"
check "krt700 --port="                     "$devices $all_com"
check "krt700 --port=/dev/ttyA"            "/dev/ttyACM0"
check "krt700 update --speed "             "115200 19200 38400 57600 9600"
check "krt700 --speed=1"                   "115200 19200"
check "krt700 --images "                   "images2 imgs"
check "krt700 --images=im"                 "images2 imgs"
check "krt700 netsetup --ip "              ""
check "krt700 update --m"                  "--merge-records"
check "krt700 update --merge-records="     "1024 1488 512"
check "krt700 update --merge-records=1"    "1024 1488"
check "krt700 --merge-records=512 up"      "update"
check "krt700 --merge-records "            "dashboard erase history identify netsetup pool ports station update verify"
check "krt700 erase --m"                   ""
check "krt700 st"                          "station"
check "krt700 --port COM1 station --p"     "--plan --port"
check "krt700 station --ip-pool 10.0.0.1-10.0.0.9 --f" "--force"
check "krt700 station --merge-records st"  ""
check "krt700 station --ht"                 "--http"
check "krt700 station --http "              ""
check "krt700 station --http 8080 --c"      "--count"
check "krt700 d"                            "dashboard"
check "krt700 dashboard --h"                "--help --http"
check "krt700 dashboard --http 8080 --r"    "--records"
check "krt700 --merge-records st"          "station"

# A krt700 that fails or prints nothing still completes the COM names.
printf '#!/bin/sh\nexit 1\n' >"$work/bin/krt700"
check "krt700 --port COM1"                 "COM1 COM10 COM11 COM12 COM13 COM14 COM15 COM16 COM17 COM18 COM19"
check "krt700 --port /"                    ""

if ((failures > 0)); then
  echo "$failures completion case(s) failed"
  exit 1
fi
echo "completion: all cases passed"
