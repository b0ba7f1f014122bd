#!/usr/bin/env bash
# The Linux and the Windows program give the same bytes: the example and
# synthetic grids of uneven sizes, at several scales, on one thread and
# eight, through named files and through standard input and output; and
# the same warnings (the Windows console's CR LF read as LF).
# usage: same_bytes_test.sh LINUX_TOPOCONV WINDOWS_TOPOCONV GEN_DEM EXAMPLES_DIR [RUNNER]
set -u
linux=$(realpath "$1") windows=$(realpath "$2") gen_dem=$(realpath "$3")
examples=$(realpath "$4") runner=${5:-wine}
. "$(dirname "$0")/check.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

cp "$examples/jacksboro.dem" jacksboro.dem
"$gen_dem" 1000 1300 tall.dem >/dev/null
"$gen_dem" 7 4097 flat.dem >/dev/null
"$gen_dem" 4097 7 narrow.dem >/dev/null

for dem in jacksboro tall flat narrow; do
  for scale in 1 0.3048 -2; do
    for threads in 1 8; do
      name="$dem.dem, scale $scale, TOPOCONV_THREADS=$threads"
      begin "$name"
      TOPOCONV_THREADS=$threads "$linux" -s "$scale" "$dem.dem" linux.bsq 2>linux.err
      linux_status=$?
      TOPOCONV_THREADS=$threads $runner "$windows" -s "$scale" "$dem.dem" windows.bsq 2>windows.err
      windows_status=$?
      sed -i 's/\r$//' windows.err
      sed -i 's/windows\.bsq/linux.bsq/g' windows.err
      [ "$linux_status" -eq 0 ] || fail "Linux status $linux_status: $(cat linux.err)"
      [ "$windows_status" -eq 0 ] || fail "Windows status $windows_status: $(cat windows.err)"
      cmp -s linux.bsq windows.bsq || fail "the rasters differ: $(cmp linux.bsq windows.bsq)"
      cmp -s linux.err windows.err || fail "the warnings differ: $(diff linux.err windows.err)"
      end
    done
  done
  begin "$dem.dem through standard input and output"
  "$linux" - - <"$dem.dem" >linux.bsq 2>/dev/null || fail "Linux status $?"
  $runner "$windows" - - <"$dem.dem" >windows.bsq 2>/dev/null
  cmp -s linux.bsq windows.bsq || fail "the rasters differ: $(cmp linux.bsq windows.bsq)"
  [ -s linux.bsq ] || fail "no raster"
  end
done

summary
