#include "watermark/Capacity.h"

#include <algorithm>
#include <cstddef>

#include "image/Parallel.h"
#include "watermark/BitPlane.h"
#include "watermark/Embed.h"

namespace {

// The lower end of the window at a bit-0 index m: the smaller of the two
// indices there is m with its top bit cleared, as bit 1's index is m ^ 8.
int WindowStart(int m) { return 16 * (m & 7) + 8; }

}  // namespace

bool MatricesDifferAt(int m, BYTE v) {
    const int start = WindowStart(m);
    return v > start && v <= start + 128;
}

double CapacityMap::ShareWithBit() const {
    const std::int64_t blocks = Blocks();
    return blocks > 0 ? static_cast<double>(blocksWithBit) / static_cast<double>(blocks) : 0.0;
}

CapacityMap MeasureCapacity(const BYTE* raster, LONG width, LONG height) {
    CapacityMap map;
    if (width <= 0 || height <= 0) return map;
    map.blockColumns = BlockColumnsFor(width);
    map.blockRows = BlockRowsFor(height);
    const std::size_t columns = static_cast<std::size_t>(map.blockColumns);
    const std::size_t rowBytes = 3 * static_cast<std::size_t>(width);
    map.counts.resize(columns * static_cast<std::size_t>(map.blockRows));

    // Each matrix row's window starts laid out along a whole pixel row, so
    // the test below runs over plain byte arrays: v lies in the window
    // exactly when (v - start - 1) mod 256 is below 128.
    std::vector<BYTE> starts(4 * rowBytes);
    for (std::size_t r = 0; r < 4; ++r) {
        for (std::size_t b = 0; b < rowBytes; ++b) {
            const std::size_t c = (b / 3) % 4;
            starts[r * rowBytes + b] = static_cast<BYTE>(WindowStart(DitherMatrices[0][r][c]) + 1);
        }
    }

    ParallelFor(map.blockRows, 16, [&](std::int64_t begin, std::int64_t end) {
        std::vector<BYTE> perByte(rowBytes + 12, 0);  // flags summed over the block row's pixel rows
        for (std::int64_t j = begin; j < end; ++j) {
            std::fill(perByte.begin(), perByte.end(), BYTE{0});
            for (std::size_t r = 0; r < 4; ++r) {
                const std::int64_t y = 4 * j + static_cast<std::int64_t>(r);
                if (y >= height) break;
                const BYTE* __restrict v = raster + static_cast<std::size_t>(y) * rowBytes;
                const BYTE* __restrict s = starts.data() + r * rowBytes;
                BYTE* __restrict sum = perByte.data();
                for (std::size_t b = 0; b < rowBytes; ++b) {
                    sum[b] = static_cast<BYTE>(sum[b] + (static_cast<BYTE>(v[b] - s[b]) < 128 ? 1 : 0));
                }
            }
            BYTE* out = map.counts.data() + static_cast<std::size_t>(j) * columns;
            for (std::size_t i = 0; i < columns; ++i) {
                const BYTE* p = perByte.data() + 12 * i;  // past the row's end it reads the zero tail
                int count = 0;
                for (std::size_t b = 0; b < 12; ++b) count += p[b];
                out[i] = static_cast<BYTE>(count);
            }
        }
    });

    for (const BYTE count : map.counts) ++map.histogram[count];
    map.blocksWithBit = map.Blocks() - map.histogram[0];
    return map;
}
