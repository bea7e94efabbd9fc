#include "watermark/Embed.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "image/RgbRaster.h"
#include "watermark/BitPlane.h"

const std::array<DitherMatrix, 2> DitherMatrices = {{
    {{{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}}},
    {{{8, 0, 10, 2}, {4, 12, 6, 14}, {11, 3, 9, 1}, {7, 15, 5, 13}}},
}};

namespace {

// Thresholds of one matrix row repeated for the three channels of the four
// pixels in a block row: 12 bytes, compared byte for byte with the raster.
using BlockRowThresholds = std::array<BYTE, 12>;

struct ThresholdTable {
    BlockRowThresholds rows[2][4];  // [bit][matrix row]
};

ThresholdTable MakeThresholds() {
    ThresholdTable t{};
    for (std::size_t bit = 0; bit < 2; ++bit) {
        for (std::size_t r = 0; r < 4; ++r) {
            for (std::size_t c = 0; c < 4; ++c) {
                const BYTE threshold = static_cast<BYTE>(16 * DitherMatrices[bit][r][c] + 8);
                for (std::size_t ch = 0; ch < 3; ++ch) t.rows[bit][r][3 * c + ch] = threshold;
            }
        }
    }
    return t;
}

const ThresholdTable kThresholds = MakeThresholds();

inline void Threshold(BYTE* __restrict p, const BYTE* __restrict t, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) p[k] = p[k] > t[k] ? 255 : 0;
}

// Checked product of positive sizes; a size that cannot exist is as good as
// a buffer that cannot be obtained.
std::size_t Product(std::size_t a, std::size_t b) {
    std::size_t result = 0;
    if (__builtin_mul_overflow(a, b, &result)) throw std::bad_alloc();
    return result;
}

}  // namespace

void EmbedWatermark(BYTE* coverRaster, const BYTE* plane, LONG width, LONG height) {
    if (height <= 0 || width <= 0) return;
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t h = static_cast<std::size_t>(height);
    const std::size_t blockColumns = static_cast<std::size_t>(BlockColumnsFor(width));
    const std::size_t fullBlocks = w / 4;
    const std::size_t tailBytes = 3 * (w % 4);
    for (std::size_t y = 0; y < h; ++y) {
        const std::size_t r = y % 4;
        const BYTE* bits = plane + (y / 4) * blockColumns;
        const BYTE* thresholds[2] = {kThresholds.rows[0][r].data(), kThresholds.rows[1][r].data()};
        BYTE* p = coverRaster + y * 3 * w;
        for (std::size_t j = 0; j < fullBlocks; ++j, p += 12) {
            Threshold(p, thresholds[bits[j] != 0 ? 1 : 0], 12);
        }
        if (tailBytes != 0) Threshold(p, thresholds[bits[fullBlocks] != 0 ? 1 : 0], tailBytes);
    }
}

void EmbedWatermarkIntoCover(DibImage& cover, const DibImage& watermark) {
    if (cover.IsEmpty() || watermark.IsEmpty()) return;
    const LONG coverWidth = cover.Width();
    const LONG coverHeight = cover.Height();
    const LONG markWidth = watermark.Width();
    const LONG markHeight = watermark.Height();
    if (coverWidth <= 0 || coverHeight <= 0 || markWidth <= 0 || markHeight <= 0) return;

    const LONG blockColumns = BlockColumnsFor(coverWidth);
    const LONG blockRows = BlockRowsFor(coverHeight);
    const std::size_t coverBytes =
        Product(Product(static_cast<std::size_t>(coverWidth), static_cast<std::size_t>(coverHeight)), 3);
    const std::size_t markBytes =
        Product(Product(static_cast<std::size_t>(markWidth), static_cast<std::size_t>(markHeight)), 3);
    const std::size_t planeBytes = Product(static_cast<std::size_t>(blockColumns), static_cast<std::size_t>(blockRows));

    // Every buffer, the grey map included, exists before the cover is written.
    const auto coverRaster = std::make_unique_for_overwrite<BYTE[]>(coverBytes);
    const auto markRaster = std::make_unique_for_overwrite<BYTE[]>(markBytes);
    const auto plane = std::make_unique_for_overwrite<BYTE[]>(planeBytes);
    DibToRgb(cover.pBits.get(), coverWidth, coverHeight, coverRaster.get());
    DibToRgb(watermark.pBits.get(), markWidth, markHeight, markRaster.get());
    BuildWatermarkBitPlane(markRaster.get(), markWidth, markHeight, blockColumns, blockRows, plane.get());
    EmbedWatermark(coverRaster.get(), plane.get(), coverWidth, coverHeight);
    RgbToDib(coverRaster.get(), coverWidth, coverHeight, cover.pBits.get());
}
