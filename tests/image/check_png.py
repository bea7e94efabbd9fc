#!/usr/bin/env python3
"""Decodes every NAME.png in a folder twice, with a decoder of its own (zlib
and the PNG row filters, nothing else) and with PIL, and checks that both give
the red-green-blue bytes in NAME.rgb. Exit status 0 when all agree; each
mismatch is one line on stderr.

    check_png.py FOLDER
"""
import pathlib
import struct
import sys
import zlib

from PIL import Image


def chunks(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("no PNG signature")
    at = 8
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        (crc,) = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        if zlib.crc32(kind + body) != crc:
            raise ValueError(f"bad CRC on {kind!r}")
        yield kind, body
        at += 12 + length


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    return a if pa <= pb and pa <= pc else b if pb <= pc else c


def expansion(palette, depth):
    """The red-green-blue bytes of each byte of indices, first pixel in the
    highest bits; an index past the palette gives "???", a pixel no test picture
    has (0x3F in every channel), so the comparison fails."""
    per_byte, mask, table = 8 // depth, (1 << depth) - 1, []
    for value in range(256):
        pixels = b""
        for j in range(per_byte):
            index = (value >> (8 - depth * (j + 1))) & mask
            pixels += palette[3 * index:3 * index + 3] if 3 * index < len(palette) else b"???"
        table.append(pixels)
    return table


def decode(data):
    ihdr, palette, idat, kinds = None, None, b"", []
    for kind, body in chunks(data):
        kinds.append(kind)
        if kind == b"IHDR":
            ihdr = struct.unpack(">IIBBBBB", body)
        elif kind == b"PLTE":
            palette = body
        elif kind == b"IDAT":
            idat += body
    width, height, depth, colour, _, _, interlace = ihdr
    if interlace != 0 or (depth, colour) not in ((8, 2), (1, 3), (2, 3), (4, 3)):
        raise ValueError(f"unexpected IHDR {ihdr}")
    if kinds[0] != b"IHDR" or kinds[-1] != b"IEND" or set(kinds) - {b"IHDR", b"PLTE", b"IDAT", b"IEND"}:
        raise ValueError(f"unexpected chunks {kinds}")
    raw = zlib.decompress(idat)  # checks the Adler-32 too
    bpp, row_bytes = (3, 3 * width) if colour == 2 else (1, (width * depth + 7) // 8)
    if len(raw) != height * (row_bytes + 1):
        raise ValueError("wrong length of image data")
    out, prev, expand = bytearray(), bytearray(row_bytes), None
    for y in range(height):
        line = raw[y * (row_bytes + 1):(y + 1) * (row_bytes + 1)]
        kind, row = line[0], bytearray(line[1:])
        for i in range(row_bytes if kind != 0 else 0):  # an unfiltered row is as stored
            a = row[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            pred = (0, a, b, (a + b) // 2, paeth(a, b, c))[kind] if kind <= 4 else None
            if pred is None:
                raise ValueError(f"filter type {kind} in row {y}")
            row[i] = (row[i] + pred) & 0xFF
        if colour == 2:
            out += row
        else:
            if expand is None:
                expand = expansion(palette, depth)
            out += b"".join(expand[b] for b in row)[:3 * width]
        prev = row
    return bytes(out)


def main():
    folder = pathlib.Path(sys.argv[1])
    failures, count = 0, 0
    for png in sorted(folder.glob("*.png")):
        expected = png.with_suffix(".rgb").read_bytes()
        count += 1
        try:
            ours = decode(png.read_bytes())
        except (ValueError, zlib.error) as error:
            print(f"{png.name}: {error}", file=sys.stderr)
            failures += 1
            continue
        with Image.open(png) as image:
            theirs = image.convert("RGB").tobytes()
        for who, pixels in (("zlib decoder", ours), ("PIL", theirs)):
            if pixels != expected:
                print(f"{png.name}: {who} gives other pixels", file=sys.stderr)
                failures += 1
    if count == 0:
        print("no PNG files to check", file=sys.stderr)
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
