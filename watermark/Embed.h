#pragma once

// Phase-modulated ordered-dither embedding.

#include <array>

#include "image/Dib.h"
#include "image/BitmapRecords.h"

// Threshold indices 0..15, [bit][row][column]. The bit-1 matrix is the bit-0
// matrix with columns swapped in pairs.
using DitherMatrix = std::array<std::array<BYTE, 4>, 4>;
extern const std::array<DitherMatrix, 2> DitherMatrices;

// Halftones the RGB raster in place: channel v becomes 255 when
// v > 16 * m + 8 for the block's matrix entry m, and 0 otherwise.
void EmbedWatermark(BYTE* coverRaster, const BYTE* plane, LONG width, LONG height);

// The whole "Embedding" data flow over two loaded images: both rasters, the
// plane and the grey map are obtained before the cover is written, so on
// std::bad_alloc both images stay exactly as they were. The watermark is
// only read.
void EmbedWatermarkIntoCover(DibImage& cover, const DibImage& watermark);
