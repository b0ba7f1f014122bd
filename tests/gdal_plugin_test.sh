#!/usr/bin/env bash
# GDAL's own tools and its Python binding open DEMs through the plugin in
# the build folder: the example with its statistics and placement, uneven
# synthetic grids pixel for pixel, also in gdal_translate's swaths, the
# converter's reading of the same file, the example gzip'd, a southern DEM
# with voids, files of other formats left alone and cut or damaged files
# refused with a message.
# usage: gdal_plugin_test.sh PLUGIN_DIR TOPOCONV MAKE_DEM SOURCE_DIR
set -u
export GDAL_DRIVER_PATH=$1
topoconv=$2 make_dem=$3 source=$4
examples=$source/examples
rows=344 columns=403

. "$(dirname "$0")/check.sh"
. "$(dirname "$0")/need_gdal.sh"
need_gdal "the GDAL plugin" gdalinfo gdal_translate python3

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Statistics go into .aux.xml files beside the DEMs: keep them here.
cp "$examples/jacksboro.dem" "$tmp/"
dem=$tmp/jacksboro.dem

# raw_of IN OUT: the pixels GDAL reads from IN, as Int16 little-endian rows
# from the north, the layout of the raw grids that make_dem takes.
raw_of() {
  gdal_translate -q -of ENVI -ot Int16 "$@" >"$tmp/translate.err" 2>&1 ||
    { fail "gdal_translate $*: $(cat "$tmp/translate.err")"; return 1; }
}

check "gdalinfo --formats lists the driver" \
  grep -q '^  MicroDEM -raster- (rov): ' <(gdalinfo --formats)

begin "gdalinfo -stats on the example"
gdalinfo -stats "$dem" >"$tmp/info" 2>&1 || fail "gdalinfo: $(cat "$tmp/info")"
for want in "Driver: MicroDEM/" "Size is $columns, $rows" "Type=Int16" \
            "Block=256x$rows" \
            "STATISTICS_MINIMUM=236" "STATISTICS_MAXIMUM=1076" \
            "Origin = (731700.000000000000000,4068892.000000000000000)" \
            "Pixel Size = (74.000000000000000,-93.000000000000000)" \
            'PROJCRS["WGS 84 / UTM zone 16N"' 'ID["EPSG",32616]' \
            "LEADING_TEXT=Jacksboro Fault, Tennessee" "CHECK_BYTE_OK=YES" \
            "UTM_ZONE=16" "X_SPACING=74" "Y_SPACING=93"; do
  grep -qF "$want" "$tmp/info" || fail "gdalinfo does not show '$want'"
done
end

begin "the example to GeoTIFF holds the raw grid"
gdal_translate -q -of GTiff "$dem" "$tmp/jacksboro.tif" ||
  fail "gdal_translate -of GTiff failed"
if raw_of "$tmp/jacksboro.tif" "$tmp/from_tif.raw"; then
  cmp -s "$tmp/from_tif.raw" "$examples/jacksboro.i16" ||
    fail "the GeoTIFF's pixels differ from jacksboro.i16: $(cmp "$tmp/from_tif.raw" "$examples/jacksboro.i16" 2>&1)"
fi
gdalinfo "$tmp/jacksboro.tif" >"$tmp/tif.info" 2>&1
grep -qF 'ID["EPSG",32616]' "$tmp/tif.info" || fail "the GeoTIFF lost the spatial reference"
grep -qF "Origin = (731700.000000000000000,4068892.000000000000000)" "$tmp/tif.info" ||
  fail "the GeoTIFF lost the geotransform"
end

# Uneven grids with both ends of the range, as COLUMNS ROWS; each becomes a
# DEM through make_dem, then a GeoTIFF, then raw pixels again.
for shape in "1 1" "1 700" "700 1" "257 3" "700 2000"; do
  read -r c r <<<"$shape"
  name=$tmp/grid_${c}x$r
  begin "$c x $r to GeoTIFF and back, and a window"
  # Values from -32768 to 32767, a different one in every cell.
  python3 -c '
import struct, sys
n = int(sys.argv[1])
v = [((i * 7919 - 20000 + 32768) % 65536) - 32768 for i in range(n)]
v[0] = -32768
if n > 1:
    v[-1] = 32767
sys.stdout.buffer.write(struct.pack("<%dh" % n, *v))
' $((c * r)) >"$name.i16" || fail "python3 cannot write the grid"
  if ! "$make_dem" "$name.i16" "$r" "$c" "$name.dem" 2>"$tmp/make.err"; then
    fail "make_dem: $(cat "$tmp/make.err")"
  else
    gdal_translate -q -of GTiff "$name.dem" "$name.tif" || fail "gdal_translate -of GTiff failed"
    if raw_of "$name.tif" "$name.raw"; then
      cmp -s "$name.raw" "$name.i16" || fail "pixels differ: $(cmp "$name.raw" "$name.i16" 2>&1)"
    fi
    win="$((c / 3)) $((r / 4)) $(((c + 1) / 2)) $(((r + 1) / 2))"
    # shellcheck disable=SC2086
    raw_of -srcwin $win "$name.dem" "$name.win.raw" &&
      raw_of -srcwin $win "$name.tif" "$name.win.want" &&
      { cmp -s "$name.win.raw" "$name.win.want" || fail "the window $win differs from the full read"; }
  fi
  end
done

# With a cache of 1 MB, smaller than the grid's blocks, gdal_translate
# asks for the grid in swaths of a third of its rows.
begin "gdal_translate in swaths with a cache smaller than the blocks"
grid=$tmp/grid_700x2000
raw_of --config GDAL_CACHEMAX 1 "$grid.dem" "$tmp/swaths.raw" &&
  { cmp -s "$tmp/swaths.raw" "$grid.i16" ||
      fail "pixels differ: $(cmp "$tmp/swaths.raw" "$grid.i16" 2>&1)"; }
end

begin "a window of the example equals the same window of the full read"
raw_of -srcwin 250 100 20 200 "$dem" "$tmp/win.raw" &&
  raw_of -srcwin 250 100 20 200 "$tmp/jacksboro.tif" "$tmp/win.want" &&
  { cmp -s "$tmp/win.raw" "$tmp/win.want" || fail "the window differs"; }
end

# Every elevation of the example is positive and below the cut-off, so at
# scale 1 the converter writes exactly the driver's pixels.
begin "the converter at scale 1 and the driver read the same grid"
printf '1\n%s\n%s\n' "$dem" "$tmp/jacksboro.bsq" | "$topoconv" >"$tmp/run.out" 2>&1 ||
  fail "topoconv failed: $(cat "$tmp/run.out")"
head -c $((2 * rows * columns)) "$tmp/jacksboro.bsq" >"$tmp/converted.raw"
raw_of "$dem" "$tmp/driver.raw" &&
  { cmp -s "$tmp/converted.raw" "$tmp/driver.raw" ||
      fail "the converter's and the driver's pixels differ: $(cmp "$tmp/converted.raw" "$tmp/driver.raw" 2>&1)"; }
end

# Python's GDAL binding; the first python3 that has it.
python=
for p in python3 /usr/bin/python3; do
  if command -v "$p" >/dev/null && "$p" -c 'import numpy; from osgeo import gdal' 2>/dev/null; then
    python=$p
    break
  fi
done
if [ -z "$python" ] && [ "${CI:-}" = true ]; then
  fail "Python's GDAL binding is needed in CI (Debian python3-gdal)"
elif [ -z "$python" ]; then
  skip "ReadAsArray in Python" "no python3 with osgeo and numpy (Debian python3-gdal)"
else
  begin "ReadAsArray in Python equals the raw grid"
  "$python" - "$dem" "$examples/jacksboro.i16" >"$tmp/py.out" 2>&1 <<'EOF' || fail "$(cat "$tmp/py.out")"
import sys
import numpy
from osgeo import gdal
gdal.UseExceptions()
ds = gdal.Open(sys.argv[1])
got = ds.GetRasterBand(1).ReadAsArray()
want = numpy.fromfile(sys.argv[2], dtype="<i2").reshape(344, 403)
assert ds.GetDriver().ShortName == "MicroDEM", ds.GetDriver().ShortName
assert got.dtype == numpy.int16, got.dtype
assert numpy.array_equal(got, want), numpy.argwhere(got != want)[:5]
EOF
  end
fi

# Files of other formats, including under a .dem name: other drivers open
# them, and the MicroDEM driver refuses them even when it is asked alone.
# not_claimed NAME FILE DRIVER
not_claimed() {
  begin "not claimed: $1"
  local info
  if [ -n "$3" ]; then
    info=$(gdalinfo "$2" 2>&1) || fail "gdalinfo cannot open it: $info"
    grep -q "^Driver: $3/" <<<"$info" || fail "opened by $(grep '^Driver' <<<"$info")"
  else
    info=$(gdalinfo "$2" 2>&1) && fail "gdalinfo opened it: $(grep '^Driver' <<<"$info")"
  fi
  info=$(gdalinfo -if MicroDEM "$2" 2>&1) && fail "the MicroDEM driver opened it"
  grep -q "not recognized as a supported file format" <<<"$info" ||
    fail "asked alone, the driver said: $info"
  end
}

gdal_translate -q -of USGSDEM "$tmp/jacksboro.tif" "$tmp/usgs.dem" 2>"$tmp/usgs.err" ||
  fail "GDAL cannot write a USGS DEM: $(cat "$tmp/usgs.err")"
not_claimed "a USGS DEM written by GDAL" "$tmp/usgs.dem" USGSDEM
not_claimed "a GeoTIFF" "$tmp/jacksboro.tif" GTiff
cp "$tmp/jacksboro.tif" "$tmp/geotiff.dem"
not_claimed "a GeoTIFF named .dem" "$tmp/geotiff.dem" GTiff
"$topoconv" -q --hdr "$examples/jacksboro.dem" "$tmp/jacksboro.bsq" ||
  fail "topoconv --hdr failed"
not_claimed "the converter's .bsq with its .hdr" "$tmp/jacksboro.bsq" ENVI
printf 'Field notes * Jacksboro\nsurvey of 1998, sheet 3 of 4\n' >"$tmp/notes.dem"
not_claimed "a text file named .dem" "$tmp/notes.dem" ""

begin "gdalinfo /vsigzip/ of the example gzip'd"
gzip -c "$examples/jacksboro.dem" >"$tmp/jacksboro.dem.gz"
gdalinfo "/vsigzip/$tmp/jacksboro.dem.gz" >"$tmp/gz.info" 2>&1 ||
  fail "gdalinfo: $(cat "$tmp/gz.info")"
for want in "Driver: MicroDEM/" "Size is $columns, $rows" 'ID["EPSG",32616]' \
            "Origin = (731700.000000000000000,4068892.000000000000000)" \
            "NoData Value=32767"; do
  grep -qF "$want" "$tmp/gz.info" || fail "gdalinfo does not show '$want'"
done
if raw_of "/vsigzip/$tmp/jacksboro.dem.gz" "$tmp/gz.raw"; then
  cmp -s "$tmp/gz.raw" "$examples/jacksboro.i16" ||
    fail "the pixels differ from jacksboro.i16: $(cmp "$tmp/gz.raw" "$examples/jacksboro.i16" 2>&1)"
fi
end

begin "the gzip'd example cut short: refused with what it needs and has"
head -c 100000 "$tmp/jacksboro.dem.gz" >"$tmp/cut.dem.gz"
has=$(gzip -dc "$tmp/cut.dem.gz" 2>/dev/null | wc -c)
gdalinfo "/vsigzip/$tmp/cut.dem.gz" >"$tmp/cut.out" 2>&1 && fail "gdalinfo opened it"
grep -qF "/vsigzip/$tmp/cut.dem.gz: the file ends early: a complete file needs $(stat -c %s "$dem") bytes, it has $has" "$tmp/cut.out" ||
  fail "no message on the length: $(cat "$tmp/cut.out")"
end

# Whole but for its CRC, which GDAL checks only at the stream's end; again
# once the first open has left the stream's size in a .properties file.
begin "the gzip'd example with its CRC zeroed: refused, also when opened again"
size=$(stat -c %s "$tmp/jacksboro.dem.gz")
{ head -c $((size - 8)) "$tmp/jacksboro.dem.gz"; printf '\0\0\0\0'
  tail -c 4 "$tmp/jacksboro.dem.gz"; } >"$tmp/crc.dem.gz"
for run in first second; do
  gdalinfo -mm "/vsigzip/$tmp/crc.dem.gz" >"$tmp/crc.out" 2>&1 && fail "gdalinfo opened it, $run"
  grep -qF "/vsigzip/$tmp/crc.dem.gz: the file cannot be read to its end: reading failed after byte $(stat -c %s "$dem")" "$tmp/crc.out" ||
    fail "no message on the damage, $run: $(cat "$tmp/crc.out")"
done
end

# A DEM near Sydney (UTM zone 56, its northing as the southern hemisphere
# counts it) with two voids; its elevations other than the voids are
# -5 to 110, 56.5 on average.
begin "gdalinfo -oo HEMISPHERE=SOUTH on a southern DEM, and its voids"
python3 -c '
import struct, sys
grid = [10, 32767, 30, 40, 50, 60, 32767, 80, 90, 100, 110, -5]
sys.stdout.buffer.write(struct.pack("<12h", *grid))
' >"$tmp/sydney.i16" || fail "python3 cannot write the grid"
if ! "$make_dem" --base-x 334000 --base-y 6244000 --utm-zone 56 \
    --x-spacing 30 --y-spacing 30 "$tmp/sydney.i16" 3 4 "$tmp/sydney.dem" 2>"$tmp/make.err"; then
  fail "make_dem: $(cat "$tmp/make.err")"
else
  # The statistics go into the .aux.xml with the north assumed; the next
  # open says south all the same.
  gdalinfo -stats "$tmp/sydney.dem" >"$tmp/north.info" 2>&1 ||
    fail "gdalinfo -stats: $(cat "$tmp/north.info")"
  for want in 'PROJCRS["WGS 84 / UTM zone 56N"' 'ID["EPSG",32656]' \
              "HEMISPHERE=NORTH" "HEMISPHERE_ASSUMED=YES" "NoData Value=32767" \
              "Minimum=-5.000, Maximum=110.000, Mean=56.500"; do
    grep -qF "$want" "$tmp/north.info" || fail "gdalinfo -stats does not show '$want'"
  done
  gdalinfo -oo HEMISPHERE=SOUTH "$tmp/sydney.dem" >"$tmp/south.info" 2>&1 ||
    fail "gdalinfo -oo HEMISPHERE=SOUTH: $(cat "$tmp/south.info")"
  for want in 'PROJCRS["WGS 84 / UTM zone 56S"' 'ID["EPSG",32756]' \
              "Origin = (334000.000000000000000,6244090.000000000000000)" \
              "HEMISPHERE=SOUTH"; do
    grep -qF "$want" "$tmp/south.info" || fail "gdalinfo -oo HEMISPHERE=SOUTH does not show '$want'"
  done
  grep -q "HEMISPHERE_ASSUMED" "$tmp/south.info" &&
    fail "gdalinfo -oo HEMISPHERE=SOUTH still says the hemisphere is assumed"
fi
end

# Cut right after the header (30 bytes of text, 133 of header), inside the
# samples and one byte short.
size=$(stat -c %s "$dem")
for length in 163 1000 100000 $((size - 1)); do
  begin "cut to $length bytes: refused with what it needs and has"
  head -c "$length" "$dem" >"$tmp/cut.dem"
  gdalinfo "$tmp/cut.dem" >"$tmp/cut.out" 2>&1
  status=$?
  [ "$status" -eq 1 ] || fail "gdalinfo exited with $status: $(cat "$tmp/cut.out")"
  grep -qF "the file ends early: a complete file needs $size bytes, it has $length" "$tmp/cut.out" ||
    fail "no message on the length: $(cat "$tmp/cut.out")"
  end
done

summary
