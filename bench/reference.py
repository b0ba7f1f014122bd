#!/usr/bin/env python3
"""The conversion as a numpy user would script it: fromfile, scale, rot90,
tofile. The benchmark times it and checks topoconv's output against it.

usage: reference.py DEM OUT [SCALE]
"""
import sys

import numpy as np


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__.strip())
    dem, out = sys.argv[1], sys.argv[2]
    slope = np.float32(sys.argv[3] if len(sys.argv) == 4 else 1.0)

    # The leading text ends three bytes after the first '*' past its first
    # byte; the 133-byte header follows, then the samples column by column.
    with open(dem, "rb") as f:
        head = f.read(1 << 16)
    star = head.find(b"*", 1)
    if star < 0 or star + 4 + 5 > len(head):
        sys.exit(f"reference.py: {dem}: no end of the leading text")
    header = star + 4
    columns, rows = (int(n) for n in
                     np.frombuffer(head, dtype="<i2", count=2, offset=header + 1))
    elevations = np.fromfile(dem, dtype="<i2", count=columns * rows,
                             offset=header + 133).reshape(columns, rows)

    # A 16-bit integer times a single-precision slope is exact in double
    # precision; truncate toward zero and keep the low 16 bits.
    samples = np.mod(np.trunc(elevations * np.float64(slope)), 65536).astype(np.uint16)
    samples[elevations > 32512] = 0
    samples[samples == 0xFFFF] = 0
    # DEM columns run south to north: rot90 puts the last sample of every
    # column in the first output row.
    with open(out, "wb") as f:
        np.rot90(samples).astype("<u2").tofile(f)
        f.write(b"69797032")


if __name__ == "__main__":
    main()
