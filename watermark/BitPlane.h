#pragma once

// The watermark bit plane: one byte (0 or 1) per 4 x 4 block of the cover.

#include "image/BitmapRecords.h"

// A plain byte buffer of blockColumns * blockRows cells, row-major, row 0 at
// the top; readers treat any non-zero byte as 1.
using WatermarkBitPlane = BYTE*;

inline LONG BlockColumnsFor(LONG coverWidth) { return (coverWidth + 3) / 4; }
inline LONG BlockRowsFor(LONG coverHeight) { return (coverHeight + 3) / 4; }

// Thresholds the watermark's grey levels ((R + G + B) / 3 >= 128 gives 1),
// tiled from the top-left, into plane. Raises std::bad_alloc before writing
// any cell when its grey map cannot be obtained.
void BuildWatermarkBitPlane(const BYTE* watermarkRaster, LONG watermarkWidth, LONG watermarkHeight,
                            LONG blockColumns, LONG blockRows, BYTE* plane);
