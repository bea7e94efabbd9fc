// The decoder on marked photographs and gradients, and on what happens to
// such files afterwards: lossy copies, blur, noise and crops.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/watermark/DecodeFixtures.h"
#include "watermark/Decode.h"

using namespace decodetest;

namespace {

// What one decode yields: the plane as decoded, the grid offset and mark shift the search settled
// on, and the error figures measured at that shift. blocksWithBit leaves out blocks whose evidence
// is zero, so it can be smaller than blocks.
struct Outcome {
    DecodedPlane plane;
    GridOffset offset;
    LONG shiftX = 0;
    LONG shiftY = 0;
    MarkErrors errors;
    std::int64_t blocks = 0;
    std::int64_t blocksWithBit = 0;
};

// Runs the whole path with neither grid nor shift given: DecodeBlocks finds the offset from the
// pixels alone, then FoldPlaneToMark uses the known mark to find the shift. The same mark bytes
// serve for the alignment and for the comparison, so a folded error rate of zero means both
// searches succeeded.
Outcome Extract(const Picture& picture, const Picture& mark) {
    const DecodedPlane plane = DecodeBlocks(RgbView::Packed(picture.rgb.data(), picture.width, picture.height));
    const Bytes markPlane = MarkPlane(mark);
    const std::optional<FoldedPlane> folded = FoldPlaneToMark(plane, markPlane.data(), mark.width, mark.height);
    EXPECT_TRUE(folded.has_value());
    // gtest's ASSERT macros need a void function, so a refused fold is recorded as a failure above
    // and this return keeps the empty optional from being dereferenced.
    if (!folded) return {};
    // The values follow the member order of Outcome; a new member has to be added at the same
    // place here.
    return Outcome{plane, plane.offset, folded->shiftX, folded->shiftY, CompareWithMark(plane, *folded, markPlane.data()),
                   plane.Blocks(), plane.BlocksWithBit()};
}

std::string Describe(const Outcome& o) {
    return "offset " + std::to_string(o.offset.dx) + "," + std::to_string(o.offset.dy) + " shift " +
           std::to_string(o.shiftX) + "," + std::to_string(o.shiftY) + " folded BER " +
           std::to_string(o.errors.bitErrorRate) + " block BER " + std::to_string(o.errors.blockErrorRate) +
           " blocks " + std::to_string(o.blocksWithBit) + "/" + std::to_string(o.blocks);
}

// Cover sizes are in pixels, mark sizes in mark pixels, and one mark pixel takes one 4 x 4 block.
// The 41 x 37 cover has 11 x 10 blocks, partial ones included, so its 5 x 4 mark repeats 110 / 20
// = 5.5 times.
struct CoverCase {
    Scene scene;
    LONG width;
    LONG height;
    LONG markWidth;
    LONG markHeight;
    bool eightBit;
};

// Every mark is tiled at least four times over its cover's blocks.
const CoverCase kCovers[] = {
    {Scene::Gradient, 97, 83, 6, 5, false},   {Scene::Waves, 101, 67, 5, 4, false},
    {Scene::Dark, 90, 61, 4, 3, false},       {Scene::Bright, 77, 93, 5, 6, false},
    {Scene::Saturated, 85, 70, 7, 4, false},  {Scene::Gradient, 95, 79, 5, 5, true},
    {Scene::Waves, 66, 99, 4, 6, true},       {Scene::Saturated, 41, 37, 5, 4, false},
    {Scene::Edges, 89, 75, 5, 4, false},      {Scene::Edges, 70, 81, 4, 5, true},
};

Picture CoverFor(const CoverCase& c, unsigned seed) {
    return c.eightBit ? Cover8(c.scene, c.width, c.height, seed) : Cover(c.scene, c.width, c.height, seed);
}

std::string Name(const CoverCase& c) {
    return std::string(SceneName(c.scene)) + " " + std::to_string(c.width) + "x" + std::to_string(c.height) +
           (c.eightBit ? " 8-bit" : " 24-bit") + " mark " + std::to_string(c.markWidth) + "x" +
           std::to_string(c.markHeight);
}

}  // namespace

TEST(DecodeCovers, MarkedCoversFoldWithoutErrors) {
    // One seed per cover drives both picture and mark, so failures repeat exactly. With ten covers
    // the three tests use 1 to 10, 11 to 20 and 31 to 40, and share no seed.
    unsigned seed = 1;
    for (const CoverCase& c : kCovers) {
        const Picture mark = Mark(c.markWidth, c.markHeight, seed);
        const Picture marked = Embedded(CoverFor(c, seed), mark);
        const Outcome o = Extract(marked, mark);
        // Zero is demanded of the folded mark only: single blocks may be wrong as long as the
        // other tiles outvote them.
        EXPECT_EQ(o.errors.bitErrorRate, 0.0) << Name(c) << ": " << Describe(o);
        EXPECT_EQ(o.offset, GridOffset{}) << Name(c);
        EXPECT_EQ(o.shiftX, 0) << Name(c);
        EXPECT_EQ(o.shiftY, 0) << Name(c);
        // The per-block figure counts against the plane the embedding used.
        const Bytes truth = CoverPlane(mark, marked.width, marked.height);
        std::int64_t wrong = 0;
        // Index k names the same block in both planes only because the offset is (0, 0); another
        // offset would shift the decoder's grid against the embedding's.
        for (std::size_t k = 0; k < truth.size(); ++k) {
            const BlockBit bit = BitOf(o.plane.evidence[k]);
            // An unknown block is no error here, matching the divisor below, which counts only
            // blocks with a bit.
            if (bit != BlockBit::Unknown && (bit == BlockBit::One) != (truth[k] != 0)) ++wrong;
        }
        EXPECT_EQ(o.errors.blockErrors, wrong) << Name(c);
        // At least one block must carry a bit, or 0 / 0 gives NaN and the comparison fails.
        EXPECT_DOUBLE_EQ(o.errors.blockErrorRate, static_cast<double>(wrong) / static_cast<double>(o.blocksWithBit)) << Name(c);
        ++seed;
    }
}

TEST(DecodeCovers, BlurAndNoiseFoldWithoutErrors) {
    unsigned seed = 11;
    for (const CoverCase& c : kCovers) {
        const Picture mark = Mark(c.markWidth, c.markHeight, seed);
        const Picture marked = Embedded(CoverFor(c, seed), mark);
        // Both copies start from the same marked picture, so blur and noise are tested apart and
        // do not add up.
        const std::pair<std::string, Picture> copies[] = {
            {"blur 0.7", Blurred(marked, 0.7)},
            {"noise 40", Noisy(marked, 40, seed)},
        };
        for (const auto& [name, picture] : copies) {
            const Outcome o = Extract(picture, mark);
            EXPECT_EQ(o.errors.bitErrorRate, 0.0) << Name(c) << ", " << name << ": " << Describe(o);
        }
        ++seed;
    }
}

TEST(DecodeCovers, JpegCopiesFoldWithoutErrors) {
    if (!HaveJpegTools()) GTEST_SKIP() << "cjpeg and djpeg (libjpeg-turbo-progs) are not installed";
    unsigned seed = 31;
    for (const CoverCase& c : kCovers) {
        const Picture mark = Mark(c.markWidth, c.markHeight, seed);
        const Picture marked = Embedded(CoverFor(c, seed), mark);
        for (const int quality : {75, 40}) {
            const std::optional<Picture> copy = JpegCopy(marked, quality);
            // The assertion ends the test at once, because the copy is dereferenced on the next
            // line.
            ASSERT_TRUE(copy.has_value()) << "cjpeg or djpeg failed";
            const Outcome o = Extract(*copy, mark);
            EXPECT_EQ(o.errors.bitErrorRate, 0.0) << Name(c) << ", JPEG quality " << quality << ": " << Describe(o);
        }
        ++seed;
    }
}

// A cut of cx columns and cy rows from the top-left moves the grid's origin to
// ((4 - cx mod 4) mod 4, (4 - cy mod 4) mod 4) and the mark's tiles by
// (cx / 4, cy / 4) blocks; a cut at the bottom-right moves neither.
TEST(DecodeCrops, GridOffsetAndTilesAreFoundAgain) {
    // Pixels removed from each side, not the corners of the part that is kept.
    struct Cut {
        LONG left, top, right, bottom;
    };
    struct Source {
        std::string name;
        Picture picture;
        Picture mark;
        std::vector<Cut> cuts;
    };
    const Picture markA = Mark(4, 3, 21);
    const Picture markB = Mark(4, 4, 22);
    const Picture waves = Embedded(Cover(Scene::Waves, 53, 45, 21), markA);
    std::vector<Cut> cuts;
    // Sixteen cuts, one for each pair of remainders modulo 4, so every possible grid offset comes
    // up once.
    for (LONG top = 0; top < 4; ++top) {
        for (LONG left = 0; left < 4; ++left) cuts.push_back({left, top, 0, 0});
    }
    // Cuts on the far sides and cuts of more than one block. For {13, 22, 3, 1} the offset is (3,
    // 2), and the 4 x 3 mark shifts by 13 / 4 = 3 and 22 / 4 = 5, which wraps to 2. The 37 x 22
    // pixels left span 10 x 6 blocks, still five tiles.
    const std::vector<Cut> others = {{0, 0, 1, 0}, {0, 0, 5, 7}, {2, 1, 11, 2}, {9, 6, 0, 0}, {13, 22, 3, 1}};
    std::vector<Cut> all = cuts;
    all.insert(all.end(), others.begin(), others.end());
    const Source sources[] = {
        {"waves", waves, markA, all},
        {"waves, noise 40", Noisy(waves, 40, 23), markA, cuts},
        {"8-bit gradient", Embedded(Cover8(Scene::Gradient, 62, 55, 22), markB), markB, {{1, 3, 0, 0}, {3, 2, 2, 5}, {6, 9, 0, 0}}},
    };
    for (const Source& source : sources) {
        // The uncut picture is the baseline: it must fold without errors itself, and each crop is
        // then held to the same rate.
        const Outcome uncut = Extract(source.picture, source.mark);
        EXPECT_EQ(uncut.errors.bitErrorRate, 0.0) << source.name << ": " << Describe(uncut);
        for (const Cut& cut : source.cuts) {
            const Picture cropped = Crop(source.picture, cut.left, cut.top, cut.right, cut.bottom);
            const Outcome o = Extract(cropped, source.mark);
            const std::string what = source.name + " cut " + std::to_string(cut.left) + "," + std::to_string(cut.top) +
                                     " / " + std::to_string(cut.right) + "," + std::to_string(cut.bottom) + ": " +
                                     Describe(o);
            EXPECT_EQ(o.offset, (GridOffset{(4 - cut.left % 4) % 4, (4 - cut.top % 4) % 4})) << what;
            // The division rounds down because a partly cut block still counts as the first one:
            // removing 1 column leaves the shift at 0, removing 4 makes it 1. The remainder is
            // needed because shifts a whole mark apart are the same.
            EXPECT_EQ(o.shiftX, (cut.left / 4) % source.mark.width) << what;
            EXPECT_EQ(o.shiftY, (cut.top / 4) % source.mark.height) << what;
            EXPECT_EQ(o.errors.bitErrorRate, uncut.errors.bitErrorRate) << what;
        }
    }
}

// Above a certain size the offset search scores bands of block rows only.
TEST(DecodeCrops, LargePictureSearchedOnBands) {
    const Picture mark = Mark(13, 11, 31);
    const Picture marked = Embedded(Cover(Scene::Waves, 402, 390, 31, 0.0), mark);
    // Cutting 6 columns and 5 rows leaves remainders 2 and 1, hence offset (2, 3), and one whole
    // block gone each way, hence shift (1, 1). The remaining 396 x 385 pixels span 100 x 97
    // blocks.
    const Outcome o = Extract(Crop(marked, 6, 5), mark);
    EXPECT_EQ(o.offset, (GridOffset{2, 3}));
    EXPECT_EQ(o.shiftX, 1);
    EXPECT_EQ(o.shiftY, 1);
    EXPECT_EQ(o.errors.bitErrorRate, 0.0) << Describe(o);
}
