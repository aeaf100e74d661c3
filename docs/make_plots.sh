#!/bin/bash
# Redraws the pictures of brenn plot in docs/: plot-example.svg and
# plot-example.png of the bundled orchestral sample, and plot-click.png of a
# 30 s click track at 120 BPM made with sox. The PNGs are headless Chromium's
# screenshots of the SVGs, as a browser shows them.
# Usage: docs/make_plots.sh [BUILD_DIR]   (default build/x64; make plots
# installs chromium and sox and builds the program first)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/x64}
brenn=$build/brenn
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# A screenshot of an SVG at its own size. Chromium's sandbox cannot start as
# root, so there alone it runs without one.
screenshot() {
  local svg=$1 png=$2 size
  size=$(sed -n 's/^<svg [^>]*width="\([0-9]*\)" height="\([0-9]*\)".*/\1,\2/p' "$svg")
  local sandbox=()
  [ "$(id -u)" = 0 ] && sandbox=(--no-sandbox)
  chromium --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking \
    --disable-component-update --disable-sync "${sandbox[@]}" --user-data-dir="$scratch/profile" \
    --hide-scrollbars --window-size="$size" --screenshot="$png" "$svg" 2>/dev/null
}

"$brenn" plot samples/orchestral-theme-20s.ogg -o docs/plot-example.svg --title orchestral-theme-20s.ogg
screenshot docs/plot-example.svg docs/plot-example.png

# Clicks of 5 ms of noise, one every half second (-R: the same noise each run).
sox -R -n -r 44100 -c 1 -b 16 "$scratch/click.wav" synth 0.005 whitenoise fade q 0 0.005 0.004 gain -3 \
  pad 0 0.495 repeat 59
"$brenn" plot "$scratch/click.wav" -o "$scratch/click.svg" --title "click track, 120 BPM"
screenshot "$scratch/click.svg" docs/plot-click.png
ls -l docs/plot-example.svg docs/plot-example.png docs/plot-click.png
