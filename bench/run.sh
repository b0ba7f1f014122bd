#!/usr/bin/env bash
# The benchmark: topoconv against `cat in > out` (the same bytes read and
# written, nothing else: the lower bound) and against a numpy script, on
# synthetic DEMs of 4096 x 4096 and 16384 x 16384 (and 32767 x 32767 when
# asked for), scale 1. topoconv runs on all cores, on two (CPUs 0 and 1,
# where the process may be bound to them) and on one thread
# (TOPOCONV_THREADS=1).
#
#   bash bench/run.sh [SIZE...]     (default sizes: 4096 16384)
#
# RUNS (default 5) runs of each program per size, in alternation (a round
# of each in an order that changes, so that each follows every other as
# often), page cache warm, each into a fresh
# output file (a large file replaced by truncation makes the next write
# wait for the disk). Prints medians of wall and CPU time, peak resident
# memory, the ratios and the targets.
# Temporary files go to a folder under TMPDIR (or /tmp), removed at the end.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-5}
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
"${CXX:-c++}" -O2 -std=c++17 -Wall -Wextra -o "$build/measure" "$root/bench/measure.cpp"
measure=$build/measure

python=
for p in python3 /usr/bin/python3; do
  if command -v "$p" >/dev/null && "$p" -c 'import numpy' 2>/dev/null; then
    python=$p
    break
  fi
done
[ -n "$python" ] || echo "bench: no python3 with numpy (Debian: python3-numpy); the numpy script is left out" >&2

tmp=$(mktemp -d "${TMPDIR:-/tmp}/topoconv-bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM

largest=0
for n in "${sizes[@]}"; do [ "$n" -gt "$largest" ] && largest=$n; done
# The DEM and five outputs of the largest size, and a margin.
need_kib=$(( (12 * largest * largest) / 1024 + 65536 ))
have_kib=$(df -Pk "$tmp" | awk 'NR == 2 { print $4 }')
if [ "$have_kib" -lt "$need_kib" ]; then
  echo "bench: $tmp has $((have_kib / 1024)) MiB free, $((need_kib / 1024)) MiB are needed" >&2
  exit 1
fi

median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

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

report=$tmp/report
: >"$report"
for n in "${sizes[@]}"; do
  dem=$tmp/dem-$n.dem
  echo "bench: $n x $n: making the DEM" >&2
  "$build/gen_dem" "$n" "$n" "$dem"
  cat "$dem" >/dev/null  # page cache warm
  with_numpy=$python
  cells=$((n * n))
  avail_kib=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
  if [ -n "$with_numpy" ] && [ $((cells * 24 / 1024)) -gt "$avail_kib" ]; then
    echo "bench: $n x $n: too little memory for the numpy script" >&2
    with_numpy=
  fi
  programs=(topoconv 1-thread)
  [ -z "$two_cpus" ] || programs+=(2-cores)
  programs+=(cat)
  [ -z "$with_numpy" ] || programs+=(numpy)
  for ((r = 1; r <= runs; r++)); do
    echo "bench: $n x $n: run $r of $runs" >&2
    # A run right after a large write (cat's, numpy's) waits for that
    # write's pages, and one right after a large grid is freed finds
    # memory its host has taken back: the rounds' orders are the rows of a
    # balanced Latin square, so no program always follows the same one.
    for k in $(round_order "${#programs[@]}" $((r - 1))); do
      p=${programs[k]}
      case $p in
        topoconv) timed "topoconv $n" "$tmp/topoconv.bsq" \
                    --feed "1.0\n$dem\n$tmp/topoconv.bsq\n" -- "$build/topoconv" ;;
        1-thread) timed "1-thread $n" "$tmp/one.bsq" \
                    --feed "1.0\n$dem\n$tmp/one.bsq\n" --env TOPOCONV_THREADS=1 -- "$build/topoconv" ;;
        2-cores)  timed "2-cores $n" "$tmp/two.bsq" \
                    --feed "1.0\n$dem\n$tmp/two.bsq\n" --cpus 0,1 -- "$build/topoconv" ;;
        cat)      timed "cat $n" "$tmp/cat.bsq" --out "$tmp/cat.bsq" -- cat "$dem" ;;
        numpy)    timed "numpy $n" "$tmp/numpy.bsq" -- env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE \
                    "$python" "$root/bench/reference.py" "$dem" "$tmp/numpy.bsq" 1.0 ;;
      esac
    done
  done
  size=$(stat -c %s "$tmp/topoconv.bsq")
  same=-
  if [ -n "$with_numpy" ]; then
    if cmp -s "$tmp/topoconv.bsq" "$tmp/numpy.bsq"; then same=yes; else same=NO; fi
  fi
  # Every thread count writes the same bytes.
  for other in one two; do
    [ ! -e "$tmp/$other.bsq" ] || cmp -s "$tmp/topoconv.bsq" "$tmp/$other.bsq" || same=NO
  done
  for p in cat topoconv 2-cores 1-thread numpy; do
    key="$p $n"
    [ -n "${wall[$key]:-}" ] || continue
    echo "$n $p $(median <<<"${wall[$key]}") $(median <<<"${cpu[$key]}") $(median <<<"${rss[$key]}") $size $same" >>"$report"
  done
  rm -f "$dem" "$tmp"/*.bsq
done

awk -v cores="$(nproc)" -v runs="$runs" '
  function target(what, value, limit, below) {
    printf "  %-44s %7.2f  (%s %.1f) %s\n", what, value, below ? "<=" : ">=", limit,
           ((below ? value <= limit : value >= limit) ? "met" : "NOT MET")
  }
  { n = $1; p = $2; w[n, p] = $3; c[n, p] = $4; m[n, p] = $5; size[n] = $6; same[n] = $7
    if (!(n in seen)) { seen[n] = 1; order[++count] = n } }
  END {
    printf "topoconv benchmark: %d cores, medians of %d runs, page cache warm, fresh output file, scale 1\n\n", cores, runs
    printf "%-15s %-9s %9s %9s %8s %11s %8s\n", "grid", "program", "wall s", "CPU s", "x cat", "peak MiB", "x grid"
    split("cat topoconv 2-cores 1-thread numpy", programs, " ")
    for (k = 1; k <= count; k++) {
      n = order[k]; grid = 2 * n * n / 1048576
      for (q = 1; q <= 5; q++) {
        p = programs[q]
        if (!((n, p) in w)) continue
        printf "%-15s %-9s %9.4f %9.4f %8.2f %11.1f %8.2f\n", (q == 1 ? n " x " n : ""), p,
               w[n, p], c[n, p], w[n, p] / w[n, "cat"], m[n, p] / 1024, m[n, p] / 1024 / grid
      }
    }
    printf "\ntargets\n"
    for (k = 1; k <= count; k++) {
      n = order[k]; grid = 2 * n * n / 1048576
      all = w[n, "topoconv"] / w[n, "cat"]; one = w[n, "1-thread"] / w[n, "cat"]
      if (n == 4096) { target(n "^2: topoconv / cat, all cores", all, 1.3, 1)
                       target(n "^2: topoconv / cat, one thread", one, 2.0, 1) }
      if (n == 16384) { target(n "^2: topoconv / cat, all cores", all, 1.0, 1)
                        if ((n, "2-cores") in w) target(n "^2: topoconv / cat, two cores", w[n, "2-cores"] / w[n, "cat"], 1.5, 1)
                        target(n "^2: topoconv / cat, one thread", one, 2.2, 1) }
      if (n == 32767) target(n "^2: topoconv / cat, all cores", all, 1.0, 1)
      if ((n, "numpy") in w) {
        target(n "^2: numpy / topoconv", w[n, "numpy"] / w[n, "topoconv"], 20, 0)
        printf "  %-44s %7s\n", n "^2: output identical to numpy", same[n]
      }
      limit = 1.1 * grid + 32
      for (q = 2; q <= 4; q++) {
        p = programs[q]
        if (!((n, p) in m)) continue
        r = m[n, p] / 1024
        printf "  %-44s %7.1f  (<= %.1f) %s\n", n "^2: " p " peak MiB", r, limit, (r <= limit ? "met" : "NOT MET")
      }
      printf "  %-44s %7s\n", n "^2: output bytes (2 x cells + 8)", (size[n] == 2 * n * n + 8 ? "right" : "WRONG " size[n])
    }
    small = 4096; large = (32767, "topoconv") in w ? 32767 : 16384
    if ((large, "topoconv") in w && (small, "topoconv") in w) {
      x = (w[large, "topoconv"] / (large * large)) / (w[small, "topoconv"] / (small * small))
      target("per-cell time, " large "^2 / " small "^2", x, 1.2, 1)
    }
  }' "$report"
