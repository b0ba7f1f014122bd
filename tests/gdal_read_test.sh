#!/usr/bin/env bash
# GDAL reads the dialogue's output, through the ENVI header that --hdr
# writes beside the same raster, as exactly the example grid, northern row
# first.
# usage: gdal_read_test.sh TOPOCONV EXAMPLES_DIR
set -u
topoconv=$1 examples=$2
rows=344 columns=403

. "$(dirname "$0")/check.sh"
. "$(dirname "$0")/need_gdal.sh"
need_gdal "GDAL reading" gdalinfo gdallocationinfo gdal_translate

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

bsq=$tmp/jacksboro.bsq
printf '1\n%s\n%s\n' "$examples/jacksboro.dem" "$bsq" | "$topoconv" >"$tmp/run.out"
status=$?
if [ "$status" -ne 0 ]; then
  echo "FAIL: topoconv exited with $status" >&2
  exit 1
fi

"$topoconv" -q --hdr "$examples/jacksboro.dem" "$tmp/header-only.bsq" &&
  cmp -s "$bsq" "$tmp/header-only.bsq" &&
  mv "$tmp/header-only.hdr" "$tmp/jacksboro.hdr" ||
  { echo "FAIL: the command line's raster or header differs" >&2; exit 1; }

# The raw grid's values, row after row from the north, one a line.
begin "the raw grid holds $rows x $columns values"
od -An -v -w2 -t d2 --endian=little "$examples/jacksboro.i16" | tr -d ' ' >"$tmp/expected"
count=$(wc -l <"$tmp/expected")
[ "$count" -eq $((rows * columns)) ] || fail "the raw grid has $count values"
end

# Size, type, range and placement as GDAL sees them.
begin "gdalinfo: size, type, range and placement"
gdalinfo -stats "$bsq" >"$tmp/info" 2>&1 || fail "gdalinfo cannot read the output: $(cat "$tmp/info")"
for want in "Driver: ENVI/" "Size is $columns, $rows" "Type=UInt16" \
            "STATISTICS_MINIMUM=236" "STATISTICS_MAXIMUM=1076" \
            "Origin = (731700.000000000000000,4068892.000000000000000)" \
            "Pixel Size = (74.000000000000000,-93.000000000000000)" \
            "Lower Left  (  731700.000, 4036900.000)"; do
  grep -qF "$want" "$tmp/info" || fail "gdalinfo does not show '$want'"
done
end

# Single pixels: the corners, the centre, and where the raw grid has its
# lowest and highest value.
begin "single pixels"
read -r low_at high_at < <(awk 'NR == 1 || $1 < lo { lo = $1; l = NR - 1 }
                                NR == 1 || $1 > hi { hi = $1; h = NR - 1 }
                                END { print l, h }' "$tmp/expected")
for at in 0 $((columns - 1)) $(((rows - 1) * columns)) $((rows * columns - 1)) \
          $((rows / 2 * columns + columns / 2)) "$low_at" "$high_at"; do
  x=$((at % columns)) y=$((at / columns))
  want=$(sed -n "$((at + 1))p" "$tmp/expected")
  got=$(gdallocationinfo -valonly "$bsq" "$x" "$y" 2>&1)
  [ "$got" = "$want" ] || fail "pixel ($x, $y): GDAL reads '$got', the raw grid holds $want"
done
end

# Every pixel, in GDAL's order.
begin "every pixel, in GDAL's order"
gdal_translate -q -of XYZ "$bsq" "$tmp/all.xyz" || fail "gdal_translate cannot read the output"
awk '{ print $3 }' "$tmp/all.xyz" >"$tmp/got"
cmp -s "$tmp/got" "$tmp/expected" ||
  fail "GDAL's pixels differ from the raw grid: $(cmp "$tmp/got" "$tmp/expected" 2>&1)"
end

summary
