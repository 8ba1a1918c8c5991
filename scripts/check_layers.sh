#!/usr/bin/env bash
# Fails when a source folder includes a project header from a folder above it.
# The folders are layers, bottom up; each may include from the folders on its
# line and from itself. System and library headers (<...>) are not checked.
#
#   scripts/check_layers.sh         check the tree
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A allowed=(
  [platform]=""
  [web]="platform"
  [link]="platform"
  [loader]="platform link"
  [ui]="link"
  [setup]="platform link loader ui"
  [logic]="platform link loader ui"
  [firmware]="platform link loader ui setup logic"
  [records]="platform link loader ui setup logic firmware"
  [dialog]="platform link loader ui setup logic firmware records"
  [station]="platform link loader ui setup logic firmware records dialog"
  [app]="platform link loader ui setup logic firmware records dialog"
  [pages]="platform link loader ui setup logic firmware records dialog station web"
  [cli]="platform link loader ui setup logic firmware records dialog station web pages"
  [sim]="platform link"
  [bench]="platform web link loader firmware records sim"
)

status=0
for folder in "${!allowed[@]}"; do
  [ -d "$folder" ] || continue
  ok=" $folder ${allowed[$folder]} "
  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    target=$(sed -E 's/.*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1/' <<<"${rest#*:}")
    case $target in
      */*) top=${target%%/*} ;;
      *) continue ;;  # a header beside the file
    esac
    if [[ $ok != *" $top "* ]]; then
      echo "$file:$line: $folder/ includes \"$target\" from $top/, which is not below it" >&2
      status=1
    fi
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$folder" \
             --include='*.h' --include='*.cpp' --include='*.hpp' --include='*.cc' || true)
done
if [ $status = 0 ]; then echo "layers: every include points down"; fi
exit $status
