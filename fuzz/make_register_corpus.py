#!/usr/bin/env python3
"""Writes the registration's seed corpus into corpus-register/ (beside this
script): the header of register_fuzzer.cpp (width, height, window, target
kind, mark width and height) and pixels, which the target repeats to fill the
picture (the mark width's byte also holds how many times to enlarge it).
One seed is a real halftone (mid-grey under bit 0, four rows of it),
so the search goes past the spectrum. Run from anywhere."""

import os
import random

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus-register")
BIT0 = [[0, 8, 2, 10], [12, 4, 14, 6], [3, 11, 1, 9], [15, 7, 13, 5]]


def header(width, height, window, kind, mark_width, mark_height, grow=1):
    return bytes([width, height, window, kind, 16 * (grow - 1) + mark_width - 1, mark_height - 1])


def halftone_rows(width, grey):
    rows = bytearray()
    for r in range(4):
        for x in range(width):
            v = 255 if grey > 16 * BIT0[r][x % 4] + 8 else 0
            rows += bytes([v, v, v])
    return bytes(rows)


def main():
    random.seed(15)
    seeds = {
        "too_small": header(40, 70, 4, 0, 3, 3) + bytes([128, 128, 128]),
        "flat_grey": header(80, 72, 2, 2, 4, 5) + bytes([128, 77, 200]),
        "noise": header(97, 101, 3, 1, 7, 5) + bytes(random.randrange(256) for _ in range(997)),
        "halftone_mark": header(128, 96, 3, 1, 5, 4) + halftone_rows(128, 128),
        "halftone_blind": header(96, 128, 1, 0, 1, 1) + halftone_rows(96, 100),
        # 600 x 520: large enough for the local map and the frames judged.
        "halftone_large": header(150, 130, 3, 1, 5, 4, grow=4) + halftone_rows(600, 100),
    }
    os.makedirs(OUT, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
