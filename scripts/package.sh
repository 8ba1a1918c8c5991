#!/usr/bin/env bash
# Builds the Debian package, checks it with lintian, desktop-file-validate and
# appstreamcli, and tries it as installed: the programs, the manual pages
# (man, man -k), the bash completion, and an update of a simulated probe from
# an image the user added in ~/.local/share/krt700-setup/images.
#
#   scripts/package.sh [BUILD_DIR]   default build/package; an existing
#                                    Release or RelWithDebInfo build is reused
#
# The installed package is tried without a chroot: the .deb is unpacked with
# dpkg -x into a scratch root whose programs run as they are (their program
# directory is the scratch root's /opt/krt700-setup). As root in CI
# (CI=true), or with KRT_PACKAGE_INSTALL=1, the package is then installed with
# apt-get as well, its programs and manual page run from /usr/bin and
# /usr/share, and it is purged again.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
krt_ensure_packages "${KRT_PACKAGE_STAGE_PACKAGES[@]}"

build=${1:-build/package}
if [ -f "$build/CMakeCache.txt" ]; then
  type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
  case $type in
    Release | RelWithDebInfo) ;;
    *) echo "package.sh: $build is a '$type' build; give a Release or RelWithDebInfo one" >&2
       exit 2 ;;
  esac
  if grep -q '^KRT_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
    echo "package.sh: $build is built with sanitizers; give another build" >&2
    exit 2
  fi
  cmake -S . -B "$build" > /dev/null
else
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKRT_BUILD_TESTS=OFF \
    -DKRT_BUILD_BENCH=OFF > /dev/null
fi
cmake --build "$build" -j "$(nproc)"

echo "== package"
rm -f "$build"/krt700-setup*_*.deb "$build"/krt700-setup*_*.ddeb
(cd "$build" && cpack -G DEB > cpack.log 2>&1) || { cat "$build/cpack.log" >&2; exit 1; }
deb=$(ls "$build"/krt700-setup_*.deb)
ddeb=$(ls "$build"/krt700-setup-dbgsym_*.ddeb)
ls -l "$deb" "$ddeb"
dpkg-deb -f "$deb" Package Version Section Priority Depends

echo "== lintian"
# Errors and warnings fail; overrides carry their reasons in the package.
lintian_status=0
lintian --fail-on error,warning "$deb" "$ddeb" > "$build/lintian.log" 2>&1 ||
  lintian_status=$?
grep -v 'running with root privileges' "$build/lintian.log" || true
if [ "$lintian_status" != 0 ]; then
  echo "package.sh: lintian found errors or warnings" >&2
  exit 1
fi
echo "lintian: no errors or warnings; overridden, with their reason:"
sed 's/^/  /' packaging/lintian-overrides

work=$(mktemp -d "${TMPDIR:-/tmp}/krt700-package.XXXXXX")
sim_pid=
installed=0
cleanup() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2> /dev/null; then
    kill "$sim_pid" 2> /dev/null || true
    wait "$sim_pid" 2> /dev/null || true
  fi
  if [ "$installed" = 1 ]; then
    env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q -o DPkg::Lock::Timeout=120 \
      krt700-setup > /dev/null < /dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
root=$work/root
dpkg -x "$deb" "$root"
program_dir=$root/opt/krt700-setup
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
export QT_QPA_PLATFORM=offscreen

echo "== desktop entry and AppStream metainfo"
desktop-file-validate "$root/usr/share/applications/krt700-setup.desktop"
appstreamcli validate --no-net "$root/usr/share/metainfo/krt700-setup.metainfo.xml"
for size in 16x16 22x22 24x24 32x32 48x48 64x64 128x128 256x256; do
  icon=$root/usr/share/icons/hicolor/$size/apps/krt700-setup.png
  file "$icon" | grep -q "PNG image data, ${size/x/ x }," ||
    { echo "package.sh: $icon is not a $size PNG" >&2; exit 1; }
done
test -s "$root/usr/share/icons/hicolor/scalable/apps/krt700-setup.svg"

echo "== the programs, unpacked"
"$program_dir/krt700" --help | tee "$work/help.txt"
grep -q 'krt700-setup/images' "$work/help.txt"
"$program_dir/krt700-setup" --help
"$program_dir/krt700-sim" --help > /dev/null
readelf -S "$program_dir/krt700" | grep -q '\.debug_info' &&
  { echo "package.sh: krt700 is not stripped" >&2; exit 1; }

echo "== manual pages"
man_dir=$root/usr/share/man
mandb -q "$man_dir"
MANPATH=$man_dir man -k krt700 | tee "$work/apropos.txt"
for page in krt700 krt700-setup krt700-sim; do
  grep -q "^$page (1)" "$work/apropos.txt" ||
    { echo "package.sh: man -k krt700 does not list $page" >&2; exit 1; }
done
MANPATH=$man_dir MANWIDTH=80 man -P cat krt700 > "$work/man.txt"
sed -n '1,12p' "$work/man.txt"
grep -q 'UPDATE IMAGES' "$work/man.txt"

echo "== bash completion"
bash tests/packaging/completion_test.sh "$root/usr/share/bash-completion/completions/krt700"

echo "== an image the user added is the newest and is programmed"
# Beside the program: firmware 1.02 and logic 1.01. In the user's directory:
# firmware 1.03, and entries of an image's name that are a directory and a
# FIFO, which are passed over.
bash tests/fixtures/make_fixtures.sh "$work/beside" --images-only --firmware-version 102 \
  --firmware-size 4096 --logic-version 101 > /dev/null
bash tests/fixtures/make_fixtures.sh "$work/added" --images-only --firmware-version 103 \
  --firmware-size 4096 --logic-version 101 > /dev/null
cp "$work/beside"/* "$program_dir/"
user_images=$XDG_DATA_HOME/krt700-setup/images
mkdir -p "$user_images/K70COPFW.199"
cp "$work/added/K70COPFW.103" "$user_images/"
mkfifo "$user_images/K70COPFW.198"
ls -l "$program_dir" "$user_images"

# Starts SIM (a krt700-sim) with a probe at firmware 1.02 and logic 1.00,
# reached through $link.
link=$work/probe
start_sim() {
  rm -f "$link" "$work/sim.out"
  "$1" --rate 115200 --firmware-version 102 --logic-version 100 \
    --link "$link" > "$work/sim.out" 2> "$work/sim.err" < /dev/null &
  sim_pid=$!
  for _ in $(seq 200); do
    [ -s "$work/sim.out" ] && [ -e "$link" ] && return 0
    kill -0 "$sim_pid" 2> /dev/null || { cat "$work/sim.err" >&2; exit 1; }
    sleep 0.05
  done
  echo "package.sh: the simulator did not start" >&2
  exit 1
}
stop_sim() {
  kill "$sim_pid"
  wait "$sim_pid" 2> /dev/null || true
  sim_pid=
}
start_sim "$program_dir/krt700-sim"
krt700() { timeout 120 "$program_dir/krt700" --port "$link" --speed 115200 "$@" < /dev/null; }
krt700 identify | tee "$work/before.txt"
grep -q 'Newest: firmware 1.03  logic 1.01' "$work/before.txt"
krt700 update | tail -n 4
krt700 identify | tee "$work/after.txt"
grep -q 'firmware 1.03  logic 1.01' <(grep '^Probe:' "$work/after.txt")
krt700 verify | tail -n 1
stop_sim
unset -f krt700

if [ "$(id -u)" = 0 ] && { [ "${CI:-}" = true ] || [ "${KRT_PACKAGE_INSTALL:-0}" = 1 ]; }; then
  echo "== installed with apt-get"
  krt_finish_interrupted_dpkg
  if dpkg-query -W krt700-setup > /dev/null 2>&1; then
    # On a CI machine, which starts fresh, it can only be left over from a run
    # that was cut off; anywhere else it is the user's own, and stays.
    if [ "${CI:-}" != true ]; then
      echo "package.sh: krt700-setup is installed already; not touching it" >&2
      exit 1
    fi
    echo "package.sh: purging krt700-setup left over from an earlier run"
    env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q -o DPkg::Lock::Timeout=120 \
      krt700-setup > /dev/null < /dev/null
  fi
  installed=1
  env DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=120 \
    "$(realpath "$deb")" < /dev/null > "$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; exit 1; }
  [ "$(command -v krt700)" = /usr/bin/krt700 ] && [ "$(readlink -f /usr/bin/krt700)" = /opt/krt700-setup/krt700 ]
  /usr/bin/krt700 --help | head -n 3
  /usr/bin/krt700-setup --help | head -n 1
  # Through the link in /usr/bin the program's directory is still
  # /opt/krt700-setup, which holds no image, and the user's image is found.
  start_sim /usr/bin/krt700-sim
  timeout 120 /usr/bin/krt700 --port "$link" --speed 115200 identify < /dev/null |
    tee "$work/installed.txt"
  stop_sim
  grep -q 'Newest: firmware 1.03  logic unknown' "$work/installed.txt"
  if [ -e /usr/share/man/man1/krt700.1.gz ]; then
    MANWIDTH=80 man -P cat krt700 | head -n 6
    mandb -q
    man -k krt700
  else
    echo "(this system's dpkg configuration leaves out manual pages)"
  fi
  env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q -o DPkg::Lock::Timeout=120 \
    krt700-setup > /dev/null < /dev/null
  installed=0
  if dpkg-query -W -f='${Status}' krt700-setup 2> /dev/null | grep -q 'install ok installed'; then
    echo "package.sh: krt700-setup is still installed after the purge" >&2
    exit 1
  fi
  echo "installed, run and purged again"
elif [ "$(id -u)" = 0 ]; then
  echo "== installed with apt-get: left out (CI=true or KRT_PACKAGE_INSTALL=1 asks for it)"
else
  echo "== installed with apt-get: left out (needs root)"
fi
echo "== package checks passed: $deb"
