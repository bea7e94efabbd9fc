#pragma once

// Phase-modulated ordered-dither embedding.

#include "image/BitmapRecords.h"
#include "image/Dib.h"
#include "watermark/DitherMatrix.h"

// Halftones the RGB raster in place: channel v becomes 255 when
// v > 16 * m + 8 for the block's matrix entry m, and 0 otherwise.
void EmbedWatermark(BYTE* coverRaster, const BYTE* plane, LONG width, LONG height);

// The whole "Embedding" data flow over two loaded images: both rasters, the
// plane and the grey map are obtained before the cover is written, so on
// std::bad_alloc both images stay exactly as they were. The watermark is
// only read.
void EmbedWatermarkIntoCover(DibImage& cover, const DibImage& watermark);
