#!/usr/bin/env bash
# Builds the project and passes the whole test suite: first a build with
# warnings as errors, then the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, then a short run of every fuzz target over its
# seed corpus.
#
#   scripts/test.sh             everything
#   KRT_SKIP_ASAN=1 ...         leave out the sanitizer pass
#   KRT_SKIP_FUZZ=1 ...         leave out the fuzz runs
#   KRT_SKIP_PACKAGE=1 ...      leave out the Debian package checks (scripts/package.sh)
#   KRT_SKIP_REALDRIVER=1 ...   leave out krt700 through the kernel's serial drivers (scripts/realdriver.sh)
#   KRT_SKIP_WINDOWS=1 ...      leave out the Windows build and its tests under Wine (scripts/windows.sh)
#   KRT_SKIP_WINDOWS_DIALOG=1   leave out the Windows dialog under Wine (scripts/windows_dialog.sh)
#   KRT_SKIP_BROWSER=1 ...      leave out the pages in a real browser (scripts/browser_test.sh)
#   KRT_FUZZ_SECONDS=N ...      seconds a fuzz target (default 20)
#   KRT_FUZZ_JOBS=N ...         fuzz targets run at once (default one a core)
#   KRT_CTEST_JOBS=N ...        tests ctest runs at once (default four a core)
#
# Every stage's packages are installed at the start, with one apt-get update;
# at the end (also after a failure) a table gives each stage's time, and
# names the stages left out.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

# stage NAME COMMAND...: runs one stage and notes its time for the table.
stage_names=()
stage_times=()
stage_results=()
stage_start=0
stage() {
  local name=$1
  stage_start=$SECONDS
  shift
  stage_names+=("$name")
  stage_times+=(-1)
  stage_results+=(failed)
  "$@"
  stage_times[-1]=$((SECONDS - stage_start))
  stage_results[-1]=passed
}
# skipped NAME: a stage left out by its KRT_SKIP_* variable, for the table.
skipped() {
  stage_names+=("$1")
  stage_times+=(0)
  stage_results+=(skipped)
}
print_stage_times() {
  local i
  [ ${#stage_names[@]} -gt 0 ] || return 0
  echo "== stage times"
  printf '| %-44s | %-7s | %8s |\n' stage result time
  printf '|%s|\n' "----------------------------------------------|---------|----------"
  for i in "${!stage_names[@]}"; do
    local t=${stage_times[$i]}
    [ "$t" -ge 0 ] || t=$((SECONDS - stage_start))  # the stage that failed
    printf '| %-44s | %-7s | %5d:%02d |\n' "${stage_names[$i]}" "${stage_results[$i]}" \
      $((t / 60)) $((t % 60))
  done
  printf '| %-44s | %-7s | %5d:%02d |\n' "whole run" "" $((SECONDS / 60)) $((SECONDS % 60))
}
SECONDS=0
trap print_stage_times EXIT

stage "packages (one apt-get update)" krt_ensure_all_packages

export QT_QPA_PLATFORM=offscreen
jobs=$(nproc)
# The tests spend most of their time waiting on the line's deadlines and
# pauses, not on a processor: ctest runs four a core (KRT_CTEST_JOBS).
ctest_jobs=${KRT_CTEST_JOBS:-$((jobs * 4))}

run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DKRT_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest -j "$ctest_jobs" --output-on-failure --timeout 600)
}

# The fault matrix's rows, as its cases wrote them during the suite.
print_fault_matrix() {
  local dir=$1/tests/faults/matrix
  ls "$dir"/*.row >/dev/null 2>&1 || return 0
  echo "== fault matrix ($1)"
  printf '| %-9s | %-32s | %-6s | %-36s | %8s | %-6s | %-9s |\n' flow fault kind \
    "final status" time honest then
  printf '|%s|\n' "-----------|----------------------------------|--------|--------------------------------------|----------|--------|-----------"
  cat "$dir"/*.row
}

if [ "${KRT_SKIP_LAYERS:-0}" != 1 ]; then
  echo "== include layers"
  stage "include layers" bash scripts/check_layers.sh
else
  skipped "include layers"
fi
if [ "${KRT_SKIP_FORMAT:-0}" != 1 ]; then
  echo "== clang-format"
  stage clang-format bash scripts/check_format.sh
else
  skipped clang-format
fi

echo "== build and test (warnings as errors)"
rm -rf build/ci/tests/faults/matrix
stage "build and test (warnings as errors)" run_suite build/ci -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKRT_TEST_DEBUG_INFO=OFF
print_fault_matrix build/ci
# The simulator of this build serves the later stages, so that none builds
# another (the Windows scripts' krt_build_sim may take it from KRT_SIM).
export KRT_SIM=$PWD/build/ci/sim/krt700-sim

if [ "${KRT_SKIP_BROWSER:-0}" != 1 ]; then
  echo "== pages in a real browser (headless Chromium)"
  stage "pages in a real browser" bash scripts/browser_test.sh build/ci
else
  skipped "pages in a real browser"
fi

if [ "${KRT_SKIP_ASAN:-0}" != 1 ]; then
  echo "== build and test under ASan + UBSan"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
  stage "build and test under ASan + UBSan" \
    run_suite build/ci-asan -DCMAKE_BUILD_TYPE=Debug -DKRT_SANITIZE=ON -DKRT_BUILD_BENCH=OFF
else
  skipped "build and test under ASan + UBSan"
fi

fuzz_targets() {
  cmake -S . -B build/ci-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DKRT_FUZZ=ON -DKRT_BUILD_TESTS=OFF -DKRT_BUILD_GUI=OFF \
    -DKRT_BUILD_BENCH=OFF -DKRT_WERROR=ON
  # The fuzz targets and what they link; the programs are the other builds'.
  cmake --build build/ci-fuzz -j "$jobs" --target fuzz_targets
  scripts/fuzz.sh build/ci-fuzz "${KRT_FUZZ_SECONDS:-20}"
}
if [ "${KRT_SKIP_FUZZ:-0}" != 1 ] && [ -f tests/fuzz/CMakeLists.txt ]; then
  echo "== fuzz targets, ${KRT_FUZZ_SECONDS:-20} s each"
  stage "fuzz targets" fuzz_targets
else
  skipped "fuzz targets"
fi
if [ "${KRT_SKIP_PACKAGE:-0}" != 1 ]; then
  echo "== Debian package (lintian, installed programs, manual pages)"
  # Also installed with apt-get and purged again, whether or not CI is set.
  stage "Debian package" env KRT_PACKAGE_INSTALL=1 bash scripts/package.sh build/ci
else
  skipped "Debian package"
fi
if [ "${KRT_SKIP_REALDRIVER:-0}" != 1 ]; then
  echo "== krt700 through the kernel's serial drivers in a virtual machine"
  stage "real drivers in a virtual machine" bash scripts/realdriver.sh build/ci
else
  skipped "real drivers in a virtual machine"
fi
if [ "${KRT_SKIP_WINDOWS:-0}" != 1 ]; then
  echo "== windows build and tests under Wine"
  stage "windows build and tests under Wine" bash scripts/windows.sh
else
  skipped "windows build and tests under Wine"
fi
if [ "${KRT_SKIP_WINDOWS_DIALOG:-0}" != 1 ]; then
  echo "== windows dialog under Wine and Xvfb"
  stage "windows dialog under Wine and Xvfb" bash scripts/windows_dialog.sh
else
  skipped "windows dialog under Wine and Xvfb"
fi
echo "== all tests passed"
