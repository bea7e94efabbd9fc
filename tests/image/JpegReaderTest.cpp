// JPEG input: grey, colour (4:4:4 and 4:2:0), progressive and CMYK files read
// close to the pictures they were made from, the same every way they can be
// read; the EXIF orientation applied; damaged, hostile and oversized files
// refused with a reason and the slot left as it was, libjpeg silent.

#include <gtest/gtest.h>

#include "image/ImageHeader.h"
#include "image/JpegMarkers.h"
#include "image/JpegReader.h"
#include "tests/image/ScanTestUtil.h"

namespace {

using namespace testscan;

// Builds JPEG files in memory, loads them through every route LoadEveryWay offers, and compares
// the result with the picture function they were encoded from. Most loads pass through this one
// helper. The damaged files start as good encodings and have bytes changed at fixed offsets or at
// markers located with FindMarker, so those edits depend on the layout the encoder writes.
// Refusals go through a table that pairs each file with its expected status and message text. The
// last test skips the loader and checks the marker walk and the scan check directly.
LoadError LoadJpegEveryWay(const Bytes& file, DibImage& image, const DibLoadLimits& limits = kCliLimits) {
    return LoadEveryWay(file, &LoadJpegSource, &LoadJpegSource, ImageFormat::Jpeg, image, limits);
}

// What each form reads as, from the gradient.
Rgb JpegExpected(const JpegForm& form, int x, int y) {
    const Rgb p = Gradient(x, y);
    // The expected grey is the gradient's red channel alone, not a weighted mix of the three.
    if (form.kind == JpegKind::Grey) return Rgb{p.r, p.r, p.r};
    if (form.kind == JpegKind::Cmyk) {
        // k is the light the black ink lets through, and each colour is scaled by it. Adding 127
        // before dividing by 255 rounds to nearest: v = 200 with k = 127 gives 25527 / 255 = 100,
        // where plain truncation would give 99.
        const unsigned k = 255u - static_cast<unsigned>(CmykInkK(y, form.height));
        auto ink = [k](unsigned v) { return static_cast<BYTE>((v * k + 127u) / 255u); };
        return Rgb{ink(p.r), ink(p.g), ink(p.b)};
    }
    return p;
}

class JpegForms : public ::testing::TestWithParam<JpegForm> {};

TEST_P(JpegForms, ReadCloseToThePicture) {
    const JpegForm& form = GetParam();
    const Bytes file = EncodeJpeg(form, &Gradient);
    // Without this check, an encoder that ignored restartRows would let the restart cases pass on
    // ordinary scans.
    if (form.restartRows != 0) {
        EXPECT_NE(FindMarker(file, 0xD0), std::string::npos);  // the restart markers are there
    }
    DibImage image;
    const LoadError load = LoadJpegEveryWay(file, image);
    ASSERT_EQ(load, DibLoaded) << load.detail;
    // Full quality on a smooth picture: a few levels at most, more where the
    // colour is halved each way.
    ExpectPicture(image, form.width, form.height, [&](int x, int y) { return JpegExpected(form, x, y); },
                  form.subsampled ? 10 : 4);
}

// The labels become test names, so each must be unique and hold only letters, digits and
// underscores. No side is a multiple of 8, so blocks at the edges are partly filled: with colour
// halved each way, a width of 21 needs two 16-pixel units, the second holding only 5 real columns.
INSTANTIATE_TEST_SUITE_P(
    GreyColourProgressiveCmyk, JpegForms,
    ::testing::Values(JpegForm{"grey", 13, 11, JpegKind::Grey}, JpegForm{"rgb444", 13, 11},
                      JpegForm{"rgb420_odd", 21, 15, JpegKind::Rgb, false, true},
                      JpegForm{"one_pixel", 1, 1}, JpegForm{"one_row", 37, 1},
                      JpegForm{"progressive", 29, 19, JpegKind::Rgb, true},
                      JpegForm{"progressive_grey", 9, 23, JpegKind::Grey, true},
                      JpegForm{"progressive_420", 33, 17, JpegKind::Rgb, true, true},
                      JpegForm{"cmyk_adobe", 17, 13, JpegKind::Cmyk},
                      JpegForm{"restart_markers", 37, 29, JpegKind::Rgb, false, true, false, 100, 0, 1},
                      JpegForm{"progressive_restart_markers", 37, 29, JpegKind::Rgb, true, false, false, 100, 0, 1}),
    [](const ::testing::TestParamInfo<JpegForm>& param) { return std::string(param.param.label); });

TEST(JpegOrientation, TheExifTagIsApplied) {
    constexpr int kWidth = 29;
    constexpr int kHeight = 19;
    // The patches are placed in stored coordinates, before any turn. The sides differ in length,
    // so a missed swap of width and height shows up.
    const Picture stored = [](int x, int y) { return CornerPatches(x, y, kWidth, kHeight); };
    for (const OrientationCase& c : kOrientations) {
        SCOPED_TRACE("orientation " + std::to_string(c.orientation));
        JpegForm form{"", kWidth, kHeight};
        form.orientation = c.orientation;
        DibImage image;
        const LoadError load = LoadJpegEveryWay(EncodeJpeg(form, stored), image);
        ASSERT_EQ(load, DibLoaded) << load.detail;
        EXPECT_EQ(image.Width(), c.swapsSides ? kHeight : kWidth);
        EXPECT_EQ(image.Height(), c.swapsSides ? kWidth : kHeight);
        // Three differently coloured corners are enough to tell all eight orientations apart; with
        // fewer, a mirrored picture could pass for a rotated one.
        EXPECT_TRUE(Near(ColourAt(image, c.storedTopLeft), Rgb{230, 20, 20}, 12));
        EXPECT_TRUE(Near(ColourAt(image, c.storedTopRight), Rgb{20, 230, 20}, 12));
        EXPECT_TRUE(Near(ColourAt(image, c.storedBottomLeft), Rgb{20, 20, 230}, 12));
    }
}

TEST(JpegOrientation, HostileOrMissingExifReadsAsStored) {
    struct Case {
        const char* label;
        Bytes app1;
    };
    // The value 6 fills the first two bytes of its four-byte field, because a SHORT is
    // left-justified there in either byte order.
    Bytes bigEndian = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1,
                       0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 0};
    Bytes ifdPastTheEnd = ExifPayload(6);
    // The offset counts from the byte-order mark at index 6, so 0xF0 points to index 246.
    ifdPastTheEnd[10] = 0xF0;  // IFD offset 0xF0 in a segment of 32 bytes
    Bytes entriesPastTheEnd = ExifPayload(6);
    // Changing the tag's low byte as well means the search does not stop at the first entry and
    // has to face the 254 that are not there.
    entriesPastTheEnd[14] = 0xFF;  // 255 entries declared, one held, and not the orientation
    entriesPastTheEnd[16] = 0x00;
    Bytes wrongType = ExifPayload(6);
    wrongType[18] = 4;  // LONG instead of SHORT
    Bytes cut = ExifPayload(6);
    // The entry starts at index 16, so 20 bytes keep its tag and type but lose its count and
    // value.
    cut.resize(20);
    const Case cases[] = {
        {"no exif", {}},
        {"orientation 0", ExifPayload(0)},
        {"orientation 9", ExifPayload(9)},
        {"orientation 0xFFFF", ExifPayload(0xFFFF)},
        {"ifd past the end", ifdPastTheEnd},
        {"entries past the end", entriesPastTheEnd},
        {"not a short", wrongType},
        {"cut in the entry", cut},
        {"not exif at all", Bytes{'h', 't', 't', 'p', ':', '/', '/'}},
    };
    constexpr int kWidth = 21;
    constexpr int kHeight = 13;
    const Picture stored = [](int x, int y) { return CornerPatches(x, y, kWidth, kHeight); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        DibImage image;
        const LoadError load = LoadJpegEveryWay(EncodeJpeg(JpegForm{"", kWidth, kHeight}, stored, c.app1), image);
        ASSERT_EQ(load, DibLoaded) << load.detail;
        EXPECT_EQ(image.Width(), kWidth);
        EXPECT_TRUE(Near(ColourAt(image, TopLeft), Rgb{230, 20, 20}, 12));
    }
    // Big-endian EXIF is read as well.
    DibImage image;
    ASSERT_EQ(LoadJpegEveryWay(EncodeJpeg(JpegForm{"", kWidth, kHeight}, stored, bigEndian), image), DibLoaded);
    EXPECT_EQ(image.Width(), kHeight);
    // Orientation 6 is a quarter turn clockwise, which takes the stored top left corner to the top
    // right.
    EXPECT_TRUE(Near(ColourAt(image, TopRight), Rgb{230, 20, 20}, 12));
}

TEST(JpegRefusals, DamagedHostileAndOversizedFiles) {
    const Bytes baseline = EncodeJpeg(JpegForm{"", 37, 29}, &Gradient);
    JpegForm progressiveForm{"", 37, 29};
    progressiveForm.progressive = true;
    const Bytes progressive = EncodeJpeg(progressiveForm, &Gradient);
    JpegForm arithmeticForm{"", 13, 11};
    arithmeticForm.arithmetic = true;
    const std::size_t baselineScan = FindMarker(baseline, 0xDA);
    Bytes notAJpeg = {0xFF, 0xD8, 0xFF};  // the signature, then no marker at all
    notAJpeg.resize(60, 'A');
    Bytes badTable = baseline;
    badTable[FindMarker(baseline, 0xC4) + 5] = 0xFF;  // a Huffman table with impossible code counts
    Bytes twoFrames = baseline;
    const std::size_t sof = FindMarker(baseline, 0xC0);
    twoFrames.insert(twoFrames.begin() + static_cast<std::ptrdiff_t>(baselineScan), baseline.begin() + static_cast<std::ptrdiff_t>(sof),
                     baseline.begin() + static_cast<std::ptrdiff_t>(sof + 19));
    // A picture of 2048 x 2048 whose last pass comes a hundred times more:
    // a small file that would keep libjpeg busy for a hundred passes.
    JpegForm largeForm{"", 2048, 2048, JpegKind::Grey, true};
    largeForm.quality = 50;
    const Bytes manyPasses = WithLastScanRepeated(EncodeJpeg(largeForm, [](int, int) { return Rgb{90, 90, 90}; }), 100);
    const RefusalCase cases[] = {
        {"a hundred passes over a large picture", manyPasses, DibInvalidImage, "passes over the picture"},
        {"cut in the scan", Bytes(baseline.begin(), baseline.begin() + static_cast<std::ptrdiff_t>(baselineScan + 40)),
         DibTruncated, "ends before"},
        {"cut before the end marker", Bytes(baseline.begin(), baseline.end() - 2), DibTruncated, "ends before"},
        {"progressive cut in a later scan", Bytes(progressive.begin(), progressive.end() - 60), DibTruncated,
         "ends before"},
        {"cut in the header", Bytes(baseline.begin(), baseline.begin() + 30), DibInvalidImage, ""},
        {"gigapixels", WithJpegSize(baseline, 65000, 65000), DibTooLarge, "limit"},
        {"over the caller's limit", baseline, DibTooLarge, "limit of 1000", DibLoadLimits{true, 1000}},
        {"large in a tiny file", WithJpegSize(baseline, 20000, 20000), DibTruncated, "cannot hold"},
        {"progressive, large in a tiny file", WithJpegSize(progressive, 20000, 20000), DibTruncated, "cannot hold"},
        {"no height", WithJpegSize(baseline, 37, 0), DibInvalidImage, ""},
        {"no width", WithJpegSize(baseline, 0, 29), DibInvalidImage, ""},
        {"not a jpeg after its signature", notAJpeg, DibInvalidImage, ""},
        {"bad huffman table", badTable, DibInvalidImage, ""},
        {"two frames", twoFrames, DibInvalidImage, ""},
        {"arithmetic coding", EncodeJpeg(arithmeticForm, &Gradient), DibInvalidImage, "arithmetic"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.label);
        ExpectRefusedEveryWay(c, &LoadJpegSource, &LoadJpegSource, ImageFormat::Jpeg);
    }
}

TEST(JpegScans, ManyScansOverASmallPictureStillLoad) {
    // 990 passes over 64 x 48 pixels: nothing like the work of a large one.
    JpegForm form{"", 64, 48, JpegKind::Grey, true};
    const Bytes file = WithLastScanRepeated(EncodeJpeg(form, &Gradient), 990);
    DibImage image;
    const LoadError load = LoadJpegEveryWay(file, image);
    ASSERT_EQ(load, DibLoaded) << load.detail;
    EXPECT_EQ(image.Width(), 64);
}

// Where the EXIF segment lies: the size peek (image/ImageHeader.h) walks up
// to the first scan, and the reader turns the picture only by a segment it
// has seen too.
TEST(JpegOrientation, OnlyAnExifSegmentBeforeTheFirstScanTurnsThePicture) {
    const Bytes plain = EncodeJpeg(JpegForm{"", 13, 11}, &Gradient);
    Bytes exif = {0xFF, 0xE1, 0, 0};
    const Bytes payload = ExifPayload(6);
    exif.insert(exif.end(), payload.begin(), payload.end());
    exif.resize(exif.size() + 40, 0);  // the segment longer than its EXIF
    exif[2] = static_cast<BYTE>((exif.size() - 2) >> 8);
    exif[3] = static_cast<BYTE>(exif.size() - 2);
    const auto inserted = [&](std::size_t at) {
        Bytes file = plain;
        file.insert(file.begin() + static_cast<std::ptrdiff_t>(at), exif.begin(), exif.end());
        return file;
    };
    struct Case {
        const char* label;
        Bytes file;
        int width;  // upright
    };
    const Case cases[] = {
        {"before the frame", inserted(FindMarker(plain, 0xC0)), 11},
        {"between the frame and the scan", inserted(FindMarker(plain, 0xDA)), 11},
        {"after the scan", inserted(plain.size() - 2), 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        DibImage image;
        ASSERT_EQ(LoadJpegEveryWay(c.file, image), DibLoaded);
        EXPECT_EQ(image.Width(), c.width);
        ImageHeader header;
        ASSERT_TRUE(ReadImageHeader(c.file.data(), c.file.size(), header));
        EXPECT_EQ(header.width, c.width);
    }
}

TEST(JpegRefusals, DamagedDataThatLibjpegReadsPastStillLoads) {
    Bytes file = EncodeJpeg(JpegForm{"", 37, 29}, &Gradient);
    // Stray bytes before a marker: libjpeg warns and goes on.
    const std::size_t eoi = file.size() - 2;
    // The scan data before the stray bytes is complete, so the picture is held to the same
    // tolerance of 4 as an undamaged file.
    file.insert(file.begin() + static_cast<std::ptrdiff_t>(eoi), {0x12, 0x34});
    DibImage image;
    // libjpeg's default handler prints warnings to stderr, hence the capture. EXPECT is used
    // inside the lambda because ASSERT would leave only the lambda, not the test.
    std::string printed = StderrOf([&] { EXPECT_EQ(LoadJpegEveryWay(file, image), DibLoaded); });
    EXPECT_EQ(printed, "");
    ExpectPicture(image, 37, 29, &Gradient, 4);
}

TEST(JpegRefusals, AReadErrorGivesItsErrnoAndLeavesTheSlot) {
    const Bytes file = EncodeJpeg(JpegForm{"", 37, 29}, &Gradient);
    // The failures fall at the very first byte, among the header segments, and in the scan data
    // near the end.
    ExpectReadErrorsLeaveTheSlot(file, &LoadJpegSource, {0, 100, file.size() - 10});
}

TEST(JpegScans, TheWalkCountsEachScansBytes) {
    JpegForm form{"", 64, 48};
    form.progressive = true;
    const Bytes file = EncodeJpeg(form, &Gradient);
    MemorySource source(file.data(), file.size());
    const JpegLayout layout = WalkJpegMarkers(source);
    ASSERT_TRUE(layout.frame);
    EXPECT_EQ(layout.width, 64);
    EXPECT_EQ(layout.height, 48);
    ASSERT_EQ(layout.components.size(), 3u);
    ASSERT_GT(layout.scans.size(), 5u);  // libjpeg's simple progression has ten
    std::uint64_t total = 0;
    for (const JpegLayout::Scan& scan : layout.scans) total += scan.bytes;
    // Every byte that is not a marker segment is entropy-coded data.
    EXPECT_GT(total, file.size() / 2);
    // Headers and tables take up some of the file, so a total that reaches its size would mean
    // bytes counted twice or segments counted as scan data.
    EXPECT_LT(total, file.size());
    // The scan check must also let a genuine progressive file through, with all its scans.
    EXPECT_TRUE(CheckJpegScans(layout).Ok());
}

}  // namespace
