#pragma once

// The Detect overlay's pixel rule, shared by the window's cover pane and the
// command line's reveal. Two fixed one-pixel checkerboards are laid over the
// picture: each pixel is ANDed with the mask (black on even squares, white on
// odd ones) and then ORed with the pattern (RGB(10, 36, 106) on even squares,
// black on odd ones). A square is even when x + y + parity is even, with x
// and y counted from the window's top-left pixel. So every even pixel turns
// blue and every odd one keeps its colour: a halftone's bit-0 and bit-1
// blocks light up differently, and the watermark shows.

#include <cstddef>

#include "image/BitmapRecords.h"

inline constexpr BYTE kDetectBlueRed = 10;
inline constexpr BYTE kDetectBlueGreen = 36;
inline constexpr BYTE kDetectBlueBlue = 106;

// rgb: height rows of width red-green-blue pixels, `stride` bytes apart.
// parity: 0 when the first pixel is an even square, 1 when it is odd.
// blueFirst: the pixels are blue, green, red (a bitmap's rows).
void ApplyDetectOverlay(BYTE* rgb, LONG width, LONG height, std::ptrdiff_t stride, int parity, bool blueFirst = false);
