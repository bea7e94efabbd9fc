#pragma once

// The cover every benchmark works on: smooth ramps with some fine texture,
// so the halftone and the PNG compressor see something like a photograph,
// not a flat field or noise.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "image/Dib.h"

inline DibImage MakeBenchImage(LONG width, LONG height) {
    const LONG stride = DibRowStride(width);
    DibImage image = MakeDib24(width, height);
    // Alignment bytes 0, so the cover file is the same on every run.
    std::memset(image.pBits.get(), 0, static_cast<std::size_t>(stride) * static_cast<std::size_t>(height));
    std::uint32_t noise = 12345;
    for (LONG y = 0; y < height; ++y) {
        BYTE* row = image.pBits.get() + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
        for (LONG x = 0; x < width; ++x) {
            noise = noise * 1664525u + 1013904223u;
            const auto jitter = static_cast<int>(noise >> 28);  // 0..15
            row[3 * x] = static_cast<BYTE>((x * 255 / width + jitter) & 0xFF);
            row[3 * x + 1] = static_cast<BYTE>((y * 255 / height + jitter) & 0xFF);
            row[3 * x + 2] = static_cast<BYTE>(((x + y) * 127 / width + jitter) & 0xFF);
        }
    }
    return image;
}
