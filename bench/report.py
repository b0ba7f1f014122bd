#!/usr/bin/env python3
"""The benchmark's table and its targets, from the records run.sh writes.

usage: report.py RECORDS CORES RUNS
Each record line: "run SIZE PROGRAM WALL CPU PEAK_KIB", "same SIZE yes|NO"
(the converter's output equals numpy's), "repeatable SIZE yes|NO" (every
run wrote the same bytes), "size SIZE BYTES", "batch files COUNT",
"batch PROGRAM FILES_PER_S", "plugin SIZE WHAT SECONDS",
"reads SIZE IN_ORDER BY_BANDS ASKING_AHEAD".
"""
import statistics
import sys
from collections import defaultdict

PROGRAMS = ["floor", "cat", "topoconv", "topoconv-odd", "2-cores", "2-cores-odd",
            "1-thread", "1-thread-odd", "numpy"]


def main():
    records, cores, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    wall, cpu, peak = defaultdict(list), defaultdict(list), defaultdict(list)
    same, repeatable, size = {}, {}, {}
    batch, plugin = defaultdict(list), defaultdict(list)
    reads = {}
    order = []
    for line in open(records):
        f = line.split()
        if f[0] == "run":
            n, p = int(f[1]), f[2]
            if n not in order:
                order.append(n)
            wall[n, p].append(float(f[3]))
            cpu[n, p].append(float(f[4]))
            peak[n, p].append(float(f[5]))
        elif f[0] == "same":
            same[int(f[1])] = f[2]
        elif f[0] == "repeatable":
            repeatable[int(f[1])] = f[2]
        elif f[0] == "size":
            size[int(f[1])] = int(f[2])
        elif f[0] == "batch":
            batch[f[1]].append(float(f[2]))
        elif f[0] == "reads":
            reads[int(f[1])] = float(f[2]), float(f[3]), float(f[4])
        elif f[0] == "plugin":
            plugin[int(f[1]), f[2]].append(float(f[3]))
    med = statistics.median
    w = {k: med(v) for k, v in wall.items()}
    c = {k: med(v) for k, v in cpu.items()}
    m = {k: med(v) for k, v in peak.items()}

    print(f"topoconv benchmark: {cores} cores, medians of {runs} runs, page cache warm, "
          "fresh output file, scale 1")
    print("'-odd': the same grid, its samples at an odd offset in the file\n")
    print(f"{'grid':15} {'program':13} {'wall s':>9} {'CPU s':>9} {'x floor':>8} {'x cat':>8} "
          f"{'peak MiB':>9} {'x grid':>7}")
    for n in order:
        grid = 2 * n * n / 1048576
        first = True
        for p in PROGRAMS:
            if (n, p) not in w:
                continue
            print(f"{(f'{n} x {n}' if first else ''):15} {p:13} {w[n, p]:9.4f} {c[n, p]:9.4f} "
                  f"{w[n, p] / w[n, 'floor']:8.2f} {w[n, p] / w[n, 'cat']:8.2f} "
                  f"{m[n, p] / 1024:9.1f} {m[n, p] / 1024 / grid:7.2f}")
            first = False

    # The write floor moves most between runs: its pages of page cache are
    # fresh memory, which this kind of machine may have to back first.
    print("\nthe floor's runs, fastest and slowest: " + ", ".join(
        f"{n}^2 {min(wall[n, 'floor']):.4f}-{max(wall[n, 'floor']):.4f} s"
        for n in order if (n, "floor") in wall))
    if reads:
        print("one thread reading the mapped grid (column_reads, fastest of 5): in order, "
              "and by bands of 32 rows of every column as the turn reads it, as it comes "
              "and asking for the columns ahead")
        for n in sorted(reads):
            line = (f"  {n} x {n}: {reads[n][0]:.4f} s in order, {reads[n][1]:.4f} s by bands, "
                    f"{reads[n][2]:.4f} s asking ahead")
            if (n, "1-thread") in w:
                line += f"; the one-thread run {w[n, '1-thread']:.4f} s"
            print(line)

    print("\ntargets")

    def target(what, value, limit, below=True):
        ok = value <= limit if below else value >= limit
        print(f"  {what:52} {value:7.2f}  ({'<=' if below else '>='} {limit:.2f}) "
              f"{'met' if ok else 'NOT MET'}")

    for n in order:
        grid = 2 * n * n / 1048576
        for odd in ("", "-odd"):
            floor = w[n, "floor"]
            if n >= 8192:
                target(f"{n}^2{odd}: all cores / floor", w[n, "topoconv" + odd] / floor, 1.5)
            if n == 4096:
                target(f"{n}^2{odd}: all cores / cat", w[n, "topoconv" + odd] / w[n, "cat"], 1.3)
            if n == 32767:
                target(f"{n}^2{odd}: all cores / cat", w[n, "topoconv" + odd] / w[n, "cat"], 0.8)
                target(f"{n}^2{odd}: one thread / cat", w[n, "1-thread" + odd] / w[n, "cat"], 2.0)
            if n >= 16384 and (n, "2-cores" + odd) in w:
                target(f"{n}^2{odd}: two cores / floor", w[n, "2-cores" + odd] / floor, 2.2)
            if n >= 4096:
                target(f"{n}^2{odd}: one thread / floor", w[n, "1-thread" + odd] / floor, 2.5)
        if (n, "numpy") in w:
            print(f"  {f'{n}^2: output identical to numpy':52} {same.get(n, '-'):>7}")
        print(f"  {f'{n}^2: every run the same bytes':52} "
              f"{'yes' if repeatable.get(n, 'yes') == 'yes' else 'NO':>7}")
        limit = 1.1 * grid + 32
        worst = max(m[n, p] / 1024 for p in PROGRAMS
                    if p.startswith(("topoconv", "2-cores", "1-thread")) and (n, p) in m)
        target(f"{n}^2: peak MiB of topoconv", worst, limit)
        print(f"  {f'{n}^2: output bytes (2 x cells + 8)':52} "
              f"{'right' if size.get(n) == 2 * n * n + 8 else 'WRONG'}")
    small, large = 4096, max(order)
    if small in order and large > small:
        for odd in ("", "-odd"):
            x = (w[large, "1-thread" + odd] / large ** 2) / (w[small, "1-thread" + odd] / small ** 2)
            target(f"one thread{odd}: per-cell time {large}^2 / {small}^2", x, 1.3)

    if batch:
        b = {k: med(v) for k, v in batch.items()}
        print(f"\nbatch: {b.get('files', 0):.0f} DEMs of 1201 x 1201 through xargs -P {cores}")
        for p in ("cat", "topoconv"):
            if p in b:
                print(f"  {p:13} {b[p]:8.0f} files/s")
        if "cat" in b and "topoconv" in b:
            target("batch: topoconv / cat, files per second", b["topoconv"] / b["cat"], 0.9, False)

    if plugin:
        p = {k: med(v) for k, v in plugin.items()}
        print("\nGDAL: the plugin's reads against GDAL's own of the same grid as ENVI raw")
        for n in sorted({k[0] for k in p}):
            for what in ("full", "window", "translate"):
                if (n, "plugin-" + what) in p:
                    mine, theirs = p[n, "plugin-" + what], p.get((n, "envi-" + what))
                    ratio = f"{mine / theirs:8.2f}" if theirs else "       -"
                    print(f"  {n} x {n} {what:10} plugin {mine:8.4f} s  ENVI {theirs or 0:8.4f} s  "
                          f"x ENVI {ratio}")
            if (n, "plugin-full") in p and (n, "envi-full") in p:
                target(f"{n}^2: plugin full read / ENVI", p[n, "plugin-full"] / p[n, "envi-full"], 1.3)
        sizes = sorted(n for n in {k[0] for k in p} if (n, "plugin-translate") in p)
        if 16384 in sizes and sizes[-1] > 16384:
            big = sizes[-1]
            x = (p[big, "plugin-translate"] / big ** 2) / (p[16384, "plugin-translate"] / 16384 ** 2)
            target(f"gdal_translate per cell, {big}^2 / 16384^2", x, 1.5)


if __name__ == "__main__":
    main()
