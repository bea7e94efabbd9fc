#include "watermark/BitPlane.h"

#include <cstddef>
#include <memory>

void BuildWatermarkBitPlane(const BYTE* watermarkRaster, LONG watermarkWidth, LONG watermarkHeight,
                            LONG blockColumns, LONG blockRows, BYTE* plane) {
    if (blockColumns <= 0 || blockRows <= 0) return;
    // A watermark without pixels has nothing to tile; callers never pass one.
    if (watermarkWidth <= 0 || watermarkHeight <= 0) return;
    const std::size_t w = static_cast<std::size_t>(watermarkWidth);
    const std::size_t h = static_cast<std::size_t>(watermarkHeight);

    // One grey level per watermark pixel, computed once and reused by every tile.
    const auto grey = std::make_unique_for_overwrite<BYTE[]>(w * h);
    const BYTE* src = watermarkRaster;
    for (std::size_t k = 0; k < w * h; ++k, src += 3) {
        const unsigned sum = static_cast<unsigned>(src[0]) + src[1] + src[2];
        grey[k] = static_cast<BYTE>(sum / 3);
    }

    const std::size_t columns = static_cast<std::size_t>(blockColumns);
    const std::size_t rows = static_cast<std::size_t>(blockRows);
    std::size_t sampleRow = 0;
    for (std::size_t i = 0; i < rows; ++i) {
        const BYTE* greyRow = grey.get() + sampleRow * w;
        BYTE* cell = plane + i * columns;
        std::size_t sampleColumn = 0;
        for (std::size_t j = 0; j < columns; ++j) {
            // grey / 255 rounded half up is 1 exactly from 128 on.
            cell[j] = greyRow[sampleColumn] >= 128 ? 1 : 0;
            if (++sampleColumn == w) sampleColumn = 0;
        }
        if (++sampleRow == h) sampleRow = 0;
    }
}
