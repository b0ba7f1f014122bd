#!/usr/bin/env bash
# The benchmark: topoconv against the write floor (bench/floor.cpp: the
# output's bytes written from a buffer filled beforehand, the least any
# converter must do once the DEM is in the page cache), against
# `cat in > out` and against a numpy script, on synthetic DEMs of 4096 x
# 4096 and 16384 x 16384 (and 32767 x 32767 when asked for), scale 1; each
# grid with its samples at an even and at an odd offset in the file.
# topoconv runs on all cores, on two (CPUs 0 and 1, where the process may
# be bound to them) and on one thread (TOPOCONV_THREADS=1). Then a batch
# of small DEMs through xargs -P, and GDAL reading the DEMs through the
# plugin against the same grids as ENVI raw. bench/column_reads.cpp times
# one thread reading each grid in order and the way the turn reads it.
#
#   bash bench/run.sh [SIZE...]     (default sizes: 4096 16384)
#
# RUNS (default 5) runs of each program per size, in alternation (a round
# of each in an order that changes, so that each follows every other as
# often), page cache warm (each DEM dropped from it once made, and read
# back), each into a fresh output file (a large file
# replaced by truncation makes the next write wait for the disk). BATCH
# (default 500) DEMs of 1201 x 1201 in the batch, 0 for none. Prints
# medians of wall and CPU time, peak resident memory, the ratios and the
# targets. Temporary files go to a folder under TMPDIR (or /tmp), removed
# at the end.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-5}
batch_files=${BATCH:-500}
sizes=("$@")
[ "${#sizes[@]}" -gt 0 ] || sizes=(4096 16384)
for n in "${sizes[@]}"; do
  if ! [[ "$n" =~ ^[0-9]+$ ]] || [ "$n" -lt 1 ] || [ "$n" -gt 32767 ]; then
    echo "bench: a size is a whole number from 1 to 32767, not '$n'" >&2
    exit 2
  fi
done

# What it needs, built for speed.
build=$root/build-bench
echo "bench: building (Release) in $build" >&2
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTOPOCONV_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target topoconv gen_dem >/dev/null
plugin_dir=
if cmake --build "$build" -j"$(nproc)" --target gdal_MicroDEM >/dev/null 2>&1; then
  plugin_dir=$build/gdal
fi
"${CXX:-c++}" -O2 -std=c++17 -Wall -Wextra -o "$build/measure" "$root/bench/measure.cpp"
"${CXX:-c++}" -O2 -std=c++17 -Wall -Wextra -o "$build/floor" "$root/bench/floor.cpp"
"${CXX:-c++}" -O2 -std=c++17 -Wall -Wextra -o "$build/column_reads" "$root/bench/column_reads.cpp"
measure=$build/measure

# The first python3 that can run the statement, or nothing.
python_that() {
  local p
  for p in python3 /usr/bin/python3; do
    if command -v "$p" >/dev/null && "$p" -c "$1" 2>/dev/null; then
      echo "$p"
      return
    fi
  done
}
python=$(python_that 'import numpy')
[ -n "$python" ] || echo "bench: no python3 with numpy (Debian: python3-numpy); the numpy script is left out" >&2
gdal_python=$(python_that 'from osgeo import gdal')
if [ -z "$plugin_dir" ] || [ -z "$gdal_python" ] || ! command -v gdal_translate >/dev/null; then
  echo "bench: no GDAL plugin, GDAL Python or gdal_translate here; GDAL's reads are left out" >&2
  plugin_dir=
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/topoconv-bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM

largest=0
for n in "${sizes[@]}"; do [ "$n" -gt "$largest" ] && largest=$n; done
# Two DEMs, the reference output, one more and an ENVI copy of the largest
# size, and a margin.
need_kib=$(( (12 * largest * largest) / 1024 + 65536 ))
have_kib=$(df -Pk "$tmp" | awk 'NR == 2 { print $4 }')
if [ "$have_kib" -lt "$need_kib" ]; then
  echo "bench: $tmp has $((have_kib / 1024)) MiB free, $((need_kib / 1024)) MiB are needed" >&2
  exit 1
fi

# The order of round q (from 0) of n programs: a row of a balanced Latin
# square, in which every program follows every other equally often over n
# rounds (2n when n is odd, the second n being the first n reversed).
round_order() {
  local n=$1 q=$2 k j rows=$1
  ((n % 2 == 0)) || rows=$((2 * n))
  q=$((q % rows))
  local order=()
  for ((k = 0; k < n; k++)); do
    if ((k == 0)); then j=0
    elif ((k % 2 == 1)); then j=$(((k + 1) / 2))
    else j=$((n - k / 2)); fi
    order+=($(((j + q) % n)))
  done
  if ((q >= n)); then
    for ((k = n - 1; k >= 0; k--)); do echo -n "${order[k]} "; done
  else
    echo "${order[@]}"
  fi
}

# One timed run: "WALL CPU PEAK_KIB" appended to the program's records.
declare -A wall cpu rss
timed() {
  local key=$1 out=$2
  shift 2
  rm -f "$out"
  sync
  local line
  line=$("$measure" "$@")
  read -r w c m status <<<"$line"
  if [ "$status" -ne 0 ]; then
    echo "bench: $key ended with status $status" >&2
    exit 1
  fi
  wall[$key]+="$w "
  cpu[$key]+="$c "
  rss[$key]+="$m "
}

two_cpus=
if "$measure" --cpus 0,1 -- true >/dev/null 2>&1; then two_cpus=yes; fi

records=$tmp/records
: >"$records"
for n in "${sizes[@]}"; do
  dem=$tmp/dem-$n.dem odd=$tmp/odd-$n.dem
  echo "bench: $n x $n: making the DEMs" >&2
  "$build/gen_dem" "$n" "$n" "$dem"
  # One more byte of leading text: the samples at the other parity.
  mark=$(head -c 4096 "$dem" | tail -c +2 | grep -abo -m 1 '[*]' | head -n 1 | cut -d: -f1)
  { head -c $((mark + 1)) "$dem"; printf x; tail -c +$((mark + 2)) "$dem"; } >"$odd"
  # Page cache warm as a DEM read from disk leaves it: the file as just
  # written sits in the small pieces of its writes, read back it sits in
  # large ones (which the turn reads faster), as a user's file mostly does.
  sync "$dem" "$odd"
  for f in "$dem" "$odd"; do dd if="$f" iflag=nocache count=0 status=none; done
  cat "$dem" "$odd" >/dev/null
  with_numpy=$python
  cells=$((n * n)) bytes=$((2 * n * n + 8))
  avail_kib=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
  if [ -n "$with_numpy" ] && { [ "$n" -gt 16384 ] || [ $((cells * 24 / 1024)) -gt "$avail_kib" ]; }; then
    echo "bench: $n x $n: the numpy script is left out (too slow or too little memory)" >&2
    with_numpy=
  fi
  programs=(floor cat topoconv topoconv-odd 1-thread 1-thread-odd)
  [ -z "$two_cpus" ] || programs+=(2-cores 2-cores-odd)
  [ -z "$with_numpy" ] || programs+=(numpy)
  ref=$tmp/reference.bsq out=$tmp/out.bsq
  rm -f "$ref"
  same=yes
  for ((r = 1; r <= runs; r++)); do
    echo "bench: $n x $n: run $r of $runs" >&2
    # A run right after a large write waits for that write's pages, and one
    # right after a large grid is freed finds memory its host has taken
    # back: the rounds' orders are the rows of a balanced Latin square, so
    # no program always follows the same one.
    for k in $(round_order "${#programs[@]}" $((r - 1))); do
      p=${programs[k]}
      input=$dem
      [[ "$p" != *-odd ]] || input=$odd
      case $p in
        floor)       timed "$p $n" "$out" -- "$build/floor" "$bytes" "$out" ;;
        cat)         timed "$p $n" "$out" --out "$out" -- cat "$dem" ;;
        topoconv*)   timed "$p $n" "$out" -- "$build/topoconv" -q "$input" "$out" ;;
        1-thread*)   timed "$p $n" "$out" --env TOPOCONV_THREADS=1 -- "$build/topoconv" -q "$input" "$out" ;;
        2-cores*)    timed "$p $n" "$out" --cpus 0,1 -- "$build/topoconv" -q "$input" "$out" ;;
        numpy)       timed "$p $n" "$out" -- env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE \
                       "$python" "$root/bench/reference.py" "$dem" "$out" 1.0 ;;
      esac
      case $p in
        topoconv* | 1-thread* | 2-cores*)
          # Every run writes the same bytes, the first of them kept.
          if [ ! -e "$ref" ]; then mv "$out" "$ref"; else cmp -s "$out" "$ref" || same=NO; fi ;;
        numpy)
          # Compared once the converter's output is kept, which may come later.
          mv "$out" "$tmp/numpy.bsq" ;;
      esac
      rm -f "$out"
    done
  done
  echo "repeatable $n $same" >>"$records"
  if [ -e "$tmp/numpy.bsq" ]; then
    cmp -s "$tmp/numpy.bsq" "$ref" && echo "same $n yes" >>"$records" || echo "same $n NO" >>"$records"
    rm -f "$tmp/numpy.bsq"
  fi
  # The samples are the file's last bytes.
  echo "reads $n $("$build/column_reads" "$dem" "$n" "$n" $(($(stat -c %s "$dem") - 2 * n * n)))" >>"$records"
  echo "size $n $(stat -c %s "$ref")" >>"$records"
  # Every run's figures: the report takes their medians and spread.
  for key in "${!wall[@]}"; do
    [[ "$key" == *" $n" ]] || continue
    read -r -a ws <<<"${wall[$key]}"
    read -r -a cs <<<"${cpu[$key]}"
    read -r -a ms <<<"${rss[$key]}"
    for i in "${!ws[@]}"; do
      echo "run $n ${key% *} ${ws[i]} ${cs[i]} ${ms[i]}" >>"$records"
    done
  done
  if [ -n "$plugin_dir" ]; then
    echo "bench: $n x $n: GDAL's reads" >&2
    # The same grid as ENVI raw: the converter's raster and its header.
    "$build/topoconv" -q --hdr "$dem" "$tmp/envi.bsq"
    GDAL_DRIVER_PATH=$plugin_dir "$gdal_python" "$root/bench/gdal_read.py" \
      "$dem" "$tmp/envi.bsq" "$runs" | sed "s/^/plugin $n /" >>"$records"
    for ((r = 1; r <= runs; r++)); do
      for what in plugin envi; do
        source=$dem
        [ "$what" = plugin ] || source=$tmp/envi.bsq
        rm -f "$tmp/translated" "$tmp/translated.hdr"
        sync
        line=$("$measure" --env "GDAL_DRIVER_PATH=$plugin_dir" -- \
          gdal_translate -q -of ENVI "$source" "$tmp/translated")
        read -r w _ _ status <<<"$line"
        if [ "$status" -ne 0 ]; then
          echo "bench: gdal_translate of the $what grid ended with status $status" >&2
          exit 1
        fi
        echo "plugin $n $what-translate $w" >>"$records"
      done
    done
    rm -f "$tmp/envi.bsq" "$tmp/envi.hdr" "$tmp"/translated*
  fi
  rm -f "$dem" "$odd" "$ref"
done

if [ "$batch_files" -gt 0 ]; then
  echo "bench: a batch of $batch_files DEMs of 1201 x 1201" >&2
  mkdir "$tmp/batch" "$tmp/batch/out"
  "$build/gen_dem" 1201 1201 "$tmp/batch/one.dem"
  for ((i = 1; i <= batch_files; i++)); do ln "$tmp/batch/one.dem" "$tmp/batch/d$i.dem"; done
  echo "batch files $batch_files" >>"$records"
  for ((r = 1; r <= runs; r++)); do
    for p in cat topoconv; do
      rm -f "$tmp/batch/out/"*
      sync
      start=$(date +%s%N)
      if [ "$p" = cat ]; then
        ls "$tmp/batch" | grep '^d' | xargs -P "$(nproc)" -I{} sh -c 'cat "$1/$2" >"$1/out/$2.bsq"' sh "$tmp/batch" {}
      else
        ls "$tmp/batch" | grep '^d' | xargs -P "$(nproc)" -I{} "$build/topoconv" -q "$tmp/batch/{}" "$tmp/batch/out/{}.bsq"
      fi
      end=$(date +%s%N)
      echo "batch $p $(awk -v f="$batch_files" -v ns=$((end - start)) 'BEGIN { printf "%.1f", f / (ns / 1e9) }')" >>"$records"
    done
  done
fi

python3 "$root/bench/report.py" "$records" "$(nproc)" "$runs"
