#!/usr/bin/env bash
# The Windows dialog krt700-setup.exe under Wine on a virtual X display.
#
# Cross-builds krt700-setup.exe and its driver (tests/windows/
# setup_dialog_driver.cpp), then runs the driver's scenarios against
# krt700-sim through Wine's COM port mapping and checks the registry with
# `wine reg query`: the dialog opens with the defaults from an empty
# registry and the template's controls, the system menu's About entry opens
# the About box, Cancel stores nothing; Connect and Update pass, a text too
# long and a refused IP address keep the dialog open, OK stores the five
# values. Takes the screenshots docs/dialog-windows.png and
# docs/about-windows.png of krt700-setup.exe itself with --screenshots.
#
#   bash scripts/windows_dialog.sh [--screenshots]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
# fonts-wine: Wine's own "MS Sans Serif" and the other fonts dialogs are
# drawn with (without it Wine falls back to whatever fontconfig offers).
krt_ensure_packages "${KRT_WINDOWS_DIALOG_PACKAGES[@]}"

screenshots=0
[ "${1:-}" = --screenshots ] && screenshots=1

jobs=$(nproc 2>/dev/null || echo 2)
build=build/win64
# The prefix scripts/windows.sh uses too (scripts/wine_common.sh).
source scripts/wine_common.sh
krt_wine_env

# A display of our own: the first free number from 90 on.
display=90
while [ -e "/tmp/.X$display-lock" ] || [ -e "/tmp/.X11-unix/X$display" ]; do
  display=$((display + 1))
done
Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
export DISPLAY=":$display"
for _ in $(seq 100); do
  [ -e "/tmp/.X11-unix/X$display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.1
done
if ! kill -0 "$xvfb_pid" 2>/dev/null || [ ! -e "/tmp/.X11-unix/X$display" ]; then
  echo "== windows dialog: Xvfb did not start on display :$display" >&2
  kill "$xvfb_pid" 2>/dev/null || true
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/krt700-wine-dialog.XXXXXX")
cleanup() {
  stop_sims
  stop_wine
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

krt_wine_prefix "windows dialog"

echo "== windows dialog: cross build"
krt_cross_configure "$build"
cmake --build "$build" -j "$jobs" --target krt700-setup setup_dialog_driver
krt_build_sim "$jobs"

# No window manager on the display: Wine draws the caption, the system menu
# button and the close box itself. COM7 is the simulator's link.
ports_key='HKLM\Software\Wine\Ports'
settings_key='HKCU\Software\Kelvaro\Tovlane\KRT700 PPC6xx/7xx'
krt_wine 60 reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /t REG_SZ /d N /f >/dev/null
krt_wine 60 reg add "$ports_key" /v COM7 /t REG_SZ /d "$work/com7" /f >/dev/null
krt_wine 60 reg add "$ports_key" /v COM9 /t REG_SZ /d "$work/nothing-here" /f >/dev/null
krt_wine 60 reg delete "$settings_key" /f >/dev/null 2>&1 || true
krt_wine_restart

start_sim() { krt_start_sim "$work/com7" "$work/sim" "$@"; }

# The programs with update images (firmware 1.03, logic 1.01) beside them,
# where the dialog looks for the newest versions.
app="$work/app"
bash tests/fixtures/make_fixtures.sh "$app" --images-only --firmware-version 103 \
  --firmware-size 65536 --logic-version 101 >/dev/null
cp "$build/app/krt700-setup.exe" "$build/tests/windows/setup_dialog_driver.exe" "$app/"
mkdir -p "$work/bare"
cp "$build/tests/windows/setup_dialog_driver.exe" "$work/bare/"

failures=0
# scenario NAME DRIVER: runs the driver's scenario NAME; its checks are printed.
scenario() {
  local got=0
  echo "-- $1"
  krt_wine 900 "$2" "$1" >"$work/$1.out" 2>&1 || got=$?
  sed 's/^/   /' "$work/$1.out"
  if [ "$got" != 0 ]; then
    echo "[ FAILED ] scenario $1: exit status $got"
    failures=$((failures + 1))
  fi
}
# registry NAME PATTERN...: `reg query` of the settings key matches every
# PATTERN; "absent" for a key that must not exist (reg says it finds none).
registry() {
  local name=$1
  shift
  local got=0
  krt_wine 60 reg query "$settings_key" >"$work/reg.raw" 2>&1 || got=$?
  tr -d '\r' <"$work/reg.raw" >"$work/reg.out"
  if [ "$1" = absent ]; then
    # Only reg's own word that the key is not there counts, never any
    # failure of reg (a Wine that did not start, a time-out).
    if [ "$got" = 1 ] && grep -q 'Unable to find the specified registry key' "$work/reg.out"; then
      echo "[ PASSED ] $name: nothing stored"
    else
      echo "[ FAILED ] $name: reg query did not say the key is absent (exit status $got)"
      sed 's/^/    /' "$work/reg.out"
      failures=$((failures + 1))
    fi
    return
  fi
  local p
  for p in "$@"; do
    if grep -Eq "$p" "$work/reg.out"; then
      echo "[ PASSED ] $name: $p"
    else
      echo "[ FAILED ] $name: no $p"
      sed 's/^/    /' "$work/reg.out"
      failures=$((failures + 1))
    fi
  done
}

echo "== windows dialog: opening, template, system menu, About box, Cancel"
scenario open "$work/bare/setup_dialog_driver.exe"
registry "after Cancel" absent

echo "== windows dialog: Connect, Update, refused texts, OK (krt700-sim on COM7)"
krt_wine 60 reg add "$settings_key" /v ComPort /t REG_DWORD /d 6 /f >/dev/null
krt_wine 60 reg add "$settings_key" /v Baudrate /t REG_DWORD /d 4 /f >/dev/null
# Paced at the line rate: Update lasts long enough (about 15 s) for the
# checks made while it runs.
start_sim --pace --firmware-version 102 --logic-version 100
scenario connect "$app/setup_dialog_driver.exe"
stop_sims
registry "after OK" 'Baudrate +REG_DWORD +0x3$' 'ComPort +REG_DWORD +0x6$' \
  'KrtIP +REG_SZ +10\.1\.2\.3$' 'Subnet +REG_SZ +255\.255\.0\.0$' 'Gateway +REG_SZ +10\.1\.2\.1$'
krt_wine 60 reg delete "$settings_key" /f >/dev/null 2>&1 || true

echo "== windows dialog: settings of the wrong types, a dead port, the close box"
krt_wine 60 reg add "$settings_key" /v ComPort /t REG_DWORD /d 8 /f >/dev/null
krt_wine 60 reg add "$settings_key" /v Baudrate /t REG_SZ /d 4 /f >/dev/null
krt_wine 60 reg add "$settings_key" /v KrtIP /t REG_DWORD /d 1 /f >/dev/null
scenario dead-port "$work/bare/setup_dialog_driver.exe"
registry "after the close box" 'Baudrate +REG_SZ +4$' 'KrtIP +REG_DWORD +0x1$'
krt_wine 60 reg delete "$settings_key" /f >/dev/null 2>&1 || true

if [ "$screenshots" = 1 ]; then
  echo "== windows dialog: screenshots of krt700-setup.exe"
  # shot FILE CAPTION: the window of that caption, as it is on the display.
  shot() {
    local id
    id=$(timeout 60 xdotool search --sync --onlyvisible --name "^$2\$" | head -n 1)
    sleep 1  # let it finish painting
    import -window "$id" "$1"
    echo "wrote $1"
  }
  krt_wine 300 "$app/krt700-setup.exe" >/dev/null 2>&1 &
  setup_pid=$!
  shot docs/dialog-windows.png "KRT700 Update/Setup"
  krt_wine 120 "$app/setup_dialog_driver.exe" post-about
  shot docs/about-windows.png "About Tovlane Setup"
  krt_wine 120 "$app/setup_dialog_driver.exe" close
  wait "$setup_pid"
fi

if [ "$failures" != 0 ]; then
  echo "== windows dialog: $failures check(s) failed"
  exit 1
fi
echo "== windows dialog: all tests passed"
