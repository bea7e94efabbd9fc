/*
 * Lays the overlay over small uniform pictures, one for each parity and colour, then compares
 * every pixel with the rule worked out afresh from its coordinates. The buffer starts at 0xAB and
 * only pixel bytes are overwritten before the call, so the padding still shows whether the overlay
 * strayed past the end of a row.
 */
#include <gtest/gtest.h>

#include <vector>

#include "watermark/DetectOverlay.h"

namespace {

struct Pixel {
    BYTE r, g, b;
    bool operator==(const Pixel&) const = default;
};

}  // namespace

// Even squares turn blue whatever they held, odd squares keep their colour;
// the parity moves the checkerboard by one, and the stride skips row padding.
TEST(DetectOverlayRule, EvenSquaresTurnBlueOddOnesStay) {
    const Pixel blue{kDetectBlueRed, kDetectBlueGreen, kDetectBlueBlue};
    const Pixel colours[] = {{0, 0, 0}, {255, 255, 255}, {200, 7, 99}};
    for (const int parity : {0, 1}) {
        for (const Pixel& c : colours) {
            SCOPED_TRACE(testing::Message() << "parity " << parity << " colour " << int(c.r) << "," << int(c.g));
            constexpr LONG kWidth = 5;
            constexpr LONG kHeight = 3;
            // Rows take 17 bytes, 15 of pixels and 2 of padding; code that assumed packed rows
            // would drift by two bytes a row.
            constexpr std::ptrdiff_t kStride = 3 * kWidth + 2;
            std::vector<BYTE> rows(static_cast<std::size_t>(kStride * kHeight), 0xAB);
            for (LONG y = 0; y < kHeight; ++y) {
                for (LONG x = 0; x < kWidth; ++x) {
                    BYTE* p = &rows[static_cast<std::size_t>(y * kStride + 3 * x)];
                    p[0] = c.r, p[1] = c.g, p[2] = c.b;
                }
            }
            ApplyDetectOverlay(rows.data(), kWidth, kHeight, kStride, parity);
            for (LONG y = 0; y < kHeight; ++y) {
                for (LONG x = 0; x < kWidth; ++x) {
                    const BYTE* p = &rows[static_cast<std::size_t>(y * kStride + 3 * x)];
                    const Pixel got{p[0], p[1], p[2]};
                    // With parity 0 the corner (0, 0) turns blue and (1, 0) keeps its colour;
                    // parity 1 swaps them.
                    EXPECT_EQ(got, (x + y + parity) % 2 == 0 ? blue : c) << "at " << x << "," << y;
                }
                EXPECT_EQ(rows[static_cast<std::size_t>(y * kStride + 3 * kWidth)], 0xAB);
                EXPECT_EQ(rows[static_cast<std::size_t>(y * kStride + 3 * kWidth + 1)], 0xAB);
            }
        }
    }
}
