#!/usr/bin/env bash
# The pages in a real browser: headless Chromium driven through chromedriver
# (Debian's chromium, chromium-driver and python3-selenium) against the
# programs of a build, every tests/browser/test_*.py in turn.
#
#   scripts/browser_test.sh [BUILD_DIR]                 (default build/dev)
#   scripts/browser_test.sh BUILD_DIR --screenshots     also retake the pictures in docs/
#
# The tests run with /usr/bin/python3, whose selenium is Debian's. They get
# the build's krt700 and krt700-sim (KRT700, KRT700_SIM), update images made
# by tests/fixtures/make_fixtures.sh (KRT_IMAGES) and a folder for their
# screenshots (KRT_SCREENSHOTS: BUILD_DIR/browser-screenshots, or docs/ with
# --screenshots).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

build=${1:-build/dev}
retake=0
[ "${2:-}" = --screenshots ] && retake=1
krt_ensure_packages "${KRT_BROWSER_PACKAGES[@]}"

for program in cli/krt700 sim/krt700-sim; do
  if [ ! -x "$build/$program" ]; then
    echo "browser_test.sh: $build/$program is not built" >&2
    exit 2
  fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash tests/fixtures/make_fixtures.sh "$work/images" --images-only --firmware-version 103 \
  --firmware-size 32768 --logic-version 101 >/dev/null

export KRT700=$PWD/$build/cli/krt700
export KRT700_SIM=$PWD/$build/sim/krt700-sim
export KRT_IMAGES=$work/images
if [ "$retake" = 1 ]; then
  export KRT_SCREENSHOTS=$PWD/docs
else
  export KRT_SCREENSHOTS=$PWD/$build/browser-screenshots
fi
mkdir -p "$KRT_SCREENSHOTS"

status=0
for test in tests/browser/test_*.py; do
  echo "== $test"
  /usr/bin/python3 "$test" || status=1
done
[ "$status" = 0 ] && echo "== pages in a real browser: passed (screenshots in $KRT_SCREENSHOTS)"
exit "$status"
