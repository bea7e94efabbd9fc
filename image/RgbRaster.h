#pragma once

// The working RGB raster: top-down rows of red, green, blue, 3 *
// width bytes a row, no padding; and the conversion between it and the
// bottom-up BGR bitmap rows that the engine and the writers use.

#include <cstddef>
#include <memory>

#include "image/BitmapRecords.h"
#include "image/RasterView.h"

// An owned raster, as the command line reads its inputs (LoadImageFile's
// raster form, image/ImageInput.h). Empty when pixels is null.
struct RgbImage {
    std::unique_ptr<BYTE[]> pixels;  // width * height * 3 bytes
    LONG width = 0;
    LONG height = 0;

    bool IsEmpty() const { return !pixels; }
    MutableRgbView View() { return MutableRgbView::Packed(pixels.get(), width, height); }
    RgbView View() const { return RgbView::Packed(pixels.get(), width, height); }
};

// pixels: DibRowStride(width) * height bytes; raster: width * height * 3 bytes.
void DibToRgb(const BYTE* pixels, LONG width, LONG height, BYTE* raster);
// Writes exactly DibRowStride(width) * height bytes, alignment bytes as 0.
void RgbToDib(const BYTE* raster, LONG width, LONG height, BYTE* pixels);

// The same over views: `raster` may have any stride of at least 3 * width
// bytes; the bitmap rows are those of the same width, as above.
void DibToRgb(const BYTE* pixels, MutableRgbView raster);
void RgbToDib(RgbView raster, BYTE* pixels);
