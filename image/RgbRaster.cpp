/*
 * Converts between packed or strided RGB rasters, top row first, and bitmap rows stored bottom row
 * first with red and blue exchanged. The overloads taking a width and height wrap the packed
 * raster in a view and pass it to the view versions, which do the work in parallel bands of rows.
 */
#include "image/RgbRaster.h"

#include <cstddef>
#include <cstring>

#include "image/Dib.h"
#include "image/Parallel.h"
#include "image/PixelRows.h"

// Both conversions take the bitmap rows in memory order and the raster rows
// from the bottom up; rows are independent, so they are split over threads.

void DibToRgb(const BYTE* pixels, MutableRgbView raster) {
    if (raster.Empty()) return;
    const std::size_t w = static_cast<std::size_t>(raster.width);
    const std::int32_t h = raster.height;
    const std::size_t stride = static_cast<std::size_t>(DibRowStride(raster.width));
    ParallelFor(h, MinRowsPerThread(3 * w), [&](std::int64_t begin, std::int64_t end) {
        for (auto i = static_cast<std::int32_t>(begin); i < static_cast<std::int32_t>(end); ++i) {
            // Memory row i pairs with raster row h - 1 - i: with h = 4, row 0 goes to raster row
            // 3.
            SwapRedBlueRow(pixels + static_cast<std::size_t>(i) * stride, raster.Row(h - 1 - i), w);
        }
    });
}

void RgbToDib(RgbView raster, BYTE* pixels) {
    if (raster.Empty()) return;
    const std::size_t w = static_cast<std::size_t>(raster.width);
    const std::int32_t h = raster.height;
    const std::size_t stride = static_cast<std::size_t>(DibRowStride(raster.width));
    const std::size_t rowBytes = 3 * w;
    ParallelFor(h, MinRowsPerThread(stride), [&](std::int64_t begin, std::int64_t end) {
        for (auto i = static_cast<std::int32_t>(begin); i < static_cast<std::int32_t>(end); ++i) {
            BYTE* row = pixels + static_cast<std::size_t>(i) * stride;
            SwapRedBlueRow(raster.Row(h - 1 - i), row, w);
            // Clears the alignment bytes, which the swap leaves alone: at width 5, 15 bytes are
            // pixels and 1 of the 16 is padding.
            std::memset(row + rowBytes, 0, stride - rowBytes);
        }
    });
}

void DibToRgb(const BYTE* pixels, LONG width, LONG height, BYTE* raster) {
    DibToRgb(pixels, MutableRgbView::Packed(raster, width, height));
}

void RgbToDib(const BYTE* raster, LONG width, LONG height, BYTE* pixels) {
    RgbToDib(RgbView::Packed(raster, width, height), pixels);
}
