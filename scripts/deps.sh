# Installs what a fresh Debian 12 machine lacks for building, testing and
# running the project. Sourced by the other scripts.
#
#   cmake, ninja-build, g++        the build
#   clang, libclang-rt-14-dev      the fuzz targets (libFuzzer) and its sanitizers
#   libgtest-dev, libgmock-dev     the test suite
#   libbenchmark-dev               bench/
#   qt6-base-dev                   the dialog (Qt 6 Widgets)
#   binutils                       objcopy makes the S-record test fixtures
#   srecord                        srec_cat, the peer the decoder is measured against
#   xvfb, x11-apps                 screenshots of the dialog
#   dpkg-dev, file                 the .deb: CPack runs dpkg-shlibdeps for its dependencies
#                                  and file to find the programs to scan
#   nlohmann-json3-dev             header-only JSON parser: krt700 reads back its JSON Lines
#   libsqlite3-dev, libpq-dev      the records store's two back ends (SQLite file, PostgreSQL)
#   libssl-dev                     libcrypto: SHA-256 of the images, the records' UUIDs
#   postgresql                     the records tests' throw-away cluster (initdb, pg_ctl)
#   sqlite3                        the command-line shell the docs name for backups
#   libboost-dev                   Boost.Beast and Boost.Asio (header-only): the HTTP server of the
#                                  station page and the dashboard, one thread for every connection
KRT_PACKAGES=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev
              libbenchmark-dev qt6-base-dev binutils srecord xvfb x11-apps dpkg-dev file
              nlohmann-json3-dev libsqlite3-dev libpq-dev libssl-dev postgresql sqlite3
              libboost-dev)

# What the other stages install on top, stage by stage (each script also
# names its own, so that it runs alone): scripts/test.sh installs those of
# every stage it runs at its start, so that a run calls apt-get update and
# apt-get install once and the stages then find nothing missing.
KRT_FORMAT_PACKAGES=(clang-format)                                            # scripts/check_format.sh
KRT_PACKAGE_STAGE_PACKAGES=(lintian desktop-file-utils appstream man-db)      # scripts/package.sh
KRT_REALDRIVER_PACKAGES=(qemu-system-x86 kmod gcc libc6-dev)                  # tests/realdriver/run.sh
KRT_WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix wine64 fonts-wine googletest binutils # scripts/windows.sh
                      dpkg-dev tcl) # apt-get source sqlite3; tcl makes its sqlite3.c
KRT_WINDOWS_DIALOG_PACKAGES=("${KRT_WINDOWS_PACKAGES[@]}" xvfb x11-apps imagemagick
                             xdotool)                                         # scripts/windows_dialog.sh
KRT_BROWSER_PACKAGES=(chromium chromium-driver python3-selenium)              # scripts/browser_test.sh

# Another apt-get or dpkg (an unattended upgrade, a second install) holds the
# package system's locks; apt-get is told to wait for them itself
# (DPkg::Lock::Timeout), dpkg --configure -a and apt-get update are run only
# once they are free. At most KRT_APT_LOCK_WAIT seconds (default 600), then
# the run goes on and the command says what holds the lock.
KRT_APT_LOCK_WAIT=${KRT_APT_LOCK_WAIT:-600}
KRT_APT_OPTIONS=(-o "DPkg::Lock::Timeout=$KRT_APT_LOCK_WAIT")
krt_wait_for_apt_lock() {
  local locks='/var/lib/dpkg/lock-frontend|/var/lib/dpkg/lock|/var/lib/apt/lists/lock|/var/cache/apt/archives/lock'
  local waited=0
  command -v lslocks > /dev/null || return 0
  while lslocks -n -o PATH 2> /dev/null | grep -qxE "$locks"; do
    if [ "$waited" -ge "$KRT_APT_LOCK_WAIT" ]; then
      echo "another apt-get or dpkg still holds the package system after $waited s; going on" >&2
      return 0
    fi
    [ "$waited" = 0 ] && echo "waiting for another apt-get or dpkg to finish (at most $KRT_APT_LOCK_WAIT s)"
    sleep 2
    waited=$((waited + 2))
  done
}

# An install that was cut off (a killed apt-get, a machine switched off)
# leaves dpkg "interrupted", and apt-get then refuses every install until
# dpkg --configure -a finishes the packages it left half-configured.
krt_finish_interrupted_dpkg() {
  if [ -n "$(ls -A /var/lib/dpkg/updates 2>/dev/null)" ] || [ -n "$(dpkg --audit 2>/dev/null)" ]; then
    krt_wait_for_apt_lock
    echo "dpkg was interrupted earlier; finishing its work first (dpkg --configure -a)"
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive dpkg --configure -a </dev/null
  fi
}

# The package lists, fetched at most once a run: scripts/test.sh and every
# script it starts share KRT_APT_UPDATED.
# Source packages (apt-get source sqlite3, for the Windows build's SQLite):
# a deb-src entry for each Debian archive that the machine's deb822 sources
# name, in a file of its own beside them, written before the one apt-get
# update and rewritten only when it changes.
krt_add_deb_src() {
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
  local dir=/etc/apt/sources.list.d target=/etc/apt/sources.list.d/krt700-deb-src.sources
  local f wanted=""
  for f in "$dir"/debian.sources; do
    [ -f "$f" ] || continue
    # Each "Types: deb" stanza again as "Types: deb-src"; everything else kept.
    wanted+=$(awk 'BEGIN { RS = ""; ORS = "\n\n" }
                   /(^|\n)Types:[ \t]*deb[ \t]*(\n|$)/ {
                     sub(/Types:[ \t]*deb[ \t]*(\n|$)/, "Types: deb-src\n"); print }' "$f")
  done
  [ -n "$wanted" ] || return 0
  if [ "$(cat "$target" 2>/dev/null)" != "$wanted" ]; then
    printf '%s\n' "$wanted" | "${sudo[@]}" tee "$target" >/dev/null
  fi
}

krt_apt_update() {
  [ "${KRT_APT_UPDATED:-0}" = 1 ] && return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
  krt_add_deb_src
  krt_wait_for_apt_lock
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q "${KRT_APT_OPTIONS[@]}" </dev/null
  export KRT_APT_UPDATED=1
}

krt_ensure_packages() {
  local missing=()
  local p
  for p in "${KRT_PACKAGES[@]}" "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
  krt_finish_interrupted_dpkg
  krt_apt_update
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    "${KRT_APT_OPTIONS[@]}" "${missing[@]}" </dev/null
}

# The packages of every stage scripts/test.sh runs, at once; the same KRT_SKIP_*
# variables leave a stage's packages out.
krt_ensure_all_packages() {
  local wanted=()
  [ "${KRT_SKIP_FORMAT:-0}" = 1 ] || wanted+=("${KRT_FORMAT_PACKAGES[@]}")
  [ "${KRT_SKIP_PACKAGE:-0}" = 1 ] || wanted+=("${KRT_PACKAGE_STAGE_PACKAGES[@]}")
  [ "${KRT_SKIP_REALDRIVER:-0}" = 1 ] || wanted+=("${KRT_REALDRIVER_PACKAGES[@]}")
  [ "${KRT_SKIP_WINDOWS:-0}" = 1 ] || wanted+=("${KRT_WINDOWS_PACKAGES[@]}")
  [ "${KRT_SKIP_WINDOWS_DIALOG:-0}" = 1 ] || wanted+=("${KRT_WINDOWS_DIALOG_PACKAGES[@]}")
  [ "${KRT_SKIP_BROWSER:-0}" = 1 ] || wanted+=("${KRT_BROWSER_PACKAGES[@]}")
  krt_ensure_packages "${wanted[@]}" "$@"
}
