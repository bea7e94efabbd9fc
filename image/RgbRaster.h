#pragma once

// Conversion between bottom-up BGR bitmap rows and the top-down RGB raster
// (3 * width bytes per row, no padding) that the engine and the PNG writer use.

#include "image/BitmapRecords.h"

// pixels: DibRowStride(width) * height bytes; raster: width * height * 3 bytes.
void DibToRgb(const BYTE* pixels, LONG width, LONG height, BYTE* raster);
// Writes exactly DibRowStride(width) * height bytes, alignment bytes as 0.
void RgbToDib(const BYTE* raster, LONG width, LONG height, BYTE* pixels);
