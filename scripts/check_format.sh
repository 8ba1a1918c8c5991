#!/usr/bin/env bash
# Fails when a C++ source of the project is not formatted as .clang-format
# says (clang-format -i on the file mends it).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
krt_ensure_packages "${KRT_FORMAT_PACKAGES[@]}"
git ls-files -z '*.h' '*.cpp' | xargs -0 clang-format --dry-run -Werror
echo "format: every source as .clang-format says"
