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
krt_ensure_packages g++-mingw-w64-x86-64-posix wine64 googletest binutils

jobs=$(nproc 2>/dev/null || echo 2)
build=build/win64

# Wine: no display (wineboot would wait for one), no Mono or Gecko installer,
# no debug chatter. The prefix is made once (wineboot -u, about 15 s).
export WINEPREFIX="$PWD/build/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver
stop_wine() { "$WINESERVER" -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "== windows: making the Wine prefix"
  mkdir -p "$WINEPREFIX"
  timeout 300 "$WINE" wineboot -u >/dev/null 2>&1
  "$WINESERVER" -w
fi

echo "== windows: cross build (warnings as errors)"
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKRT_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs"
cmake --build "$build" -j "$jobs" --target windows_tests

echo "== windows: unit tests under Wine"
timeout 600 "$WINE" "$build/tests/windows/windows_tests.exe" --gtest_brief=0

echo "== windows: all tests passed"
