#!/usr/bin/env bash
# Measures the tool against the line's limit and prints one table of figures,
# targets and whether each is met:
#
#   scripts/bench.sh                       everything (about ten minutes: the
#                                          paced updates take five, the station four)
#   scripts/bench.sh --firmware-size N     a firmware image of N bytes for the
#                                          update (default 524288, 512 KiB)
#   scripts/bench.sh --idle-states         leave the processors' idle states as
#                                          they are (see below)
#
# Installs what is missing, builds Release into build/bench, makes the images
# with tests/fixtures/make_fixtures.sh (objcopy S3 records of 16 data bytes)
# into build/bench/images, and runs:
#
#   bench_update   krt700 update of firmware 1.03 and logic 1.01 against a
#                  krt700-sim process at firmware 1.02 and logic 1.00, started
#                  at 115200 bit/s, pacing both directions, no processing delay
#                  and the same firmware update alone (logic current, so
#                  that only the firmware is measured), record by record and
#                  with --merge-records
#   bench_micro    Google Benchmark: decoder, frame codec, ProgramFlash
#                  transactions over a pseudo-terminal against an unpaced
#                  simulated probe, Connect against a paced one
#   bench_decoder  the decoder and srec_cat on the same 8 MiB image
#   bench_records  10,000 probe records written one by one into an SQLite
#                  store, and `krt700 history --summary` and each answer of
#                  `krt700 dashboard` over a store of 1,000,000 records (made
#                  once, kept in build/bench/records)
#   bench_station  krt700 station over in-process simulated lines: 16 idle
#                  slots, a probe's detection, 16 paced probes at once
#                  against one, 16 busy slots with and without the page and
#                  five watchers of its event stream (about five minutes)
#   bench_web      the page's server: five watchers of a 16-slot state
#                  published 10 times a second for 10 s, a GET among 1,000
#                  idle connections
#
# Each ratio is measured in one run. The raw outputs stay in
# build/bench/results. A missed target is shown in the table, not as a
# failing exit status. Reads nothing from standard input. The figures depend
# on a quiet machine: the load average at the start is printed with them.
#
# While it measures, the script asks the kernel for a processor wake-up
# latency of 0 µs (it holds /dev/cpu_dma_latency open with 0, as latency
# benchmarks do), so that an idle processor polls instead of halting. On a
# virtual machine a halted processor takes tens to hundreds of microseconds,
# varying with the host, to take up a thread again, and a paced transaction
# waits for two such wake-ups: the figures would measure the host, not the
# tool. Without root the request cannot be made and the table says so.
set -euo pipefail
cd "$(dirname "$0")/.."

firmware_size=524288
hold_latency=1
while [ $# -gt 0 ]; do
  case $1 in
    --idle-states)
      hold_latency=0
      shift
      ;;
    --firmware-size)
      [[ ${2:-} =~ ^[0-9]+$ ]] || { echo "bench.sh: --firmware-size needs a number" >&2; exit 2; }
      firmware_size=$2
      shift 2
      ;;
    -h | --help)
      sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
      exit 0
      ;;
    *)
      echo "bench.sh: unknown option '$1' (see --help)" >&2
      exit 2
      ;;
  esac
done

source scripts/deps.sh
krt_ensure_packages jq

build=build/bench
results=$build/results
images=$build/images
mkdir -p "$build" "$results"
rm -f "$results"/update.txt "$results"/micro.json "$results"/micro.txt "$results"/decoder.txt \
  "$results"/firmware.txt "$results"/firmware_merged.txt "$results"/records.txt "$results"/station.txt \
  "$results"/web.txt

echo "== build ($build, Release)"
# Release builds at -O3, where g++ 12 warns falsely about some string code;
# the warnings-as-errors build is the test suite's.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKRT_BUILD_TESTS=OFF \
  -DKRT_BUILD_GUI=OFF -DKRT_BUILD_BENCH=ON -DKRT_WERROR=OFF > "$results/configure.log" 2>&1 ||
  { cat "$results/configure.log" >&2; exit 1; }
cmake --build "$build" -j 2 --target krt700 krt700-sim bench_micro bench_update bench_decoder \
  bench_records \
  bench_station \
  bench_web \
  > "$results/build.log" 2>&1 || { cat "$results/build.log" >&2; exit 1; }

echo "== images ($images)"
rm -rf "$images"
bash tests/fixtures/make_fixtures.sh "$images/update" --images-only --firmware-version 103 \
  --firmware-size "$firmware_size" --logic-version 101
bash tests/fixtures/make_fixtures.sh "$images/decoder" --images-only --firmware-version 103 \
  --firmware-size 8388608 --logic-version 0
bash tests/fixtures/make_fixtures.sh "$images/station" --images-only --firmware-version 103 \
  --firmware-size 32768 --logic-version 101
update_image=$images/update/K70COPFW.103
decoder_image=$images/decoder/K70COPFW.103
ls -l "$images"/*/*

load=$(cut -d ' ' -f 1-3 /proc/loadavg)
echo "== load average: $load (the figures want a quiet machine)"

# The wake-up latency request lasts while a descriptor of it stays open: this
# shell's, and the measuring programs' that inherit it.
idle="idle states as the system has them"
if [ "$hold_latency" = 1 ]; then
  if { exec {latency_fd}> /dev/cpu_dma_latency && printf '0' >&"$latency_fd"; } 2> /dev/null; then
    idle="processor wake-up latency held at 0 us (idle processors poll)"
  else
    idle="idle states as the system has them (/dev/cpu_dma_latency refused)"
  fi
fi
echo "== $idle"

echo "== krt700 update against the paced simulator (about two minutes for 512 KiB)"
"$build/bench/bench_update" --tool "$build/cli/krt700" --sim "$build/sim/krt700-sim" \
  --images "$images/update" < /dev/null > "$results/update.txt" || true
cat "$results/update.txt"

echo "== krt700 update of the firmware alone, record by record (about two minutes)"
"$build/bench/bench_update" --tool "$build/cli/krt700" --sim "$build/sim/krt700-sim" \
  --images "$images/update" --logic-version 101 < /dev/null > "$results/firmware.txt" || true
cat "$results/firmware.txt"

echo "== krt700 update --merge-records of the firmware alone (about one minute)"
"$build/bench/bench_update" --tool "$build/cli/krt700" --sim "$build/sim/krt700-sim" \
  --images "$images/update" --logic-version 101 --tool-option --merge-records < /dev/null \
  > "$results/firmware_merged.txt" || true
cat "$results/firmware_merged.txt"

echo "== micro benchmarks"
"$build/bench/bench_micro" --image="$decoder_image" --benchmark_out="$results/micro.json" \
  --benchmark_out_format=json < /dev/null | tee "$results/micro.txt" || true

echo "== decoder against srec_cat"
"$build/bench/bench_decoder" --image "$decoder_image" --runs 5 < /dev/null \
  > "$results/decoder.txt" || true
cat "$results/decoder.txt"

echo "== records store (SQLite): 10,000 records written, history --summary and the dashboard over 1,000,000"
"$build/bench/bench_records" --tool "$build/cli/krt700" --dir "$build/records" \
  --records 1000000 < /dev/null > "$results/records.txt" || true
cat "$results/records.txt"
echo "== krt700 station: idle slots, detection, a batch, the page (about five minutes)"
"$build/bench/bench_station" --tool "$build/cli/krt700" --images "$images/station" --slots 16 \
  --idle-s 20 --probes 5 < /dev/null > "$results/station.txt" || true
cat "$results/station.txt"
echo "== the page's server: event streams, idle connections (about fifteen seconds)"
"$build/bench/bench_web" < /dev/null > "$results/web.txt" || true
cat "$results/web.txt"

# name=value files
value() { sed -n "s/^$2=//p" "$1" 2> /dev/null | head -n 1 || true; }
u() { value "$results/update.txt" "$1"; }
f() { value "$results/firmware.txt" "$1"; }
m() { value "$results/firmware_merged.txt" "$1"; }
d() { value "$results/decoder.txt" "$1"; }
r() { value "$results/records.txt" "$1"; }
st() { value "$results/station.txt" "$1"; }
w() { value "$results/web.txt" "$1"; }
micro() {
  jq -r --arg name "$1" --arg field "$2" \
    '[.benchmarks[] | select(.name | startswith($name))][0][$field] // empty' \
    "$results/micro.json" 2> /dev/null || true
}
# at_most/at_least VALUE LIMIT: yes or no
at_most() { awk -v v="$1" -v l="$2" 'BEGIN { print (v != "" && v + 0 <= l + 0) ? "yes" : "no" }'; }
at_least() { awk -v v="$1" -v l="$2" 'BEGIN { print (v != "" && v + 0 >= l + 0) ? "yes" : "no" }'; }
fmt() { awk -v v="$1" -v f="$2" 'BEGIN { printf f, v }'; }

ratio=$(u ratio)
cpu=$(u cpu_share)
cpu_pct=$(awk -v c="$cpu" 'BEGIN { printf "%.2f", c * 100 }')
update_met=$(at_most "$ratio" 1.02)
[ "$(u clean_startup)" = 1 ] || update_met="no (the start-up was not the clean one)"
[ "$(u passed)" = 1 ] || update_met="no (the update failed)"
# The firmware alone: each run against the line bound of its own bytes, the
# merged one also against the data alone (image bytes x 10 / 115200).
firmware_met=$(at_most "$(f ratio)" 1.02)
[ "$(f passed)" = 1 ] || firmware_met="no (the update failed)"
merged_met=$(at_most "$(m ratio)" 1.02)
[ "$(m passed)" = 1 ] || merged_met="no (the update failed)"
data_bound=$(awk -v b="$firmware_size" 'BEGIN { printf "%.3f", b * 10 / 115200 }')
data_ratio=$(awk -v w="$(m wall_s)" -v b="$data_bound" 'BEGIN { if (w != "") printf "%.4f", w / b }')
data_met=$(at_most "$data_ratio" 1.12)
[ "$(m passed)" = 1 ] || data_met="no (the update failed)"
speedup=$(awk -v a="$(f wall_s)" -v b="$(m wall_s)" 'BEGIN { if (a != "" && b > 0) printf "%.2f", a / b }')
tps=$(micro BM_TransactProgramFlash items_per_second)
connect_ratio=$(micro BM_Connect ratio)
paced_ratio=$(micro BM_PacedReadFlash ratio)
decoder_ratio=$(d ratio)

row() { printf '| %-61s | %-34s | %-10s | %-3s |\n' "$@"; }
echo
echo "== figures (load average $load; $idle)"
row "Figure" "Measured" "Target" "Met"
printf '|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..63})" "$(printf -- '-%.0s' {1..36})" \
  "$(printf -- '-%.0s' {1..12})" "-----"
row "Update against the line bound: wall / bound (1)" \
  "$(fmt "$ratio" %.4f) ($(u wall_s) s / $(u bound_s) s)" "<= 1.02" "$update_met"
row "Update: the tool's turnaround, median / p99 / max (1)" \
  "$(u turnaround_us_median) / $(u turnaround_us_p99) / $(u turnaround_us_max) us" "-" "-"
row "Host CPU: tool's user + sys / wall, same run" \
  "${cpu_pct}% ($(u user_s) + $(u sys_s) s)" "<= 1%" "$(at_most "$cpu" 0.01)"
row "Firmware alone, record by record: wall / line bound (6)" \
  "$(fmt "$(f ratio)" %.4f) ($(f wall_s) s / $(f bound_s) s)" "<= 1.02" "$firmware_met"
row "Firmware alone, --merge-records: wall / line bound (6)" \
  "$(fmt "$(m ratio)" %.4f) ($(m wall_s) s / $(m bound_s) s)" "<= 1.02" "$merged_met"
row "Firmware alone, --merge-records: wall / data-only bound (6)" \
  "$(fmt "$data_ratio" %.4f) ($(m wall_s) s / $data_bound s)" "<= 1.12" "$data_met"
row "Firmware alone: record by record / --merge-records, wall" "${speedup}x" "-" "-"
row "Transactions per second, unpaced (2)" "$(fmt "$tps" %.0f)/s" ">= 10000/s" \
  "$(at_least "$tps" 10000)"
row "Decoder against srec_cat, 8 MiB image: their time / ours (3)" \
  "$(fmt "$decoder_ratio" %.1f)x ($(d peer_s) s / $(d ours_s) s)" ">= 5x" \
  "$(at_least "$decoder_ratio" 5)"
row "Paced ReadFlash of 512 bytes: wall / line (5)" \
  "$(fmt "$paced_ratio" %.4f) ($(fmt "$(micro BM_PacedReadFlash over_us)" %.0f) us over a transaction)" \
  "<= 1.05" "$(at_most "$paced_ratio" 1.05)"
row "Connect at the wanted rate: time / (300 ms + line) (4)" \
  "$(fmt "$connect_ratio" %.4f) ($(fmt "$(micro BM_Connect connect_ms)" %.1f) ms / $(fmt "$(micro BM_Connect bound_ms)" %.1f) ms)" \
  "<= 1.02" "$(at_most "$connect_ratio" 1.02)"
row "Records: 10,000 written, each its own transaction (7)" \
  "$(r insert_s) s ($(r insert_ms_per_record) ms a record)" "-" "-"
row "Records: history --summary over 1,000,000 records (7)" "$(r summary_s) s" "< 0.5 s" \
  "$(at_most "$(r summary_s)" 0.5)"
for answer in yield yield_station latest probe causes causes_station; do
  row "Records: dashboard /api/$answer over 1,000,000 records (7)" "$(r dashboard_${answer}_s) s" \
    "< 0.5 s" "$(at_most "$(r dashboard_${answer}_s)" 0.5)"
done
row "Station, 16 idle slots: CPU of one core (8)" \
  "$(awk -v c="$(st idle_cpu_share)" 'BEGIN { printf "%.2f%%", c * 100 }')" "< 2%" \
  "$(at_most "$(st idle_cpu_share)" 0.02)"
row "Station: a loader noticed after it answers, median / max (8)" \
  "$(st detect_ms_median) / $(st detect_ms_max) ms" "<= 1500 ms" \
  "$(at_most "$(st detect_ms_max)" 1500)"
row "Station: 16 slots' batch / one probe's time, wall (8)" \
  "$(fmt "$(st batch_ratio)" %.4f) ($(st batch_wall_s) s / $(st single_wall_s) s)" "<= 1.15" \
  "$(at_most "$(st batch_ratio)" 1.15)"
row "Station page: CPU of one core added, 16 busy slots, 5 watchers (8)" \
  "$(fmt "$(st page_added_core_percent)" %.2f)% ($(fmt "$(st page_cpu_share_with)" %.4f) / $(fmt "$(st page_cpu_share_without)" %.4f))" \
  "< 1%" "$(at_most "$(st page_added_core_percent)" 1)"
row "Page's server: CPU of one core, 5 watchers (9)" \
  "$(awk -v c="$(w cpu_share)" 'BEGIN { printf "%.3f%%", c * 100 }') ($(w us_per_message_watcher) us a message a watcher)" \
  "< 1%" "$(at_most "$(w cpu_share)" 0.01)"
row "Page's server: GET among 1,000 idle / alone, median (9)" \
  "$(fmt "$(w get_idle_ratio)" %.2f) ($(w get_ms_idle) ms / $(w get_ms_quiet) ms)" "-" "-"
echo
cat << NOTES
(1) krt700 update of a $firmware_size-byte firmware image ($(wc -l < "$update_image") S-record lines,
    16 data bytes each) and the logic, against krt700-sim --rate 115200 --pace.
    bound = (bytes received + bytes sent, as the simulator counted them on the
    line: frames with their escapes, wake-up bytes) x 10 / 115200
    + 0.300 s x the start-up's pauses
    = ($(u bytes_received) + $(u bytes_sent)) x 10 / 115200 + 0.300 x $(u pauses) = $(u bound_s) s
    (the loader already listens at 115200: one speed probe, one pause, no speed
    change). $(u requests) requests. Apart, as the simulator timed them: it wrote
    the last byte of its paced answers $(u answer_late_us_mean) us late on average,
    $(u answer_late_us_max) us at most (its own lateness); the tool's turnaround, from an
    answer's last byte written to the first byte of its next request read, was
    $(u turnaround_us_median) us median, $(u turnaround_us_p99) us p99, $(u turnaround_us_max) us at most, over
    $(u turnaround_count) answers ($(u turnaround_s_total) s in all).
(2) ProgramFlash of 16 data bytes, one after another, over a pseudo-terminal
    against an in-process krt::sim::Simulator answering at once.
(3) Ours: the image read as the flashing reads it (text mode, pieces of 255
    characters) and DecodeSRecord on every line, in a child process; theirs:
    srec_cat FILE -o /dev/null -binary. Best of 5 each, alternating, both
    from a warm cache. Ours: $(d ours_mib_per_s) MiB/s of S-record text.
(4) LinkOpen and the identification (codes 114 and 100), as one Connect
    attempt, against an in-process simulator paced at 115200 bit/s that
    already listens there; bound = 300 ms + the line time of the bytes both
    ways; mean of 8. (The target is ours; the pause is what the start-up
    prescribes.)
(5) ReadFlash of 512 bytes, 50 in a row, against an in-process simulator
    paced at 115200 bit/s; line = the bytes both ways as the simulator counted
    them x 10 / 115200. Per transaction: the simulator's lateness
    $(fmt "$(micro BM_PacedReadFlash sim_late_us)" %.0f) us, the tool's turnaround $(fmt "$(micro BM_PacedReadFlash turn_med_us)" %.0f) us median,
    $(fmt "$(micro BM_PacedReadFlash turn_p99_us)" %.0f) us p99, $(fmt "$(micro BM_PacedReadFlash turn_max_us)" %.0f) us at most.
(6) krt700 update of the same firmware image against krt700-sim at logic 1.01,
    so that only the firmware is programmed, record by record
    ($(f requests) requests, $(f bytes_received) + $(f bytes_sent) bytes on the line) and with
    --merge-records (1024 data bytes a request: $(m requests) requests, $(m bytes_received) + $(m bytes_sent)
    bytes). Line bound as in (1), of each run's own bytes; data-only bound =
    $firmware_size image bytes x 10 / 115200 = $data_bound s, what the data alone
    take on the line.
(7) bench_records: probe records of 4 stations over 30 days into an SQLite
    store (WAL, synchronous=FULL: each record's commit reaches the disk before
    the next probe); the summary is krt700 --records sqlite:FILE history
    --summary as a process, best of 3, reading the daily tallies the store
    keeps as records are written ($(r summary_lines) lines). history --limit 50 over
    the same file: $(r history_limit_s) s. The dashboard's answers: krt700
    dashboard over the same file, each answer asked over HTTP on 127.0.0.1 as
    the page asks it (a new connection each), best of 3; yield and causes over
    the 31 days, with and without one station; latest the newest 25; probe one
    serial number's history.
(8) bench_station: krt700 station over in-process krt700-sim lines. Idle: 16
    slots whose lines never answer for 20 s, then Ctrl-C; the station's user +
    sys time, its slot processes included, over the wall time. Detection: one
    line paced at the line rate whose probes' loaders start at 9600 bit/s,
    the station asking for 115200; from a probe coming on the line (the
    simulator's event) to the station's probe-found line, $(st detect_count) probes. Batch:
    the station from start to end with --count, one paced probe (firmware
    1.01 -> 1.03 of 32 KiB and the logic) on one slot, then one on each of 16.
    Page: 16 slots busy with paced probes one after another, $(st page_seconds) s
    measured after 5 s, once without --http and once with it and five
    watchers reading the event stream ($(st page_messages_per_watcher_s) messages a second each);
    the station process's own user + sys time (its slots left out) over the
    wall time, with / without; the figure is the difference.
(9) bench_web: the server in process, $(w watchers) watchers reading its event
    stream over 127.0.0.1 while a state of 16 slots ($(w message_bytes) bytes of JSON)
    is published 10 times a second for 10 s; the processor time of the
    server's threads and of the Publish calls over the wall time (the JSON's
    making is the page's, left out); every watcher heard the last message:
    $(w delivered_last). GET: the page on a new connection, median of 20, alone and
    with 1,000 connections opened and left idle (half with a header begun);
    with the default bound of $(w max_connections) open connections the newcomers evict
    the longest waiting; with a bound above 1,000 (all open): $(w get_ms_idle_open) ms.
Raw outputs: $results
NOTES
