#!/bin/busybox sh
# Runs inside the test machine, as its first process, under busybox: loads the
# USB serial drivers, waits for the adapters and runs krt700 through the real
# kernel drivers against the simulators on the host. One line a case:
#
#   @@CASE passed <adapter> <case>
#   @@CASE failed <adapter> <case>: <why>
#
# and last "@@DONE <passed> <failed>". "@@PULL" asks the host to remove the
# USB adapter, "@@PLUG" to put it back. Options come from the kernel command
# line: krt.mode=probe (load the drivers, wait for the adapter, say @@ALIVE
# and stop), krt.latency=1 (the adapter's latency timer cases),
# krt.discovery=1 (krt700 ports and the cause of a refused open).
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

# wait_for CONDITION SECONDS: polls a shell condition every 0.1 s.
wait_for() {
  n=$(($2 * 10))
  while [ "$n" -gt 0 ]; do
    eval "$1" && return 0
    sleep 0.1
    n=$((n - 1))
  done
  return 1
}

usb=/dev/ttyUSB0
uart=/dev/ttyS1
# USB enumeration under emulation takes from under a second to more than ten.
wait_for "[ -c $usb ]" 90 || echo "guest: $usb did not appear"
if [ "$mode" = probe ]; then
  [ -c $usb ] && echo "@@ALIVE"
  stop
fi

passed=0
failed=0
# Seconds since the guest started, for the case lines.
now() {
  cut -d ' ' -f 1 /proc/uptime
}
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
  wait_for "[ ! -e $dev ]" 60 || echo "guest: $dev still there after the pull"
  echo "@@PLUG"
  if ! wait_for "[ -c $dev ]" 90; then
    fail "$name adapter put back" "$dev did not come back"
    return
  fi
  log=/tmp/$name-replugged.log
  krt "$dev" --images /krt/images2 update > "$log" 2>&1
  expect_run "$name update after the adapter was put back" "$log" $? 0 "$passed_json" "$(probe 1.04 1.01)"
  log=/tmp/$name-replugged-verify.log
  krt "$dev" --images /krt/images2 verify > "$log" 2>&1
  expect_run "$name verify after the adapter was put back" "$log" $? 0 "$passed_json"
}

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
