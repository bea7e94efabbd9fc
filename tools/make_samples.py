#!/usr/bin/env python3
"""Writes the two sample pictures shipped in samples/.

samples/cover.bmp      640 x 480, 24 bits: smooth colour gradients and shaded
                       discs, kept in the mid-tones, where the halftone has
                       room to carry the watermark.
samples/watermark.bmp  64 x 64, 8 bits with a grey palette: "DV" in thick
                       black strokes on white.

Standard library only; the output is the same on every run.
Usage: tools/make_samples.py [OUTPUT_DIR]   (default: samples/ beside tools/)
"""

import colorsys
import math
import os
import struct
import sys

COVER_SIZE = (640, 480)
WATERMARK_SIZE = (64, 64)


def bitmap_file(width, height, bit_count, palette, rows):
    """A bottom-up bitmap file with the usual 14 + 40 byte headers.

    rows: the picture's rows top row first, each already in file form
    (BGR triples or palette indices) without padding.
    """
    stride = (width * bit_count // 8 + 3) // 4 * 4
    pixel_bytes = bytearray()
    for row in reversed(rows):  # the file stores the bottom row first
        pixel_bytes += row
        pixel_bytes += bytes(stride - len(row))
    table = b"".join(struct.pack("<BBBB", b, g, r, 0) for (r, g, b) in palette)
    offset = 14 + 40 + len(table)
    file_header = struct.pack("<2sIHHI", b"BM", offset + len(pixel_bytes), 0, 0, offset)
    info_header = struct.pack("<IiiHHIIiiII", 40, width, height, 1, bit_count, 0,
                              len(pixel_bytes), 2835, 2835, len(palette), 0)
    return file_header + info_header + table + bytes(pixel_bytes)


def smoothstep(edge0, edge1, x):
    t = min(1.0, max(0.0, (x - edge0) / (edge1 - edge0)))
    return t * t * (3.0 - 2.0 * t)


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


# Shaded discs: centre x, centre y, radius, base colour (0..1 RGB).
DISCS = [
    (150, 170, 110, (0.85, 0.30, 0.35)),
    (430, 150, 90, (0.25, 0.65, 0.40)),
    (520, 350, 120, (0.95, 0.75, 0.25)),
    (270, 360, 80, (0.35, 0.45, 0.90)),
]


def cover_pixel(x, y, width, height):
    u = x / (width - 1)
    v = y / (height - 1)
    # Background: hue sweeping across, gently waved, darker towards the bottom.
    hue = (0.55 + 0.45 * u + 0.05 * math.sin(v * 6.0 + u * 3.0)) % 1.0
    colour = colorsys.hsv_to_rgb(hue, 0.55, 0.85 - 0.35 * v)

    # A soft diagonal light band.
    band = math.exp(-((u - v + 0.1) ** 2) / 0.02)
    colour = mix(colour, (0.95, 0.92, 0.85), 0.35 * band)

    for (cx, cy, radius, base) in DISCS:
        dx = (x - cx) / radius
        dy = (y - cy) / radius
        d2 = dx * dx + dy * dy
        if d2 >= 1.2:
            continue
        # Lit from the top left, with a soft rim.
        z = math.sqrt(max(0.0, 1.0 - d2))
        light = max(0.0, (-0.5 * dx - 0.6 * dy + 0.62 * z))
        shade = tuple(c * (0.35 + 0.75 * light) + 0.25 * light ** 8 for c in base)
        colour = mix(colour, shade, 1.0 - smoothstep(0.92, 1.08, math.sqrt(d2)))

    # Keep every channel in the mid-tones: at 8 or less and 249 or more the
    # two dither phases agree, so such areas would carry nothing.
    return tuple(int(round(24 + 208 * min(1.0, max(0.0, c)))) for c in colour)


def make_cover():
    width, height = COVER_SIZE
    rows = []
    for y in range(height):
        row = bytearray()
        for x in range(width):
            r, g, b = cover_pixel(x, y, width, height)
            row += bytes((b, g, r))
        rows.append(bytes(row))
    return bitmap_file(width, height, 24, [], rows)


def in_letter_d(x, y):
    # Upright stem and a thick half ring, closed by the top and bottom bars.
    left, top, bottom, stroke = 3, 10, 54, 9
    if left <= x < left + stroke and top <= y <= bottom:
        return True
    cx, cy = left + stroke, (top + bottom + 1) / 2.0
    outer = (bottom + 1 - top) / 2.0
    if x >= cx:
        d = math.hypot((x + 0.5 - cx) / 0.8, y + 0.5 - cy)
        return outer - stroke <= d <= outer
    return left <= x < cx and (top <= y < top + stroke or bottom - stroke < y <= bottom)


def in_letter_v(x, y):
    # Two thick strokes meeting at the bottom.
    top, bottom, stroke = 10, 54, 9.0
    apex_x, spread = 47.0, 10.0
    if not top <= y <= bottom:
        return False
    t = (y + 0.5 - top) / (bottom - top)
    for side in (-1, 1):
        centre = apex_x + side * spread * (1.0 - t)
        if abs(x + 0.5 - centre) <= stroke / 2.0:
            return True
    return False


def make_watermark():
    width, height = WATERMARK_SIZE
    palette = [(i, i, i) for i in range(256)]  # index = grey level
    rows = []
    for y in range(height):
        rows.append(bytes(0 if in_letter_d(x, y) or in_letter_v(x, y) else 255 for x in range(width)))
    return bitmap_file(width, height, 8, palette, rows)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "samples")
    os.makedirs(out_dir, exist_ok=True)
    for name, data in (("cover.bmp", make_cover()), ("watermark.bmp", make_watermark())):
        path = os.path.join(out_dir, name)
        with open(path, "wb") as f:
            f.write(data)
        print(f"{os.path.normpath(path)}: {len(data)} bytes")


if __name__ == "__main__":
    main()
