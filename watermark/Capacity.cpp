#include "watermark/Capacity.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "image/Parallel.h"
#include "watermark/BitPlane.h"
#include "watermark/DitherMatrix.h"

namespace {

// Black for 0; from dark red through red, yellow and white up to 48.
void HeatColour(int count, BYTE* rgb) {
    if (count == 0) {
        rgb[0] = rgb[1] = rgb[2] = 0;
        return;
    }
    const int t = 64 + count * (3 * 255 - 64) / kBlockSamples;  // 64..765
    auto part = [](int v) { return static_cast<BYTE>(v < 0 ? 0 : v > 255 ? 255 : v); };
    rgb[0] = part(t);
    rgb[1] = part(t - 255);
    rgb[2] = part(t - 510);
}

// The lower end of the window at a bit-0 index m: the smaller of the two
// indices there is m with its top bit cleared, as bit 1's index is m ^ 8.
int WindowStart(int m) { return 16 * (m & 7) + 8; }

// sum[b] += 1 where v[b] lies in its window: (v - start - 1) mod 256 below
// 128. The whole runs have a fixed length, which the vectoriser takes whole.
constexpr std::size_t kRun = 64;

template <std::size_t kLength>
void CountRun(BYTE* __restrict sum, const BYTE* __restrict v, const BYTE* __restrict startsPlusOne) {
    for (std::size_t b = 0; b < kLength; ++b) {
        sum[b] = static_cast<BYTE>(sum[b] + (static_cast<BYTE>(v[b] - startsPlusOne[b]) < 128 ? 1 : 0));
    }
}

void CountRow(BYTE* sum, const BYTE* v, const BYTE* startsPlusOne, std::size_t n) {
    std::size_t b = 0;
    for (; b + kRun <= n; b += kRun) CountRun<kRun>(sum + b, v + b, startsPlusOne + b);
    for (; b < n; ++b) CountRun<1>(sum + b, v + b, startsPlusOne + b);
}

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

    // Each matrix row's window starts (plus one) laid out along a whole
    // pixel row, so the test runs over plain byte arrays.
    std::vector<BYTE> starts(4 * rowBytes);
    for (std::size_t r = 0; r < 4; ++r) {
        for (std::size_t b = 0; b < rowBytes; ++b) {
            const std::size_t c = (b / 3) % 4;
            starts[r * rowBytes + b] = static_cast<BYTE>(WindowStart(DitherMatrices[0][r][c]) + 1);
        }
    }

    std::mutex merging;
    ParallelFor(map.blockRows, 16, [&](std::int64_t begin, std::int64_t end) {
        // The lambda's own copy: stores through BYTE pointers could alias a
        // captured reference, and the loops would not vectorise.
        const std::size_t bytes = rowBytes;
        // Per byte of a block row, how many of its pixel rows lie in their
        // window (0..4), and 16 zero bytes past the end for the last block.
        std::vector<BYTE> perByte(bytes + 16, 0);
        std::array<std::int64_t, kBlockSamples + 1> histogram{};
        for (std::int64_t j = begin; j < end; ++j) {
            BYTE* sum = perByte.data();
            std::memset(sum, 0, bytes);
            for (std::size_t r = 0; r < 4; ++r) {
                const std::int64_t y = 4 * j + static_cast<std::int64_t>(r);
                if (y >= height) break;
                CountRow(sum, raster + static_cast<std::size_t>(y) * bytes, starts.data() + r * bytes, bytes);
            }
            // A block's 12 bytes as one 8-byte and one 4-byte word; multiplying
            // by 0x0101... adds a word's bytes into its top byte (each is at
            // most 4, so no carry spills).
            BYTE* out = map.counts.data() + static_cast<std::size_t>(j) * columns;
            for (std::size_t i = 0; i < columns; ++i) {
                std::uint64_t low = 0;
                std::uint32_t high = 0;
                std::memcpy(&low, sum + 12 * i, 8);
                std::memcpy(&high, sum + 12 * i + 8, 4);
                const std::uint64_t total = ((low * 0x0101010101010101ull) >> 56) + ((high * 0x01010101u) >> 24);
                out[i] = static_cast<BYTE>(total);
                ++histogram[total];
            }
        }
        const std::lock_guard<std::mutex> lock(merging);
        for (std::size_t k = 0; k < histogram.size(); ++k) map.histogram[k] += histogram[k];
    });
    map.blocksWithBit = map.Blocks() - map.histogram[0];
    return map;
}

std::vector<BYTE> CapacityHeatMap(const CapacityMap& map) {
    std::vector<BYTE> picture(3 * map.counts.size());
    for (std::size_t k = 0; k < map.counts.size(); ++k) HeatColour(map.counts[k], picture.data() + 3 * k);
    return picture;
}
