#!/usr/bin/env bash
# Runs krt700 through the kernel's real serial drivers: a virtual machine with
# Debian's own kernel, its ftdi_sio driver on an emulated USB serial adapter
# (qemu-xhci + usb-serial) and its 8250 driver on an emulated 16550, each
# adapter wired to a krt700-sim on this machine through a pseudo-terminal.
#
#   tests/realdriver/run.sh [options]
#
#   --build DIR       the build holding cli/krt700 and sim/krt700-sim
#                     (default build/dev)
#   --cache DIR       downloaded packages, the unpacked kernel and the helper
#                     (default build/realdriver); reruns fetch nothing
#   --accel A         kvm or tcg (default: kvm when a probe boot under it
#                     answers in time, else tcg)
#   --latency         also the adapter's latency timer cases
#   --discovery       also `krt700 ports` and the cause of a refused open
#   --timeout S       bound on the whole guest run (default 900)
#
# Fetches the kernel image package (the one linux-image-amd64 depends on) and
# busybox-static with `apt-get download` and unpacks them with dpkg -x; it
# installs neither. Two boots: the one-probe commands, then `krt700 station`
# over both adapters with a bench of probes on each simulator. The guest has
# no network. Prints one line a case and
# "N passed, N failed"; exit status 0 when every case passed. The guest's
# console goes to a log file, printed when anything fails. Everything it
# starts is stopped on the way out, also on a failure or a hung guest.
#
# QEMU 7.2 has been seen to crash (once in several runs) removing the USB
# serial device while the machine ran; the machine is now held while the
# device goes, and a run whose emulator dies of a signal is run once more,
# with a line that says so.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

build=build/dev
cache=build/realdriver
accel=
latency=0
discovery=0
run_timeout=900
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --cache) cache=$2; shift 2 ;;
    --accel) accel=$2; shift 2 ;;
    --latency) latency=1; shift ;;
    --discovery) discovery=1; shift ;;
    --timeout) run_timeout=$2; shift 2 ;;
    -h | --help)
      sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
      exit 0
      ;;
    *)
      echo "realdriver: unknown option '$1' (see --help)" >&2
      exit 2
      ;;
  esac
done
case $accel in "" | kvm | tcg) ;; *) echo "realdriver: --accel kvm or tcg" >&2; exit 2 ;; esac

krt700=$root/$build/cli/krt700
sim=$root/$build/sim/krt700-sim
for program in "$krt700" "$sim"; do
  [ -x "$program" ] || { echo "realdriver: $program is not built" >&2; exit 2; }
done

say() { echo "realdriver: $*"; }

# qemu-system-x86 runs the guest; kmod's depmod writes the kernel package's
# modules.dep; gcc and libc6-dev build the static modem-line helper.
source scripts/deps.sh
krt_ensure_packages "${KRT_REALDRIVER_PACKAGES[@]}"

# ---- Packages, cached -------------------------------------------------------
mkdir -p "$cache/debs"
cache=$(cd "$cache" && pwd)
image_package=$(apt-cache depends linux-image-amd64 2> /dev/null |
  sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -n 1)
if [ -z "$image_package" ]; then
  # The package lists, once a run (scripts/test.sh may have fetched them).
  krt_apt_update > /dev/null
  image_package=$(apt-cache depends linux-image-amd64 |
    sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -n 1)
fi
[ -n "$image_package" ] || { echo "realdriver: no kernel image package for linux-image-amd64" >&2; exit 1; }
fetch() {
  local package=$1
  if ! ls "$cache/debs/${package}"_*.deb > /dev/null 2>&1; then
    say "fetching $package"
    (cd "$cache/debs" && apt-get download -q "$package" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
  fi
  ls "$cache/debs/${package}"_*.deb > /dev/null 2>&1 || { echo "realdriver: cannot fetch $package" >&2; exit 1; }
}
fetch "$image_package"
fetch busybox-static

release=${image_package#linux-image-}
kernel=$cache/kernel-$release
if [ ! -f "$kernel/ready" ]; then
  say "unpacking $image_package"
  rm -rf "$kernel"
  dpkg -x "$(ls "$cache/debs/${image_package}"_*.deb | head -n 1)" "$kernel"
  depmod -b "$kernel" "$release"
  touch "$kernel/ready"
fi
busybox_dir=$cache/busybox
if [ ! -x "$busybox_dir/bin/busybox" ]; then
  rm -rf "$busybox_dir"
  dpkg -x "$(ls "$cache/debs/busybox-static"_*.deb | head -n 1)" "$busybox_dir"
fi
busybox=$busybox_dir/bin/busybox
vmlinuz=$kernel/boot/vmlinuz-$release
modules=$kernel/lib/modules/$release

helper=$cache/modem_lines
if [ ! -x "$helper" ] || [ "$root/tests/realdriver/modem_lines.c" -nt "$helper" ]; then
  gcc -static -Os -Wall -Wextra -Werror -o "$helper" "$root/tests/realdriver/modem_lines.c"
fi

# ---- Everything of this run lives here, removed on the way out --------------
work=$(mktemp -d "${TMPDIR:-/tmp}/krt700-realdriver.XXXXXX")
pids=()
qemu_pid=
console=$work/console.log
cleanup() {
  local pid
  if [ -n "$qemu_pid" ] && kill -0 "$qemu_pid" 2> /dev/null; then
    kill "$qemu_pid" 2> /dev/null || true
    for _ in $(seq 50); do kill -0 "$qemu_pid" 2> /dev/null || break; sleep 0.1; done
    kill -9 "$qemu_pid" 2> /dev/null || true
  fi
  for pid in "${pids[@]}"; do
    kill "$pid" 2> /dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2> /dev/null || true
  done
  exec 7>&- 8<&- 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- The initramfs ----------------------------------------------------------
fs=$work/fs
mkdir -p "$fs/bin" "$fs/krt" "$fs/lib/modules/$release"
cp "$busybox" "$fs/bin/busybox"
cp "$root/tests/realdriver/guest.sh" "$fs/init"
chmod 755 "$fs/init"
cp "$krt700" "$helper" "$fs/krt/"
# krt700's shared libraries, at the paths the dynamic loader looks for them.
ldd "$krt700" | sed -n 's/.*=> \(\/[^ ]*\) .*/\1/p; s/^[[:space:]]*\(\/[^ ]*\) .*/\1/p' |
  while read -r lib; do
    mkdir -p "$fs$(dirname "$lib")"
    cp -L "$lib" "$fs$lib"
  done
# The USB serial drivers and what they need, dependencies first.
: > "$fs/lib/modules/$release/load-order"
for want in usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio; do
  line=$(grep -E "/${want}\.ko(\.[a-z]+)?:" "$modules/modules.dep") ||
    { echo "realdriver: no module $want in $image_package" >&2; exit 1; }
  # modules.dep names a module's dependencies last-loaded first.
  for module in $(echo "${line#*:}" | tr ' ' '\n' | tac) "${line%%:*}"; do
    grep -qxF "$module" "$fs/lib/modules/$release/load-order" && continue
    mkdir -p "$fs/lib/modules/$release/$(dirname "$module")"
    cp "$modules/$module" "$fs/lib/modules/$release/$module"
    echo "$module" >> "$fs/lib/modules/$release/load-order"
  done
done
# Images: firmware 1.03 and logic 1.01 over a probe at 1.02 and 1.00; then a
# firmware 1.04 large enough that the adapter can be pulled while it is
# being programmed.
bash tests/fixtures/make_fixtures.sh "$fs/krt/images" --images-only --firmware-version 103 \
  --firmware-size 65536 --logic-version 101 > /dev/null
bash tests/fixtures/make_fixtures.sh "$fs/krt/images2" --images-only --firmware-version 104 \
  --firmware-size 262144 --logic-version 101 > /dev/null
(cd "$fs" && find . | "$busybox" cpio -o -H newc 2> /dev/null) | gzip -1 > "$work/initramfs.gz"

# ---- The simulators, one an adapter -----------------------------------------
# start_sim NAME [OPTIONS]: a simulator whose log is sim-NAME.log; without
# options one probe at firmware 1.02 and logic 1.00.
start_sim() {
  local name=$1
  shift
  [ $# -gt 0 ] || set -- --firmware-version 102 --logic-version 100
  "$sim" "$@" --log > "$work/sim-$name.out" 2> "$work/sim-$name.log" < /dev/null &
  pids+=($!)
  for _ in $(seq 100); do
    [ -s "$work/sim-$name.out" ] && break
    sleep 0.05
  done
}
stop_sims() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2> /dev/null || true; done
  pids=()
}

show_console() {
  echo "---- guest console ($1)"
  tr -d '\r' < "$console" 2> /dev/null | tail -n 200 || true
  echo "----"
}

# boot ACCEL MODE [QEMU OPTIONS]: starts the guest in the background.
boot() {
  local accel=$1 mode=$2
  shift 2
  : > "$console"
  qemu-system-x86_64 -nodefaults -no-reboot -display none -m 256 -smp 1 -accel "$accel" \
    -kernel "$vmlinuz" -initrd "$work/initramfs.gz" \
    -append "console=ttyS0 panic=-1 loglevel=4 krt.mode=$mode krt.latency=$latency krt.discovery=$discovery" \
    -serial "file:$console" "$@" >> "$work/qemu.log" 2>&1 < /dev/null &
  qemu_pid=$!
}

# wait_guest SECONDS: waits for the guest to stop; 1 when it had to be killed.
wait_guest() {
  local end=$((SECONDS + $1))
  while kill -0 "$qemu_pid" 2> /dev/null; do
    if [ $SECONDS -ge $end ]; then
      kill -9 "$qemu_pid" 2> /dev/null || true
      wait "$qemu_pid" 2> /dev/null || true
      qemu_pid=
      return 1
    fi
    sleep 0.2
  done
  wait "$qemu_pid" 2> /dev/null || true
  qemu_pid=
  return 0
}

usb_probe=(-device qemu-xhci,id=xhci -device usb-serial,id=ftdi0,bus=xhci.0,chardev=probe_usb
  -chardev "null,id=probe_usb")
# What the KVM probe found on this host, kept across runs and clones (a CI
# machine runs many): one line "KEY kvm|tcg", the key naming the host's
# kernel and the emulator, so that either changing probes again.
kvm_verdict_file=${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/krt700-realdriver/kvm-verdict
kvm_verdict_key="$(uname -r)/$(qemu-system-x86_64 --version | head -n 1 | tr -c 'A-Za-z0-9.\n' _)"
if [ -z "$accel" ]; then
  accel=tcg
  if [ ! -e /dev/kvm ]; then
    say "no /dev/kvm: the guest runs under TCG"
  elif [ ! -r /dev/kvm ] || [ ! -w /dev/kvm ]; then
    say "/dev/kvm is not open to this user: the guest runs under TCG"
  elif known=$(sed -n "s|^$kvm_verdict_key ||p" "$kvm_verdict_file" 2> /dev/null) && [ -n "$known" ]; then
    accel=$known
    say "KVM probed on this host before: $known ($kvm_verdict_file; remove it to probe again)"
  else
    # A guest under KVM has been seen to hang on some hosts: a short boot to
    # the adapter decides.
    boot kvm probe "${usb_probe[@]}"
    if wait_guest 30 && grep -q '@@ALIVE' "$console"; then
      accel=kvm
    else
      say "a guest under KVM did not reach the adapter within 30 s; TCG instead"
    fi
    mkdir -p "$(dirname "$kvm_verdict_file")" 2> /dev/null &&
      echo "$kvm_verdict_key $accel" > "$kvm_verdict_file" 2> /dev/null || true
  fi
fi
say "guest under $accel, $image_package, krt700 from $build"

# ---- The run ----------------------------------------------------------------
# qmp JSON: one command on the monitor; 0 when it returned, 1 on an error or
# no answer within 20 s. Events that come in between are skipped.
qmp() {
  local line
  echo "$1" >&7
  while IFS= read -r -t 20 line <&8; do
    case $line in
      *'"return"'*) return 0 ;;
      *'"error"'*) say "monitor: $line"; return 1 ;;
    esac
  done
  say "monitor: no answer to $1"
  return 1
}

# The USB adapter sits in the same socket and gives the same serial number
# each time it is put in, as a real adapter does: without them the emulator
# makes its serial number up from the socket, and an adapter put back into
# another one would be another adapter to the port map.
adapter_serial=FT7RIG01

# The station's benches, one a simulator (serial, firmware, logic, then
# leave-ms and faults). On the USB adapter: a probe that passes, then
# (after the adapter was pulled and put back while the slot waited) a slow
# one, its program requests answered 100 ms late so that the adapter is
# pulled while it is being programmed; it is taken off the line 12 s after
# it answered first, and only then is the adapter put back; then one that
# passes. On the 16550: probes that keep coming while the USB adapter is out.
station_ftdi_bench='K7100001 102 100
K7100002 102 100 leave-ms=12000 delay:code=104,ms=100,times=0
K7100003 102 100'
station_uart_bench='K7200001 102 100
K7200002 102 100
K7200003 102 100'

# pull and plug: the USB adapter out of the machine and back in.
pull() {
  # The machine is held while the device goes: QEMU 7.2 has been seen to
  # crash removing a USB serial device in the middle of a transfer.
  qmp '{"execute":"stop"}' &&
    qmp '{"execute":"device_del","arguments":{"id":"ftdi0"}}' ||
    host_failures+=("device_del refused")
  qmp '{"execute":"cont"}' || host_failures+=("the machine did not go on")
}
# device_add is tried again for up to 10 s: the monitor refuses the id while
# the removal asked for before is still being finished.
plug() {
  local tries
  for tries in 1 2 3 4 5 6 7 8 9 10; do
    qmp '{"execute":"device_add","arguments":{"driver":"usb-serial","id":"ftdi0","bus":"xhci.0","port":"1","serial":"'"$adapter_serial"'","chardev":"s0"}}' &&
      return 0
    sleep 1
  done
  host_failures+=("device_add refused $tries times over 10 s")
}

# run_guest MODE: one run of the guest against fresh simulators; MODE run
# (the one-probe commands, probes at firmware 1.02 and logic 1.00) or
# station (krt700 station over the benches above). Leaves qemu_status,
# timed_out, pulled, plugged, host_failures; the console in console-MODE.log.
# "@@PULL" in the console pulls the USB adapter, "@@PLUG" puts it back,
# "@@PLUG after SERIAL" once the USB adapter's simulator took that probe off
# its line (bounded: 60 s, else a host failure).
run_guest() {
  local mode=$1 qmp_ready=0 end asked serial gone_by
  console=$work/console-$mode.log
  if [ "$mode" = station ]; then
    printf '%s\n' "$station_ftdi_bench" > "$work/bench-ftdi.txt"
    printf '%s\n' "$station_uart_bench" > "$work/bench-16550.txt"
    start_sim ftdi-station --probes "$work/bench-ftdi.txt" --swap-ms 4000
    start_sim 16550-station --probes "$work/bench-16550.txt" --swap-ms 1000
    ftdi_pty=$(head -n 1 "$work/sim-ftdi-station.out")
    uart_pty=$(head -n 1 "$work/sim-16550-station.out")
  else
    start_sim ftdi
    start_sim 16550
    ftdi_pty=$(head -n 1 "$work/sim-ftdi.out")
    uart_pty=$(head -n 1 "$work/sim-16550.out")
  fi
  if [ ! -c "$ftdi_pty" ] || [ ! -c "$uart_pty" ]; then
    echo "realdriver: a simulator did not start" >&2
    exit 1
  fi
  rm -f "$work/qmp.in" "$work/qmp.out"
  mkfifo "$work/qmp.in" "$work/qmp.out"
  exec 7<> "$work/qmp.in" 8<> "$work/qmp.out"
  host_failures=()
  pulled=0
  plugged=0
  timed_out=0
  boot "$accel" "$mode" \
    -chardev "serial,id=s0,path=$ftdi_pty" \
    -device qemu-xhci,id=xhci \
    -device "usb-serial,id=ftdi0,bus=xhci.0,port=1,serial=$adapter_serial,chardev=s0" \
    -chardev "serial,id=s1,path=$uart_pty" -device isa-serial,chardev=s1 \
    -chardev "pipe,id=qmp,path=$work/qmp" -mon chardev=qmp,mode=control
  end=$((SECONDS + run_timeout))
  while kill -0 "$qemu_pid" 2> /dev/null; do
    if [ $SECONDS -ge $end ]; then
      timed_out=1
      kill -9 "$qemu_pid" 2> /dev/null || true
      break
    fi
    if [ $qmp_ready = 0 ]; then
      # The greeting, then the capabilities handshake.
      if IFS= read -r -t 1 _ <&8; then
        qmp '{"execute":"qmp_capabilities"}' && qmp_ready=1
      fi
      continue
    fi
    asked=$(tr -d '\r' < "$console" | grep -c '@@PULL' || true)
    if [ "$asked" -gt $pulled ]; then
      pulled=$((pulled + 1))
      pull
    fi
    asked=$(tr -d '\r' < "$console" | grep -c '@@PLUG' || true)
    if [ "$asked" -gt $plugged ]; then
      plugged=$((plugged + 1))
      serial=$(tr -d '\r' < "$console" | grep -o '@@PLUG.*' | sed -n "${plugged}s/^@@PLUG after //p")
      if [ -n "$serial" ]; then
        gone_by=$((SECONDS + 60))
        until grep -q "'$serial' off the line" "$work/sim-ftdi-station.log"; do
          if [ $SECONDS -ge $gone_by ]; then
            host_failures+=("the simulator did not take $serial off its line within 60 s")
            break
          fi
          sleep 0.2
        done
      fi
      plug
    fi
    sleep 0.2
  done
  qemu_status=0
  wait "$qemu_pid" 2> /dev/null || qemu_status=$?
  qemu_pid=
  exec 7>&- 8<&-
  stop_sims
}

# run_mode MODE: run_guest MODE, once more when the emulator itself died (a
# signal, not the guest's power-off), said so, since that is no fault of the
# tool. Then the host's own checks of the run.
mode_failures=()
run_mode() {
  local mode=$1 want
  run_guest "$mode"
  if [ $timed_out = 0 ] && [ $qemu_status -ge 128 ]; then
    say "the emulator ended with status $qemu_status before the guest was done ($mode); once more"
    show_console "the run that ended"
    tail -n 5 "$work/qemu.log"
    run_guest "$mode"
  fi
  for problem in "${host_failures[@]}"; do mode_failures+=("host ($mode): $problem"); done
  if ! tr -d '\r' < "$console" | grep -q '@@DONE'; then
    if [ $timed_out = 1 ]; then
      mode_failures+=("guest ($mode): did not finish within $run_timeout s")
    else
      mode_failures+=("guest ($mode): stopped before its last case")
    fi
  fi
  want=1
  [ "$mode" = station ] && want=2
  [ $pulled -ge $want ] && [ $plugged -ge $want ] ||
    mode_failures+=("host ($mode): the adapter was not pulled and put back $want times (pulled $pulled, put back $plugged)")
}

started=$SECONDS
run_mode run
took_run=$((SECONDS - started))
run_mode station
took=$((SECONDS - started))
took_station=$((took - took_run))
# Both runs' consoles, for the report and when anything failed.
console=$work/console.log
cat "$work/console-run.log" "$work/console-station.log" > "$console"

# ---- Report -----------------------------------------------------------------
passed=0
failed=0
report() {
  if [ "$1" = passed ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
  echo "$1  $2"
}
while IFS= read -r line; do
  case $line in
    *'@@CASE passed '*) report passed "${line#*@@CASE passed }" ;;
    *'@@CASE failed '*) report failed "${line#*@@CASE failed }" ;;
    *'@@NOTE '*) echo "note    ${line#*@@NOTE }" ;;
  esac
done < <(tr -d '\r' < "$console")
# What the simulators saw prove that the rate went through the driver: the
# loader was asked at 9600 bit/s to go to 115200 and then heard requests at
# 115200.
for name in ftdi 16550; do
  log=$work/sim-$name.log
  if grep -q 'speed change to 115200 at 9600 bit/s' "$log" && grep -q 'request .* at 115200 bit/s' "$log"; then
    report passed "$name the simulator was asked at 9600 bit/s and then heard requests at 115200"
  else
    report failed "$name the simulator never saw the rate change from 9600 to 115200"
  fi
done
for problem in "${mode_failures[@]}"; do report failed "$problem"; done
echo "$passed passed, $failed failed (guest under $accel, $took s: one-probe commands $took_run s, station $took_station s)"
if [ $failed -ne 0 ]; then
  show_console "$console"
  for name in ftdi 16550 ftdi-station 16550-station; do
    echo "---- simulator $name, last lines"
    tail -n 20 "$work/sim-$name.log"
  done
  cat "$work/qemu.log"
  exit 1
fi
