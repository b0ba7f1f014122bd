#!/usr/bin/env bash
# The README's picture script still draws the example: a PNG of the grid's
# size with real shading in it.
# usage: relief_picture_test.sh SCRIPT TOPOCONV EXAMPLES_DIR
set -u
script=$1 topoconv=$2 examples=$3

. "$(dirname "$0")/check.sh"
. "$(dirname "$0")/need_gdal.sh"
need_gdal "the picture script" gdaldem gdal_translate gdalinfo

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

bash "$script" "$topoconv" "$examples/jacksboro.dem" "$tmp/relief.png" ||
  { echo "FAIL: the picture script failed" >&2; exit 1; }
begin "the script leaves nothing beside the picture"
ls "$tmp" | grep -qv '^relief.png$' && fail "the script left files beside the picture: $(ls "$tmp")"
end

begin "a PNG of the grid's size, with shading"
gdalinfo -stats "$tmp/relief.png" >"$tmp/info" 2>&1
for want in "Driver: PNG/" "Size is 403, 344"; do
  grep -qF "$want" "$tmp/info" || fail "the picture's gdalinfo lacks '$want'"
done
min=$(sed -n 's/.*STATISTICS_MINIMUM=//p' "$tmp/info")
max=$(sed -n 's/.*STATISTICS_MAXIMUM=//p' "$tmp/info")
[ -n "$min" ] && [ -n "$max" ] && [ $((max - min)) -ge 100 ] ||
  fail "the picture is nearly flat: grey levels ${min:-?} to ${max:-?}"
end

summary || exit 1
echo "picture script: 403 x 344 PNG, grey levels $min to $max"
