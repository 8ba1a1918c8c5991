# Sourced by scripts/windows.sh and scripts/windows_dialog.sh: Wine in one
# prefix both share (no Mono or Gecko installer, no debug chatter), made once;
# every Wine run bounded in time; the cross build's configuration; the Linux
# simulator, started behind the paths Wine's COM ports name.

WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver

# The one prefix of the Windows scripts. It is made after fonts-wine is
# installed (both scripts ask for it): Wine copies its fonts (the dialog's
# "MS Sans Serif", Marlett for the caption buttons) into a prefix when it
# makes it.
KRT_WINE_PREFIX="$PWD/build/wine-prefix"

# krt_wine_env [PREFIX]: Wine's settings for this run.
krt_wine_env() {
  export WINEPREFIX=${1:-$KRT_WINE_PREFIX}
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
}

# krt_wine SECONDS ARGS...: runs "wine ARGS..." for at most SECONDS; past
# that it is ended, says so on standard error and gives status 124.
krt_wine() {
  local limit=$1 got=0
  shift
  timeout -k 10 "$limit" "$WINE" "$@" || got=$?
  if [ "$got" = 124 ] || [ "$got" = 137 ]; then
    echo "wine $*: no end after $limit s; ended" >&2
    return 124
  fi
  return "$got"
}

stop_wine() { "$WINESERVER" -k >/dev/null 2>&1 || true; }

# krt_wine_start: a Wine server that stays until stop_wine. Without it the
# server ends a few seconds after each program, and a program started while
# it shuts down loses its connection ("wine client error ... Connection reset
# by peer") through no fault of its own. Its own output (it lists its
# objects when a terminal it holds hangs up) is not the run's.
krt_wine_start() { "$WINESERVER" -p >/dev/null 2>&1 || true; }

# krt_wine_prefix LABEL: makes the prefix once (wineboot -u, about 15 s),
# then starts the server.
krt_wine_prefix() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "== $1: making the Wine prefix"
    mkdir -p "$WINEPREFIX"
    krt_wine 300 wineboot -u >/dev/null
    timeout 60 "$WINESERVER" -w || echo "the Wine server did not end within 60 s" >&2
  fi
  krt_wine_start
}

# krt_wine_restart: Wine takes up the COM port mapping when it starts again.
krt_wine_restart() {
  stop_wine
  timeout 60 "$WINESERVER" -w >/dev/null 2>&1 || true
  krt_wine_start
}

# krt_sqlite_amalgamation: the records store's SQLite for the Windows build,
# from Debian's sqlite3 source package (apt-get source, through the deb-src
# entry that scripts/deps.sh adds before its apt-get update). Its tarball
# holds the canonical sources only, so the one-file sqlite3.c is made on this
# machine (configure, make sqlite3.c: tclsh). Kept under build/sqlite and
# made once; sets KRT_SQLITE_SOURCE_DIR to the folder holding sqlite3.c.
krt_sqlite_amalgamation() {
  local root=$PWD/build/sqlite
  KRT_SQLITE_SOURCE_DIR=$root/amalgamation
  [ -s "$KRT_SQLITE_SOURCE_DIR/sqlite3.c" ] && [ -s "$KRT_SQLITE_SOURCE_DIR/sqlite3.h" ] && return 0
  mkdir -p "$root/source"
  local tree
  tree=$(find "$root/source" -mindepth 1 -maxdepth 1 -type d -name 'sqlite3-*' | head -1)
  if [ -z "$tree" ]; then
    krt_apt_update
    (cd "$root/source" && apt-get source -q sqlite3 </dev/null)
    tree=$(find "$root/source" -mindepth 1 -maxdepth 1 -type d -name 'sqlite3-*' | head -1)
    [ -n "$tree" ] || { echo "apt-get source sqlite3 gave no source tree" >&2; return 1; }
  fi
  rm -rf "$root/host"
  mkdir -p "$root/host"
  (cd "$root/host" && nice -n 19 "$tree/configure" >configure.log 2>&1 &&
    nice -n 19 make sqlite3.c >make.log 2>&1) || {
    echo "making sqlite3.c failed: see $root/host/*.log" >&2
    return 1
  }
  mkdir -p "$KRT_SQLITE_SOURCE_DIR"
  cp "$root/host/sqlite3.c" "$root/host/sqlite3.h" "$KRT_SQLITE_SOURCE_DIR/"
}

# krt_cross_configure BUILD: the Windows build, warnings as errors. Optimised
# as the Linux programs are (-O2) but without debug information: the archive's
# programs are stripped and no Windows debugger reads mingw's DWARF, and the
# build compiles about a fifth faster without it.
krt_cross_configure() {
  krt_sqlite_amalgamation
  cmake -S . -B "$1" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DKRT_WERROR=ON \
    -DKRT_SQLITE_SOURCE_DIR="$KRT_SQLITE_SOURCE_DIR" >/dev/null
}

# krt_build_sim JOBS: the Linux simulator the Windows programs talk to; sets
# `sim` to its path. scripts/test.sh hands down the one its own build made
# (KRT_SIM), so that a run builds the simulator once.
krt_build_sim() {
  if [ -n "${KRT_SIM:-}" ] && [ -x "$KRT_SIM" ]; then
    sim=$(readlink -f "$KRT_SIM")
    return 0
  fi
  local sim_build=build/win-sim
  cmake -S . -B "$sim_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKRT_BUILD_GUI=OFF \
    -DKRT_BUILD_TESTS=OFF -DKRT_BUILD_BENCH=OFF -DKRT_WERROR=ON >/dev/null
  cmake --build "$sim_build" -j "$1" --target krt700-sim
  sim="$PWD/$sim_build/sim/krt700-sim"
}

sim_pids=()
stop_sims() {
  local pid
  for pid in "${sim_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  sim_pids=()
}

# krt_start_sim LINK LOG [simulator options]: a simulated probe whose
# pseudo-terminal LINK points at; its outputs in LOG.out and LOG.err.
krt_start_sim() {
  local link=$1 log=$2
  shift 2
  "$sim" --link "$link" "$@" >"$log.out" 2>"$log.err" </dev/null &
  sim_pids+=($!)
  for _ in $(seq 200); do
    [ -e "$link" ] && return 0
    sleep 0.05
  done
  echo "the simulator behind $link did not start" >&2
  cat "$log.err" >&2
  return 1
}
