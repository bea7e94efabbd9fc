#pragma once

// The cover every benchmark works on: smooth ramps with some fine texture,
// so the halftone and the PNG compressor see something like a photograph,
// not a flat field or noise.

#include <cstdint>
#include <memory>

#include "image/Dib.h"

inline DibImage MakeBenchImage(LONG width, LONG height) {
    const LONG stride = DibRowStride(width);
    DibImage image;
    image.pInfo = std::make_unique<BITMAPINFO>();
    BITMAPINFOHEADER& h = image.pInfo->bmiHeader;
    h.biSize = 40;
    h.biWidth = width;
    h.biHeight = height;
    h.biPlanes = 1;
    h.biBitCount = 24;
    h.biCompression = BI_RGB;
    h.biSizeImage = static_cast<DWORD>(stride) * static_cast<DWORD>(height);
    image.pInfo->bmiColors.resize(1);
    const std::size_t bytes = static_cast<std::size_t>(stride) * static_cast<std::size_t>(height);
    image.pBits = std::make_unique<BYTE[]>(bytes);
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
    image.fileHeader.bfType = 0x4D42;
    image.fileHeader.bfOffBits = 54;
    image.fileHeader.bfSize = 54 + h.biSizeImage;
    return image;
}
