#!/usr/bin/env bash
# The Windows build and its tests under Wine.
#
# Cross-builds the libraries below the dialog, krt700.exe and the unit tests
# for 64-bit Windows with mingw-w64 (warnings as errors, statically linked),
# and runs the tests with wine64 in a Wine prefix kept under build/. Prints
# every test case and ends with "== windows: all tests passed".
#
#   bash scripts/windows.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
# fonts-wine: before the Wine prefix is made, which scripts/windows_dialog.sh
# shares and whose dialogs want Wine's own fonts in it.
krt_ensure_packages "${KRT_WINDOWS_PACKAGES[@]}"

jobs=$(nproc 2>/dev/null || echo 2)
build=build/win64

# Wine: no display (wineboot would wait for one).
source scripts/wine_common.sh
krt_wine_env
unset DISPLAY
trap stop_wine EXIT
krt_wine_prefix windows

echo "== windows: cross build (warnings as errors)"
krt_cross_configure "$build"
cmake --build "$build" -j "$jobs"
cmake --build "$build" -j "$jobs" --target windows_tests console_event_driver \
  win32_interrupt_tests

echo "== windows: unit tests under Wine"
krt_wine 600 "$build/tests/windows/windows_tests.exe" --gtest_brief=0

echo "== windows: krt700.exe against krt700-sim through Wine's COM ports"
# The simulator is the Linux one. Wine opens COM7 and COM8 as the paths the
# registry value HKLM\Software\Wine\Ports names: links that each simulator
# makes to its pseudo-terminal (--link), so the mapping is set once. COM9
# names a path where nothing is: a dead port; so does COM21, past the port
# list.
krt_build_sim "$jobs"
exe="$build/cli/krt700.exe"

work=$(mktemp -d "${TMPDIR:-/tmp}/krt700-wine.XXXXXX")
cleanup() {
  stop_sims
  stop_wine
  rm -rf "$work"
}
trap cleanup EXIT

ports_key='HKLM\Software\Wine\Ports'
settings_key='HKCU\Software\Kelvaro\Tovlane\KRT700 PPC6xx/7xx'
krt_wine 60 reg add "$ports_key" /v COM7 /t REG_SZ /d "$work/com7" /f >/dev/null
krt_wine 60 reg add "$ports_key" /v COM8 /t REG_SZ /d "$work/com8" /f >/dev/null
krt_wine 60 reg add "$ports_key" /v COM9 /t REG_SZ /d "$work/nothing-here" /f >/dev/null
krt_wine 60 reg add "$ports_key" /v COM21 /t REG_SZ /d "$work/nothing-here" /f >/dev/null
krt_wine 60 reg delete "$settings_key" /f >/dev/null 2>&1 || true
krt_wine_restart

# Update images beside nothing: given with --images (as a Windows path).
bash tests/fixtures/make_fixtures.sh "$work/images" --images-only --firmware-version 103 \
  --firmware-size 65536 --logic-version 101 >/dev/null
images="Z:$work/images"

# start_sim COMn [simulator options]: a simulated probe behind COMn.
start_sim() {
  local com=$1
  shift
  krt_start_sim "$work/${com,,}" "$work/sim-$com" "$@"
}

failures=0
# expect NAME STATUS PATTERN... -- krt700 arguments: runs krt700.exe with
# --json, stdout in $work/NAME.out and stderr in $work/NAME.err; passes when
# the exit status is STATUS and every PATTERN (an extended regular
# expression) is found in standard output, or in standard error when it
# starts with "err:".
expect() {
  local name=$1 status=$2
  shift 2
  local patterns=()
  while [ "$1" != "--" ]; do
    patterns+=("$1")
    shift
  done
  shift
  local got=0
  krt_wine 300 "$exe" --json "$@" >"$work/$name.out" 2>"$work/$name.err" || got=$?
  local ok=1 why=""
  if [ "$got" != "$status" ]; then
    ok=0
    why="exit status $got, expected $status"
  fi
  local p file
  for p in "${patterns[@]}"; do
    file="$work/$name.out"
    if [[ $p == err:* ]]; then
      p=${p#err:}
      file="$work/$name.err"
    fi
    if ! grep -Eq -- "$p" "$file"; then
      ok=0
      why="${why:+$why; }no match for $p"
    fi
  done
  if [ "$ok" = 1 ]; then
    printf '[ PASSED ] %-28s exit %s  %s\n' "$name" "$got" "$(grep -o '"result":"[a-z]*"' "$work/$name.out" | tail -n 1)"
  else
    printf '[ FAILED ] %-28s %s\n' "$name" "$why"
    sed 's/^/    out: /' "$work/$name.out" | tail -n 5
    sed 's/^/    err: /' "$work/$name.err" | tail -n 10
    failures=$((failures + 1))
  fi
}

result() { echo "\"command\":\"$1\",\"result\":\"$2\""; }
speed_change_to_115200='00 05 03 00 01 C2 00'

start_sim COM7 --rate 9600 --firmware-version 102 --logic-version 100
expect identify-9600-to-115200 0 "$(result identify passed)" '"firmware":"1.02","logic":"1.00"' \
  "err:frame received +7 bytes +$speed_change_to_115200" \
  -- --port COM7 --speed 115200 --images "$images" --trace identify
expect update 0 "$(result update passed)" '"firmware":"1.03","logic":"1.01"' \
  -- --port COM7 --speed 115200 --images "$images" update
expect verify 0 "$(result verify passed)" -- --port COM7 --speed 115200 --images "$images" verify
expect netsetup 0 "$(result netsetup passed)" '"status":"Writing setup data passed"' \
  -- --port COM7 --speed 115200 netsetup --ip 10.1.2.3 --mask 255.255.0.0 --gateway 10.1.2.1
expect erase 0 "$(result erase passed)" '"firmware":"unknown"' \
  -- --port COM7 --speed 115200 erase --yes
expect erase-needs-yes 2 -- --port COM7 erase
expect device-path-as-is 0 "$(result identify passed)" -- --port '\\.\COM7' --speed 115200 identify
stop_sims

# The help speaks of COM ports and the registry, as a Windows user has them,
# never of the Linux settings file's [Ports] or of /dev.
help_ok=1
krt_wine 60 "$exe" --help >"$work/help.out" 2>&1 || help_ok=0
krt_wine 60 "$exe" ports --help >>"$work/help.out" 2>&1 || help_ok=0
grep -q 'COM ports Windows has' "$work/help.out" || help_ok=0
grep -q 'registry' "$work/help.out" || help_ok=0
grep -Eq '\[Ports\]|/dev/|ttyUSB|XDG' "$work/help.out" && help_ok=0
if [ "$help_ok" = 1 ]; then
  echo "[ PASSED ] --help speaks of COM ports and the registry only"
else
  echo "[ FAILED ] --help: no COM ports and registry, or Linux names"
  sed 's/^/    /' "$work/help.out"
  failures=$((failures + 1))
fi

start_sim COM7 --fault drop:code=100
expect lost-answer-retried 0 "$(result identify passed)" "err:receive failed +code -1002" \
  -- --port COM7 --speed 115200 --trace identify
stop_sims

# A stray handle number in the environment names no semaphore this program
# was given (4 to 40: the console, files, events of its own): it is refused
# with a word and never waited on for interrupts.
start_sim COM7
for handle in 4 8 12 40; do
  KRT700_INTERRUPT_HANDLE=$handle expect "stray-interrupt-handle-$handle" 0 \
    "$(result identify passed)" 'err:KRT700_INTERRUPT_HANDLE names no semaphore' \
    -- --port COM7 --speed 115200 identify
done
stop_sims

# The cause of a refused open is in the result. Wine opens COM9, whose path
# is missing, and its driver then refuses the serial setup calls; COM12 is
# no DOS device at all.
expect dead-port 1 "$(result identify failed)" '"cause":"COM9: not a serial device\.' \
  -- --port COM9 identify
expect absent-port 1 "$(result identify failed)" '"cause":"COM12: no such device\.' \
  -- --port COM12 identify
expect port-out-of-range 2 -- --port COM20 identify

# The children get their arguments through a command line: a path with
# blanks must arrive whole.
cp -r "$work/images" "$work/update images"
start_sim COM7 --firmware-version 102 --logic-version 100
start_sim COM8 --serial 87654321
expect parallel-two-ports 0 '"event":"summary","command":"identify","result":"passed"' \
  '"port":"COM7".*"serial":"12345678"' '"port":"COM8".*"serial":"87654321"' \
  '"port":"COM8".*"newest":\{"firmware":"1.03","logic":"1.01"\}' \
  -- --port COM7 --port COM8 --speed 115200 --images "Z:$work/update images" identify
stop_sims

# The station over two slots (a slot is a child krt700.exe of its own) on
# benches of simulated probes, with its records in an SQLite file given as a
# Windows path, then read back with history: every probe once, the serial
# number with control bytes stored exactly. A PostgreSQL store is refused
# with its reason.
printf 'W0000001 102 100\nW0000002 102 100\n' >"$work/bench7.txt"
printf 'X\\x01\\x1bW0003 102 100\n' >"$work/bench8.txt"
start_sim COM7 --probes "$work/bench7.txt" --swap-ms 300
start_sim COM8 --probes "$work/bench8.txt" --swap-ms 300
station_records="sqlite:Z:$work/station records.sqlite3"
expect station-two-slots 0 '"event":"summary"' '"serial":"W0000001"' '"serial":"W0000002"' \
  '"serial":"X\\u0001\\u001BW0003"' \
  -- --records "$station_records" --port COM7 --port COM8 --speed 115200 --images "$images" \
  station --count 3
passed_probes=$(grep '"event":"probe-done"' "$work/station-two-slots.out" | grep -c '"result":"passed"' || true)
if [ "$passed_probes" = 3 ]; then
  echo "[ PASSED ] station-two-slots: 3 probes passed"
else
  echo "[ FAILED ] station-two-slots: $passed_probes probes passed, expected 3"
  failures=$((failures + 1))
fi
stop_sims
expect station-history 0 '"command":"station".*"result":"passed"' '"serial":"W0000001"' \
  '"serial":"W0000002"' '"serial_hex":"58011b5730303033"' -- --records "$station_records" history
history_rows=$(grep -c '"uuid"' "$work/station-history.out" || true)
if [ "$history_rows" = 3 ]; then
  echo "[ PASSED ] station-history: 3 records, one a probe"
else
  echo "[ FAILED ] station-history: $history_rows records, expected 3"
  failures=$((failures + 1))
fi
expect records-postgresql-refused 2 \
  'err:the shared PostgreSQL store is not available in the Windows build' \
  -- --records postgresql://station@db.example/records history

# interrupt NAME HOW PORTS...: an interrupt while the firmware is being
# programmed on paced simulators; the request on the line finishes, the tool
# exits 130 and says "interrupted", in parallel mode for every port (passed
# on by the parent), each port once. HOW is "sigint" (Wine turns SIGINT into
# the console's CTRL_C_EVENT) or "c": the event raised on the console
# (GenerateConsoleCtrlEvent). Every run ends within 300 s.
#
# What Wine cannot show here: Ctrl-Break (Wine 8 raises no
# CTRL_BREAK_EVENT), the one console event that also reaches each child of a
# parallel run, a process group of its own, on Windows; and the console
# window closed (CTRL_CLOSE_EVENT). win32_interrupt_tests takes the
# console's Ctrl-C in a child's stead: to the handler it is the same road.
interrupt() {
  local name=$1 how=$2
  shift 2
  local args=() com
  for com in "$@"; do
    start_sim "$com" --pace --firmware-version 102 --logic-version 100
    args+=(--port "$com")
  done
  local got=0 why=""
  if [ "$how" = sigint ]; then
    # --foreground: the SIGINT goes to wine alone, as the terminal's would.
    timeout --foreground -k 10 300 "$WINE" "$exe" --json "${args[@]}" --speed 115200 \
      --images "$images" update >"$work/$name.out" 2>"$work/$name.err" &
    local pid=$! seen_progress=0
    for _ in $(seq 1200); do
      if grep -q 'Programming Flash \.\.\. ( [1-9]' "$work/$name.out"; then
        seen_progress=1
        break
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    [ "$seen_progress" = 1 ] || why="no progress of the flash within 120 s; "
    kill -INT "$pid" 2>/dev/null || true
    wait "$pid" || got=$?
  else
    krt_wine 400 "$build/tests/windows/console_event_driver.exe" "$how" \
      "Z:$work/$name.out" "Z:$work/$name.err" "$exe" --json "${args[@]}" --speed 115200 --images "$images" \
      update 2>"$work/$name.driver" || got=$?
    cat "$work/$name.driver" >>"$work/$name.err"
  fi
  [ "$got" = 124 ] && why="${why}no end within 300 s; "
  stop_sims
  local want=$(($# + ($# > 1 ? 1 : 0)))  # every port's result, and the summary
  local seen
  seen=$(grep -c '"result":"interrupted"' "$work/$name.out" || true)
  # A child that counted one interrupt twice ended at once, in the middle of
  # a request.
  grep -q 'ended at once by a second interrupt' "$work/$name.out" &&
    why="${why}a child ended at once; "
  if [ -z "$why" ] && [ "$got" = 130 ] && [ "$seen" = "$want" ]; then
    printf '[ PASSED ] %-28s exit %s  %s x "result":"interrupted"\n' "$name" "$got" "$seen"
  else
    printf '[ FAILED ] %-28s %sexit status %s (expected 130), %s "interrupted" of %s\n' "$name" \
      "$why" "$got" "$seen" "$want"
    sed 's/^/    out: /' "$work/$name.out" | tail -n 5
    sed 's/^/    err: /' "$work/$name.err" | tail -n 10
    failures=$((failures + 1))
  fi
}
interrupt ctrl-c-update sigint COM7
interrupt ctrl-c-parallel sigint COM7 COM8
interrupt ctrl-c-console c COM7
interrupt ctrl-c-console-parallel c COM7 COM8

# The station interrupted: Ctrl-C raised on the console once both slots
# program firmware (a probe each on paced benches). Each slot finishes the
# request on its line and reports its probe as interrupted with what the
# probe holds; the station records both, prints its summary and exits 130.
# A slot that ended without its report ("the slot process ended"), or that
# counted the one interrupt twice, fails the case. Wine cannot show here what
# it cannot show for update above (Ctrl-Break, the console window closed),
# nor a probe that Windows' own serial driver leaves mid-frame: its COM ports
# are the simulators' pseudo-terminals.
station_interrupt() {
  local name=station-ctrl-c out=$work/station-ctrl-c.out
  local records="sqlite:Z:$work/interrupted station.sqlite3"
  printf 'I0000007 102 100\n' >"$work/bench-i7.txt"
  printf 'I0000008 102 100\n' >"$work/bench-i8.txt"
  start_sim COM7 --pace --probes "$work/bench-i7.txt"
  start_sim COM8 --pace --probes "$work/bench-i8.txt"
  local both='(COM7[^\n]*Programming Flash[\s\S]*COM8[^\n]*Programming Flash|COM8[^\n]*Programming Flash[\s\S]*COM7[^\n]*Programming Flash)'
  local got=0 why=""
  krt_wine 400 "$build/tests/windows/console_event_driver.exe" --after "$both" c "Z:$out" \
    "Z:$work/$name.err" "$exe" --json --records "$records" --port COM7 --port COM8 \
    --speed 115200 --images "$images" station 2>"$work/$name.driver" || got=$?
  cat "$work/$name.driver" >>"$work/$name.err"
  stop_sims
  [ "$got" = 130 ] || why="exit status $got, expected 130; "
  tail -n 1 "$out" | grep -q '"event":"summary".*"result":"interrupted"' ||
    why="${why}the last line is no interrupted summary; "
  tail -n 1 "$out" | grep -q '"interrupted":2' || why="${why}the summary counts no 2 interrupted; "
  local serial
  for serial in I0000007 I0000008; do
    grep '"event":"probe-done"' "$out" | grep "\"serial\":\"$serial\"" |
      grep -Eq "\"result\":\"interrupted\".*\"cause\":\"the probe's (firmware|logic) is incomplete; the station will finish it\"" ||
      why="${why}no interrupted $serial with what it holds; "
  done
  grep -Eq 'slot process ended|ended at once by a second interrupt' "$out" &&
    why="${why}a slot ended without its report; "
  krt_wine 120 "$exe" --json --records "$records" history >"$work/$name-history.out" \
    2>>"$work/$name.err" || why="${why}history failed; "
  local recorded
  recorded=$(grep '"uuid"' "$work/$name-history.out" | grep -c '"result":"interrupted"' || true)
  [ "$recorded" = 2 ] || why="${why}$recorded interrupted records, expected 2; "
  if [ -z "$why" ]; then
    printf '[ PASSED ] %-28s exit 130, 2 probes interrupted and recorded\n' "$name"
  else
    printf '[ FAILED ] %-28s %s\n' "$name" "$why"
    sed 's/^/    out: /' "$out" | tail -n 8
    sed 's/^/    history: /' "$work/$name-history.out" | tail -n 4
    sed 's/^/    err: /' "$work/$name.err" | tail -n 10
    failures=$((failures + 1))
  fi
}
station_interrupt

# The roads of an interrupt into a child of the parallel runner, stray
# handle numbers in its environment, and the handles each child inherits
# (its own semaphore alone): one test a process, each in its own console.
# (HoldsOneSemaphore is the children's part of the last.)
interrupt_tests="$build/tests/windows/win32_interrupt_tests.exe"
for test in $(krt_wine 60 "$interrupt_tests" --gtest_list_tests | tr -d '\r' |
  awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }' | grep -v HoldsOneSemaphore); do
  got=0
  krt_wine 120 "$interrupt_tests" --gtest_filter="$test" >"$work/interrupt-test.out" 2>&1 || got=$?
  if [ "$got" = 0 ] && grep -q '^\[  PASSED  \] 1 test' "$work/interrupt-test.out"; then
    printf '[ PASSED ] %s\n' "$test"
  else
    printf '[ FAILED ] %s: exit status %s\n' "$test" "$got"
    sed 's/^/    /' "$work/interrupt-test.out" | tail -n 15
    failures=$((failures + 1))
  fi
done

# Settings: written through the program as the dialog writes them on OK,
# checked in the registry, then read by krt700.exe (COM7 at 57600 bit/s).
KRT_WRITE_USER_SETTINGS=1 krt_wine 300 "$build/tests/windows/windows_tests.exe" \
  --gtest_filter=Win32UserSettings.* >"$work/settings-write.out" 2>&1 ||
  { cat "$work/settings-write.out"; failures=$((failures + 1)); }
krt_wine 60 reg query "$settings_key" >"$work/reg.out" 2>&1 || true
for line in 'Baudrate +REG_DWORD +0x3' 'ComPort +REG_DWORD +0x6' 'KrtIP +REG_SZ +10\.1\.2\.3' \
  'Subnet +REG_SZ +255\.255\.0\.0' 'Gateway +REG_SZ +10\.1\.2\.1'; do
  if grep -Eq "$line" "$work/reg.out"; then
    printf '[ PASSED ] reg query: %s\n' "$line"
  else
    printf '[ FAILED ] reg query: no %s\n' "$line"
    sed 's/^/    /' "$work/reg.out"
    failures=$((failures + 1))
  fi
done
# A text far longer than an address reads as the default, with a line in the
# debug log (Wine shows OutputDebugString on its debugstr channel); COM12 is
# no port, so nothing is sent.
krt_wine 60 reg add "$settings_key" /v Subnet /t REG_SZ /d "$(printf '1%.0s' $(seq 600))" /f >/dev/null
WINEDEBUG=warn+debugstr expect oversize-setting-logged 1 \
  'err:the registry value \\"Subnet\\" is 1202 bytes long, more than 1024; its default is used' \
  -- --port COM12 identify
krt_wine 60 reg delete "$settings_key" /v Subnet /f >/dev/null
start_sim COM7
expect stored-settings 0 "$(result identify passed)" 'err:frame received +7 bytes +00 05 03 00 00 E1 00' \
  -- --trace identify
# The system's COM ports, found by QueryDosDevice, keep their own numbers.
expect ports-listing 0 \
  '"name":"COM7","device":"\\\\\\\\.\\\\COM7",.*"present":true,"may_open":true,"source":"default","exists":true,"mapped":false,"stored":true' \
  '"name":"COM7",.*"description":"serial port \(\\\\Device\\\\[A-Za-z]+[0-9]+\)".*"identity":"COM7"' \
  '"name":"COM9",.*"present":true,.*"exists":true' \
  '"name":"COM10",.*"present":false,.*"exists":false' '"name":"COM21",.*"present":true' -- ports
stop_sims
krt_wine 60 reg delete "$settings_key" /f >/dev/null 2>&1 || true

# The release archive: krt700.exe finds the demo images beside itself
# (GetModuleFileNameW, FindFirstFileW) and brings a probe up to them;
# unpacked in a plain folder, and under a folder named in Japanese (outside
# every ANSI code page but Japan's) whose path is longer than 260
# characters. Wine does not check the LongPathsEnabled setting Windows also
# wants for the second; the manifests declare longPathAware.
(cd "$build" && cpack --config CPackConfig.cmake >/dev/null)
archive="$build/krt700-setup-$(sed -n 's/^project(krt700_setup VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)-win64.zip"
deep="$work/ユーザー名/$(printf 'ながいフォルダー名%02d/' $(seq 20))更新"
unpack_and_update() {
  local name=$1 dir=$2
  mkdir -p "$dir"
  (cd "$dir" && cmake -E tar xf "$OLDPWD/$archive")
  exe=$(ls "$dir"/*/krt700.exe)
  if [ -f "$(dirname "$exe")/krt700-setup.exe" ]; then
    echo "[ PASSED ] $name: the archive holds krt700-setup.exe"
  else
    echo "[ FAILED ] $name: the archive holds no krt700-setup.exe"
    failures=$((failures + 1))
  fi
  start_sim COM7 --firmware-version 102 --logic-version 100
  start_sim COM8 --firmware-version 102 --logic-version 100 --serial 87654321
  expect "$name-update" 0 "$(result update passed)" '"firmware":"1.03","logic":"1.01"' \
    '"newest":\{"firmware":"1.03","logic":"1.01"\}' -- --port COM7 --speed 115200 update
  # The children of a parallel run are started from that path.
  expect "$name-parallel" 0 '"event":"summary","command":"identify","result":"passed"' \
    '"port":"COM8".*"newest":\{"firmware":"1.03","logic":"1.01"\}' \
    -- --port COM7 --port COM8 --speed 115200 identify
  stop_sims
}
unpack_and_update archive "$work/unpacked"
windows_path_length=$(printf '%s' "Z:$deep/krt700-setup-x.y.z-win64/krt700.exe" | LC_ALL=C.UTF-8 wc -m)
echo "-- the deep folder's program path: $windows_path_length characters"
unpack_and_update archive-deep-japanese "$deep"

if [ "$failures" != 0 ]; then
  echo "== windows: $failures Wine test(s) failed"
  exit 1
fi
echo "== windows: all tests passed"
