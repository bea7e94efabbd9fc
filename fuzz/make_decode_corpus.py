#!/usr/bin/env python3
"""Writes the decoder's seed corpus into corpus-decode/ (beside this script):
the header of decode_fuzzer.cpp (width in two bytes, height, grid offset,
fold width and height, fold shift) and a few pixels, which the target
repeats to fill the picture. Run from anywhere."""

import os
import random

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus-decode")


def header(width, height, offset, fold_width, fold_height, shift):
    return bytes([width & 255, width >> 8, height, offset, fold_width, fold_height, shift])


def main():
    random.seed(8)
    seeds = {
        "empty_picture": header(0, 5, 0, 3, 2, 0) + bytes(12),
        "one_pixel": header(1, 1, 5, 1, 1, 0) + bytes([128, 128, 128]),
        "flat_grey_odd": header(13, 11, 6, 4, 3, 1) + bytes([128, 77, 200]),
        "checkerboard_wide": header(300, 9, 0, 5, 2, 3) + bytes([255, 255, 255, 0, 0, 0]),
        "random_partial": header(37, 22, 9, 7, 5, 9) + bytes(random.randrange(256) for _ in range(300)),
        "black_and_white": header(64, 16, 15, 16, 4, 2) + bytes([0, 0, 0] * 5 + [255, 255, 255] * 3),
        "fold_refused": header(20, 20, 3, 0, 17, 4) + bytes(random.randrange(256) for _ in range(64)),
    }
    os.makedirs(OUT, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
