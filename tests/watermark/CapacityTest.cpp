/*
 * Checks how many samples of a 4 x 4 block the two dither matrices render differently, which
 * decides whether the block can carry a bit. The checks build on one another: the value window of
 * a single matrix index, hand-computed counts for uniform blocks, then random rasters whose
 * expected counts come from running the embedding twice. MeasureCapacity is thus held against
 * EmbedWatermark itself, not against a second copy of a formula. The last check covers sizes that
 * have no blocks.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <vector>

#include "watermark/BitPlane.h"
#include "watermark/Capacity.h"
#include "watermark/Embed.h"

namespace {

using Bytes = std::vector<BYTE>;

Bytes Uniform(LONG width, LONG height, BYTE v) { return Bytes(3 * static_cast<std::size_t>(width * height), v); }

}  // namespace

TEST(Capacity, WindowEdges) {
    struct Case {
        int m;
        int lowestDiffering;  // 16 * (smaller index) + 9
    };
    // Bit 1's index is bit 0's with the top bit flipped, so m and m ^ 8 share a window.
    const Case cases[] = {{0, 9}, {8, 9}, {1, 25}, {9, 25}, {4, 73}, {12, 73}, {7, 121}, {15, 121}};
    for (const Case& c : cases) {
        // Trying all 256 values pins both ends of the window. For m = 12 the smaller index is 12 ^
        // 8 = 4, so the window runs from 16 * 4 + 9 = 73 to 73 + 127 = 200.
        for (int v = 0; v < 256; ++v) {
            const bool inside = v >= c.lowestDiffering && v <= c.lowestDiffering + 127;
            EXPECT_EQ(MatricesDifferAt(c.m, static_cast<BYTE>(v)), inside) << "m " << c.m << " v " << v;
        }
    }
}

TEST(Capacity, UniformBlocks) {
    struct Case {
        BYTE v;
        int count;  // twice the windows that hold v, in each of the three channels
    };
    // The eight windows start at 9, 25, ..., 121. The value 64 lies in those starting at 9, 25, 41
    // and 57, so 4 windows * 2 samples * 3 channels = 24. Values 121 to 136 lie in all eight,
    // which gives the full 48.
    const Case cases[] = {{0, 0},   {8, 0},    {9, 6},    {16, 6},   {24, 6},   {25, 12}, {64, 24},
                          {120, 42}, {121, 48}, {128, 48}, {136, 48}, {137, 42}, {200, 24}, {248, 6},
                          {249, 0}, {255, 0}};
    for (const Case& c : cases) {
        const Bytes raster = Uniform(4, 4, c.v);
        const CapacityMap map = MeasureCapacity(raster.data(), 4, 4);
        ASSERT_EQ(map.counts.size(), 1u);
        EXPECT_EQ(map.counts[0], c.count) << int(c.v);
        EXPECT_EQ(map.blocksWithBit, c.count > 0 ? 1 : 0) << int(c.v);
        EXPECT_EQ(map.histogram[static_cast<std::size_t>(c.count)], 1) << int(c.v);
    }
}

// The count is what the embedding itself does: the samples of a block that
// come out differently under an all-0 and an all-1 plane, partial blocks at
// the right and bottom included.
TEST(Capacity, CountsWhatTheEmbeddingChanges) {
    const std::pair<LONG, LONG> sizes[] = {{13, 11}, {4, 4}, {1, 1}, {3, 9}, {17, 2}, {32, 24}};
    std::mt19937 random(9);
    for (const auto& [width, height] : sizes) {
        Bytes raster(3 * static_cast<std::size_t>(width * height));
        for (BYTE& v : raster) v = static_cast<BYTE>(random());
        // Some flat stretches at the edges of the windows, too.
        for (std::size_t k = 0; k < raster.size() / 4; ++k) raster[k] = static_cast<BYTE>(k % 2 ? 8 : 249);

        const LONG columns = BlockColumnsFor(width);
        const LONG rows = BlockRowsFor(height);
        const Bytes zeros(static_cast<std::size_t>(columns * rows), 0);
        const Bytes ones(static_cast<std::size_t>(columns * rows), 1);
        Bytes under0 = raster;
        Bytes under1 = raster;
        EmbedWatermark(under0.data(), zeros.data(), width, height);
        EmbedWatermark(under1.data(), ones.data(), width, height);
        std::vector<int> expected(static_cast<std::size_t>(columns * rows), 0);
        for (LONG y = 0; y < height; ++y) {
            for (LONG x = 0; x < width; ++x) {
                for (std::size_t ch = 0; ch < 3; ++ch) {
                    const std::size_t at = 3 * static_cast<std::size_t>(y * width + x) + ch;
                    // Integer division maps a pixel to its block: at 13 x 11 there are 4 x 3
                    // blocks, and pixel (12, 10) falls in block 2 * 4 + 3 = 11, the last one, of
                    // which only 1 x 3 pixels exist.
                    if (under0[at] != under1[at]) ++expected[static_cast<std::size_t>((y / 4) * columns + x / 4)];
                }
            }
        }

        const CapacityMap map = MeasureCapacity(raster.data(), width, height);
        ASSERT_EQ(map.blockColumns, columns);
        ASSERT_EQ(map.blockRows, rows);
        EXPECT_EQ(std::vector<int>(map.counts.begin(), map.counts.end()), expected) << width << "x" << height;
        std::array<std::int64_t, kBlockSamples + 1> histogram{};
        for (const int count : expected) ++histogram[static_cast<std::size_t>(count)];
        EXPECT_EQ(map.histogram, histogram) << width << "x" << height;
        EXPECT_EQ(map.blocksWithBit, map.Blocks() - histogram[0]);
        EXPECT_DOUBLE_EQ(map.ShareWithBit(), static_cast<double>(map.blocksWithBit) / static_cast<double>(columns * rows));
    }
}

TEST(Capacity, EmptyPicture) {
    for (const auto& [width, height] : {std::pair<LONG, LONG>{0, 0}, {0, 5}, {5, 0}, {-1, 3}}) {
        // The null raster works only as long as no pixel is read for a size without blocks.
        const CapacityMap map = MeasureCapacity(nullptr, width, height);
        EXPECT_EQ(map.Blocks(), 0);
        EXPECT_TRUE(map.counts.empty());
        // Zero blocks must give a plain 0; a bare 0.0 / 0.0 would be NaN, which compares unequal
        // to 0.0.
        EXPECT_EQ(map.ShareWithBit(), 0.0);
        EXPECT_EQ(std::accumulate(map.histogram.begin(), map.histogram.end(), std::int64_t{0}), 0);
    }
}
