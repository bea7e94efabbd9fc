// The decoder's vote, its grid and offset, the fold and the error figures,
// on pictures whose every block is known.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/watermark/DecodeFixtures.h"
#include "watermark/Capacity.h"
#include "watermark/Decode.h"

using namespace decodetest;

namespace {

// A cover of uniform 4 x 4 blocks whose channel values run over 0..255 each
// (527 blocks), with partial blocks at the right and bottom. The channels
// stay close, so some blocks are at or below 8 or at or above 249 in all of
// them.
constexpr LONG kUniformWidth = 67;   // 17 block columns, the last 3 pixels wide
constexpr LONG kUniformHeight = 122; // 31 block rows, the last 2 pixels high

BYTE UniformValue(LONG block, int channel) {
    const LONG factors[3][2] = {{1, 0}, {1, 5}, {255, 2}};
    return static_cast<BYTE>((block * factors[channel][0] + factors[channel][1]) % 256);
}

Picture UniformBlocks() {
    const LONG columns = BlockColumnsFor(kUniformWidth);
    return Make(kUniformWidth, kUniformHeight, [&](LONG x, LONG y) {
        const LONG block = (y / 4) * columns + x / 4;
        return testbmp::Rgb{UniformValue(block, 0), UniformValue(block, 1), UniformValue(block, 2)};
    });
}

Bytes RandomPlane(std::size_t cells, unsigned seed) {
    std::mt19937 random(seed);
    Bytes plane(cells);
    for (BYTE& b : plane) b = static_cast<BYTE>(random() & 1);
    return plane;
}

DecodedPlane Synthetic(LONG columns, LONG rows, std::vector<std::int32_t> evidence) {
    DecodedPlane plane;
    plane.blockColumns = columns;
    plane.blockRows = rows;
    plane.evidence.assign(evidence.begin(), evidence.end());
    return plane;
}

}  // namespace

TEST(DecodeGrid, BlocksPerDirection) {
    struct Case {
        LONG size;
        int offset;
        LONG blocks;
    };
    const Case cases[] = {
        {0, 0, 0},  {-5, 2, 0}, {1, 0, 1}, {4, 0, 1}, {5, 0, 2}, {1, 3, 1},  {4, 1, 2},
        {4, 3, 2},  {5, 1, 2},  {6, 2, 2}, {7, 3, 2}, {8, 1, 3}, {2, 1, 2},  {3, 2, 2},
        {0x7FFFFFFF, 0, 0x20000000}, {0x7FFFFFFF, 1, 0x20000001},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecodeGridColumns(c.size, c.offset), c.blocks) << c.size << " at " << c.offset;
        EXPECT_EQ(DecodeGridRows(c.size, c.offset), c.blocks) << c.size << " at " << c.offset;
    }
}

// Whether matrix `bit` explains a block's 0/255 samples perfectly: in every
// channel, each lit sample has a lower index under that matrix than each
// dark one. `samples` lists (bit-0 index, value) per channel.
bool Explains(int bit, const std::vector<std::pair<int, BYTE>> (&samples)[3]) {
    for (const auto& channel : samples) {
        int highestLit = -1;
        int lowestDark = 16;
        for (const auto& [m0, v] : channel) {
            const int m = bit == 0 ? m0 : (m0 ^ 8);
            if (v == 255) highestLit = std::max(highestLit, m);
            if (v == 0) lowestDark = std::min(lowestDark, m);
        }
        if (highestLit > lowestDark) return false;
    }
    return true;
}

// After the embedding, a uniform block decodes to its bit exactly when the two
// matrices render it differently, and is unknown otherwise. When a cut at the
// top-left leaves only part of a block, it decodes to its bit unless the
// other matrix explains what is left just as well, and then it is unknown.
TEST(DecodeUniformBlocks, EveryBlockThatDiffersDecodesTheRestAreUnknown) {
    const Picture cover = UniformBlocks();
    const LONG columns = BlockColumnsFor(cover.width);
    const LONG rows = BlockRowsFor(cover.height);
    const Bytes bits = RandomPlane(static_cast<std::size_t>(columns * rows), 5);
    Picture marked = cover;
    EmbedWatermark(marked.rgb.data(), bits.data(), marked.width, marked.height);

    for (const auto& [left, top] : {std::pair<LONG, LONG>{0, 0}, {1, 2}, {3, 1}, {2, 3}, {3, 3}}) {
        const Picture cut = Crop(marked, left, top);
        const DecodedPlane plane = DecodeBlocks(RgbView::Packed(cut.rgb.data(), cut.width, cut.height));
        const std::string where = "cut " + std::to_string(left) + "," + std::to_string(top);
        ASSERT_EQ(plane.offset, (GridOffset{(4 - left) % 4, (4 - top) % 4})) << where;
        ASSERT_EQ(plane.blockColumns, columns) << where;
        ASSERT_EQ(plane.blockRows, rows) << where;
        int known = 0;
        int unknown = 0;
        for (LONG j = 0; j < rows; ++j) {
            for (LONG i = 0; i < columns; ++i) {
                const LONG block = j * columns + i;
                const int bit = bits[static_cast<std::size_t>(block)];
                bool differs = false;
                std::vector<std::pair<int, BYTE>> samples[3];
                for (LONG y = std::max(4 * j, top); y < std::min(4 * j + 4, cover.height); ++y) {
                    for (LONG x = std::max(4 * i, left); x < std::min(4 * i + 4, cover.width); ++x) {
                        const int m = DitherMatrices[0][static_cast<std::size_t>(y % 4)][static_cast<std::size_t>(x % 4)];
                        for (int ch = 0; ch < 3; ++ch) {
                            differs = differs || MatricesDifferAt(m, UniformValue(block, ch));
                            samples[ch].emplace_back(m, cut.At(x - left, y - top)[ch]);
                        }
                    }
                }
                ASSERT_TRUE(Explains(bit, samples));
                const bool whole = left == 0 && top == 0 && 4 * i + 4 <= cover.width && 4 * j + 4 <= cover.height;
                const bool decodable = !Explains(1 - bit, samples);
                if (whole) {
                    EXPECT_EQ(decodable, differs) << "block " << i << "," << j;
                }
                const BlockBit want = !decodable ? BlockBit::Unknown : bit != 0 ? BlockBit::One : BlockBit::Zero;
                EXPECT_EQ(BitOf(plane.evidence[static_cast<std::size_t>(block)]), want)
                    << where << ", block " << i << "," << j << " values " << int(UniformValue(block, 0)) << ","
                    << int(UniformValue(block, 1)) << "," << int(UniformValue(block, 2));
                ++(decodable ? known : unknown);
            }
        }
        EXPECT_EQ(plane.BlocksWithBit(), known) << where;
        EXPECT_GT(unknown, 0) << where;  // the fixture reaches the blocks without a bit
    }
}

// Flat pictures fit every grid alike, so the search keeps (0, 0); nor does a
// picture of uniform blocks carry a bit at its own grid.
TEST(DecodeUniformBlocks, PicturesWithoutABit) {
    struct Case {
        std::string name;
        Picture picture;
        bool flat;
    };
    const Case cases[] = {
        {"empty", Picture{}, true},
        {"black 1x1", Make(1, 1, [](LONG, LONG) { return testbmp::Rgb{}; }), true},
        {"white 9x7", Make(9, 7, [](LONG, LONG) { return testbmp::Rgb{255, 255, 255}; }), true},
        {"unmarked grey 10x6", Make(10, 6, [](LONG, LONG) { return testbmp::Rgb{128, 77, 200}; }), true},
        {"uniform blocks of 0..8 and 249..255", Make(23, 17, [](LONG x, LONG y) {
             const LONG block = (y / 4) * 6 + x / 4;
             const auto v = static_cast<BYTE>(block % 2 ? block % 9 : 249 + block % 7);
             return testbmp::Rgb{v, static_cast<BYTE>(block % 9), static_cast<BYTE>(255 - v)};
         }), false},
    };
    for (const Case& c : cases) {
        const Picture& p = c.picture;
        if (c.flat) {
            EXPECT_EQ(FindGridOffset(RgbView::Packed(p.rgb.data(), p.width, p.height)), GridOffset{}) << c.name;
        }
        const DecodedPlane plane = DecodeBlocksAt(RgbView::Packed(p.rgb.data(), p.width, p.height), GridOffset{});
        EXPECT_EQ(plane.Blocks(), std::int64_t{BlockColumnsFor(p.width)} * BlockRowsFor(p.height)) << c.name;
        EXPECT_EQ(plane.BlocksWithBit(), 0) << c.name;
    }
    // A single column decodes without reading past its pixels.
    const Picture column = Make(1, 13, [](LONG, LONG y) { return testbmp::Rgb{BYTE(y % 2 ? 255 : 0), 0, 255}; });
    EXPECT_EQ(DecodeBlocks(RgbView::Packed(column.rgb.data(), 1, 13)).Blocks(), DecodeGridRows(13, DecodeBlocks(RgbView::Packed(column.rgb.data(), 1, 13)).offset.dy));
}

TEST(DecodeFold, ConfidenceWeightedMajorityPerMarkPixel) {
    // 5 x 3 blocks folded to 2 x 2: mark pixel (x, y) gets blocks with i mod 2
    // = x and j mod 2 = y (after the shift).
    const DecodedPlane plane = Synthetic(5, 3, {
                                                   +9, -2, -1, -2, -1,  //
                                                   +1, +4, -3, +4, +2,  //
                                                   -3, +5, 0,  -9, -5,
                                               });
    struct Case {
        LONG shiftX, shiftY;
        std::vector<std::int64_t> evidence;
        std::vector<std::int64_t> tiles;
    };
    const Case cases[] = {
        {0, 0, {9 - 1 - 1 - 3 + 0 - 5, -2 - 2 + 5 - 9, 1 - 3 + 2, 4 + 4}, {6, 4, 3, 2}},
        {1, 0, {-2 - 2 + 5 - 9, 9 - 1 - 1 - 3 + 0 - 5, 4 + 4, 1 - 3 + 2}, {4, 6, 2, 3}},
        {1, 1, {4 + 4, 1 - 3 + 2, -2 - 2 + 5 - 9, 9 - 1 - 1 - 3 + 0 - 5}, {2, 3, 4, 6}},
        {-1, 3, {4 + 4, 1 - 3 + 2, -2 - 2 + 5 - 9, 9 - 1 - 1 - 3 + 0 - 5}, {2, 3, 4, 6}},
    };
    for (const Case& c : cases) {
        const std::optional<FoldedPlane> folded = FoldPlane(plane, 2, 2, c.shiftX, c.shiftY);
        ASSERT_TRUE(folded.has_value());
        EXPECT_EQ(folded->evidence, c.evidence) << c.shiftX << "," << c.shiftY;
        EXPECT_EQ(folded->tiles, c.tiles) << c.shiftX << "," << c.shiftY;
        EXPECT_EQ(folded->shiftX, ((c.shiftX % 2) + 2) % 2);
        EXPECT_EQ(folded->shiftY, ((c.shiftY % 2) + 2) % 2);
    }
    // A mark larger than the plane: the pixels no block reached have no tiles.
    const std::optional<FoldedPlane> wide = FoldPlane(plane, 7, 4);
    ASSERT_TRUE(wide.has_value());
    EXPECT_EQ(wide->tiles[5], 0);
    EXPECT_EQ(wide->tiles[3 * 7], 0);
    EXPECT_EQ(wide->evidence[2 * 7 + 3], -9);
}

TEST(DecodeFold, SizesRefusedBeforeAllocating) {
    const DecodedPlane plane = Synthetic(2, 2, {1, -1, 1, -1});
    const std::pair<LONG, LONG> refused[] = {{0, 1}, {1, 0}, {-3, 2}, {2, -1}, {0x7FFFFFFF, 0x7FFFFFFF}, {2049, 2048}, {1, 4194305}};
    for (const auto& [w, h] : refused) {
        EXPECT_FALSE(FoldPlane(plane, w, h).has_value()) << w << "x" << h;
        const Bytes mark(4, 1);
        if (std::int64_t{w} * h <= 4 && w > 0 && h > 0) continue;
        EXPECT_FALSE(FoldPlaneToMark(plane, mark.data(), w, h).has_value()) << w << "x" << h;
    }
    EXPECT_TRUE(FoldPlane(plane, 640, 480).has_value());
    EXPECT_TRUE(FoldPlane(plane, 1, 1).has_value());
}

// A plane that tiles a mark from a known shift, with some blocks wrong and
// some unknown (a tenth each): the search finds the shift, for a small mark by trying every
// shift on every pixel and for a large one through a subset.
TEST(DecodeFold, AlignsToTheMarksShift) {
    struct Case {
        LONG markWidth, markHeight;
        LONG shiftX, shiftY;
        LONG columns, rows;
    };
    const Case cases[] = {
        {7, 5, 0, 0, 30, 22},  {7, 5, 3, 4, 30, 22},   {1, 1, 0, 0, 3, 3},       {2, 9, 1, 8, 9, 40},
        {31, 1, 17, 0, 95, 4}, {128, 96, 101, 37, 300, 200},
    };
    for (const Case& c : cases) {
        const Bytes mark = RandomPlane(static_cast<std::size_t>(c.markWidth * c.markHeight), 7);
        std::mt19937 random(3);
        std::vector<std::int32_t> evidence;
        for (LONG j = 0; j < c.rows; ++j) {
            for (LONG i = 0; i < c.columns; ++i) {
                const BYTE bit = mark[static_cast<std::size_t>(((j + c.shiftY) % c.markHeight) * c.markWidth + (i + c.shiftX) % c.markWidth)];
                const auto size = static_cast<std::int32_t>(1 + random() % 500);
                const auto roll = random() % 10;
                evidence.push_back(roll == 0 ? 0 : (bit != 0) == (roll > 1) ? size : -size);
            }
        }
        const DecodedPlane plane = Synthetic(c.columns, c.rows, evidence);
        const std::optional<FoldedPlane> folded = FoldPlaneToMark(plane, mark.data(), c.markWidth, c.markHeight);
        ASSERT_TRUE(folded.has_value());
        EXPECT_EQ(folded->shiftX, c.shiftX) << c.markWidth << "x" << c.markHeight;
        EXPECT_EQ(folded->shiftY, c.shiftY) << c.markWidth << "x" << c.markHeight;
    }
    // Nothing to go by: the first shift.
    const Bytes mark = RandomPlane(12, 1);
    const std::optional<FoldedPlane> blank = FoldPlaneToMark(Synthetic(8, 6, std::vector<std::int32_t>(48, 0)), mark.data(), 4, 3);
    ASSERT_TRUE(blank.has_value());
    EXPECT_EQ(blank->shiftX, 0);
    EXPECT_EQ(blank->shiftY, 0);
}

TEST(DecodeFold, ErrorFigures) {
    // Mark 3 x 2 over 4 x 3 blocks: column 0 and row 0 of the mark get two
    // tiles in that direction.
    const Bytes mark = {1, 0, 1,  //
                        0, 0, 1};
    const DecodedPlane plane = Synthetic(4, 3, {
                                                   +5, -1, 0,  -2,  // -2 at mark (0, 0): wrong
                                                   -4, 0,  +3, +1,  // +1 at mark (0, 1): wrong
                                                   +1, +2, 0,  0,   // +2 at mark (1, 0): wrong
                                               });
    const std::optional<FoldedPlane> folded = FoldPlane(plane, 3, 2);
    ASSERT_TRUE(folded.has_value());
    // Folded: (0,0) 5-2+1 = 4 right, (1,0) -1+2 = 1 wrong, (2,0) 0 unknown so
    // wrong, (0,1) -4+1 = -3 right, (1,1) 0 unknown so wrong, (2,1) 3 right.
    const MarkErrors e = CompareWithMark(plane, *folded, mark.data());
    EXPECT_EQ(e.coveredMarkPixels, 6);
    EXPECT_EQ(e.foldedErrors, 3);
    EXPECT_DOUBLE_EQ(e.bitErrorRate, 0.5);
    EXPECT_EQ(e.blockErrors, 3);
    EXPECT_DOUBLE_EQ(e.blockErrorRate, 3.0 / 8.0);  // over the 8 blocks with a bit

    // A mark wider than the plane: only the covered pixels count.
    const Bytes wideMark = {1, 0, 1, 1, 0,  //
                            0, 1, 0, 0, 1,  //
                            1, 1, 1, 1, 1,  //
                            0, 0, 0, 0, 0};
    const std::optional<FoldedPlane> wide = FoldPlane(Synthetic(2, 2, {3, -3, -1, 1}), 5, 4);
    ASSERT_TRUE(wide.has_value());
    const MarkErrors w = CompareWithMark(Synthetic(2, 2, {3, -3, -1, 1}), *wide, wideMark.data());
    EXPECT_EQ(w.coveredMarkPixels, 4);
    EXPECT_EQ(w.foldedErrors, 0);
    EXPECT_EQ(w.bitErrorRate, 0.0);

    // No block with a bit, no covered pixel.
    const DecodedPlane blank = Synthetic(0, 0, {});
    const std::optional<FoldedPlane> none = FoldPlane(blank, 3, 2);
    ASSERT_TRUE(none.has_value());
    const MarkErrors n = CompareWithMark(blank, *none, mark.data());
    EXPECT_EQ(n.bitErrorRate, 1.0);
    EXPECT_EQ(n.blockErrorRate, 0.0);
}

// The vector kernels (those the processor has) and the plain one give the
// same evidence, at every offset, over whole and partial chunks of blocks;
// and a block decoded amid a wide row gives what it gives on its own.
TEST(DecodeKernels, PlainAndVectorAgree) {
    std::mt19937 random(17);
    const Picture mark = Mark(5, 3, 17);
    const Picture pictures[] = {
        Make(301, 9, [&](LONG, LONG) { return testbmp::Rgb{BYTE(random()), BYTE(random()), BYTE(random())}; }),
        Embedded(Cover(Scene::Waves, 517, 23, 17), mark),
        Noisy(Embedded(Cover(Scene::Edges, 259, 14, 18), mark), 30, 19),
    };
    for (const Picture& p : pictures) {
        for (int index = 0; index < 16; ++index) {
            const GridOffset offset{index & 3, index >> 2};
            UseDecodeKernel(KernelSet::Plain);
            const DecodedPlane plain = DecodeBlocksAt(RgbView::Packed(p.rgb.data(), p.width, p.height), offset);
            for (const KernelSet kernel : {KernelSet::Ssse3, KernelSet::Avx2}) {
                if (!KernelSetSupported(kernel)) continue;
                UseDecodeKernel(kernel);
                const DecodedPlane vector = DecodeBlocksAt(RgbView::Packed(p.rgb.data(), p.width, p.height), offset);
                EXPECT_EQ(plain.evidence, vector.evidence) << "kernel " << static_cast<int>(kernel) << ", " << p.width
                                                           << "x" << p.height << " at " << offset.dx << "," << offset.dy;
            }
            UseDecodeKernel(BestKernelSet());
        }
        for (const GridOffset offset : {GridOffset{0, 0}, GridOffset{3, 1}}) {
            const DecodedPlane plane = DecodeBlocksAt(RgbView::Packed(p.rgb.data(), p.width, p.height), offset);
            const LONG padX = (4 - offset.dx) % 4;
            const LONG padY = (4 - offset.dy) % 4;
            for (LONG j = 0; j < plane.blockRows; ++j) {
                for (LONG i = 0; i < plane.blockColumns; ++i) {
                    const LONG x0 = 4 * i - padX;
                    const LONG y0 = 4 * j - padY;
                    if (x0 < 0 || y0 < 0 || x0 + 4 > p.width || y0 + 4 > p.height) continue;
                    const Picture alone = Crop(p, x0, y0, p.width - x0 - 4, p.height - y0 - 4);
                    const DecodedPlane one = DecodeBlocksAt(RgbView::Packed(alone.rgb.data(), 4, 4), GridOffset{});
                    ASSERT_EQ(one.evidence[0], plane.evidence[static_cast<std::size_t>(j * plane.blockColumns + i)])
                        << p.width << "x" << p.height << " block " << i << "," << j;
                }
            }
        }
    }
}
