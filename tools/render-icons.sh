#!/usr/bin/env bash
# Renders the application icon from its drawing (the scalable icon) into the seven hicolor
# sizes. The PNGs are committed, so a build needs no SVG renderer; run this after changing
# the drawing (needs rsvg-convert, from librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")/../resources/icons"
for size in 16 24 32 48 64 128 256; do
  mkdir -p "hicolor/${size}x${size}/apps"
  rsvg-convert --width "$size" --height "$size" hicolor/scalable/apps/kr.vantor.office.svg \
    --output "hicolor/${size}x${size}/apps/kr.vantor.office.png"
done
