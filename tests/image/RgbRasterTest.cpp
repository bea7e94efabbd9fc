/*
 * Checks the two conversions between stored bitmap rows (bottom row first, blue before red, rows
 * filled up to four bytes) and a packed RGB raster with its top row first. One small example fixes
 * the byte order in both directions, a sweep over sizes then makes the round trip, and a last test
 * covers sizes without pixels. Destinations are filled with a marker value beforehand, so a byte
 * written outside the expected range is noticed.
 */
#include <gtest/gtest.h>

#include "image/RgbRaster.h"
#include "tests/image/BmpBuilder.h"

using testbmp::Bytes;

TEST(RgbRaster, TwoByTwoExampleBothWays) {
    // Two pixels are 6 bytes, so each row carries two alignment bytes. The second stored row is
    // the top one: its 11 12 13 becomes the first raster pixel, 13 12 11. The AA BB and CC DD must
    // not appear in the raster.
    const Bytes pixels = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xAA, 0xBB,
                          0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0xCC, 0xDD};
    Bytes raster(12, 0xEE);
    DibToRgb(pixels.data(), 2, 2, raster.data());
    EXPECT_EQ(raster, (Bytes{0x13, 0x12, 0x11, 0x16, 0x15, 0x14, 0x03, 0x02, 0x01, 0x06, 0x05, 0x04}));

    Bytes back(16 + 4, 0xEE);  // four guard bytes after the rows
    RgbToDib(raster.data(), 2, 2, back.data());
    EXPECT_EQ(back, (Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0, 0, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0, 0,
                           0xEE, 0xEE, 0xEE, 0xEE}));
}

// Round trips over widths of every alignment, with dirty alignment bytes.
TEST(RgbRaster, RoundTripsAndAlignment) {
    for (const LONG width : {1, 2, 3, 4, 5, 13}) {
        for (const LONG height : {1, 2, 17}) {
            SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
            const Bytes clean = testbmp::Rows24(width, height, testbmp::Pattern, false, 0);
            // The same pixels with 0x99 in the alignment bytes; both versions must give the same
            // raster.
            const Bytes dirty = testbmp::Rows24(width, height, testbmp::Pattern, false, 0x99);
            const std::size_t rasterBytes = 3 * static_cast<std::size_t>(width * height);
            // One byte more than the raster needs, which must still hold 0x55 afterwards.
            Bytes fromClean(rasterBytes + 1, 0x55);
            Bytes fromDirty(rasterBytes + 1, 0x55);
            DibToRgb(clean.data(), width, height, fromClean.data());
            DibToRgb(dirty.data(), width, height, fromDirty.data());
            EXPECT_EQ(fromClean, fromDirty);
            EXPECT_EQ(fromClean.back(), 0x55);
            // Raster pixel (x, y) is the pattern colour, top row first.
            for (LONG y = 0; y < height; ++y) {
                for (LONG x = 0; x < width; ++x) {
                    const std::size_t o = 3 * static_cast<std::size_t>(y * width + x);
                    ASSERT_EQ((testbmp::Rgb{fromClean[o], fromClean[o + 1], fromClean[o + 2]}), testbmp::Pattern(x, y));
                }
            }
            Bytes back(dirty.size() + 1, 0x77);
            RgbToDib(fromDirty.data(), width, height, back.data());
            // Going back from the dirty version must give the clean rows, so the alignment bytes
            // are written as zeros and not left as they were.
            EXPECT_EQ(Bytes(back.begin(), back.end() - 1), clean);  // alignment bytes now 0
            EXPECT_EQ(back.back(), 0x77);
        }
    }
}

TEST(RgbRaster, NoRowsWritesNothing) {
    const Bytes pixels(64, 0x12);
    // Zero and negative values in either dimension must return before any size is computed from
    // them: a negative one turned into an unsigned size would be enormous.
    for (const auto& [width, height] : {std::pair<LONG, LONG>{3, 0}, {3, -2}, {0, 3}, {-1, 3}}) {
        Bytes raster(64, 0xEE);
        DibToRgb(pixels.data(), width, height, raster.data());
        EXPECT_EQ(raster, Bytes(64, 0xEE));
        Bytes rows(64, 0xEE);
        RgbToDib(pixels.data(), width, height, rows.data());
        EXPECT_EQ(rows, Bytes(64, 0xEE));
    }
}
