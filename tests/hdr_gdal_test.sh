#!/usr/bin/env bash
# GDAL opens what --hdr writes: the example's size, type, placement and
# every pixel, and a DEM whose spacing is not in metres, without placement.
# usage: hdr_gdal_test.sh TOPOCONV MAKE_DEM EXAMPLES_DIR
set -u
topoconv=$1 make_dem=$2 examples=$3
rows=344 columns=403

. "$(dirname "$0")/check.sh"
. "$(dirname "$0")/need_gdal.sh"
need_gdal "the --hdr header" gdalinfo gdal_translate

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

begin "--hdr: the example converts with its header"
"$topoconv" --hdr "$examples/jacksboro.dem" "$tmp/jacksboro.bsq" 2>"$tmp/err" ||
  fail "topoconv exited with $?: $(cat "$tmp/err")"
[ -f "$tmp/jacksboro.hdr" ] || fail "no jacksboro.hdr"
end

begin "gdalinfo: size, type, origin and pixel size"
gdalinfo "$tmp/jacksboro.bsq" >"$tmp/info" 2>&1 || fail "gdalinfo cannot open it: $(cat "$tmp/info")"
for want in "Driver: ENVI/" "Size is $columns, $rows" "Type=UInt16" \
            "Origin = (731700.000000000000000,4068892.000000000000000)" \
            "Pixel Size = (74.000000000000000,-93.000000000000000)" \
            'DATUM["World Geodetic System 1984"' "UTM zone 16N"; do
  grep -qF "$want" "$tmp/info" || fail "gdalinfo does not show '$want'"
done
end

begin "every pixel is the raw grid's, northern row first"
od -An -v -w2 -t d2 --endian=little "$examples/jacksboro.i16" | tr -d ' ' >"$tmp/expected"
[ "$(wc -l <"$tmp/expected")" -eq $((rows * columns)) ] || fail "the raw grid is not $rows x $columns"
gdal_translate -q -of XYZ "$tmp/jacksboro.bsq" "$tmp/all.xyz" || fail "gdal_translate cannot read it"
awk '{ print $3 }' "$tmp/all.xyz" | cmp -s - "$tmp/expected" || fail "GDAL's pixels differ from the raw grid"
# The first pixel's centre: half a cell east and south of the origin.
[ "$(head -n 1 "$tmp/all.xyz" | awk '{ print $1, $2 }')" = "731737 4068845.5" ] ||
  fail "the first pixel's centre is at $(head -n 1 "$tmp/all.xyz")"
end

begin "spacing not in metres: a header without map info that GDAL opens"
head -c $((2 * 3 * 4)) "$examples/jacksboro.i16" >"$tmp/small.i16"
"$make_dem" --spacing-units 1 --utm-zone 16 --x-spacing 3 --y-spacing 3 \
  "$tmp/small.i16" 3 4 "$tmp/seconds.dem" >/dev/null || fail "make_dem failed"
"$topoconv" --hdr "$tmp/seconds.dem" "$tmp/seconds.bsq" 2>"$tmp/err" ||
  fail "topoconv exited with $?: $(cat "$tmp/err")"
! grep -q 'map info' "$tmp/seconds.hdr" || fail "the header has map info"
gdalinfo "$tmp/seconds.bsq" >"$tmp/info" 2>&1 || fail "gdalinfo cannot open it: $(cat "$tmp/info")"
grep -qF "Size is 4, 3" "$tmp/info" || fail "gdalinfo does not show the size"
grep -qF "Type=UInt16" "$tmp/info" || fail "gdalinfo does not show UInt16"
! grep -q '^Origin' "$tmp/info" || fail "GDAL places it: $(grep '^Origin' "$tmp/info")"
gdal_translate -q -of XYZ "$tmp/seconds.bsq" "$tmp/small.xyz" || fail "gdal_translate cannot read it"
od -An -v -w2 -t d2 --endian=little "$tmp/small.i16" | tr -d ' ' >"$tmp/small.expected"
awk '{ print $3 }' "$tmp/small.xyz" | cmp -s - "$tmp/small.expected" || fail "GDAL's pixels differ"
end

summary
