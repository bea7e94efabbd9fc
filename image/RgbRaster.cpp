#include "image/RgbRaster.h"

#include <cstddef>
#include <cstring>

#include "image/Dib.h"
#include "image/Parallel.h"
#include "image/PixelRows.h"

// Both conversions take the bitmap rows in memory order and the raster rows
// from the bottom up; rows are independent, so they are split over threads.

void DibToRgb(const BYTE* pixels, LONG width, LONG height, BYTE* raster) {
    if (height <= 0 || width <= 0) return;
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t h = static_cast<std::size_t>(height);
    const std::size_t stride = static_cast<std::size_t>(DibRowStride(width));
    const std::size_t rowBytes = 3 * w;
    ParallelFor(height, MinRowsPerThread(rowBytes), [&](std::int64_t begin, std::int64_t end) {
        for (auto i = static_cast<std::size_t>(begin); i < static_cast<std::size_t>(end); ++i) {
            SwapRedBlueRow(pixels + i * stride, raster + (h - 1 - i) * rowBytes, w);
        }
    });
}

void RgbToDib(const BYTE* raster, LONG width, LONG height, BYTE* pixels) {
    if (height <= 0 || width <= 0) return;
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t h = static_cast<std::size_t>(height);
    const std::size_t stride = static_cast<std::size_t>(DibRowStride(width));
    const std::size_t rowBytes = 3 * w;
    ParallelFor(height, MinRowsPerThread(stride), [&](std::int64_t begin, std::int64_t end) {
        for (auto i = static_cast<std::size_t>(begin); i < static_cast<std::size_t>(end); ++i) {
            BYTE* row = pixels + i * stride;
            SwapRedBlueRow(raster + (h - 1 - i) * rowBytes, row, w);
            std::memset(row + rowBytes, 0, stride - rowBytes);
        }
    });
}
