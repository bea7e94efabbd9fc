#pragma once

// The two 4 x 4 ordered-dither matrices, shared by the embedder, the decoder
// and the capacity map (which read them and need nothing else of the embedder).

#include <array>

#include "image/BitmapRecords.h"

// Threshold indices 0..15, [bit][row][column]. The bit-1 matrix is the bit-0
// matrix with columns swapped in pairs.
using DitherMatrix = std::array<std::array<BYTE, 4>, 4>;
inline constexpr std::array<DitherMatrix, 2> DitherMatrices = {{
    {{{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}}},
    {{{8, 0, 10, 2}, {4, 12, 6, 14}, {11, 3, 9, 1}, {7, 15, 5, 13}}},
}};
