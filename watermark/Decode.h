#pragma once

// Reading the bit plane back out of a halftoned picture, without the cover.
//
// Rasters are top-down RGB views (image/RasterView.h), any stride. A grid
// offset (dx, dy), each 0..3, says that pixel (dx, dy) is the origin of a
// 4 x 4 block; the pixels left of dx and above dy form partial blocks of
// their own, and so do the last columns and rows. A pixel at (x, y) takes the
// matrix entry at ((y - dy) mod 4, (x - dx) mod 4), so a partial block at the
// left uses the matrix's right-hand columns, as it did before a crop cut its
// other pixels away.
//
// The vote. Under bit b, a locally smooth channel of value v halftones to
// "lit exactly where bit b's threshold index is below some n". For each
// channel of a block the decoder takes n from the block's brightness
// (round(sum / 255) samples), and asks which bit's model, lit at those n
// lowest thresholds, lies nearer to the samples (squared distance). As both
// models light n samples, that is a linear vote weighing each sample by its
// brightness, so grey levels from JPEG, a blur or noise still count. Evidence
// = (samples under bit 1's lit positions) - (those under bit 0's), summed
// over the three channels: positive means 1, negative 0, its size is the
// confidence, and 0 is "unknown": a block that both bits explain equally,
// as one whose channels are each uniform (0 or 255 everywhere, or an
// unmarked flat colour), or a partial block whose remaining samples the
// other matrix renders alike. In a partial block the models light the n
// lowest thresholds among the samples present.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "image/BitmapRecords.h"
#include "image/ImageBuffer.h"
#include "image/Kernels.h"
#include "image/RasterView.h"

struct GridOffset {
    int dx = 0;
    int dy = 0;
    bool operator==(const GridOffset&) const = default;
};

enum class BlockBit { Zero, One, Unknown };

inline BlockBit BitOf(std::int64_t evidence) {
    return evidence > 0 ? BlockBit::One : evidence < 0 ? BlockBit::Zero : BlockBit::Unknown;
}

// One evidence value per block of the grid at `offset`, row-major, block row
// 0 at the top. Block (0, 0) is the partial block at the top-left when the
// offset is not (0, 0).
struct DecodedPlane {
    GridOffset offset;
    LONG blockColumns = 0;
    LONG blockRows = 0;
    std::vector<std::int32_t, UnzeroedAllocator<std::int32_t>> evidence;

    std::int64_t Blocks() const { return static_cast<std::int64_t>(blockColumns) * blockRows; }
    std::int64_t BlocksWithBit() const;
};

// Blocks in each direction of the grid at an offset; 0 for an empty size.
LONG DecodeGridColumns(LONG width, int dx);
LONG DecodeGridRows(LONG height, int dy);

// Decodes every block of the grid at `offset` (dx and dy are taken mod 4).
// An empty raster (width or height 0 or less) gives an empty plane.
DecodedPlane DecodeBlocksAt(RgbView raster, GridOffset offset);

// The offset with the strongest total vote: for each of the 16 offsets, the
// sum over its blocks of |evidence|. A one-pixel shift swaps even and odd
// squares, so parity is part of the search. On a large picture (more than
// 2^13 blocks) each offset is scored on the same evenly spaced bands of pixel
// rows only. Ties, as in a picture without any bit, go to the smallest dy,
// then dx. strengths, when given, receives every offset's total vote, index
// 4 * dy + dx: how far the best stands above the others tells a grid that
// is there from one that is not (a rescaled or turned copy).
GridOffset FindGridOffset(RgbView raster, std::array<std::int64_t, 16>* strengths = nullptr);

// The decoder's inner loops in a plain form and in vector forms for the
// processors that have them (see image/Kernels.h); every one gives the same
// evidence. The best the processor supports is taken on first use.
// For the tests and benchmarks: every later decode (on any thread) uses
// `kernel`, or the plain one where it is not supported.
void UseDecodeKernel(KernelSet kernel);

// FindGridOffset, then DecodeBlocksAt there.
DecodedPlane DecodeBlocks(RgbView raster, std::array<std::int64_t, 16>* strengths = nullptr);

// A decoded plane folded to a mark's size: block (i, j) of the plane (column
// i, row j) adds its evidence to mark pixel ((i + shiftX) mod width,
// (j + shiftY) mod height), so shift (0, 0) tiles from block (0, 0). A mark
// pixel's bit is the sign of its sum, a confidence-weighted majority over
// its tiles; `tiles` counts the blocks that landed on it (any with a bit or
// not).
struct FoldedPlane {
    LONG width = 0;
    LONG height = 0;
    LONG shiftX = 0;
    LONG shiftY = 0;
    std::vector<std::int64_t> evidence;
    std::vector<std::int64_t> tiles;
};

// The largest fold accepted, in pixels (2048 x 2048; 16 bytes each); a larger
// size is refused before anything is allocated.
inline constexpr std::int64_t kMaxFoldPixels = std::int64_t{1} << 22;

// Empty when width or height is below 1 or width * height is above
// kMaxFoldPixels. Shifts are taken mod the size.
std::optional<FoldedPlane> FoldPlane(const DecodedPlane& plane, LONG width, LONG height, LONG shiftX = 0,
                                     LONG shiftY = 0);

// The cyclic shift of the fold that agrees best with a mark's bit plane
// (markWidth * markHeight bytes, any non-zero byte is 1): the one that
// maximises the sum of folded evidence signed by the mark's bit, ties to the
// smallest shiftY, then shiftX. The shifts are ranked in 32-bit sums (the
// evidence scaled down to fit) and the best eight checked exactly; when
// every shift on every pixel would be too much work (marks above about 8000
// pixels), the ranking looks at the most confident fold pixels only. Empty
// as FoldPlane is.
std::optional<FoldedPlane> FoldPlaneToMark(const DecodedPlane& plane, const BYTE* markPlane, LONG markWidth,
                                           LONG markHeight);

// Figures of a decode against a mark's bit plane, at the fold's shift.
struct MarkErrors {
    // Folded: over the mark pixels that at least one block landed on, the
    // share whose folded bit differs from the mark's; an unknown folded pixel
    // counts as an error. 1 when no mark pixel was covered.
    double bitErrorRate = 1.0;
    // Per block: over the blocks that carry a bit, the share whose bit differs
    // from the mark's tiled plane at the same shift. 0 when no block has a bit.
    double blockErrorRate = 0.0;
    std::int64_t coveredMarkPixels = 0;
    std::int64_t foldedErrors = 0;
    std::int64_t blockErrors = 0;
};

// `folded` must have the mark's size (as FoldPlaneToMark gives).
MarkErrors CompareWithMark(const DecodedPlane& plane, const FoldedPlane& folded, const BYTE* markPlane);
