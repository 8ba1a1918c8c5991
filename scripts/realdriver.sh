#!/usr/bin/env bash
# The tool through the kernel's real serial drivers (ftdi_sio on an emulated
# USB adapter, 8250 on an emulated 16550) in a virtual machine, against
# krt700-sim on this machine: tests/realdriver/run.sh on a build that holds
# krt700 and krt700-sim.
#
#   scripts/realdriver.sh [BUILD_DIR] [run.sh options]   BUILD_DIR default build/ci
#
# Downloaded packages are kept in build/realdriver, so a rerun fetches nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/ci
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  build=$1
  shift
fi
if [ ! -x "$build/cli/krt700" ] || [ ! -x "$build/sim/krt700-sim" ]; then
  cmake --build "$build" --target krt700 krt700-sim
fi
exec bash tests/realdriver/run.sh --build "$build" --latency --discovery "$@"
