// Decodes, folds and measures the capacity of a small raster of the
// fuzzer's choosing, and checks what the results must satisfy whatever the
// pixels: sizes, bounds and sums.
//
// Input: width (2 bytes), height, grid offset, fold width, fold height, fold
// shift, then the pixels (repeated when the input is shorter, so every size
// is reached) and from the same bytes the mark's bits.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <vector>

#include "watermark/Capacity.h"
#include "watermark/Decode.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kHeader = 7;
    if (size < kHeader) return 0;
    // Up to 320 pixels wide, so whole chunks of blocks are reached; 0 for an empty picture.
    const LONG width = (data[0] | (data[1] << 8)) % 321;
    const LONG height = data[2] % 21;
    const GridOffset offset{data[3] & 3, (data[3] >> 2) & 3};
    const LONG foldWidth = data[4] % 18;  // 0 and 17 sizes are refused or larger than the plane
    const LONG foldHeight = data[5] % 18;
    const LONG shift = data[6];

    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    std::vector<BYTE> raster(3 * pixels);
    const std::size_t body = size - kHeader;
    for (std::size_t k = 0; k < raster.size(); ++k) raster[k] = body > 0 ? data[kHeader + k % body] : 0;

    const DecodedPlane plane = DecodeBlocksAt(RgbView::Packed(raster.data(), width, height), offset);
    if (pixels == 0) {
        Check(plane.Blocks() == 0);
    } else {
        Check(plane.blockColumns == DecodeGridColumns(width, offset.dx));
        Check(plane.blockRows == DecodeGridRows(height, offset.dy));
    }
    Check(static_cast<std::int64_t>(plane.evidence.size()) == plane.Blocks());
    std::int64_t total = 0;
    for (const std::int32_t e : plane.evidence) {
        Check(e >= -3 * 16 * 255 && e <= 3 * 16 * 255);
        total += e;
    }
    Check(plane.BlocksWithBit() <= plane.Blocks());

    const DecodedPlane best = DecodeBlocks(RgbView::Packed(raster.data(), width, height));
    Check(best.offset.dx >= 0 && best.offset.dx < 4 && best.offset.dy >= 0 && best.offset.dy < 4);
    Check(best.Blocks() == (pixels == 0 ? 0 : std::int64_t{DecodeGridColumns(width, best.offset.dx)} * DecodeGridRows(height, best.offset.dy)));

    const std::optional<FoldedPlane> folded = FoldPlane(plane, foldWidth, foldHeight, shift, -shift);
    Check(folded.has_value() == (foldWidth > 0 && foldHeight > 0));
    if (folded) {
        Check(std::accumulate(folded->evidence.begin(), folded->evidence.end(), std::int64_t{0}) == total);
        Check(std::accumulate(folded->tiles.begin(), folded->tiles.end(), std::int64_t{0}) == plane.Blocks());
        std::vector<BYTE> mark(static_cast<std::size_t>(foldWidth) * static_cast<std::size_t>(foldHeight));
        for (std::size_t k = 0; k < mark.size(); ++k) {
            mark[k] = body > 0 ? static_cast<BYTE>((data[kHeader + (7 * k) % body] >> (k % 8)) & 1) : BYTE{0};
        }
        const std::optional<FoldedPlane> aligned = FoldPlaneToMark(plane, mark.data(), foldWidth, foldHeight);
        Check(aligned.has_value());
        Check(aligned->shiftX >= 0 && aligned->shiftX < foldWidth && aligned->shiftY >= 0 && aligned->shiftY < foldHeight);
        const MarkErrors errors = CompareWithMark(plane, *aligned, mark.data());
        Check(errors.bitErrorRate >= 0.0 && errors.bitErrorRate <= 1.0);
        Check(errors.blockErrorRate >= 0.0 && errors.blockErrorRate <= 1.0);
        Check(errors.blockErrors <= plane.BlocksWithBit());
        Check(errors.foldedErrors <= errors.coveredMarkPixels);
    }

    const CapacityMap capacity = MeasureCapacity(raster.data(), width, height);
    Check(static_cast<std::int64_t>(capacity.counts.size()) == capacity.Blocks());
    std::int64_t histogramTotal = 0;
    for (const std::int64_t n : capacity.histogram) histogramTotal += n;
    Check(histogramTotal == capacity.Blocks());
    for (const BYTE count : capacity.counts) Check(count <= kBlockSamples);
    Check(capacity.blocksWithBit == capacity.Blocks() - capacity.histogram[0]);
    return 0;
}
