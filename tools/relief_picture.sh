#!/usr/bin/env bash
# Draws a shaded relief PNG of a DEM from topoconv's own output, read by GDAL
# (Debian gdal-bin) through an ENVI header written in a temporary folder.
#
# usage: tools/relief_picture.sh [TOPOCONV [DEM [PNG]]]
#   defaults: build/topoconv, examples/jacksboro.dem, docs/jacksboro-relief.png
# The grid size and base coordinates come from topoconv's report; the grid
# spacing in metres and the UTM zone, which it does not print, from
# X_SPACING, Y_SPACING and UTM_ZONE (defaults 74, 93 and 16: the example's).
set -euo pipefail
. "$(dirname "$0")/envi_header.sh"

topoconv=${1:-build/topoconv}
dem=${2:-examples/jacksboro.dem}
png=${3:-docs/jacksboro-relief.png}
x_spacing=${X_SPACING:-74} y_spacing=${Y_SPACING:-93} zone=${UTM_ZONE:-16}

for tool in gdaldem gdal_translate; do
  command -v "$tool" >/dev/null ||
    { echo "relief_picture: $tool is missing (Debian package gdal-bin)" >&2; exit 1; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

printf '1\n%s\n%s\n' "$dem" "$tmp/dem.bsq" | "$topoconv" >"$tmp/report" ||
  { echo "relief_picture: topoconv could not convert $dem" >&2; exit 1; }
# The last number of the report line that starts with the given name.
report() { grep "^$1 is:" "$tmp/report" | tail -n 1 | awk '{ print $NF }'; }
rows=$(report number_rows) columns=$(report number_columns)
base_x=$(report basex_ut) base_y=$(report basey_ut)

write_envi_header "$tmp/dem.hdr" "$columns" "$rows" "$base_x" "$base_y" \
  "$x_spacing" "$y_spacing" "$zone"

gdaldem hillshade -q -multidirectional -z 2 -compute_edges \
  "$tmp/dem.bsq" "$tmp/relief.tif"
gdal_translate -q --config GDAL_PAM_ENABLED NO -of PNG \
  "$tmp/relief.tif" "$tmp/relief.png"
mkdir -p "$(dirname "$png")"
cp "$tmp/relief.png" "$png"
echo "relief_picture: wrote $png ($columns x $rows)"
