/*
 * Recolours the picture in place, each pixel by its square's parity alone, so a second pass
 * changes nothing.
 */
#include "watermark/DetectOverlay.h"

void ApplyDetectOverlay(BYTE* rgb, LONG width, LONG height, std::ptrdiff_t stride, int parity, bool blueFirst) {
    static constexpr BYTE kRgbPattern[2][3] = {{kDetectBlueRed, kDetectBlueGreen, kDetectBlueBlue}, {0, 0, 0}};
    static constexpr BYTE kBgrPattern[2][3] = {{kDetectBlueBlue, kDetectBlueGreen, kDetectBlueRed}, {0, 0, 0}};
    const auto& kPattern = blueFirst ? kBgrPattern : kRgbPattern;
    static constexpr BYTE kMask[2] = {0x00, 0xFF};
    for (LONG y = 0; y < height; ++y) {
        // The product is signed, so a negative stride walks rows upwards from rgb.
        BYTE* row = rgb + y * stride;
        for (LONG x = 0; x < width; ++x) {
            const int odd = (x + y + parity) & 1;
            BYTE* p = row + 3 * static_cast<std::ptrdiff_t>(x);
            // Even: 200 & 0x00 | 10 gives 10; odd: 200 & 0xFF | 0 stays 200.
            for (int c = 0; c < 3; ++c) p[c] = static_cast<BYTE>((p[c] & kMask[odd]) | kPattern[odd][c]);
        }
    }
}
