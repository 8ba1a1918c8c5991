#!/usr/bin/env bash
# Redoes the committed hicolor icon sizes from the dialog's 256x256 icon
# (app/resources/krt700-setup.png, drawn from krt700-setup.svg). Needs
# ImageMagick; the build only installs the committed files.
set -euo pipefail
cd "$(dirname "$0")"
src=../../app/resources/krt700-setup.png
for size in 16 22 24 48 64 128; do
  convert "$src" -filter Lanczos -resize "${size}x${size}" -depth 8 -strip \
    -define png:exclude-chunks=date,time "PNG32:krt700-setup-$size.png"
done
