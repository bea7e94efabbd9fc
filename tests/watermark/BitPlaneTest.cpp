/*
 * Checks how a watermark raster becomes a plane of one 0 or 1 per cover block: first the threshold
 * on single pixels, then the grid size for a cover, then the tiling, cropping and empty grids. The
 * last test compares pseudo-random rasters with a direct modulo formula. Output buffers start as
 * 0xEE, which is neither bit, so a cell left unwritten shows, and some have spare cells at the end
 * to catch writes past the plane.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "watermark/BitPlane.h"

namespace {

using Bytes = std::vector<BYTE>;

// Appends one r, g, b triple per pixel with no row padding, the layout the rasters in these tests
// share.
Bytes Uniform(LONG width, LONG height, BYTE r, BYTE g, BYTE b) {
    Bytes raster;
    for (LONG k = 0; k < width * height; ++k) raster.insert(raster.end(), {r, g, b});
    return raster;
}

}  // namespace

TEST(BitPlane, GreyThreshold) {
    struct Case {
        BYTE r, g, b;
        BYTE bit;
    };
    // The bit is 1 when the plain mean, rounded down, reaches 128, that is, when the sum reaches
    // 384. Weighted luma would fail the last case: 255, 128, 0 weighs about 151, yet its sum of
    // 383 gives 0.
    const Case cases[] = {
        {127, 127, 127, 0}, {128, 128, 128, 1}, {127, 128, 128, 0}, {128, 128, 129, 1}, {0, 0, 255, 0},
        {255, 255, 0, 1},   {100, 101, 102, 0}, {255, 255, 127, 1}, {0, 0, 0, 0},       {255, 255, 255, 1},
        {255, 129, 0, 1},   {255, 128, 0, 0},   // sums 384 and 383
    };
    for (const Case& c : cases) {
        const Bytes pixel = Uniform(1, 1, c.r, c.g, c.b);
        BYTE cell = 0xEE;
        BuildWatermarkBitPlane(pixel.data(), 1, 1, 1, 1, &cell);
        // The casts make the message print numbers; a BYTE would be printed as a character.
        EXPECT_EQ(cell, c.bit) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    }
}

TEST(BitPlane, GridSizes) {
    // Blocks are 4 pixels a side and a partial one counts: 8 gives 2, 13 gives 4 and 17 gives 5.
    const std::pair<LONG, LONG> cases[] = {{1, 1}, {4, 1}, {5, 2}, {8, 2}, {13, 4}, {17, 5}, {300, 75}};
    for (const auto& [size, blocks] : cases) {
        EXPECT_EQ(BlockColumnsFor(size), blocks) << size;
        EXPECT_EQ(BlockRowsFor(size), blocks) << size;
    }
}

TEST(BitPlane, OnePixelWatermarkFillsThePlane) {
    for (const BYTE level : {BYTE{0}, BYTE{200}}) {
        const Bytes white = Uniform(1, 1, level, level, level);
        Bytes plane(4 * 5, 0xEE);
        BuildWatermarkBitPlane(white.data(), 1, 1, 4, 5, plane.data());  // a 13 x 17 cover
        EXPECT_EQ(plane, Bytes(20, level >= 128 ? 1 : 0));
    }
}

TEST(BitPlane, TwoPixelWatermarkTiles) {
    const Bytes blackWhite = {0, 0, 0, 255, 255, 255};
    Bytes plane(3, 0xEE);
    // The third column wraps round to the first pixel, hence 0, 1, 0.
    BuildWatermarkBitPlane(blackWhite.data(), 2, 1, 3, 1, plane.data());  // a 12 x 4 cover
    EXPECT_EQ(plane, (Bytes{0, 1, 0}));
}

// An odd-sized watermark tiled over a larger grid, and a larger one cut to the grid.
TEST(BitPlane, TilesAndCropsFromTheTopLeft) {
    // The pattern weighs x and y differently, so swapped axes show: (1, 0) gives 3 and bit 0, (1,
    // 1) gives 8 mod 7 = 1 and bit 1.
    auto bitOf = [](LONG x, LONG y) { return static_cast<BYTE>((x * 3 + y * 5) % 7 < 3 ? 1 : 0); };
    for (const auto& [mw, mh, columns, rows] :
         {std::tuple<LONG, LONG, LONG, LONG>{3, 5, 10, 11}, {64, 64, 10, 10}, {7, 2, 4, 5}}) {
        SCOPED_TRACE(std::to_string(mw) + "x" + std::to_string(mh));
        Bytes raster;
        for (LONG y = 0; y < mh; ++y) {
            for (LONG x = 0; x < mw; ++x) {
                const BYTE v = bitOf(x, y) != 0 ? 200 : 50;
                // The channels differ but average exactly v: 200, 201 and 199 sum to 600.
                raster.insert(raster.end(), {v, static_cast<BYTE>(v + 1), static_cast<BYTE>(v - 1)});
            }
        }
        Bytes plane(static_cast<std::size_t>(columns * rows) + 1, 0xEE);
        BuildWatermarkBitPlane(raster.data(), mw, mh, columns, rows, plane.data());
        for (LONG i = 0; i < rows; ++i) {
            for (LONG j = 0; j < columns; ++j) {
                // For the 3 x 5 watermark, row 7, column 4 must repeat the sample at x = 1, y = 2.
                ASSERT_EQ(plane[static_cast<std::size_t>(i * columns + j)], bitOf(j % mw, i % mh)) << i << "," << j;
            }
        }
        EXPECT_EQ(plane.back(), 0xEE);
    }
}

// An empty grid writes nothing and does not look at the watermark at all.
TEST(BitPlane, EmptyGridTouchesNothing) {
    for (const auto& [columns, rows] : {std::pair<LONG, LONG>{0, 3}, {3, 0}, {-1, 3}, {3, -2}}) {
        Bytes plane(8, 0xEE);
        // With a null raster and zero sides, any read or modulo before the grid check would crash.
        BuildWatermarkBitPlane(nullptr, 0, 0, columns, rows, plane.data());
        EXPECT_EQ(plane, Bytes(8, 0xEE));
    }
}

// Random watermarks of every relation between their width and the grid's
// (narrower, a divisor, wider, one more): every cell is the sample at
// (row mod height, column mod width), and nothing past the plane is written.
TEST(BitPlane, TilingMatchesTheModuloSamples) {
    struct Case {
        LONG width, height, columns, rows;
    };
    const Case cases[] = {
        {1, 1, 7, 3}, {2, 3, 5, 7}, {3, 2, 9, 4}, {4, 4, 16, 16}, {5, 1, 23, 2}, {7, 5, 8, 11},
        {64, 64, 10, 10}, {10, 3, 11, 9}, {13, 7, 200, 30}, {33, 2, 65, 3}, {1, 9, 4, 20},
    };
    unsigned seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " over " + std::to_string(c.columns) +
                     "x" + std::to_string(c.rows));
        Bytes raster(3 * static_cast<std::size_t>(c.width * c.height));
        for (BYTE& v : raster) {
            // A fixed seed gives the same bytes on each run, and unsigned overflow wraps by
            // definition. The byte is taken from bit 16 up because the lowest bits of such a
            // generator repeat quickly.
            seed = seed * 1103515245u + 12345u;
            v = static_cast<BYTE>(seed >> 16);
        }
        const std::size_t cells = static_cast<std::size_t>(c.columns * c.rows);
        Bytes plane(cells + 8, 0xEE);
        BuildWatermarkBitPlane(raster.data(), c.width, c.height, c.columns, c.rows, plane.data());
        for (LONG i = 0; i < c.rows; ++i) {
            for (LONG j = 0; j < c.columns; ++j) {
                // For 3 x 2 over 9 x 4, row 3, column 7 maps to row 1, column 1: pixel 4, byte 12.
                const BYTE* p = raster.data() + 3 * static_cast<std::size_t>((i % c.height) * c.width + j % c.width);
                // The bytes are summed as int, so a total of up to 765 does not wrap.
                const BYTE want = (p[0] + p[1] + p[2]) / 3 >= 128 ? 1 : 0;
                ASSERT_EQ(plane[static_cast<std::size_t>(i * c.columns + j)], want) << "cell " << i << ", " << j;
            }
        }
        EXPECT_EQ(Bytes(plane.begin() + static_cast<std::ptrdiff_t>(cells), plane.end()), Bytes(8, 0xEE));
    }
}
