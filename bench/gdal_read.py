#!/usr/bin/env python3
"""Times GDAL's reads of one grid through the plugin (the DEM itself) and
through GDAL's own ENVI driver (the converter's raster and its header), in
alternation: the whole band, and a 512 x 512 window in the middle.

usage: gdal_read.py DEM BSQ ROUNDS
Prints "plugin-full SECONDS", "envi-full SECONDS", ... one a line.
"""
import sys
import time

from osgeo import gdal


def timed(path, window):
    start = time.perf_counter()
    ds = gdal.Open(path)
    band = ds.GetRasterBand(1)
    if window:
        x, y = max(band.XSize // 2 - 256, 0), max(band.YSize // 2 - 256, 0)
        data = band.ReadRaster(x, y, min(512, band.XSize), min(512, band.YSize))
    else:
        data = band.ReadRaster()
    ds = None
    seconds = time.perf_counter() - start
    if not data:
        sys.exit(f"gdal_read: {path}: nothing read")
    return seconds


def main():
    gdal.UseExceptions()
    dem, bsq, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    for r in range(rounds):
        pairs = [("plugin", dem), ("envi", bsq)]
        if r % 2:
            pairs.reverse()
        for what in ("full", "window"):
            for name, path in pairs:
                print(f"{name}-{what} {timed(path, what == 'window'):.6f}", flush=True)


if __name__ == "__main__":
    main()
