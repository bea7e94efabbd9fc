#pragma once

// Phase-modulated ordered-dither embedding.

#include <cstddef>
#include <memory>

#include "image/BitmapRecords.h"
#include "image/Dib.h"
#include "image/RasterView.h"
#include "watermark/DitherMatrix.h"

// Halftones the RGB raster in place: channel v becomes 255 when
// v > 16 * m + 8 for the block's matrix entry m, and 0 otherwise.
void EmbedWatermark(BYTE* coverRaster, const BYTE* plane, LONG width, LONG height);

// The whole "Embedding" data flow over two loaded images: both rasters, the
// plane and the grey map are obtained before the cover is written, so on
// std::bad_alloc both images stay exactly as they were. The watermark is
// only read.
void EmbedWatermarkIntoCover(DibImage& cover, const DibImage& watermark);

// The same halftone, byte for byte, made in the cover's own rows with no
// raster of it (the command line's): only the watermark's raster, the plane
// and the grey map are obtained, all before the cover is written. A raster
// as large as the cover is fresh memory the kernel must zero and map, which
// costs as much as the halftone itself, and more when the machine's free
// memory was handed back to a hypervisor.
void EmbedWatermarkInPlace(DibImage& cover, const DibImage& watermark);

// The same over a packed top-down raster, in place (3 * width bytes a row):
// the watermark's bit plane at the cover's blocks, then EmbedWatermark. The
// watermark may have any stride. On std::bad_alloc, raised before the first
// pixel is written, the cover stays as it was; an empty cover or watermark
// leaves it as it is.
void EmbedWatermarkIntoRaster(BYTE* coverRaster, LONG width, LONG height, RgbView watermark);

// For a cover made a band of rows at a time (the command line's streamed
// embedding): the plane for a cover of coverWidth x coverHeight from the
// watermark (std::bad_alloc before anything else), and the halftone of
// `rows` cover rows starting at row `firstRow`, a multiple of 4, row
// firstRow + k at top + k * stride (a negative stride: bottom-up), 3 *
// coverWidth bytes each, in any channel order. Bands so halftoned give the
// bytes EmbedWatermarkInPlace gives the whole cover.
std::unique_ptr<BYTE[]> WatermarkPlaneFor(LONG coverWidth, LONG coverHeight, const DibImage& watermark);
void EmbedWatermarkBand(BYTE* top, std::ptrdiff_t stride, const BYTE* plane, LONG coverWidth, LONG firstRow,
                        LONG rows);
