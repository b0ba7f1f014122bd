#!/usr/bin/env bash
# The page's benchmark: the page converting synthetic DEMs (gen_dem) in
# headless Chromium against the native program on one thread
# (TOPOCONV_THREADS=1), scale 1 with --hdr, on grids of 4096 x 4096 and
# 16384 x 16384 by default (32767 x 32767 when asked for: its DEM takes
# 2 GiB of disk).
#
#   bash bench/web.sh [SIZE...]
#
# RUNS (default 3) runs of each, the native program's output to a fresh
# file under TMPDIR each time, page cache warm. The page's time is from
# the click on #convert until its downloads are offered, as the page
# measures it (#status); its memory is
# the peak resident size of Chromium's processes (the renderer that runs
# the worker, and the browser process that holds the Blobs) over one
# conversion in a fresh browser. Prints medians and the ratios.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sizes=("$@")
[ "${#sizes[@]}" -gt 0 ] || sizes=(4096 16384)
runs=${RUNS:-3}

build=$root/build-bench
web=$root/build-web
echo "bench: building the native program (Release) in $build and the page in $web" >&2
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTOPOCONV_TESTS=OFF >/dev/null
cmake --build "$build" -j8 --target topoconv gen_dem >/dev/null
"${CXX:-c++}" -O2 -std=c++17 -Wall -Wextra -o "$build/measure" "$root/bench/measure.cpp"
emcmake cmake -S "$root" -B "$web" >/dev/null
cmake --build "$web" -j8 >/dev/null
if [ ! -d "$root/tests/web/node_modules" ]; then
  (cd "$root/tests/web" && npm ci --no-audit --no-fund >/dev/null)
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/topoconv-web-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

for n in "${sizes[@]}"; do
  dem=$work/g$n.dem
  "$build/gen_dem" "$n" "$n" "$dem"
  cat "$dem" >/dev/null
  walls=() peaks=()
  for r in $(seq "$runs"); do
    read -r wall _ peak status < <("$build/measure" --env TOPOCONV_THREADS=1 -- \
      "$build/topoconv" -q --hdr "$dem" "$work/out-$r.bsq")
    [ "$status" = 0 ] || { echo "bench: topoconv failed on $n x $n" >&2; exit 1; }
    walls+=("$wall") peaks+=("$peak")
    rm -f "$work/out-$r.bsq" "$work/out-$r.hdr"
  done
  native_wall=$(printf '%s\n' "${walls[@]}" | median)
  native_peak=$(printf '%s\n' "${peaks[@]}" | median)
  page=$(RUNS=$runs node "$root/bench/web.mjs" "$web/web/index.html" "$dem")
  read -r page_wall renderer browser_peak total <<<"$page"
  grid=$(( 2 * n * n / 1024 ))
  awk -v n="$n" -v nw="$native_wall" -v np="$native_peak" -v pw="$page_wall" \
      -v rp="$renderer" -v bp="$browser_peak" -v tp="$total" -v g="$grid" 'BEGIN {
    printf "%d x %d: native, one thread %.3f s, peak %d MiB; page %.3f s (%.2f x native), ", n, n, nw, np / 1024, pw, pw / nw
    printf "peak renderer %d MiB, browser %d MiB, all of Chromium %d MiB; one grid %d MiB (all / grid %.2f)\n", rp / 1024, bp / 1024, tp / 1024, g / 1024, tp / g
  }'
  rm -f "$dem"
done
