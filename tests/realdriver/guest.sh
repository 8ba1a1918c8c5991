#!/bin/busybox sh
# Runs inside the test machine, as its first process, under busybox: loads the
# USB serial drivers, waits for the adapters and runs krt700 through the real
# kernel drivers against the simulators on the host. One line a case:
#
#   @@CASE passed <adapter> <case>
#   @@CASE failed <adapter> <case>: <why>
#
# and last "@@DONE <passed> <failed>". "@@PULL" asks the host to remove the
# USB adapter, "@@PLUG" to put it back ("@@PLUG after SERIAL": once the
# simulator took that probe off its line). Options come from the kernel command
# line: krt.mode=probe (load the drivers, wait for the adapter, say @@ALIVE
# and stop), krt.mode=station (only the station cases), krt.latency=1 (the
# adapter's latency timer cases), krt.discovery=1 (krt700 ports and the cause
# of a refused open).
/bin/busybox mkdir -p /proc /sys /dev /tmp /usr/bin /usr/sbin /sbin /run/lock
/bin/busybox chmod 1777 /run/lock
/bin/busybox --install -s
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
exec > /dev/console 2>&1 < /dev/null

export HOME=/tmp XDG_CONFIG_HOME=/tmp/config PATH=/bin:/sbin:/usr/bin:/usr/sbin
mode=run
latency=0
discovery=0
for word in $(cat /proc/cmdline); do
  case $word in
    krt.mode=*) mode=${word#krt.mode=} ;;
    krt.latency=*) latency=${word#krt.latency=} ;;
    krt.discovery=*) discovery=${word#krt.discovery=} ;;
  esac
done

stop() {
  sync
  poweroff -f
  sleep 5
  echo o > /proc/sysrq-trigger
}

# Loads the modules in the order the host worked out from modules.dep.
while read -r module; do
  insmod "/lib/modules/$(uname -r)/$module" || echo "guest: insmod $module failed"
done < "/lib/modules/$(uname -r)/load-order"

# wait_for CONDITION SECONDS: polls a shell condition every 0.1 s, for
# SECONDS by the guest's clock (counting rounds would stretch the bound on a
# slow guest, where the condition itself takes time).
wait_for() {
  local wait_now wait_end
  read -r wait_now _ < /proc/uptime
  wait_end=$((${wait_now%.*} + $2))
  while :; do
    eval "$1" && return 0
    read -r wait_now _ < /proc/uptime
    [ "${wait_now%.*}" -lt "$wait_end" ] || return 1
    sleep 0.1
  done
}

# The USB adapter is known by what its USB device says of itself (vendor,
# product, serial number), not by its node: put back, it may get another
# /dev/ttyUSB<n>, as the kernel gives the old number again only once nobody
# holds the old node open.
# usb_identity TTY: "vendor:product:serial" of the USB device behind TTY
# (ttyUSB0), or nothing.
usb_identity() {
  local dir
  dir=$(readlink -f "/sys/class/tty/$1/device" 2> /dev/null) || return 0
  while [ -n "$dir" ] && [ "$dir" != / ] && [ ! -f "$dir/idVendor" ]; do
    dir=${dir%/*}
  done
  [ -f "$dir/idVendor" ] || return 0
  echo "$(cat "$dir/idVendor"):$(cat "$dir/idProduct"):$(cat "$dir/serial" 2> /dev/null)"
}
# usb_node [IDENTITY]: the /dev/ttyUSB<n> whose USB device has IDENTITY (any
# USB serial device without one) and whose node is there, or nothing.
usb_node() {
  local tty
  for tty in /sys/class/tty/ttyUSB*; do
    tty=${tty##*/}
    [ -c "/dev/$tty" ] || continue
    if [ -z "${1:-}" ] || [ "$(usb_identity "$tty")" = "$1" ]; then
      echo "/dev/$tty"
      return 0
    fi
  done
}
# usb_back SECONDS: waits for the adapter of identity $usb_id to be there
# again under any node; sets usb to that node and usb_took to the seconds it
# took. 1, with the reason in usb_why, when it did not come back in time.
usb_back() {
  local start
  start=$(now)
  usb_why=
  if wait_for '[ -n "$(usb_node "$usb_id")" ]' "$1"; then
    usb=$(usb_node "$usb_id")
    usb_took=$(echo "$start $(now)" | awk '{ printf "%.1f", $2 - $1 }')
    return 0
  fi
  usb_why="the adapter $usb_id did not come back under any /dev/ttyUSB* within $1 s"
  return 1
}
# usb_gone SECONDS: waits for no node to have the adapter's identity.
usb_gone() {
  wait_for '[ -z "$(usb_node "$usb_id")" ]' "$1" ||
    echo "guest: the adapter $usb_id was still there ($(usb_node "$usb_id")) $1 s after the pull"
}

# Seconds since the guest started, for the case lines.
now() {
  cut -d ' ' -f 1 /proc/uptime
}

uart=/dev/ttyS1
# USB enumeration under emulation takes from under a second to more than ten.
wait_for '[ -n "$(usb_node)" ]' 90 || echo "guest: no USB serial adapter (/dev/ttyUSB*) within 90 s"
usb=$(usb_node)
usb=${usb:-/dev/ttyUSB0}
usb_id=$(usb_identity "${usb#/dev/}")
if [ "$mode" = probe ]; then
  [ -c $usb ] && echo "@@ALIVE"
  stop
fi

passed=0
failed=0
# A case left out, with the reason; the host prints it and counts it as
# neither passed nor failed.
note() {
  echo "@@NOTE $1"
}
pass() {
  echo "@@CASE passed $1 [$(now) s]"
  passed=$((passed + 1))
}
fail() {
  echo "@@CASE failed $1: $2 [$(now) s]"
  failed=$((failed + 1))
  if [ -n "${3:-}" ] && [ -f "$3" ]; then
    echo "---- output of krt700 ($3)"
    cat "$3"
    echo "----"
  fi
}

# krt DEVICE ARGS...: krt700 at 115200 bit/s with a bound on its run time; a
# command that outlives it counts as a hang. JSON Lines, since they are
# written as they come, also into a file.
krt() {
  local dev="$1"
  shift
  timeout -s KILL 240 /krt/krt700 --json --port "$dev" --speed 115200 --images /krt/images "$@"
}

passed_json='"result":"passed"'
failed_json='"result":"failed"'
# probe FIRMWARE LOGIC: the identification a result line carries.
probe() {
  echo "\"loader\":\"1.02\",\"firmware\":\"$1\",\"logic\":\"$2\"}"
}

# expect_run NAME LOG RC WANTED_RC TEXT...: the command's exit status and the
# texts its output must hold.
expect_run() {
  local name="$1" log="$2" rc="$3" want="$4" text
  shift 4
  if [ "$rc" != "$want" ]; then
    fail "$name" "exit status $rc, expected $want" "$log"
    return 1
  fi
  for text in "$@"; do
    if ! grep -qF -- "$text" "$log"; then
      fail "$name" "no \"$text\" in its output" "$log"
      return 1
    fi
  done
  pass "$name"
}

# The adapter's latency timer in milliseconds, or nothing for a device that
# has none.
latency_of() {
  cat "/sys/class/tty/${1#/dev/}/device/latency_timer" 2> /dev/null
}

# check_lines NAME DEVICE: DTR and RTS inactive, read from the descriptor of
# the krt700 that holds DEVICE.
check_lines() {
  local lines
  lines=$(/krt/modem_lines "$2" 2>&1)
  case $lines in
    *"DTR=0 RTS=0"*"held by"*) pass "$1 ($lines)" ;;
    *opened*) fail "$1" "nobody held the device any more ($lines)" ;;
    *) fail "$1" "$lines" ;;
  esac
}

# Identify, update with the checks that need the tool holding the line, and
# verify, each negotiating from the loader's 9600 bit/s to 115200.
line_cases() {
  local name="$1" dev="$2" log before pid lines now second rc held
  log=/tmp/$name-identify.log
  krt "$dev" identify > "$log" 2>&1
  expect_run "$name identify" "$log" $? 0 "$passed_json" "$(probe 1.02 1.00)"

  before=$(latency_of "$dev")
  if [ "$latency" = 1 ] && [ -z "$before" ]; then
    case $dev in
      /dev/ttyUSB*) fail "$name latency timer" "the adapter's driver shows no latency_timer" ;;
      *) note "$name latency timer cases left out: $dev has no latency_timer (only USB adapters' drivers keep one)" ;;
    esac
  elif [ "$latency" != 1 ]; then
    note "$name latency timer cases left out: not asked for (--latency)"
  fi
  log=/tmp/$name-update.log
  : > "$log"
  krt "$dev" update > "$log" 2>&1 &
  pid=$!
  if ! wait_for "grep -q 'Programming Flash' $log" 120; then
    fail "$name update held the line" "programming never started" "$log"
  else
    # While the tool programs the flash: its line settings as the driver
    # holds them, and a second krt700 on the same device.
    check_lines "$name DTR and RTS inactive while the tool holds the line" "$dev"
    if [ "$latency" = 1 ] && [ -n "$before" ]; then
      now=$(latency_of "$dev")
      if [ "$now" = 1 ]; then
        pass "$name latency timer 1 ms while the tool holds the port (was $before)"
      else
        fail "$name latency timer 1 ms while the tool holds the port" "it reads '$now'"
      fi
    fi
    second=/tmp/$name-second.log
    krt "$dev" identify > "$second" 2>&1
    rc=$?
    held=0
    kill -0 $pid 2> /dev/null && held=1
    # The refused instance must not have touched the line the first holds.
    check_lines "$name DTR and RTS still inactive after a second krt700 was refused" "$dev"
    if [ "$held" != 1 ]; then
      fail "$name second krt700 refused" "the first one had ended before the second was done" "$second"
    elif grep -qF "$passed_json" "$second"; then
      fail "$name second krt700 refused" "it reports passed" "$second"
    elif [ "$discovery" = 1 ]; then
      expect_run "$name second krt700 refused while the first runs" "$second" $rc 1 \
        "Cannot connect to KRT loader!" "in use"
    else
      expect_run "$name second krt700 refused while the first runs" "$second" $rc 1 \
        "Cannot connect to KRT loader!"
    fi
  fi
  wait $pid
  expect_run "$name update (firmware 1.03 and logic 1.01)" "$log" $? 0 "$passed_json" \
    "$(probe 1.03 1.01)"
  if [ "$latency" = 1 ] && [ -n "$before" ]; then
    now=$(latency_of "$dev")
    if [ "$now" = "$before" ]; then
      pass "$name latency timer back to $before ms after the tool"
    else
      fail "$name latency timer back after the tool" "it reads '$now', was '$before'"
    fi
  fi

  log=/tmp/$name-verify.log
  krt "$dev" verify > "$log" 2>&1
  expect_run "$name verify" "$log" $? 0 "$passed_json"
}

# The adapter pulled out while the firmware is being programmed, then put
# back: the command fails within its deadlines, and the next update passes.
pull_cases() {
  local name="$1" dev="$2" log pid start rc took percent
  log=/tmp/$name-pulled.log
  : > "$log"
  krt "$dev" --images /krt/images2 update > "$log" 2>&1 &
  pid=$!
  # Pulled once a tenth or more of the firmware is in the flash.
  if ! wait_for "grep -q '\"task\":\"firmware\",\"percent\":[1-9][0-9]' $log" 120; then
    fail "$name adapter pulled mid-update" "programming never started" "$log"
    kill -9 $pid 2> /dev/null
    return
  fi
  echo "@@PULL"
  start=$(date +%s)
  wait_for "! kill -0 $pid 2> /dev/null" 120
  wait $pid
  rc=$?
  took=$(($(date +%s) - start))
  # How far the firmware had come when the line went.
  percent=$(grep -o '"task":"firmware","percent":[0-9]*' "$log" | tail -n 1 | sed 's/.*://')
  if grep -qF "$passed_json" "$log"; then
    fail "$name adapter pulled mid-update" "it reports passed" "$log"
  elif [ "$rc" = 137 ]; then
    fail "$name adapter pulled mid-update" "krt700 hung and was killed" "$log"
  elif [ "${percent:-100}" -ge 100 ]; then
    fail "$name adapter pulled mid-update" "pulled only after the firmware was programmed" "$log"
  else
    expect_run "$name adapter pulled at ${percent}% of the firmware: failed after ${took} s" \
      "$log" $rc 1 "$failed_json" "Firmware update failed!"
  fi
  usb_gone 60
  echo "@@PLUG"
  if ! usb_back 90; then
    fail "$name adapter put back" "$usb_why"
    return
  fi
  pass "$name adapter put back: $usb after $usb_took s"
  dev=$usb
  log=/tmp/$name-replugged.log
  krt "$dev" --images /krt/images2 update > "$log" 2>&1
  expect_run "$name update after the adapter was put back" "$log" $? 0 "$passed_json" "$(probe 1.04 1.01)"
  log=/tmp/$name-replugged-verify.log
  krt "$dev" --images /krt/images2 verify > "$log" 2>&1
  expect_run "$name verify after the adapter was put back" "$log" $? 0 "$passed_json"
}

# lines_of LOG: how many lines LOG holds so far.
lines_of() {
  wc -l < "$1" | tr -d ' '
}
# seen_after LOG LINE TEXT...: a line after line LINE of LOG holds every TEXT.
seen_after() {
  local log="$1" from="$2" line text ok
  shift 2
  tail -n "+$((from + 1))" "$log" | while IFS= read -r line; do
    ok=1
    for text in "$@"; do
      case $line in *"$text"*) ;; *) ok=0 ;; esac
    done
    [ $ok = 1 ] && echo yes && break
  done | grep -q yes
}

# uart_went_on LOG LINE WHEN: the 16550's slot moved on (a status line, a
# probe found, done or gone) after line LINE of the station's LOG while the
# USB adapter was out; the case names the first thing it did. Its probes
# take 20 s and more each under emulation, so the slot's work, not a
# finished probe, is what is looked for.
uart_went_on() {
  local log="$1" from="$2" when="$3" busy what
  busy="\"port\":\"$uart\",\"event\":\"(status|probe-found|probe-done|probe-left)\""
  if wait_for "tail -n +$((from + 1)) $log | grep -qE '$busy'" 30; then
    what=$(tail -n "+$((from + 1))" "$log" | grep -E "$busy" | head -n 1 |
      sed -n 's/^{"port":"[^"]*","event":"\([^"]*\)","[a-z]*":"\([^"]*\)".*/\1 \2/p')
    pass "station 16550 slot went on while the USB adapter was out ($when): $what"
  elif [ "$(grep -cF "\"port\":\"$uart\",\"event\":\"probe-done\"" "$log")" -ge 3 ]; then
    pass "station 16550 slot had finished its three probes before the USB adapter went ($when)"
  else
    fail "station 16550 slot went on while the USB adapter was out ($when)" \
      "no event of the 16550's slot within 30 s of the pull" "$log"
  fi
}

# krt700 station over both adapters, its benches on the simulators (the
# host's run.sh names them): three probes on the USB adapter, three on the
# 16550. The USB adapter is pulled and put back while its slot waits for the
# second probe, and again while the second is being programmed; the 16550's
# slot goes on meanwhile. Every wait is bounded and says what it waited for.
station_cases() {
  local log=/tmp/station.log usb_port=COM1 at waiting_at found_at pid rc serial n problem
  local ftdi_done uart_done
  # The USB adapter by the COM name the port map gives it (the one-probe boot
  # checks that it is COM1), so that the slot finds it again by its identity
  # whatever node it comes back under.
  ftdi_done='"port":"'"$usb_port"'","event":"probe-done"'
  uart_done='"port":"'"$uart"'","event":"probe-done"'
  : > "$log"
  timeout -s KILL 300 /krt/krt700 --json --port "$usb_port" --port "$uart" --speed 115200 \
    --images /krt/images station --count 6 --station rig --operator rig > "$log" 2>&1 &
  pid=$!

  # While the slot waits: the first probe done, the line silent until the
  # next one comes (4 s later).
  if ! wait_for "grep -qF '$ftdi_done,\"serial\":\"K7100001\"' $log" 120; then
    fail "station ftdi first probe" "no probe-done for K7100001 within 120 s" "$log"
    kill -9 $pid 2> /dev/null
    return
  fi
  at=$(lines_of "$log")
  waiting_at=$at
  echo "@@PULL"
  usb_gone 60
  # The 16550's slot goes on while the USB adapter is out.
  uart_went_on "$log" "$at" "slot waiting"
  echo "@@PLUG"
  if usb_back 90; then
    pass "station ftdi adapter put back while its slot waited: $usb after $usb_took s"
  else
    fail "station ftdi adapter put back while its slot waited" "$usb_why" "$log"
  fi

  # While it programs: the slow probe, pulled once its flash is being
  # programmed.
  if ! wait_for "grep -qF '\"port\":\"$usb_port\",\"event\":\"probe-found\",\"serial\":\"K7100002\"' $log" 120; then
    fail "station ftdi adapter pulled while programming" "K7100002 was not found within 120 s" "$log"
    kill -9 $pid 2> /dev/null
    return
  fi
  at=$(grep -nF '"event":"probe-found","serial":"K7100002"' "$log" | head -n 1 | cut -d: -f1)
  found_at=$at
  # What the slot said between the pull and the next probe: its device gone
  # (it let go of it, so the node was free again), then reached again.
  problem=$(sed -n "$((waiting_at + 1)),${found_at}p" "$log" |
    grep -F "\"port\":\"$usb_port\",\"event\":\"port\",\"problem\":\"" |
    grep -v '"problem":""' | head -n 1 | sed 's/.*"problem":"\([^"]*\)".*/\1/')
  if [ "$at" -le "$waiting_at" ]; then
    fail "station ftdi adapter pulled while the slot waited" \
      "K7100002 was found before the pull (line $at, pull at line $waiting_at)" "$log"
  elif [ -z "$problem" ]; then
    fail "station ftdi adapter pulled while the slot waited" \
      "the slot never said its device had gone before K7100002 was found" "$log"
  else
    pass "station ftdi adapter pulled and put back while the slot waited: the slot said \"$problem\", then found K7100002 on $usb"
  fi
  if ! wait_for "seen_after $log $at '\"port\":\"$usb_port\",\"event\":\"status\"' 'Programming Flash'" 60; then
    fail "station ftdi adapter pulled while programming" \
      "K7100002's flash was not being programmed within 60 s of its finding" "$log"
    kill -9 $pid 2> /dev/null
    return
  fi
  at=$(lines_of "$log")
  echo "@@PULL"
  if wait_for "grep -qF '$ftdi_done,\"serial\":\"K7100002\",\"result\":\"failed\"' $log" 60; then
    if grep -F '"serial":"K7100002","result":"failed"' "$log" |
      grep -qE '"failed_step":"firmware".*"cause":"[^"]+"'; then
      pass "station ftdi adapter pulled while programming: K7100002 failed in the firmware step with its cause"
    else
      fail "station ftdi adapter pulled while programming" \
        "K7100002 failed without the firmware step and a cause" "$log"
    fi
  else
    fail "station ftdi adapter pulled while programming" \
      "no failed probe-done for K7100002 within 60 s" "$log"
  fi
  usb_gone 60
  uart_went_on "$log" "$at" "slot programming"
  # Put back once the slow probe has been taken off its line.
  echo "@@PLUG after K7100002"
  at=$(lines_of "$log")
  if usb_back 90; then
    pass "station ftdi adapter put back after it was pulled while programming: $usb after $usb_took s"
  else
    fail "station ftdi adapter put back after it was pulled while programming" "$usb_why" "$log"
  fi
  if wait_for "seen_after $log $at '$ftdi_done' '\"serial\":\"K7100003\"'" 120; then
    pass "station ftdi slot carried on after the adapter came back: K7100003 done"
  else
    fail "station ftdi slot carried on after the adapter came back" \
      "no probe-done for K7100003 within 120 s of the adapter's return" "$log"
  fi

  wait_for "! kill -0 $pid 2> /dev/null" 240 || echo "guest: the station did not end within 240 s"
  wait $pid
  rc=$?
  # One probe failed: exit status 1, every other probe passed.
  expect_run "station ends by itself after 6 probes (exit status 1: one failed)" "$log" $rc 1 \
    '"event":"summary"' '"probes":6' '"passed":5' '"failed":1'
  for serial in K7100001 K7100003; do
    if grep -qF "$ftdi_done,\"serial\":\"$serial\",\"result\":\"passed\"" "$log" &&
      grep -F "\"serial\":\"$serial\",\"result\":\"passed\"" "$log" | grep -qF "$(probe 1.03 1.01)"; then
      pass "station ftdi $serial passed (firmware 1.03, logic 1.01)"
    else
      fail "station ftdi $serial passed" "no passed probe-done at firmware 1.03 and logic 1.01" "$log"
    fi
  done
  n=$(grep -F "$uart_done" "$log" | grep -cF '"result":"passed"')
  if [ "$n" = 3 ]; then
    pass "station 16550 all three probes passed"
  else
    fail "station 16550 all three probes passed" "$n passed" "$log"
  fi

  # The records, read back.
  log=/tmp/history.log
  timeout -s KILL 60 /krt/krt700 history --json > "$log" 2>&1
  rc=$?
  n=0
  for serial in K7100001 K7100003 K7200001 K7200002 K7200003; do
    grep -F "\"serial\":\"$serial\"" "$log" | grep -qF '"result":"passed"' && n=$((n + 1))
  done
  if [ "$rc" != 0 ]; then
    fail "station records" "krt700 history exit status $rc" "$log"
  elif [ "$n" != 5 ]; then
    fail "station records" "$n of the 5 passed probes recorded as passed" "$log"
  elif ! grep -F '"serial":"K7100002"' "$log" | grep -qF '"result":"failed"'; then
    fail "station records" "K7100002 not recorded as failed" "$log"
  elif [ "$(grep -c '"event":"record"' "$log")" != 6 ]; then
    fail "station records" "$(grep -c '"event":"record"' "$log") records, expected 6" "$log"
  else
    pass "station records: 5 passed, K7100002 failed (krt700 history --json)"
  fi
}

if [ "$mode" = station ]; then
  if [ -c $usb ] && [ -c $uart ]; then
    station_cases
  else
    fail "station" "no USB serial adapter or no $uart"
  fi
  echo "@@DONE $passed $failed"
  stop
fi

if [ "$discovery" = 1 ]; then
  log=/tmp/ports.log
  timeout -s KILL 60 /krt/krt700 ports > "$log" 2>&1
  expect_run "ftdi krt700 ports lists the adapter" "$log" $? 0 "$usb" "QEMU USB SERIAL (0403:6001"
  # The adapter is the first device seen with a number to give (the UART
  # carrying the console gets none): it is COM1, and COM1 reaches it.
  if grep -qE "^COM1 +$usb " "$log"; then
    pass "ftdi the adapter is COM1"
  else
    fail "ftdi the adapter is COM1" "no line \"COM1 $usb\"" "$log"
  fi
  log=/tmp/com1.log
  timeout -s KILL 240 /krt/krt700 --json --port COM1 --speed 115200 --images /krt/images identify \
    > "$log" 2>&1
  expect_run "ftdi krt700 --port COM1 identify" "$log" $? 0 "$passed_json"
fi
if [ -c $usb ]; then
  line_cases ftdi $usb
  pull_cases ftdi $usb
else
  fail "ftdi" "$usb did not appear"
fi
if [ -c $uart ]; then
  line_cases 16550 $uart
else
  fail "16550" "$uart does not exist"
fi

echo "@@DONE $passed $failed"
stop
