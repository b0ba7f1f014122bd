#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for FUZZ_SECONDS (60 by
# default), starting from the generated seeds. Fails on any crash, leak,
# time-out or sanitizer report; what was found is kept in
# $FUZZ_BUILD_DIR/artifacts.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
mkdir -p "$build"
build=$(cd "$build" && pwd)

CXX=${FUZZ_CXX:-clang++} cmake -S "$root/fuzz" -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
rm -rf "$build/seeds" "$build/artifacts"
"$build/make_seeds" "$build/seeds"

status=0
for target in dem_reader dialogue gdal_driver; do
  if [ ! -x "$build/fuzz_$target" ]; then
    echo "fuzz_$target: not built (GDAL's development files are missing)"
    continue
  fi
  corpus=$build/corpus/$target artifacts=$build/artifacts/$target
  mkdir -p "$corpus" "$artifacts"
  echo "fuzz_$target: ${seconds} s from $(ls "$build/seeds/$target" | wc -l) seeds"
  found=0
  if ! "$build/fuzz_$target" -max_total_time="$seconds" -max_len=8192 \
      -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$corpus" "$build/seeds/$target" \
      >"$build/$target.log" 2>&1; then
    found=1
  fi
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb|^#[0-9]+.*DONE' \
      "$build/$target.log" || true
  if [ -n "$(ls -A "$artifacts")" ] || [ "$found" != 0 ]; then
    echo "fuzz_$target found a fault; its report:"
    grep -E -A30 'ERROR|SUMMARY|runtime error|deadly signal|leak' "$build/$target.log" | head -60
    ls -l "$artifacts"
    status=1
  fi
done
exit "$status"
