// TIFF input: grey, RGB, palette and 16-bit files, in strips or tiles,
// chunky or planar, uncompressed or compressed, either byte order, read to
// exactly the pictures they were made from (the first page of several), the
// same every way they can be read; the Orientation tag applied; damaged,
// hostile and oversized files refused with a reason and the slot left as it
// was, libtiff silent.

#include <gtest/gtest.h>

#include "image/TiffReader.h"
#include "tests/image/ScanTestUtil.h"

namespace {

using namespace testscan;

// Every successful load in this file goes through here. LoadTiffSource fills both loader
// parameters of LoadEveryWay, and the default limits let each caller name only the file and the
// image to fill.
LoadError LoadTiffEveryWay(const Bytes& file, DibImage& image, const DibLoadLimits& limits = kCliLimits) {
    return LoadEveryWay(file, &LoadTiffSource, &LoadTiffSource, ImageFormat::Tiff, image, limits);
}

// The fixture holds no state. It only binds the test below to TiffForm, and each value in the
// instantiation list becomes a test of its own.
class TiffForms : public ::testing::TestWithParam<TiffForm> {};

TEST_P(TiffForms, ReadAsThePicture) {
    const TiffForm& form = GetParam();
    // The encoder and the expectation below take the same form and the same Busy picture, so the
    // check compares the loaded image with the source picture and not with a second decoding of
    // the file.
    const Bytes file = EncodeTiff(form, &Busy);
    DibImage image;
    const LoadError load = LoadTiffEveryWay(file, image);
    // An assertion, not an expectation: after a refusal there is no picture to compare, and the
    // detail text says why the load failed.
    ASSERT_EQ(load, DibLoaded) << load.detail;
    // Exact, but for alpha: libtiff premultiplies it first, one rounding more.
    ExpectPicture(image, static_cast<int>(form.width), static_cast<int>(form.height),
                  [&](int x, int y) { return TiffExpected(form, &Busy, x, y); }, form.alpha ? 1 : 0);
}

// Sets only the fields that nearly every case needs and leaves the rest at TiffForm's defaults.
// Tiles, planes, compression, alpha, byte order and page count are changed through With.
TiffForm Form(const char* label, std::uint32_t w, std::uint32_t h, std::uint16_t photometric, std::uint16_t bits) {
    TiffForm f;
    f.label = label;
    f.width = w;
    f.height = h;
    f.photometric = photometric;
    f.bits = bits;
    return f;
}
// Takes the form by value, so the change touches a copy and the result can stand directly in the
// list of cases. The parameter is a plain function pointer, so only lambdas without captures
// convert to it.
TiffForm With(TiffForm f, void (*change)(TiffForm&)) {
    change(f);
    return f;
}

// The labels become test names, so they must be unique and made of letters, digits and
// underscores. Many sizes are chosen not to divide evenly: 23 rows in strips of 5 leave a last
// strip of 3, and 37 x 29 in tiles of 16 needs 3 x 2 tiles covering 48 x 32, so the right and
// bottom tiles are partly padding. In the 4-bit palette file a row of 13 pixels takes 7 bytes,
// with the last half byte unused.
INSTANTIATE_TEST_SUITE_P(
    EveryLayout, TiffForms,
    ::testing::Values(
        Form("grey8", 13, 11, PHOTOMETRIC_MINISBLACK, 8), Form("grey16", 13, 11, PHOTOMETRIC_MINISBLACK, 16),
        Form("min_is_white", 7, 5, PHOTOMETRIC_MINISWHITE, 8), Form("rgb8", 13, 11, PHOTOMETRIC_RGB, 8),
        Form("rgb16", 9, 7, PHOTOMETRIC_RGB, 16), Form("palette8", 13, 11, PHOTOMETRIC_PALETTE, 8),
        Form("palette4", 13, 11, PHOTOMETRIC_PALETTE, 4), Form("one_pixel", 1, 1, PHOTOMETRIC_RGB, 8),
        With(Form("rgba_unassociated", 13, 11, PHOTOMETRIC_RGB, 8), [](TiffForm& f) { f.alpha = true; }),
        With(Form("strips_of_5", 13, 23, PHOTOMETRIC_RGB, 8), [](TiffForm& f) { f.rowsPerStrip = 5; }),
        With(Form("tiled", 37, 29, PHOTOMETRIC_RGB, 8), [](TiffForm& f) { f.tile = 16; }),
        With(Form("tiled_grey16", 37, 29, PHOTOMETRIC_MINISBLACK, 16), [](TiffForm& f) { f.tile = 16; }),
        With(Form("tiled_planar", 21, 35, PHOTOMETRIC_RGB, 8), [](TiffForm& f) { f.tile = 16; f.planar = true; }),
        With(Form("planar_strips", 13, 11, PHOTOMETRIC_RGB, 8), [](TiffForm& f) { f.planar = true; f.rowsPerStrip = 4; }),
        With(Form("lzw", 37, 29, PHOTOMETRIC_RGB, 8), [](TiffForm& f) { f.compression = COMPRESSION_LZW; }),
        With(Form("deflate_strips", 37, 29, PHOTOMETRIC_RGB, 8),
             [](TiffForm& f) { f.compression = COMPRESSION_ADOBE_DEFLATE; f.rowsPerStrip = 8; }),
        With(Form("packbits_palette", 37, 29, PHOTOMETRIC_PALETTE, 8), [](TiffForm& f) { f.compression = COMPRESSION_PACKBITS; }),
        With(Form("big_endian_rgb16", 13, 11, PHOTOMETRIC_RGB, 16), [](TiffForm& f) { f.bigEndian = true; }),
        With(Form("three_pages", 13, 11, PHOTOMETRIC_RGB, 8), [](TiffForm& f) { f.pages = 3; })),
    [](const ::testing::TestParamInfo<TiffForm>& param) { return std::string(param.param.label); });

TEST(TiffOrientation, TheTagIsApplied) {
    constexpr std::uint32_t kWidth = 21;
    constexpr std::uint32_t kHeight = 17;
    // The stored pixels are the same for every orientation and only the tag differs, so any change
    // in the loaded picture comes from applying the tag.
    const Picture stored = [](int x, int y) { return CornerPatches(x, y, kWidth, kHeight); };
    for (const OrientationCase& c : kOrientations) {
        SCOPED_TRACE("orientation " + std::to_string(c.orientation));
        // Strips and tiles are both tried, because pixels arrive in a different order from each.
        // Tile 0 leaves the file in strips: 17 rows by 3 make five full strips and one of 2 rows.
        // With tiles of 16 the picture takes 2 x 2 tiles.
        for (const std::uint32_t tile : {0u, 16u}) {
            TiffForm form = Form("", kWidth, kHeight, PHOTOMETRIC_RGB, 8);
            form.orientation = c.orientation;
            form.tile = tile;
            form.rowsPerStrip = 3;
            DibImage image;
            const LoadError load = LoadTiffEveryWay(EncodeTiff(form, stored), image);
            ASSERT_EQ(load, DibLoaded) << load.detail;
            // Orientations that turn the picture by a quarter exchange its sides, so the stored 21
            // x 17 loads as 17 x 21. Unequal sides are needed for this check to notice a missed
            // exchange.
            EXPECT_EQ(image.Width(), static_cast<LONG>(c.swapsSides ? kHeight : kWidth));
            EXPECT_EQ(image.Height(), static_cast<LONG>(c.swapsSides ? kWidth : kHeight));
            // Each stored corner has its own colour, and the case says where that corner must
            // land. Three corners are enough to tell all eight flips and turns apart.
            EXPECT_EQ(ColourAt(image, c.storedTopLeft), (Rgb{230, 20, 20}));
            EXPECT_EQ(ColourAt(image, c.storedTopRight), (Rgb{20, 230, 20}));
            EXPECT_EQ(ColourAt(image, c.storedBottomLeft), (Rgb{20, 20, 230}));
        }
    }
}

TEST(TiffRefusals, DamagedHostileAndOversizedFiles) {
    // The cases below are made by cutting these valid files or patching a few of their fields, so
    // the refusal can be traced to that one change.
    const Bytes grey = EncodeTiff(Form("", 37, 29, PHOTOMETRIC_MINISBLACK, 8), &Busy);
    TiffForm lzwForm = Form("", 64, 64, PHOTOMETRIC_MINISBLACK, 8);
    lzwForm.compression = COMPRESSION_LZW;
    const Bytes lzw = EncodeTiff(lzwForm, [](int, int) { return Rgb{9, 9, 9}; });
    Bytes ifdPastTheEnd = grey;
    // Bytes 4 to 7 of the header hold the offset of the first directory, low byte first. Setting
    // the lower two gives 0xFFF0, or 65520, far past the end of a file with only 1073 bytes of
    // pixels.
    ifdPastTheEnd[4] = 0xF0;
    ifdPastTheEnd[5] = 0xFF;
    // libtiff writes a palette's colour map after the directory, at the end
    // of the file; without it, it would read the indices as grey.
    const Bytes palette = EncodeTiff(Form("", 13, 11, PHOTOMETRIC_PALETTE, 8), &Busy);
    // A directory entry has 12 bytes: tag (2), type (2), count (4), then the value or its offset
    // (4), hence the 8. The map has 3 x 256 entries of 2 bytes, 1536 in all, so the entry holds an
    // offset. The cut at 700 bytes therefore falls inside the map.
    const std::size_t mapAt = Le32At(palette, FindTiffEntry(palette, TIFFTAG_COLORMAP) + 8);
    // The two palette cases rely on this order. If the map came first, cutting there would take
    // the directory away too, and the refusal would have another cause.
    EXPECT_GT(mapAt, Le32At(palette, 4)) << "the colour map after the directory";
    // Each case gives a label, the file, the expected error, a piece of the expected detail and,
    // where needed, its own limits. The sizes select different checks: 100000 x 100000 is ten
    // billion pixels and meets the pixel limit, while 20000 x 20000 must get past it and be
    // refused because the small LZW strip cannot hold that much. The plain grey file has 1073
    // pixels, just over the caller's 1000.
    const RefusalCase cases[] = {
        {"palette cut in its colour map", Bytes(palette.begin(), palette.begin() + static_cast<std::ptrdiff_t>(mapAt + 700)),
         DibTruncated, "ends before"},
        {"palette without its colour map", Bytes(palette.begin(), palette.begin() + static_cast<std::ptrdiff_t>(mapAt)),
         DibTruncated, "ends before"},
        // libtiff writes the directory after the pixels.
        {"cut in its directory", Bytes(grey.begin(), grey.end() - 20), DibInvalidImage, ""},
        {"cut in its header", Bytes(grey.begin(), grey.begin() + 6), DibInvalidImage, ""},
        {"strip offset past the end", WithTiffValue(grey, TIFFTAG_STRIPOFFSETS, 0x7FFFFFF0), DibTruncated, "past the end"},
        // (libtiff itself mends a bad byte count of an uncompressed strip.)
        {"compressed strip's byte count past the end", WithTiffValue(lzw, TIFFTAG_STRIPBYTECOUNTS, 0x7FFFFFF0),
         DibTruncated, "past the end"},
        {"gigapixels", WithTiffValue(WithTiffValue(grey, TIFFTAG_IMAGEWIDTH, 100000), TIFFTAG_IMAGELENGTH, 100000),
         DibTooLarge, "limit"},
        {"wider than 32 bits", WithTiffValue(grey, TIFFTAG_IMAGEWIDTH, 0xFFFFFFFF), DibTooLarge, "32-bit"},
        {"over the caller's limit", grey, DibTooLarge, "limit of 1000", DibLoadLimits{true, 1000}},
        {"lzw, large in a tiny strip",
         WithTiffValue(WithTiffValue(lzw, TIFFTAG_IMAGEWIDTH, 20000), TIFFTAG_IMAGELENGTH, 20000), DibTruncated,
         "cannot hold"},
        {"no width", WithTiffValue(grey, TIFFTAG_IMAGEWIDTH, 0), DibInvalidImage, ""},
        {"33 bits a sample", WithTiffValue(grey, TIFFTAG_BITSPERSAMPLE, 33), DibInvalidImage, ""},
        {"unknown photometric", WithTiffValue(grey, TIFFTAG_PHOTOMETRIC, 99), DibInvalidImage, ""},
        {"unknown compression", WithTiffValue(grey, TIFFTAG_COMPRESSION, 12345), DibInvalidImage, ""},
        {"lzw data that is not lzw", WithTiffValue(grey, TIFFTAG_COMPRESSION, COMPRESSION_LZW), DibInvalidImage, ""},
        {"directory past the end", ifdPastTheEnd, DibInvalidImage, ""},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.label);
        const LoadError load = ExpectRefusedEveryWay(c, &LoadTiffSource, &LoadTiffSource, ImageFormat::Tiff);
        // Searching backwards from position 0 can match only at the very start, so the prefix is
        // rejected there but may appear later in the text.
        EXPECT_EQ(load.detail.rfind("input:", 0), std::string::npos);  // not the name libtiff knows it by
    }
}

TEST(TiffRefusals, HostileTagsThatLibtiffReadsPastLoadQuietly) {
    const Bytes rgb = EncodeTiff(Form("", 13, 11, PHOTOMETRIC_RGB, 8), &Busy);
    TiffForm stripForm = Form("", 13, 11, PHOTOMETRIC_RGB, 8);
    stripForm.rowsPerStrip = 4;
    const Bytes strips = EncodeTiff(stripForm, &Busy);
    // A private tag no one knows, in place of the planar configuration
    // (whose default is what was written): out of order as well, which
    // libtiff also warns about.
    Bytes unknownTag = rgb;
    // The assertion below must come before the writes, since an entry that was not found would put
    // the index far outside the file.
    const std::size_t entry = FindTiffEntry(rgb, TIFFTAG_PLANARCONFIG);
    ASSERT_NE(entry, std::string::npos);
    // The tag number is stored low byte first, so these two bytes make 0xFDE8, or 65000. Type,
    // count and value stay as they were.
    unknownTag[entry] = 0xE8;
    unknownTag[entry + 1] = 0xFD;
    // The first directory names itself as the next: only the first is read.
    Bytes selfLinked = rgb;
    // A directory is a 2-byte count, that many 12-byte entries, then the 4-byte offset of the next
    // directory. With 10 entries the link would lie at ifd + 122. Copying header bytes 4 to 7
    // there makes the directory point to itself.
    const std::size_t ifd = Le32At(rgb, 4);
    const std::size_t count = Le16At(rgb, ifd);
    std::copy(rgb.begin() + 4, rgb.begin() + 8, selfLinked.begin() + static_cast<std::ptrdiff_t>(ifd + 2 + 12 * count));
    struct Case {
        const char* label;
        Bytes file;
    };
    // All of these must load with the right pixels. The last declares a billion offsets for a
    // picture of 11 rows in strips of 4, which needs only three.
    const Case cases[] = {
        {"unknown tag, out of order", unknownTag},
        {"directory chain that loops", selfLinked},
        {"a billion strip offsets declared", WithTiffCount(strips, TIFFTAG_STRIPOFFSETS, 1'000'000'000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        DibImage image;
        LoadError load;
        // The load runs inside the capture and its result is assigned through the reference, so
        // both the result and the printed text can be checked afterwards.
        const std::string printed = StderrOf([&] { load = LoadTiffEveryWay(c.file, image); });
        ASSERT_EQ(load, DibLoaded) << load.detail;
        ExpectPicture(image, 13, 11, &Busy, 0);
        EXPECT_EQ(printed, "");
    }
}

TEST(TiffRefusals, AReadErrorGivesItsErrnoAndLeavesTheSlot) {
    const Bytes file = EncodeTiff(Form("", 37, 29, PHOTOMETRIC_RGB, 8), &Busy);
    // The failures fall at the first byte, at byte 100 inside the 3219 bytes of pixels, and ten
    // bytes before the end, after the pixels. The errno must come through at each stage of
    // reading.
    ExpectReadErrorsLeaveTheSlot(file, &LoadTiffSource, {0, 100, file.size() - 10});
}

}  // namespace
