#!/usr/bin/env python3
"""Writes the loaders' seed corpora: small hand-made bitmap files of every
form the bitmap loader reads, plus a few damaged ones, into corpus/, and PNG
files of every colour type, bit depth and interlace, plus a few damaged ones,
into corpus-png/ (both beside this script). Run from anywhere."""

import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus")
OUT_PNG = os.path.join(HERE, "corpus-png")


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


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}
# Adam7: (x start, y start, x step, y step) of each pass.
ADAM7 = ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2))


def packed_row(samples, depth):
    """One row of samples (already in the depth's range) as stored, with filter byte 0."""
    if depth == 16:
        return b"\0" + b"".join(struct.pack(">H", v) for v in samples)
    if depth == 8:
        return b"\0" + bytes(samples)
    out = bytearray()
    acc = bits = 0
    for v in samples:
        acc = (acc << depth) | v
        bits += depth
        if bits == 8:
            out.append(acc)
            acc = bits = 0
    if bits:
        out.append(acc << (8 - bits))
    return b"\0" + bytes(out)


def png(width, height, colour, depth, interlace=False, trns=None, plte=None, extra=b""):
    channels = CHANNELS[colour]
    top = (1 << depth) - 1

    def sample(x, y, c):
        return ((x * 7 + c * 29) ^ (y * 13 + c * 5)) % (top + 1) if colour != 3 else (x + 3 * y) % (top + 1)

    def rows(xs, ys):
        return b"".join(packed_row([sample(x, y, c) for x in xs for c in range(channels)], depth) for y in ys)

    if interlace:
        raw = b""
        for x0, y0, dx, dy in ADAM7:
            xs, ys = range(x0, width, dx), range(y0, height, dy)
            if len(xs) and len(ys):
                raw += rows(xs, ys)
    else:
        raw = rows(range(width), range(height))
    data = b"\x89PNG\r\n\x1a\n"
    data += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 1 if interlace else 0))
    if colour == 3:
        entries = plte if plte is not None else 1 << depth
        data += chunk(b"PLTE", bytes(((k * 37) & 255, (k * 91) & 255, (255 - k * 13) & 255)[i]
                                      for k in range(entries) for i in range(3)))
    if trns is not None:
        data += chunk(b"tRNS", trns)
    data += extra
    data += chunk(b"IDAT", zlib.compress(raw, 9))
    data += chunk(b"IEND", b"")
    return data


def png_files():
    files = {}
    for colour, depths in ((0, (1, 2, 4, 8, 16)), (2, (8, 16)), (3, (1, 2, 4, 8)), (4, (8, 16)), (6, (8, 16))):
        for depth in depths:
            files["c%d_d%d_9x7.png" % (colour, depth)] = png(9, 7, colour, depth)
    files["c0_d1_interlaced_13x11.png"] = png(13, 11, 0, 1, interlace=True)
    files["c3_d4_interlaced_trns_9x7.png"] = png(9, 7, 3, 4, interlace=True, trns=bytes((0, 255, 128, 7)))
    files["c6_d16_interlaced_5x3.png"] = png(5, 3, 6, 16, interlace=True)
    files["c2_d8_interlaced_1x1.png"] = png(1, 1, 2, 8, interlace=True)
    files["c0_d8_key_9x7.png"] = png(9, 7, 0, 8, trns=struct.pack(">H", 0))
    files["c2_d16_key_9x7.png"] = png(9, 7, 2, 16, trns=struct.pack(">HHH", 0, 0, 0))
    files["c3_d8_short_palette_9x7.png"] = png(9, 7, 3, 8, plte=4)
    files["c2_d8_text_gamma_9x7.png"] = png(9, 7, 2, 8, extra=chunk(b"gAMA", struct.pack(">I", 45455)) +
                                            chunk(b"tEXt", b"Comment\0seed"))
    good = files["c2_d8_text_gamma_9x7.png"]
    files["damaged_cut_in_idat.png"] = good[:-20]
    files["damaged_no_iend.png"] = good[:-12]
    bad_crc = bytearray(files["c2_d8_9x7.png"])
    bad_crc[29] ^= 1  # the IHDR checksum
    files["damaged_ihdr_crc.png"] = bytes(bad_crc)
    huge = bytearray(files["c2_d8_9x7.png"])
    huge[16:24] = struct.pack(">II", 100000, 100000)
    huge[29:33] = struct.pack(">I", zlib.crc32(bytes(huge[12:29])) & 0xFFFFFFFF)
    files["declares_gigapixels.png"] = bytes(huge)
    # A text chunk that claims 1.6 GB in a file of a few hundred bytes.
    files["chunk_longer_than_file.png"] = good[:33] + struct.pack(">I", 0x6200000C) + b"tEXtComment\0seed"
    return files


def write_all(folder, files):
    os.makedirs(folder, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def main():
    write_all(OUT_PNG, png_files())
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
