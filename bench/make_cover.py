#!/usr/bin/env python3
"""Writes a 24-bit bitmap of WIDTH x HEIGHT smooth colour ramps with mid-tones
(so its halftone has both values everywhere) for the benchmarks.
Usage: make_cover.py WIDTH HEIGHT OUT.bmp"""

import struct
import sys


def main():
    width, height, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    stride = (3 * width + 3) // 4 * 4
    # One long ramp row; every image row is a window of it, shifted by the row's number.
    long_row = bytes(v for x in range(width + height)
                     for v in ((x * 255 // (width + height)) & 255, (x // 3) & 255, 128 + (x // 64) % 64))
    pad = b"\0" * (stride - 3 * width)
    with open(out, "wb") as f:
        size = stride * height
        f.write(struct.pack("<HIHHI", 0x4D42, 54 + size, 0, 0, 54))
        f.write(struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, size, 0, 0, 0, 0))
        for y in range(height):
            f.write(long_row[3 * y:3 * (y + width)] + pad)


if __name__ == "__main__":
    main()
