#!/usr/bin/env python3
"""Writes the loader's seed corpus: small hand-made bitmap files of every
form the loader reads, plus a few damaged ones. Run from anywhere; the files
go to corpus/ beside this script."""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus")


def bmp(width, height, bits, pixels, info_size=40, table=b"", compression=0, clr_used=0, off_bits=None,
        file_size=None):
    info = struct.pack("<IiiHHIIiiII", info_size, width, height, 1, bits, compression, len(pixels), 2835, 2835,
                       clr_used, 0)
    info += b"\0" * (info_size - 40)
    off = 14 + info_size + len(table) if off_bits is None else off_bits
    size = 14 + info_size + len(table) + len(pixels) if file_size is None else file_size
    return struct.pack("<HIHHI", 0x4D42, size, 0, 0, off) + info + table + pixels


def palette(n=256):
    return b"".join(bytes((k & 255, (255 - k) & 255, (k * 3) & 255, 0)) for k in range(n))


def rows24(width, height):
    stride = (3 * width + 3) // 4 * 4
    out = bytearray()
    for y in range(height):
        row = bytearray()
        for x in range(width):
            row += bytes(((x * 31 + y) & 255, (x * 13 + y * 29) & 255, (x * 7 + y * 3) & 255))
        out += row + b"\0" * (stride - len(row))
    return bytes(out)


def rows8(width, height):
    stride = (width + 3) // 4 * 4
    out = bytearray()
    for y in range(height):
        row = bytes(((x * 5 + y * 17) & 255) for x in range(width))
        out += row + b"\0" * (stride - len(row))
    return bytes(out)


def rle8():
    data = bytearray()
    data += bytes((4, 1, 0, 3, 2, 3, 4, 0, 2, 5, 0, 0))  # run, odd absolute run with pad, run, end of line
    data += bytes((0, 2, 3, 1))  # delta
    data += bytes((6, 7, 0, 0))
    data += bytes((0, 4, 9, 8, 7, 6, 200, 1, 0, 0))  # absolute run, a run past the row end
    data += bytes((13, 2, 0, 1))  # end of bitmap
    return bytes(data)


def main():
    os.makedirs(OUT, exist_ok=True)
    files = {
        "24bit_13x17.bmp": bmp(13, 17, 24, rows24(13, 17)),
        "24bit_5x3.bmp": bmp(5, 3, 24, rows24(5, 3)),
        "8bit_13x17.bmp": bmp(13, 17, 8, rows8(13, 17), table=palette(), clr_used=256),
        "8bit_3x2_16colours.bmp": bmp(3, 2, 8, bytes((0, 1, 2, 0, 2, 2, 0, 0)), table=palette(16), clr_used=16),
        "rle8_13x7.bmp": bmp(13, 7, 8, rle8(), table=palette(), compression=1),
        "topdown24_5x3.bmp": bmp(5, -3, 24, rows24(5, 3)),
        "topdown8_7x5.bmp": bmp(7, -5, 8, rows8(7, 5), table=palette()),
        "v4header_8bit_7x5.bmp": bmp(7, 5, 8, rows8(7, 5), info_size=108, table=palette()),
        "v5header_24bit_7x5.bmp": bmp(7, 5, 24, rows24(7, 5), info_size=124),
        "v5header_8bit_7x5.bmp": bmp(7, 5, 8, rows8(7, 5), info_size=124, table=palette()),
        "32bit_3x3.bmp": bmp(3, 3, 32, bytes(36)),
        "24bit_bfsize_2gb.bmp": bmp(3, 2, 24, rows24(3, 2), file_size=0x7FFFFFF0),
    }
    # A header that declares 40000 x 17000 pixels and holds none of them.
    files["huge_declared_24bit.bmp"] = bmp(40000, 17000, 24, b"")
    # Every row closed by an end of line, no end-of-bitmap mark.
    files["rle8_no_end_mark.bmp"] = bmp(3, 2, 8, bytes((3, 1, 0, 0, 3, 2, 0, 0)), table=palette(), compression=1)
    files["truncated24_13x17.bmp"] = files["24bit_13x17.bmp"][:300]
    files["truncated8_in_table.bmp"] = files["8bit_13x17.bmp"][:600]
    files["truncated_rle8.bmp"] = files["rle8_13x7.bmp"][:-7]
    files["truncated_header.bmp"] = files["24bit_5x3.bmp"][:30]
    for name, data in files.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
