/*
 * Checks the ordered-dither embedding that turns every channel of every pixel into 0 or 255, with
 * one mark bit choosing the threshold table for each 4 x 4 block. The raster tests start from
 * hand-worked blocks, then compare the embedding with a slow pixel-by-pixel reference on odd
 * sizes. The image tests load bitmaps and compare the one-call forms with the separate steps, or
 * with each other. Rasters here are packed three bytes to a pixel, while image rows carry
 * alignment bytes, so expected buffers are sized differently in the two halves.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "image/RgbRaster.h"
#include "tests/image/BmpBuilder.h"
#include "tests/image/DibTestUtil.h"
#include "watermark/BitPlane.h"
#include "watermark/Embed.h"

using namespace testbmp;

namespace {

// Threshold indices by row and column within a block. Index m stands for T = 16 m + 8, so
// thresholds run from 8 to 248. ReferenceEmbed reads these copies and not DitherMatrices, so a
// wrong edit to the real tables shows up as a mismatch.
const DitherMatrix kBit0 = {{{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}}};
// The same table with columns 0 and 1, and 2 and 3, swapped, which equals flipping the 8 in each
// index.
const DitherMatrix kBit1 = {{{8, 0, 10, 2}, {4, 12, 6, 14}, {11, 3, 9, 1}, {7, 15, 5, 13}}};

Bytes UniformRaster(LONG width, LONG height, BYTE v) { return Bytes(3 * static_cast<std::size_t>(width * height), v); }

// One value per pixel (all three channels must agree), rows top first.
std::vector<std::vector<int>> Levels(const Bytes& raster, LONG width, LONG height) {
    std::vector<std::vector<int>> rows(static_cast<std::size_t>(height));
    for (LONG y = 0; y < height; ++y) {
        for (LONG x = 0; x < width; ++x) {
            const std::size_t o = 3 * static_cast<std::size_t>(y * width + x);
            // A failed check does not stop the helper; the first channel is stored either way, so
            // the caller still gets a full grid to compare.
            EXPECT_TRUE(raster[o] == raster[o + 1] && raster[o] == raster[o + 2]);
            rows[static_cast<std::size_t>(y)].push_back(raster[o]);
        }
    }
    return rows;
}

// A 4 x 4 picture is exactly one block, so the address of a single byte serves as the whole bit
// plane.
std::vector<std::vector<int>> EmbedUniform4x4(BYTE v, BYTE bit) {
    Bytes raster = UniformRaster(4, 4, v);
    EmbedWatermark(raster.data(), &bit, 4, 4);
    return Levels(raster, 4, 4);
}

// The operation as written, pixel by pixel, to compare the fast one against.
void ReferenceEmbed(Bytes& raster, const Bytes& plane, LONG width, LONG height) {
    // Rounded up, so a partial block at the right edge has its own plane column: width 13 gives 4
    // columns, and x = 12 reads column 3.
    const LONG columns = (width + 3) / 4;
    for (LONG y = 0; y < height; ++y) {
        for (LONG x = 0; x < width; ++x) {
            const bool bit = plane[static_cast<std::size_t>((y / 4) * columns + x / 4)] != 0;
            const int t = 16 * (bit ? kBit1 : kBit0)[static_cast<std::size_t>(y % 4)][static_cast<std::size_t>(x % 4)] + 8;
            for (int ch = 0; ch < 3; ++ch) {
                BYTE& v = raster[3 * static_cast<std::size_t>(y * width + x) + static_cast<std::size_t>(ch)];
                // The comparison is strict: a value equal to its threshold goes dark. Since T
                // stays within 8 to 248, 0 always stays 0 and 255 stays 255, which is why a second
                // pass changes nothing.
                v = v > t ? 255 : 0;
            }
        }
    }
}

Bytes RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    Bytes b(n);
    for (BYTE& v : b) v = static_cast<BYTE>(random());
    return b;
}

}  // namespace

TEST(DitherMatrices, TablesAndTheirRelations) {
    EXPECT_EQ(DitherMatrices[0], kBit0);
    EXPECT_EQ(DitherMatrices[1], kBit1);
    std::vector<int> seen0(16, 0);
    std::vector<int> seen1(16, 0);
    for (std::size_t r = 0; r < 4; ++r) {
        for (std::size_t c = 0; c < 4; ++c) {
            const BYTE m0 = DitherMatrices[0][r][c];
            const BYTE m1 = DitherMatrices[1][r][c];
            // c ^ 1 pairs column 0 with 1 and 2 with 3.
            EXPECT_EQ(m1, DitherMatrices[0][r][c ^ 1]);
            EXPECT_EQ(m1, m0 ^ 8);
            // The eight low indices lie on one colour of a checkerboard, and on the other colour
            // for bit 1. At level 128 exactly the indices 0 to 7 are lit (T is 120 for 7 and 136
            // for 8), so the phase of the checkerboard carries the bit.
            EXPECT_EQ(m0 < 8, (r + c) % 2 == 0);
            EXPECT_EQ(m1 < 8, (r + c) % 2 == 1);
            ++seen0[m0];
            ++seen1[m1];
        }
    }
    // Each index from 0 to 15 occurs once, so a uniform block gains lit pixels one threshold at a
    // time.
    EXPECT_EQ(seen0, std::vector<int>(16, 1));
    EXPECT_EQ(seen1, std::vector<int>(16, 1));
}

TEST(EmbedWatermark, WorkedExamplesOnAUniformBlock) {
    using Rows = std::vector<std::vector<int>>;
    struct Case {
        BYTE v;
        Rows bit0;
        Rows bit1;
    };
    const Rows allZero = {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}};
    const Rows allLit = {{255, 255, 255, 255}, {255, 255, 255, 255}, {255, 255, 255, 255}, {255, 255, 255, 255}};
    // The levels sit at the edges of the strict comparison. 8 equals the lowest threshold and
    // lights nothing, while 9 lights index 0 alone. 200 equals the threshold of index 12, so 12
    // pixels are lit; 248 equals the highest and leaves one dark, and 249 lights all.
    const Case cases[] = {
        {128,
         {{255, 0, 255, 0}, {0, 255, 0, 255}, {255, 0, 255, 0}, {0, 255, 0, 255}},
         {{0, 255, 0, 255}, {255, 0, 255, 0}, {0, 255, 0, 255}, {255, 0, 255, 0}}},
        {64,
         {{255, 0, 255, 0}, {0, 0, 0, 0}, {255, 0, 255, 0}, {0, 0, 0, 0}},
         {{0, 255, 0, 255}, {0, 0, 0, 0}, {0, 255, 0, 255}, {0, 0, 0, 0}}},
        {200,
         {{255, 255, 255, 255}, {0, 255, 0, 255}, {255, 255, 255, 255}, {0, 255, 0, 255}},
         {{255, 255, 255, 255}, {255, 0, 255, 0}, {255, 255, 255, 255}, {255, 0, 255, 0}}},
        {8, allZero, allZero},
        {9,
         {{255, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
         {{0, 255, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
        {248,
         {{255, 255, 255, 255}, {255, 255, 255, 255}, {255, 255, 255, 255}, {0, 255, 255, 255}},
         {{255, 255, 255, 255}, {255, 255, 255, 255}, {255, 255, 255, 255}, {255, 0, 255, 255}}},
        {249, allLit, allLit},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EmbedUniform4x4(c.v, 0), c.bit0) << int(c.v);
        EXPECT_EQ(EmbedUniform4x4(c.v, 1), c.bit1) << int(c.v);
        EXPECT_EQ(EmbedUniform4x4(c.v, 0x80), c.bit1) << int(c.v);  // any non-zero byte is 1
    }
}

TEST(EmbedWatermark, ChannelsAreThresholdedOnTheirOwn) {
    // Pixel (1, 0) under bit 0 has index 8, so T = 136.
    Bytes raster = UniformRaster(4, 4, 0);
    const std::size_t at = 3 * (0 * 4 + 1);
    // The three values straddle the threshold, so a decision shared by the whole pixel could not
    // give 255, 0, 0.
    raster[at] = 200;
    raster[at + 1] = 100;
    raster[at + 2] = 5;
    const BYTE bit = 0;
    EmbedWatermark(raster.data(), &bit, 4, 4);
    EXPECT_EQ(raster[at], 255);
    EXPECT_EQ(raster[at + 1], 0);
    EXPECT_EQ(raster[at + 2], 0);
}

TEST(EmbedWatermark, DifferencesBetweenTheBits) {
    // If the n lowest indices are lit, a pixel differs when only one of m and m ^ 8 is below n.
    // That makes 2 n pixels up to n = 8 and 2 (16 - n) above: 64 lights 4 and gives 8, 200 lights
    // 12 and also gives 8, 121 to 136 light 8 and give all 16.
    const std::pair<BYTE, int> cases[] = {{121, 16}, {128, 16}, {136, 16}, {64, 8}, {200, 8}, {16, 2}, {248, 2}, {8, 0}};
    for (const auto& [v, differing] : cases) {
        const auto a = EmbedUniform4x4(v, 0);
        const auto b = EmbedUniform4x4(v, 1);
        int count = 0;
        for (std::size_t y = 0; y < 4; ++y) {
            for (std::size_t x = 0; x < 4; ++x) count += a[y][x] != b[y][x] ? 1 : 0;
        }
        EXPECT_EQ(count, differing) << int(v);
    }
}

TEST(EmbedWatermark, PartialBlocksFollowTheCheckerboard) {
    Bytes raster = UniformRaster(5, 5, 128);
    // Five pixels a side need 2 x 2 blocks, all holding bit 1. The block side is even, so the
    // checkerboard runs on unbroken into the one-pixel blocks at the right and bottom.
    const Bytes plane(4, 1);
    EmbedWatermark(raster.data(), plane.data(), 5, 5);
    const std::vector<std::vector<int>> expected = {{0, 255, 0, 255, 0},
                                                    {255, 0, 255, 0, 255},
                                                    {0, 255, 0, 255, 0},
                                                    {255, 0, 255, 0, 255},
                                                    {0, 255, 0, 255, 0}};
    EXPECT_EQ(Levels(raster, 5, 5), expected);
}

// Odd sizes and a random plane (bytes other than 0 and 1 among them) agree
// with the pixel-by-pixel definition, and a second pass changes nothing.
TEST(EmbedWatermark, MatchesTheDefinitionAndIsIdempotent) {
    for (const auto& [width, height] :
         {std::pair<LONG, LONG>{13, 17}, {1, 1}, {3, 2}, {4, 4}, {8, 9}, {31, 6}, {2, 23}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        const std::size_t bytes = 3 * static_cast<std::size_t>(width * height);
        const Bytes original = RandomBytes(bytes + 16, static_cast<unsigned>(width * 100 + height));
        // The plane is sized by the library's block counts but indexed by the reference with its
        // own rounding, so the two must agree.
        const Bytes plane = RandomBytes(static_cast<std::size_t>(BlockColumnsFor(width) * BlockRowsFor(height)), 5);
        Bytes fast = original;
        Bytes expected = original;
        EmbedWatermark(fast.data(), plane.data(), width, height);
        ReferenceEmbed(expected, plane, width, height);
        EXPECT_EQ(fast, expected);  // the 16 bytes past the raster untouched too
        Bytes twice = fast;
        EmbedWatermark(twice.data(), plane.data(), width, height);
        EXPECT_EQ(twice, fast);
    }
}

TEST(EmbedWatermark, NoPixelsNoChange) {
    for (const auto& [width, height] : {std::pair<LONG, LONG>{0, 4}, {4, 0}, {-4, 4}, {4, -4}}) {
        // 48 bytes are a full 4 x 4 raster, so a write made despite a zero or negative side would
        // show.
        Bytes raster(48, 100);
        const BYTE bit = 1;
        EmbedWatermark(raster.data(), &bit, width, height);
        EXPECT_EQ(raster, Bytes(48, 100));
    }
}

// The whole data flow on two loaded images equals the steps run one by one.
TEST(EmbedWatermarkIntoCover, RunsTheStepsOnTheCover) {
    DibImage cover;
    DibImage watermark;
    ASSERT_EQ(Load(Pattern24(13, 17), cover), DibLoaded);
    ASSERT_EQ(Load(Pattern8(3, 5), watermark), DibLoaded);
    const SlotSnapshot coverBefore(cover);
    const SlotSnapshot watermarkBefore(watermark);

    Bytes coverRaster(13 * 17 * 3);
    Bytes markRaster(3 * 5 * 3);
    // 13 x 17 pixels round up to 4 x 5 blocks, one plane byte for each.
    Bytes plane(4 * 5);
    DibToRgb(cover.pBits.get(), 13, 17, coverRaster.data());
    DibToRgb(watermark.pBits.get(), 3, 5, markRaster.data());
    BuildWatermarkBitPlane(markRaster.data(), 3, 5, 4, 5, plane.data());
    EmbedWatermark(coverRaster.data(), plane.data(), 13, 17);
    // A row of 13 pixels takes 39 bytes, padded to 40 for the four-byte row alignment of a DIB.
    Bytes expectedRows(40 * 17);
    RgbToDib(coverRaster.data(), 13, 17, expectedRows.data());

    const BYTE* bitsBefore = cover.pBits.get();
    EmbedWatermarkIntoCover(cover, watermark);
    EXPECT_EQ(cover.pBits.get(), bitsBefore);  // rewritten in place
    EXPECT_EQ(PixelBytes(cover), expectedRows);
    EXPECT_NE(PixelBytes(cover), coverBefore.pixels);
    EXPECT_EQ(SlotSnapshot(cover).header, coverBefore.header);
    EXPECT_EQ(SlotSnapshot(watermark), watermarkBefore);

    // Embedding the same mark again must leave the cover as it is, this time through the whole
    // flow, conversions included.
    const Bytes once = PixelBytes(cover);
    EmbedWatermarkIntoCover(cover, watermark);
    EXPECT_EQ(PixelBytes(cover), once);
}

TEST(EmbedWatermarkIntoCover, EmptyImagesChangeNothing) {
    DibImage cover;
    DibImage empty;
    ASSERT_EQ(Load(Pattern24(13, 17), cover), DibLoaded);
    const SlotSnapshot before(cover);
    EmbedWatermarkIntoCover(cover, empty);
    EXPECT_EQ(SlotSnapshot(cover), before);
    // With the roles swapped, the empty image is the cover and must still be empty afterwards.
    EmbedWatermarkIntoCover(empty, cover);
    EXPECT_TRUE(empty.IsEmpty());
}

// The command line's form gives the window's bytes, alignment bytes
// included (set to 0 even where the cover held something else), for odd
// sizes with every amount of row padding and watermarks smaller, equal and
// larger than the cover.
TEST(EmbedWatermarkInPlace, GivesTheWindowsBytes) {
    struct Case {
        LONG width, height, markWidth, markHeight;
    };
    // Widths 64, 1, 2 and 3 leave 0, 1, 2 and 3 alignment bytes in a row.
    const Case cases[] = {
        {1, 1, 1, 1},   {2, 3, 3, 5},    {3, 2, 1, 1},     {5, 3, 3, 5},     {13, 17, 3, 5},
        {64, 4, 64, 64}, {301, 7, 5, 2}, {1001, 9, 40, 3}, {130, 131, 7, 11},
    };
    std::mt19937 random(11);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        DibImage window = MakeDib24(c.width, c.height);
        // Counts whole strides, so the random fill reaches the alignment bytes too; both images
        // then start from the same bytes.
        const std::size_t bytes = static_cast<std::size_t>(DibRowStride(c.width)) * static_cast<std::size_t>(c.height);
        for (std::size_t i = 0; i < bytes; ++i) window.pBits[i] = static_cast<BYTE>(random());
        DibImage inPlace = MakeDib24(c.width, c.height);
        std::copy(window.pBits.get(), window.pBits.get() + bytes, inPlace.pBits.get());
        DibImage watermark;
        ASSERT_EQ(Load(Pattern8(c.markWidth, c.markHeight), watermark), DibLoaded);
        const SlotSnapshot watermarkBefore(watermark);
        // The result of this call is the expected value for the in-place form below.
        EmbedWatermarkIntoCover(window, watermark);
        EmbedWatermarkInPlace(inPlace, watermark);
        EXPECT_EQ(PixelBytes(inPlace), PixelBytes(window));
        // Checked after both calls, so neither form may alter the watermark.
        EXPECT_EQ(SlotSnapshot(watermark), watermarkBefore);
    }
    DibImage empty;
    DibImage cover;
    ASSERT_EQ(Load(Pattern24(13, 17), cover), DibLoaded);
    const SlotSnapshot before(cover);
    EmbedWatermarkInPlace(cover, empty);
    EXPECT_EQ(SlotSnapshot(cover), before);
}
