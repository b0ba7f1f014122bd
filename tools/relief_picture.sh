#!/usr/bin/env bash
# Draws a shaded relief PNG of a DEM from topoconv's own output, read by GDAL
# (Debian gdal-bin) through the ENVI header of --hdr, in a temporary folder.
#
# usage: tools/relief_picture.sh [TOPOCONV [DEM [PNG]]]
#   defaults: build/topoconv, examples/jacksboro.dem, docs/jacksboro-relief.png
set -euo pipefail

topoconv=${1:-build/topoconv}
dem=${2:-examples/jacksboro.dem}
png=${3:-docs/jacksboro-relief.png}

for tool in gdaldem gdal_translate; do
  command -v "$tool" >/dev/null ||
    { echo "relief_picture: $tool is missing (Debian package gdal-bin)" >&2; exit 1; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$topoconv" -q --hdr "$dem" "$tmp/dem.bsq" ||
  { echo "relief_picture: topoconv could not convert $dem" >&2; exit 1; }
# The grid's size, as the header says it.
field() { sed -n "s/^$1 = //p" "$tmp/dem.hdr"; }
rows=$(field lines) columns=$(field samples)

gdaldem hillshade -q -multidirectional -z 2 -compute_edges \
  "$tmp/dem.bsq" "$tmp/relief.tif"
gdal_translate -q --config GDAL_PAM_ENABLED NO -of PNG \
  "$tmp/relief.tif" "$tmp/relief.png"
mkdir -p "$(dirname "$png")"
cp "$tmp/relief.png" "$png"
echo "relief_picture: wrote $png ($columns x $rows)"
