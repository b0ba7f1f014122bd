#!/usr/bin/env bash
# GDAL opens what --hdr writes: the example's size, type, placement and
# every pixel, and a DEM whose spacing is not in metres, without placement.
# Samples below 0 are described as signed, a southern DEM is placed south,
# and, where the GDAL plugin is built, both routes place a DEM alike, GDAL
# finds the same EPSG code for both, and with --nodata both miss the voids.
# usage: hdr_gdal_test.sh TOPOCONV MAKE_DEM EXAMPLES_DIR [PLUGIN_DIR]
set -u
topoconv=$1 make_dem=$2 examples=$3 plugin=${4:-}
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

# raw NAME ROWS COLUMNS V...: a raw grid of the values, row after row.
raw() {
  local name=$1 rows=$2 columns=$3
  shift 3
  python3 -c 'import struct, sys
values = [int(v) for v in sys.argv[1:]]
sys.stdout.buffer.write(struct.pack("<%dh" % len(values), *values))' "$@" >"$tmp/$name.i16"
  "$make_dem" --utm-zone 16 --x-spacing 30 --y-spacing 30 --base-x 500000 \
    --base-y 4000000 "$tmp/$name.i16" "$rows" "$columns" "$tmp/$name.dem" >/dev/null ||
    fail "make_dem failed"
}

# A sea floor and its coast: -3149 to 549 m, one elevation of -1 among them.
raw bathy 3 4 -3149 -2000 -1 0 -450 549 12 -7 -3000 32767 300 -300
while read -r scale type range values message; do
  begin "--hdr at scale $scale: data type $type, GDAL reads $range"
  "$topoconv" --hdr -s "$scale" "$tmp/bathy.dem" "$tmp/bathy.bsq" 2>"$tmp/err" ||
    fail "topoconv exited with $?: $(cat "$tmp/err")"
  grep -qx "data type = $type" "$tmp/bathy.hdr" || fail "$(grep 'data type' "$tmp/bathy.hdr")"
  want=${message//OUT/$tmp/bathy.bsq}
  want=${want//HDR/$tmp/bathy.hdr}
  [ "$(cat "$tmp/err")" = "$(printf '%b' "$want")" ] || fail "stderr: $(cat "$tmp/err")"
  gdal_translate -q -of XYZ "$tmp/bathy.bsq" "$tmp/bathy.xyz" || fail "gdal_translate cannot read it"
  [ "$(awk '{ printf "%s%s", sep, $3; sep = " " }' "$tmp/bathy.xyz")" = "${values//,/ }" ] ||
    fail "GDAL reads $(awk '{ printf "%s ", $3 }' "$tmp/bathy.xyz")"
  gdalinfo -mm "$tmp/bathy.bsq" | grep -q "Computed Min/Max=$range" || fail "not $range"
  end
done <<'EOF'
1 2 -3149.000,549.000 -3149,-2000,0,0,-450,549,12,-7,-3000,0,300,-300 topoconv: OUT: 1 sample of -1 (0xFFFF) was written as 0\ntopoconv: OUT: 1 elevation above 32512 was written as 0
10 2 -31490.000,5490.000 -31490,-20000,-10,0,-4500,5490,120,-70,-30000,0,3000,-3000 topoconv: OUT: 1 elevation above 32512 was written as 0
20 12 0.000,65516.000 2556,25536,65516,0,56536,10980,240,65396,5536,0,6000,59536 topoconv: OUT: 7 samples wrapped modulo 65536 (the elevation times the factor is outside 0 to 65535)\ntopoconv: OUT: 1 elevation above 32512 was written as 0\ntopoconv: HDR: data type 12 (unsigned): no 16-bit type holds every elevation times the factor, some below 0 and some outside -32768 to 32767
EOF

begin "--south: the southern zone, in the same place"
"$make_dem" --utm-zone 56 --x-spacing 30 --y-spacing 30 --base-x 334000 \
  --base-y 6244000 "$tmp/bathy.i16" 3 4 "$tmp/sydney.dem" >/dev/null || fail "make_dem failed"
"$topoconv" --hdr "$tmp/sydney.dem" "$tmp/north.bsq" || fail "topoconv failed"
"$topoconv" --hdr --south "$tmp/sydney.dem" "$tmp/south.bsq" 2>/dev/null || fail "topoconv --south failed"
grep -qF 'map info = {UTM, 1, 1, 334000, 6244090, 30, 30, 56, South, WGS-84}' "$tmp/south.hdr" ||
  fail "$(grep 'map info' "$tmp/south.hdr")"
gdalinfo "$tmp/south.bsq" >"$tmp/info" 2>&1 || fail "gdalinfo cannot open it"
grep -qF "UTM zone 56S" "$tmp/info" || fail "not zone 56S: $(grep -i 'zone' "$tmp/info" | head -n 1)"
[ "$(grep '^Origin' "$tmp/info")" = "$(gdalinfo "$tmp/north.bsq" | grep '^Origin')" ] ||
  fail "another origin: $(grep '^Origin' "$tmp/info")"
end

# The same DEM through the plugin and through --hdr: one spatial reference,
# one geotransform, whatever datum its header names.
# Python's GDAL binding; the first python3 that has it.
python=
for p in python3 /usr/bin/python3; do
  if "$p" -c 'from osgeo import gdal' 2>/dev/null; then python=$p; break; fi
done
if [ -n "$plugin" ] && [ -z "$python" ] && [ "${CI:-}" = true ]; then
  fail "Python's GDAL binding is needed in CI (Debian python3-gdal)"
elif [ -n "$plugin" ] && [ -n "$python" ]; then
  # DATUM HEMISPHERE per line; the hemisphere as both routes are told it.
  while read -r datum hemisphere; do
    [ "$datum" = - ] && datum=
    begin "datum '$datum', $hemisphere: the plugin and --hdr place the DEM alike"
    "$make_dem" --utm-zone 16 --x-spacing 30 --y-spacing 30 --base-x 500000 \
      --base-y 4000000 --datum "$datum" "$tmp/bathy.i16" 3 4 "$tmp/placed.dem" >/dev/null ||
      fail "make_dem failed"
    south=()
    [ "$hemisphere" = SOUTH ] && south=(--south)
    "$topoconv" --hdr -q "${south[@]}" "$tmp/placed.dem" "$tmp/placed.bsq" || fail "topoconv failed"
    GDAL_DRIVER_PATH=$plugin "$python" - "$tmp/placed.dem" "$tmp/placed.bsq" "$hemisphere" <<'EOF' || fail "they differ"
import sys
from osgeo import gdal
gdal.UseExceptions()
dem, bsq, hemisphere = sys.argv[1:]
plugin = gdal.OpenEx(dem, open_options=["HEMISPHERE=" + hemisphere])
envi = gdal.Open(bsq)
assert plugin.GetDriver().ShortName == "MicroDEM", plugin.GetDriver().ShortName
assert envi.GetDriver().ShortName == "ENVI", envi.GetDriver().ShortName
a, b = plugin.GetSpatialRef(), envi.GetSpatialRef()
assert a.IsSame(b), (a.ExportToWkt(), b.ExportToWkt())
assert a.GetUTMZone() == (16 if hemisphere == "NORTH" else -16), a.GetUTMZone()
assert plugin.GetGeoTransform() == envi.GetGeoTransform()
EOF
    end
  done <<'EOF'
WGS84 NORTH
NAD83 NORTH
NAD27 NORTH
ED50 NORTH
- NORTH
WGS84 SOUTH
NAD27 SOUTH
ED50 SOUTH
EOF

  # ZONE DATUM HEMISPHERE EPSG per line: the code GDAL finds for both
  # routes, at full confidence, and not just the likeliest one.
  while read -r zone datum hemisphere epsg; do
    begin "zone $zone $hemisphere on $datum: the plugin and --hdr are EPSG $epsg for certain"
    "$make_dem" --utm-zone "$zone" --x-spacing 30 --y-spacing 30 --base-x 334000 \
      --base-y 6244000 --datum "$datum" "$tmp/bathy.i16" 3 4 "$tmp/epsg.dem" >/dev/null ||
      fail "make_dem failed"
    south=()
    [ "$hemisphere" = SOUTH ] && south=(--south)
    "$topoconv" --hdr -q "${south[@]}" "$tmp/epsg.dem" "$tmp/epsg.bsq" || fail "topoconv failed"
    GDAL_DRIVER_PATH=$plugin "$python" - "$tmp/epsg.dem" "$tmp/epsg.bsq" "$hemisphere" "$epsg" <<'EOF' || fail "not EPSG $epsg at 100 %"
import sys
from osgeo import gdal
gdal.UseExceptions()
dem, bsq, hemisphere, epsg = sys.argv[1:]
for ds in (gdal.OpenEx(dem, allowed_drivers=["MicroDEM"],
                       open_options=["HEMISPHERE=" + hemisphere]),
           gdal.OpenEx(bsq, allowed_drivers=["ENVI"])):
    found = [(m.GetAuthorityName(None), m.GetAuthorityCode(None), confidence)
             for m, confidence in ds.GetSpatialRef().FindMatches()]
    assert found[:1] == [("EPSG", epsg, 100)], (ds.GetDriver().ShortName, found)
EOF
    end
  done <<'EOF'
17 WGS84 NORTH 32617
56 WGS84 SOUTH 32756
16 NAD27 NORTH 26716
15 NAD83 NORTH 26915
EOF

  # Voids (32767, and other elevations above 32512) and cells of -1 m:
  # with --nodata -32768 the raster reads as the plugin reads the DEM, the
  # same cells missing.
  raw voids 3 5 -3149 32767 -1 0 32513 -1 549 -450 32600 12 -7 -1 300 32767 -300
  for scale in 1 -2; do
    begin "--hdr --nodata -32768 at scale $scale: GDAL reads what the plugin reads, voids missing"
    "$topoconv" -q --hdr --nodata -32768 -s "$scale" "$tmp/voids.dem" "$tmp/voids.bsq" ||
      fail "topoconv failed"
    grep -qx 'data ignore value = -32768' "$tmp/voids.hdr" || fail "no data ignore value"
    GDAL_DRIVER_PATH=$plugin "$python" - "$tmp/voids.dem" "$tmp/voids.bsq" "$scale" <<'EOF' || fail "they differ"
import struct, sys
from osgeo import gdal
gdal.UseExceptions()
dem, bsq, scale = sys.argv[1], sys.argv[2], int(sys.argv[3])
def cells(path, driver):
    ds = gdal.OpenEx(path, allowed_drivers=[driver])  # the band needs it alive
    band = ds.GetRasterBand(1)
    assert band.DataType == gdal.GDT_Int16, (driver, band.DataType)
    values = struct.unpack("<15h", band.ReadRaster(buf_type=gdal.GDT_Int16))
    nodata = band.GetNoDataValue()
    return [None if v == nodata else v for v in values]
plugin, envi = cells(dem, "MicroDEM"), cells(bsq, "ENVI")
# The plugin misses 32767 alone; the converter every elevation above the
# cut-off, as its samples have always been 0.
assert plugin.count(None) == 2, plugin
assert envi == [None if v is None or v > 32512 else v * scale for v in plugin], (plugin, envi)
EOF
    end
  done
else
  skip "the plugin and --hdr place a DEM alike" "no GDAL plugin or Python GDAL here"
fi

summary
