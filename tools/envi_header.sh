# write_envi_header FILE COLUMNS ROWS BASE_X BASE_Y X_SPACING Y_SPACING ZONE
# Writes the ENVI header that lets GDAL read a topoconv output: unsigned
# 16-bit little-endian samples, no header, one band. The output's first row
# is the northern one, so the reference pixel's northing is the base
# (south-west corner) plus the grid's height.
write_envi_header() {
  cat >"$1" <<HDR
ENVI
samples = $2
lines = $3
bands = 1
header offset = 0
file type = ENVI Standard
data type = 12
interleave = bsq
byte order = 0
map info = {UTM, 1, 1, $4, $(($5 + $3 * $7)),
    $6, $7, $8, North, WGS-84}
HDR
}
