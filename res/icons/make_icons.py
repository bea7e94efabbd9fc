#!/usr/bin/env python3
"""Draws Dotveil's application icon at every size the desktop asks for.

The picture is the program's own idea: a deep-blue tile holding a lit sphere
rendered with the same 4 x 4 ordered dither that the program embeds with.
Standard library only; writes dotveil-<size>.png beside this script.
"""
import math
import os
import struct
import zlib

BAYER = [[0, 8, 2, 10], [12, 4, 14, 6], [3, 11, 1, 9], [15, 7, 13, 5]]
TILE = (10, 36, 106)
LIGHT = (255, 214, 92)
RIM = (120, 160, 230)


def png_bytes(size, rgba_rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(row) for row in rgba_rows)
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def inside_rounded_square(x, y, size, radius):
    cx = min(max(x, radius), size - 1 - radius)
    cy = min(max(y, radius), size - 1 - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2 + 0.5


def draw(size):
    cell = max(1, size // 32)            # one dither dot, in icon pixels
    radius = max(1, size // 6)           # corner radius of the tile
    sphere_r = size * 0.34
    cx = cy = size / 2
    lx, ly = cx - sphere_r * 0.35, cy - sphere_r * 0.4   # light source
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            if not inside_rounded_square(x, y, size, radius):
                row += [0, 0, 0, 0]
                continue
            colour = TILE
            dx, dy = x + 0.5 - cx, y + 0.5 - cy
            d = math.hypot(dx, dy)
            if d <= sphere_r:
                # Brightness of the sphere at this point, dithered to on/off.
                lit = 1.0 - math.hypot(x + 0.5 - lx, y + 0.5 - ly) / (sphere_r * 1.6)
                v = max(0.0, min(1.0, lit)) * 255
                bx, by = (x // cell) % 4, (y // cell) % 4
                colour = LIGHT if v > 16 * BAYER[by][bx] + 8 else TILE
            elif d <= sphere_r + max(1.0, size / 48):
                colour = RIM
            row += [colour[0], colour[1], colour[2], 255]
        rows.append(row)
    return png_bytes(size, rows)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for size in (16, 32, 48, 64, 128, 256):
        with open(os.path.join(here, "dotveil-%d.png" % size), "wb") as f:
            f.write(draw(size))


if __name__ == "__main__":
    main()
