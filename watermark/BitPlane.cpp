#include "watermark/BitPlane.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>

#include "image/ImageBuffer.h"
#include "image/Parallel.h"
#include "image/PixelRows.h"

void BuildWatermarkBitPlane(const BYTE* watermarkRaster, LONG watermarkWidth, LONG watermarkHeight,
                            LONG blockColumns, LONG blockRows, BYTE* plane) {
    if (blockColumns <= 0 || blockRows <= 0) return;
    // A watermark without pixels has nothing to tile; callers never pass one.
    if (watermarkWidth <= 0 || watermarkHeight <= 0) return;
    const std::size_t w = static_cast<std::size_t>(watermarkWidth);
    const std::size_t h = static_cast<std::size_t>(watermarkHeight);

    // One grey level per watermark pixel, computed once and reused by every tile.
    const auto grey = AllocateImageBuffer(w * h);
    ParallelFor(watermarkHeight, MinRowsPerThread(3 * w), [&](std::int64_t begin, std::int64_t end) {
        const auto first = static_cast<std::size_t>(begin) * w;
        const auto last = static_cast<std::size_t>(end) * w;
        const BYTE* src = watermarkRaster + 3 * first;
        for (std::size_t k = first; k < last; ++k, src += 3) {
            const unsigned sum = static_cast<unsigned>(src[0]) + src[1] + src[2];
            grey[k] = static_cast<BYTE>(sum / 3);
        }
    });

    const std::size_t columns = static_cast<std::size_t>(blockColumns);
    // Mostly copies, so it takes far more rows than the other passes before
    // threads pay.
    ParallelFor(blockRows, 16 * MinRowsPerThread(columns), [&](std::int64_t begin, std::int64_t end) {
        for (auto i = static_cast<std::size_t>(begin); i < static_cast<std::size_t>(end); ++i) {
            const BYTE* greyRow = grey.get() + (i % h) * w;
            BYTE* cell = plane + i * columns;
            // One watermark row's worth of cells, then copies of what is done
            // so far: the row repeats every w cells.
            const std::size_t first = std::min(w, columns);
            for (std::size_t j = 0; j < first; ++j) {
                // grey / 255 rounded half up is 1 exactly from 128 on.
                cell[j] = greyRow[j] >= 128 ? 1 : 0;
            }
            for (std::size_t done = first; done < columns;) {
                const std::size_t n = std::min(done, columns - done);  // done is a multiple of w
                std::memcpy(cell + done, cell, n);
                done += n;
            }
        }
    });
}
