#include "image/RgbRaster.h"

#include <cstddef>
#include <cstring>

#include "image/Dib.h"

// Both conversions walk the bitmap rows in memory order and the raster rows
// from the bottom up, one row pointer each, three byte moves per pixel.

void DibToRgb(const BYTE* pixels, LONG width, LONG height, BYTE* raster) {
    if (height <= 0 || width <= 0) return;
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t h = static_cast<std::size_t>(height);
    const std::size_t stride = static_cast<std::size_t>(DibRowStride(width));
    const std::size_t rowBytes = 3 * w;
    for (std::size_t i = 0; i < h; ++i) {
        const BYTE* __restrict src = pixels + i * stride;
        BYTE* __restrict dst = raster + (h - 1 - i) * rowBytes;
        const BYTE* const end = src + rowBytes;
        for (; src != end; src += 3, dst += 3) {
            const BYTE b = src[0];
            const BYTE g = src[1];
            const BYTE r = src[2];
            dst[0] = r;
            dst[1] = g;
            dst[2] = b;
        }
    }
}

void RgbToDib(const BYTE* raster, LONG width, LONG height, BYTE* pixels) {
    if (height <= 0 || width <= 0) return;
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t h = static_cast<std::size_t>(height);
    const std::size_t stride = static_cast<std::size_t>(DibRowStride(width));
    const std::size_t rowBytes = 3 * w;
    for (std::size_t i = 0; i < h; ++i) {
        const BYTE* __restrict src = raster + (h - 1 - i) * rowBytes;
        BYTE* __restrict dst = pixels + i * stride;
        const BYTE* const end = src + rowBytes;
        for (; src != end; src += 3, dst += 3) {
            const BYTE r = src[0];
            const BYTE g = src[1];
            const BYTE b = src[2];
            dst[0] = b;
            dst[1] = g;
            dst[2] = r;
        }
        std::memset(dst, 0, stride - rowBytes);
    }
}
