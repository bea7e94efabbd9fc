#include "watermark/Embed.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <memory>
#include <new>

#include "image/ImageBuffer.h"
#include "image/Parallel.h"
#include "image/PixelRows.h"
#include "image/RgbRaster.h"
#include "watermark/BitPlane.h"

namespace {

// A row is thresholded in segments of whole blocks (12 bytes: four pixels
// of three channels) that are also whole vectors.
constexpr std::size_t kSegmentBlocks = 128;
constexpr std::size_t kSegmentBytes = 12 * kSegmentBlocks;

// The bit-0 thresholds of each matrix row, repeated along a segment. The
// bit-1 matrix holds the same indices with 8 flipped (m ^ 8), so its
// threshold 16 * (m ^ 8) + 8 is the bit-0 one with its top bit flipped: a
// block of bit 1 is compared against these thresholds xor 0x80.
struct SegmentThresholds {
    BYTE rows[4][kSegmentBytes];
};

SegmentThresholds MakeThresholds() {
    SegmentThresholds t{};
    for (std::size_t r = 0; r < 4; ++r) {
        for (std::size_t k = 0; k < kSegmentBytes; ++k) {
            t.rows[r][k] = static_cast<BYTE>(16 * DitherMatrices[0][r][(k % 12) / 3] + 8);
        }
    }
    return t;
}

const SegmentThresholds kThresholds = MakeThresholds();

// Checked product of positive sizes; a size that cannot exist is as good as
// a buffer that cannot be obtained.
std::size_t Product(std::size_t a, std::size_t b) {
    std::size_t result = 0;
    if (__builtin_mul_overflow(a, b, &result)) throw std::bad_alloc();
    return result;
}

// The halftone of rows 3 * width bytes long, row y (from the top) at
// top + y * stride: thresholds do not depend on the order of a pixel's
// channels, so a bitmap's bottom-up blue-first rows are halftoned where
// they lie (a negative stride) as a raster's are.
void EmbedRows(BYTE* top, std::ptrdiff_t stride, const BYTE* plane, LONG width, LONG height);

}  // namespace

void EmbedWatermark(BYTE* coverRaster, const BYTE* plane, LONG width, LONG height) {
    if (height <= 0 || width <= 0) return;
    EmbedRows(coverRaster, static_cast<std::ptrdiff_t>(3 * static_cast<std::size_t>(width)), plane, width, height);
}

namespace {

void EmbedRows(BYTE* top, std::ptrdiff_t stride, const BYTE* plane, LONG width, LONG height) {
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t blockColumns = static_cast<std::size_t>(BlockColumnsFor(width));
    const std::size_t rowBytes = 3 * w;
    const std::size_t h = static_cast<std::size_t>(height);
    // Each pixel depends on its own value and place only, so block rows go
    // over threads; a block row's four raster rows share its flip bytes.
    ParallelFor(BlockRowsFor(height), MinRowsPerThread(4 * rowBytes), [&](std::int64_t begin, std::int64_t end) {
        BYTE flip[kSegmentBytes];
        for (auto i = static_cast<std::size_t>(begin); i < static_cast<std::size_t>(end); ++i) {
            const BYTE* bits = plane + i * blockColumns;
            const std::size_t rows = std::min<std::size_t>(4, h - 4 * i);
            for (std::size_t start = 0; start < rowBytes; start += kSegmentBytes) {
                const std::size_t n = std::min(kSegmentBytes, rowBytes - start);
                const BYTE* segmentBits = bits + start / 12;
                for (std::size_t j = 0; j < (n + 11) / 12; ++j) {
                    std::memset(flip + 12 * j, segmentBits[j] != 0 ? 0x80 : 0, 12);
                }
                for (std::size_t r = 0; r < rows; ++r) {
                    BYTE* row = top + static_cast<std::ptrdiff_t>(4 * i + r) * stride;
                    ThresholdRow(row + start, kThresholds.rows[r], flip, n);
                }
            }
        }
    });
}

// The watermark's bit plane for a cover of that size (the watermark's
// raster freed before the cover is touched).
std::unique_ptr<BYTE[]> CoverBitPlane(const DibImage& watermark, LONG coverWidth, LONG coverHeight) {
    const LONG markWidth = watermark.Width();
    const LONG markHeight = watermark.Height();
    const LONG blockColumns = BlockColumnsFor(coverWidth);
    const LONG blockRows = BlockRowsFor(coverHeight);
    const std::size_t markBytes =
        Product(Product(static_cast<std::size_t>(markWidth), static_cast<std::size_t>(markHeight)), 3);
    const std::size_t planeBytes = Product(static_cast<std::size_t>(blockColumns), static_cast<std::size_t>(blockRows));
    const auto markRaster = AllocateImageBuffer(markBytes);
    auto plane = AllocateImageBuffer(planeBytes);
    DibToRgb(watermark.pBits.get(), markWidth, markHeight, markRaster.get());
    BuildWatermarkBitPlane(markRaster.get(), markWidth, markHeight, blockColumns, blockRows, plane.get());
    return plane;
}

}  // namespace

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
    const auto coverRaster = AllocateImageBuffer(coverBytes);
    const auto markRaster = AllocateImageBuffer(markBytes);
    const auto plane = AllocateImageBuffer(planeBytes);
    DibToRgb(cover.pBits.get(), coverWidth, coverHeight, coverRaster.get());
    DibToRgb(watermark.pBits.get(), markWidth, markHeight, markRaster.get());
    BuildWatermarkBitPlane(markRaster.get(), markWidth, markHeight, blockColumns, blockRows, plane.get());
    EmbedWatermark(coverRaster.get(), plane.get(), coverWidth, coverHeight);
    RgbToDib(coverRaster.get(), coverWidth, coverHeight, cover.pBits.get());
}

void EmbedWatermarkInPlace(DibImage& cover, const DibImage& watermark) {
    if (cover.IsEmpty() || watermark.IsEmpty()) return;
    const LONG coverWidth = cover.Width();
    const LONG coverHeight = cover.Height();
    const LONG markWidth = watermark.Width();
    const LONG markHeight = watermark.Height();
    if (coverWidth <= 0 || coverHeight <= 0 || markWidth <= 0 || markHeight <= 0) return;

    const auto plane = CoverBitPlane(watermark, coverWidth, coverHeight);

    const auto stride = static_cast<std::ptrdiff_t>(DibRowStride(coverWidth));
    BYTE* bits = cover.pBits.get();
    EmbedRows(bits + stride * (coverHeight - 1), -stride, plane.get(), coverWidth, coverHeight);
    // RgbToDib leaves the alignment bytes after each row 0.
    const std::size_t rowBytes = 3 * static_cast<std::size_t>(coverWidth);
    const std::size_t padding = static_cast<std::size_t>(stride) - rowBytes;
    if (padding == 0) return;
    const auto rowEnd = static_cast<std::ptrdiff_t>(rowBytes);
    ParallelFor(coverHeight, MinRowsPerThread(static_cast<std::size_t>(stride)),
                [&](std::int64_t begin, std::int64_t end) {
                    for (std::int64_t k = begin; k < end; ++k) std::memset(bits + k * stride + rowEnd, 0, padding);
                });
}

void EmbedWatermarkIntoRaster(BYTE* coverRaster, LONG width, LONG height, RgbView watermark) {
    if (width <= 0 || height <= 0 || watermark.Empty()) return;
    const std::size_t markRow = Product(static_cast<std::size_t>(watermark.width), 3);
    const BYTE* mark = watermark.data;
    std::unique_ptr<BYTE[]> packed;
    if (watermark.stride != static_cast<std::ptrdiff_t>(markRow)) {
        packed = AllocateImageBuffer(Product(markRow, static_cast<std::size_t>(watermark.height)));
        for (LONG y = 0; y < watermark.height; ++y) {
            std::memcpy(packed.get() + markRow * static_cast<std::size_t>(y), watermark.Row(y), markRow);
        }
        mark = packed.get();
    }
    const LONG blockColumns = BlockColumnsFor(width);
    const LONG blockRows = BlockRowsFor(height);
    const auto plane =
        AllocateImageBuffer(Product(static_cast<std::size_t>(blockColumns), static_cast<std::size_t>(blockRows)));
    BuildWatermarkBitPlane(mark, watermark.width, watermark.height, blockColumns, blockRows, plane.get());
    EmbedWatermark(coverRaster, plane.get(), width, height);
}

std::unique_ptr<BYTE[]> WatermarkPlaneFor(LONG coverWidth, LONG coverHeight, const DibImage& watermark) {
    const LONG blockColumns = BlockColumnsFor(coverWidth);
    const LONG blockRows = BlockRowsFor(coverHeight);
    const LONG markWidth = watermark.Width();
    const LONG markHeight = watermark.Height();
    const std::size_t markBytes =
        Product(Product(static_cast<std::size_t>(markWidth), static_cast<std::size_t>(markHeight)), 3);
    const std::size_t planeBytes = Product(static_cast<std::size_t>(blockColumns), static_cast<std::size_t>(blockRows));
    const auto markRaster = AllocateImageBuffer(markBytes);
    auto plane = AllocateImageBuffer(planeBytes);
    DibToRgb(watermark.pBits.get(), markWidth, markHeight, markRaster.get());
    BuildWatermarkBitPlane(markRaster.get(), markWidth, markHeight, blockColumns, blockRows, plane.get());
    return plane;
}

void EmbedWatermarkBand(BYTE* top, std::ptrdiff_t stride, const BYTE* plane, LONG coverWidth, LONG firstRow,
                        LONG rows) {
    if (coverWidth <= 0 || rows <= 0) return;
    const std::size_t blockColumns = static_cast<std::size_t>(BlockColumnsFor(coverWidth));
    EmbedRows(top, stride, plane + static_cast<std::size_t>(firstRow / 4) * blockColumns, coverWidth, rows);
}
