/*
 * Tests the bitmap loader by building files in memory, loading them and comparing the resulting
 * slot with colours or bytes worked out independently. Most tests fill a BmpFields, turn it into
 * bytes with BuildBmp, load those into a DibImage and check its pixels and headers; a few write
 * the bytes to disk to go through the file reader. Refusal tests start from an already loaded slot
 * and take a SlotSnapshot before the load, so that a partial change shows up afterwards. Loads
 * without limits fill in missing data with zeros, while the DibLoadLimits tests near the end ask
 * for short or oversized files to be refused.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>

#include "cli/ErrorText.h"
#include "image/Dib.h"
#include "tests/image/BmpBuilder.h"
#include "tests/image/DibTestUtil.h"

using namespace testbmp;

namespace {

// An odd width gives alignment bytes at both depths: 13 pixels take 39 bytes padded to 40 at 24
// bits, and 13 index bytes padded to 16 at 8 bits. Width and height differ, so mixing them up
// cannot go unnoticed.
constexpr LONG kW = 13;
constexpr LONG kH = 17;

// The process id and the test name keep parallel runs and other tests apart, but two calls in one
// test give the same path. A test may therefore have just one such file in use at a time, and has
// to remove it itself.
std::string WriteTempFile(const Bytes& bytes) {
    const std::string path = ::testing::TempDir() + "dib_load_" + std::to_string(::getpid()) + "_" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".bmp";
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The stream is closed when the function returns, so the bytes are written out before the
    // caller opens the path.
    return path;
}

// A loaded slot to show that refused loads leave it alone.
DibImage LoadedSlot() {
    // EXPECT is used here because the ASSERT macros return without a value and so do not compile
    // in a function that returns something.
    DibImage slot;
    EXPECT_EQ(Load(Pattern24(7, 5), slot), DibLoaded);
    return slot;
}

// Checks every pixel against Pattern, with y counted from the top. A failed ASSERT only leaves
// this helper; the calling test carries on with its next statement. The size is checked first so
// that the loops do not read outside a smaller image.
void ExpectPattern24(const DibImage& image, LONG width, LONG height) {
    ASSERT_FALSE(image.IsEmpty());
    ASSERT_EQ(image.Width(), width);
    ASSERT_EQ(image.Height(), height);
    for (LONG y = 0; y < height; ++y) {
        for (LONG x = 0; x < width; ++x) ASSERT_EQ(PixelAt(image, x, y), Pattern(x, y)) << x << "," << y;
    }
}

// The 8-bit counterpart: the image is held as 24-bit colours by now, so each pixel is compared
// with the palette colour of its index instead of with the index.
void ExpectPattern8(const DibImage& image, LONG width, LONG height) {
    ASSERT_FALSE(image.IsEmpty());
    ASSERT_EQ(image.Width(), width);
    ASSERT_EQ(image.Height(), height);
    const std::size_t stride = Stride24(width);
    for (LONG y = 0; y < height; ++y) {
        for (LONG x = 0; x < width; ++x) {
            ASSERT_EQ(PixelAt(image, x, y), PaletteColour(PatternIndex(x, y))) << x << "," << y;
        }
        // Expansion has to write zeros in the alignment bytes of each row. At width 13 the stride
        // is 40 and the pixels take bytes 0 to 38, which leaves byte 39 to check. The 24-bit
        // helper has no such check because those bytes come from the file.
        const BYTE* row = image.pBits.get() + static_cast<std::size_t>(y) * stride;
        for (std::size_t k = 3 * static_cast<std::size_t>(width); k < stride; ++k) ASSERT_EQ(row[k], 0);
    }
}

}  // namespace

TEST(DibRowStride, WidthsOfTheFormat) {
    // Three bytes per pixel, rounded up to a multiple of 4: width 5 needs 15 bytes and gets 16,
    // width 4 needs exactly 12 and gets no padding.
    const std::pair<LONG, LONG> cases[] = {{1, 4}, {2, 8}, {3, 12}, {4, 12}, {5, 16}, {13, 40}, {300, 900}};
    for (const auto& [width, stride] : cases) EXPECT_EQ(DibRowStride(width), stride) << width;
}

// The size must come back empty, not wrapped, when a side is zero or negative or when stride times
// height exceeds what a LONG holds, 2147483647.
TEST(DibImageBytes, FitsOrNot) {
    struct Case {
        LONG width;
        LONG height;
        std::optional<LONG> bytes;
    };
    const LONG maxLong = std::numeric_limits<LONG>::max();
    // The cases sit on both sides of the limit. Width 715827881 needs 2147483643 bytes, rounded up
    // to 2147483644, which fits; one pixel more rounds up to 2147483648, one too many. With a
    // stride of 196608, 10922 rows take 2147352576 bytes and 10923 rows take 2147549184.
    const Case cases[] = {
        {13, 17, 40 * 17},
        {0, 5, std::nullopt},
        {5, 0, std::nullopt},
        {-1, 5, std::nullopt},
        {5, -1, std::nullopt},
        {maxLong, 1, std::nullopt},           // the stride alone does not fit
        {715827882, 1, std::nullopt},         // stride 2147483648
        {715827881, 1, 2147483644},           // the widest row that fits
        {65536, 10923, std::nullopt},         // 196608 * 10923 just over
        {65536, 10922, 196608 * 10922},
    };
    for (const Case& c : cases) EXPECT_EQ(DibImageBytes(c.width, c.height), c.bytes) << c.width << "x" << c.height;
}

// The 3 x 2 example: an 8-bit file expanded to exactly these bytes and headers.
TEST(LoadDib, EightBitWorkedExample) {
    BmpFields s;
    s.width = 3;
    s.height = 2;
    s.bitCount = 8;
    s.clrUsed = 3;
    s.xPelsPerMeter = 2835;
    // The table is filled with 0xEE before its first three entries are set, so a read beyond them
    // gives a recognisable value. It is a full 1024 bytes although clrUsed says 3.
    s.colourTable = Bytes(1024, 0xEE);
    const BYTE entries[] = {0x10, 0x20, 0x30, 0, 0x40, 0x50, 0x60, 0, 0x70, 0x80, 0x90, 0};
    std::copy(std::begin(entries), std::end(entries), s.colourTable.begin());
    // Each index row is three indices and one alignment byte. 0xAB and 0xCD must not reach the
    // image: an expanded row is 9 colour bytes and 3 zeros, 12 in all.
    s.pixels = {0, 1, 2, 0xAB, 2, 2, 0, 0xCD};
    const Bytes file = BuildBmp(s);

    DibImage slot;
    ASSERT_EQ(Load(file, slot), DibLoaded);
    const Bytes expected = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0, 0, 0,
                            0x70, 0x80, 0x90, 0x70, 0x80, 0x90, 0x10, 0x20, 0x30, 0, 0, 0};
    EXPECT_EQ(PixelBytes(slot), expected);
    // The headers describe the expanded image and not the file: two rows of 12 bytes make
    // biSizeImage 24, and bfSize is 14 plus those 24, giving 38. Fields that expansion does not
    // affect, such as the resolution, come through from the file.
    const BITMAPINFOHEADER& h = slot.pInfo->bmiHeader;
    EXPECT_EQ(h.biBitCount, 24);
    EXPECT_EQ(h.biClrUsed, 256u);
    EXPECT_EQ(h.biSizeImage, 24u);
    EXPECT_EQ(h.biWidth, 3);
    EXPECT_EQ(h.biHeight, 2);
    EXPECT_EQ(h.biSize, 40u);
    EXPECT_EQ(h.biXPelsPerMeter, 2835);
    EXPECT_EQ(slot.fileHeader.bfOffBits, 14u);
    EXPECT_EQ(slot.fileHeader.bfSize, 38u);
    EXPECT_EQ(slot.fileHeader.bfType, 0x4D42);
    ASSERT_EQ(slot.pInfo->bmiColors.size(), 256u);
    EXPECT_EQ(slot.pInfo->bmiColors[1].rgbGreen, 0x50);
    EXPECT_EQ(slot.pInfo->bmiColors[200].rgbRed, 0xEE);  // beyond biClrUsed: the file's bytes
}

TEST(LoadDib, EightBitOnePixelWide) {
    BmpFields s;
    s.width = 1;
    s.height = 3;
    s.bitCount = 8;
    s.colourTable = Palette256();
    // At this width an index row and an expanded row are both 4 bytes long. Index 9 becomes blue
    // 9, green 255 - 9 = 246 and red 27, and the three 0xFF bytes after it are padding that must
    // not be taken for indices.
    s.pixels = {9, 0xFF, 0xFF, 0xFF, 8, 0xFF, 0xFF, 0xFF, 7, 0xFF, 0xFF, 0xFF};
    DibImage slot;
    ASSERT_EQ(Load(BuildBmp(s), slot), DibLoaded);
    const Bytes expected = {9, 246, 27, 0, 8, 247, 24, 0, 7, 248, 21, 0};
    EXPECT_EQ(PixelBytes(slot), expected);
}

TEST(LoadDib, EightBitOddSize) {
    DibImage slot;
    ASSERT_EQ(Load(Pattern8(kW, kH), slot), DibLoaded);
    ExpectPattern8(slot, kW, kH);
    EXPECT_EQ(slot.pInfo->bmiHeader.biSizeImage, 40u * kH);
}

// A 24-bit file needs no conversion, so its rows and headers are kept as they are, in contrast to
// the 8-bit case. Even a sizeImage of 0 stays 0, and the padding value 0x77 has to survive.
TEST(LoadDib, TwentyFourBitKeepsAlignmentBytesAndHeader) {
    BmpFields s;
    s.width = 5;
    s.height = 3;
    s.xPelsPerMeter = 3780;
    s.yPelsPerMeter = 3779;
    s.sizeImage = 0;
    s.pixels = Rows24(5, 3, Pattern, false, 0x77);
    DibImage slot;
    ASSERT_EQ(Load(BuildBmp(s), slot), DibLoaded);
    ExpectPattern24(slot, 5, 3);
    EXPECT_EQ(PixelBytes(slot), s.pixels);  // stride 16, its alignment byte as in the file
    EXPECT_EQ(slot.pInfo->bmiHeader.biSizeImage, 0u);
    EXPECT_EQ(slot.pInfo->bmiHeader.biXPelsPerMeter, 3780);
    EXPECT_EQ(slot.pInfo->bmiHeader.biYPelsPerMeter, 3779);
    EXPECT_EQ(slot.pInfo->bmiHeader.biClrUsed, 0u);
    EXPECT_EQ(slot.pInfo->bmiColors.size(), 1u);
    // Three rows of 16 bytes follow the 54 header bytes. Both file header fields are the file's
    // own values here, whereas an expanded 8-bit image gets new ones.
    EXPECT_EQ(slot.fileHeader.bfSize, 54u + 48u);
    EXPECT_EQ(slot.fileHeader.bfOffBits, 54u);
}

// bfSize - bfOffBits does not decide the buffer: too small, zero, huge, or not "BM".
TEST(LoadDib, TwentyFourBitHeaderVariantsLoadTheSamePixels) {
    struct Case {
        const char* name;
        std::optional<DWORD> bfSize;
        WORD type;
    };
    const Case cases[] = {
        {"bfSize 0", 0u, 0x4D42},
        {"bfSize below bfOffBits", 20u, 0x4D42},
        {"bfSize claims 2 GB", 0x7FFFFFF0u, 0x4D42},
        {"bfSize claims 4 GB", 0xFFFFFFFFu, 0x4D42},
        {"two extra bytes", 54u + 40u * kH + 2u, 0x4D42},
        {"not BM", std::nullopt, 0x4242},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BmpFields s;
        s.width = kW;
        s.height = kH;
        s.type = c.type;
        s.bfSize = c.bfSize;
        s.pixels = Rows24(kW, kH, Pattern);
        // Two bytes follow the rows in every case, so the rows end before the file does. The "two
        // extra bytes" case is the one whose bfSize, 54 + 680 + 2 = 736, is the true length.
        s.pixels.push_back(0xAA);
        s.pixels.push_back(0xBB);
        DibImage slot;
        ASSERT_EQ(Load(BuildBmp(s), slot), DibLoaded);
        ExpectPattern24(slot, kW, kH);
        EXPECT_EQ(slot.fileHeader.bfType, c.type);
    }
}

TEST(LoadDib, TopDownFilesAreHeldBottomUp) {
    for (const WORD depth : {WORD{8}, WORD{24}}) {
        SCOPED_TRACE(depth);
        BmpFields s;
        s.width = kW;
        // A negative height means that the top row comes first, and the rows are built in that
        // order. After loading, the height must be positive and the rows turned round, or the
        // image would appear upside down to code that expects the bottom row first.
        s.height = -kH;
        s.bitCount = depth;
        if (depth == 8) {
            s.colourTable = Palette256();
            s.pixels = Rows8(kW, kH, PatternIndex, true);
        } else {
            s.pixels = Rows24(kW, kH, Pattern, true);
        }
        DibImage slot;
        ASSERT_EQ(Load(BuildBmp(s), slot), DibLoaded);
        EXPECT_EQ(slot.pInfo->bmiHeader.biHeight, kH);
        if (depth == 8) {
            ExpectPattern8(slot, kW, kH);
        } else {
            ExpectPattern24(slot, kW, kH);
        }
    }
}

// The colour table follows the info header, however long that is.
TEST(LoadDib, ColourTableAfterLongerInfoHeaders) {
    // The table starts at 14 + infoSize, so with 124 bytes it begins at 138 and the rows at 1162.
    // A loader that assumed 54 would take zero header fields for colours. The size field keeps the
    // file's value after loading.
    for (const DWORD infoSize : {40u, 52u, 56u, 108u, 124u}) {
        SCOPED_TRACE(infoSize);
        BmpFields s;
        s.width = kW;
        s.height = kH;
        s.bitCount = 8;
        s.infoSize = infoSize;
        s.colourTable = Palette256();
        s.pixels = Rows8(kW, kH, PatternIndex);
        DibImage slot;
        ASSERT_EQ(Load(BuildBmp(s), slot), DibLoaded);
        ExpectPattern8(slot, kW, kH);
        EXPECT_EQ(slot.pInfo->bmiHeader.biSize, infoSize);
    }
}

// A 16-entry table: 1024 bytes are still read, and the rows come from bfOffBits.
TEST(LoadDib, ShortColourTable) {
    BmpFields s;
    s.width = kW;
    s.height = kH;
    s.bitCount = 8;
    s.clrUsed = 16;
    s.colourTable = Palette256();
    s.colourTable.resize(64);
    s.pixels = Rows8(kW, kH, [](LONG x, LONG y) { return static_cast<BYTE>((x + y) % 16); });
    const Bytes file = BuildBmp(s);
    // The rows start at 54 + 64 = 118, well inside the 1024 bytes read for the table from 54 on.
    // The rows therefore have to be found through bfOffBits and not by stepping over a full table.
    ASSERT_EQ(GetDword(file, 10), 118u);
    DibImage slot;
    ASSERT_EQ(Load(file, slot), DibLoaded);
    for (LONG y = 0; y < kH; ++y) {
        for (LONG x = 0; x < kW; ++x) ASSERT_EQ(PixelAt(slot, x, y), PaletteColour(static_cast<BYTE>((x + y) % 16)));
    }
    // Entry 16 is made of the first index bytes of the file.
    EXPECT_EQ(slot.pInfo->bmiColors[16].rgbBlue, file[118]);
}

// The file reader and the memory reader agree, also on short files, offsets
// past the end and run-length data read in pieces.
TEST(LoadDib, FileAndMemoryGiveTheSameImage) {
    // The offset is overwritten after building, so the rows are still in the file but the header
    // points far beyond them. Both readers must then treat the rows as missing.
    Bytes farOffset = Pattern24(kW, kH);
    PutDword(farOffset, 10, 0xFFFFFF00u);
    Bytes longRle;
    // Each group is a delta of 0 right and 0 up, so the 160000 bytes leave the position at the
    // start of the bottom row. The final run of three 7s then lands on x 0 to 2, which shows
    // whether a reader that works in pieces keeps its place between them.
    for (int k = 0; k < 40000; ++k) longRle.insert(longRle.end(), {0, 2, 0, 0});  // deltas that go nowhere
    longRle.insert(longRle.end(), {3, 7, 0, 1});
    BmpFields rle;
    rle.width = kW;
    rle.height = kH;
    rle.bitCount = 8;
    rle.compression = BI_RLE8;
    rle.colourTable = Palette256();
    rle.pixels = longRle;
    const Bytes rleFile = BuildBmp(rle);
    const Bytes eight = Pattern8(kW, kH);
    const std::pair<const char*, Bytes> cases[] = {
        {"8-bit", eight},
        {"24-bit", Pattern24(kW, kH)},
        {"8-bit cut in its rows", Bytes(eight.begin(), eight.end() - 100)},
        {"rows past the end", farOffset},
        {"long RLE8 stream", rleFile},
    };
    for (const auto& [name, file] : cases) {
        SCOPED_TRACE(name);
        const std::string path = WriteTempFile(file);
        DibImage fromFile;
        DibImage fromMemory;
        ASSERT_EQ(LoadDibFile(path, fromFile), DibLoaded);
        ASSERT_EQ(Load(file, fromMemory), DibLoaded);
        // The pixels and both headers are compared one by one, so a failure tells which part of
        // the two slots differs.
        EXPECT_EQ(SlotSnapshot(fromFile).pixels, SlotSnapshot(fromMemory).pixels);
        EXPECT_EQ(SlotSnapshot(fromFile).header, SlotSnapshot(fromMemory).header);
        EXPECT_EQ(SlotSnapshot(fromFile).fileHeader, SlotSnapshot(fromMemory).fileHeader);
        std::remove(path.c_str());
        if (file == rleFile) {  // the run after 160000 bytes of deltas
            EXPECT_EQ(PixelAt(fromFile, 2, kH - 1), PaletteColour(7));
            EXPECT_EQ(PixelAt(fromFile, 3, kH - 1), PaletteColour(0));
        }
    }
}

// The order matters: going from 8 to 24 bits has to drop the 256 colours of the earlier image and
// leave the single entry a 24-bit image has, and the last image is smaller than the one before it.
TEST(LoadDib, ReplacingALoadedSlot) {
    DibImage slot = LoadedSlot();
    ASSERT_EQ(Load(Pattern8(kW, kH), slot), DibLoaded);
    ExpectPattern8(slot, kW, kH);
    ASSERT_EQ(Load(Pattern24(3, 2), slot), DibLoaded);
    ExpectPattern24(slot, 3, 2);
    EXPECT_EQ(slot.pInfo->bmiColors.size(), 1u);
}

TEST(LoadDib, OpenFailuresLeaveTheSlot) {
    DibImage slot = LoadedSlot();
    const SlotSnapshot before(slot);
    EXPECT_EQ(LoadDibFile("/nonexistent/dotveil/none.bmp", slot), DibOpenFailed);
    // The folder exists, so this covers a path that is there but cannot be read as a file, beside
    // one that is not there at all.
    EXPECT_EQ(LoadDibFile(::testing::TempDir(), slot), DibOpenFailed);  // a folder
    EXPECT_EQ(SlotSnapshot(slot), before);
}

// Refused files, each leaving a loaded slot exactly as it was (its file header too).
TEST(LoadDib, RefusedFilesLeaveTheSlot) {
    struct Case {
        const char* name;
        LONG width;
        LONG height;
        WORD bitCount;
        DWORD compression;
        DWORD infoSize;
        LoadKind result;
    };
    const LONG minLong = std::numeric_limits<LONG>::min();
    // Each row changes a value or two of an otherwise loadable header, so the result can be put
    // down to that change. INT32_MIN is apart from the other negative heights because its positive
    // counterpart does not fit a LONG. At 65536 x 10923 the 8-bit index rows would fit, at
    // 715849728 bytes, but the expanded rows would not.
    const Case cases[] = {
        {"1 bit", kW, kH, 1, BI_RGB, 40, DibUnsupportedDepth},
        {"4 bits", kW, kH, 4, BI_RGB, 40, DibUnsupportedDepth},
        {"16 bits", kW, kH, 16, BI_RGB, 40, DibUnsupportedDepth},
        {"32 bits", kW, kH, 32, BI_RGB, 40, DibUnsupportedDepth},
        {"0 bits", kW, kH, 0, BI_RGB, 40, DibUnsupportedDepth},
        {"width 0", 0, kH, 24, BI_RGB, 40, DibInvalidImage},
        {"negative width", -kW, kH, 24, BI_RGB, 40, DibInvalidImage},
        {"height 0", kW, 0, 8, BI_RGB, 40, DibInvalidImage},
        {"height INT32_MIN", kW, minLong, 24, BI_RGB, 40, DibInvalidImage},
        {"stride does not fit", std::numeric_limits<LONG>::max(), 1, 24, BI_RGB, 40, DibInvalidImage},
        {"24-bit rows do not fit", 65536, 10923, 24, BI_RGB, 40, DibInvalidImage},
        {"8-bit expanded rows do not fit", 65536, 10923, 8, BI_RGB, 40, DibInvalidImage},
        {"top-down rows do not fit", 65536, -10923, 24, BI_RGB, 40, DibInvalidImage},
        {"info header of 12 bytes", kW, kH, 24, BI_RGB, 12, DibInvalidImage},
        {"info header of 39 bytes", kW, kH, 24, BI_RGB, 39, DibInvalidImage},
        {"top-down RLE8", kW, -kH, 8, BI_RLE8, 40, DibInvalidImage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BmpFields s;
        s.width = c.width;
        s.height = c.height;
        s.bitCount = c.bitCount;
        s.compression = c.compression;
        // With a 12-byte info header the pixel bytes begin at offset 26, so the bit count at 28
        // reads as 0x3333. The expected DibInvalidImage thus also shows that the header size is
        // judged before the depth.
        s.infoSize = c.infoSize;
        s.type = 0x1234;
        s.pixels = Bytes(64, 0x33);
        Bytes file = BuildBmp(s);
        if (c.infoSize < 40) file.resize(std::max<std::size_t>(file.size(), 54), 0);
        DibImage slot = LoadedSlot();
        const SlotSnapshot before(slot);
        EXPECT_EQ(Load(file, slot), c.result);
        EXPECT_EQ(SlotSnapshot(slot), before);
        // The same file goes into an empty slot as well, which must stay empty and not end up with
        // headers but no pixels.
        DibImage empty;
        EXPECT_EQ(Load(file, empty), c.result);
        EXPECT_TRUE(empty.IsEmpty());
    }
}

// Every prefix of a valid file gives a defined result; from 54 bytes on the
// image loads with the bytes the file no longer supplies as 0.
TEST(LoadDib, TruncatedAnywhere) {
    for (const bool eightBit : {false, true}) {
        SCOPED_TRACE(eightBit ? "8-bit" : "24-bit");
        const Bytes full = eightBit ? Pattern8(kW, kH) : Pattern24(kW, kH);
        for (std::size_t cut = 0; cut <= full.size(); ++cut) {
            DibImage slot;
            // The buffer keeps its real tail behind the cut, and only the length passed is
            // shorter. A loader that read beyond that length would pick up real bytes and differ
            // from the zero-filled reference. For the 8-bit file, cuts from 54 up to 1078 fall in
            // the colour table and later ones in the rows.
            const LoadError result = LoadDibMemory(full.data(), cut, slot);
            if (cut < 54) {
                ASSERT_EQ(result, DibInvalidImage) << cut;
                ASSERT_TRUE(slot.IsEmpty());
                continue;
            }
            ASSERT_EQ(result, DibLoaded) << cut;
            // The same file with its missing tail as zeros loads identically.
            Bytes zeroed = full;
            std::fill(zeroed.begin() + static_cast<std::ptrdiff_t>(cut), zeroed.end(), 0);
            DibImage reference;
            ASSERT_EQ(Load(zeroed, reference), DibLoaded);
            ASSERT_EQ(PixelBytes(slot), PixelBytes(reference)) << cut;
            ASSERT_EQ(SlotSnapshot(slot).header, SlotSnapshot(reference).header) << cut;
        }
    }
}

TEST(LoadDib, OffsetsPastTheEnd) {
    struct Case {
        const char* name;
        WORD bitCount;
        DWORD offBits;
        DWORD infoSize;
    };
    const Case cases[] = {
        {"24-bit rows past the end", 24, 0xFFFFFFF0u, 40},
        {"8-bit rows past the end", 8, 100000u, 40},
        {"8-bit table past the end", 8, 1078u, 0xFFFFFFF0u},
        {"RLE8 data past the end", 8, 0x80000000u, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BmpFields s;
        s.width = kW;
        s.height = kH;
        s.bitCount = c.bitCount;
        if (c.bitCount == 8) s.colourTable = Palette256();
        if (std::string(c.name).starts_with("RLE8")) s.compression = BI_RLE8;
        s.pixels = Bytes(100, 0x44);
        s.bfOffBits = c.offBits;
        Bytes file = BuildBmp(s);
        // The size field is changed after building, because BuildBmp would otherwise try to make a
        // header of nearly 4 GB. The table position becomes 14 + 0xFFFFFFF0, past the end, so all
        // 256 colours read as zero although bfOffBits still points at real indices.
        if (c.infoSize != 40) PutDword(file, 14, c.infoSize);
        DibImage slot;
        ASSERT_EQ(Load(file, slot), DibLoaded);
        const Bytes pixels = PixelBytes(slot);
        if (c.infoSize != 40) {
            EXPECT_EQ(pixels, Bytes(pixels.size(), 0));  // every colour black
        } else if (c.bitCount == 24) {
            EXPECT_EQ(pixels, Bytes(pixels.size(), 0));
        } else {
            // Missing rows read as index 0, which is not black: PaletteColour(0) is pure green,
            // since green is 255 - k. This tells "index 0 through the table" from "pixels simply
            // cleared".
            for (LONG y = 0; y < kH; ++y) {
                for (LONG x = 0; x < kW; ++x) ASSERT_EQ(PixelAt(slot, x, y), PaletteColour(0));
            }
        }
    }
}

namespace {

// Index rows, bottom row first, as a string of rows of `width` characters
// where '.' is index 0 and 'a'.. are 1..
std::vector<std::string> IndexRows(const DibImage& image) {
    std::vector<std::string> rows;
    for (LONG y = image.Height() - 1; y >= 0; --y) {
        std::string row;
        for (LONG x = 0; x < image.Width(); ++x) {
            const Rgb c = PixelAt(image, x, y);
            const int k = c.b;  // Palette256 keeps the index in blue
            // The letter depends on blue alone, so the whole colour is checked here too; otherwise
            // a wrong red or green would still give the right letter.
            EXPECT_EQ(c, PaletteColour(static_cast<BYTE>(k)));
            row.push_back(k == 0 ? '.' : static_cast<char>('a' + k - 1));
        }
        rows.push_back(row);
    }
    return rows;
}

}  // namespace

TEST(LoadDib, Rle8Decoding) {
    struct Case {
        const char* name;
        LONG width;
        LONG height;
        Bytes data;
        std::vector<std::string> rows;  // bottom row first
    };
    // In the delta case, {1, 1} puts 'a' at x 0 and {0, 2, 2, 1} moves from x 1 to x 3, one row
    // up, where {1, 2} writes 'b'. End of line goes to x 0 of the third row, {0, 2, 4, 0} moves to
    // x 4 and {1, 3} writes 'c'. An absolute run of odd length has a padding byte after it, which
    // must be skipped even when the run is clipped.
    const Case cases[] = {
        {"encoded runs and end of line", 5, 3,
         {3, 1, 2, 2, 0, 0, 5, 3, 0, 0, 1, 4, 0, 1},
         {"aaabb", "ccccc", "d...."}},
        {"absolute runs, odd one padded", 5, 2,
         {0, 3, 1, 2, 3, 0xEE, 2, 4, 0, 0, 0, 4, 5, 6, 7, 8, 0, 1},
         {"abcdd", "efgh."}},
        {"delta moves right and up", 5, 3,
         {1, 1, 0, 2, 2, 1, 1, 2, 0, 0, 0, 2, 4, 0, 1, 3, 0, 1},
         {"a....", "...b.", "....c"}},
        {"end of bitmap stops everything", 3, 2,
         {3, 1, 0, 1, 3, 2},
         {"aaa", "..."}},
        {"no end of bitmap: data simply ends", 3, 2,
         {2, 1, 0, 0, 1, 2},
         {"aa.", "b.."}},
        {"encoded run past the row end is clipped", 3, 2,
         {200, 1, 0, 0, 2, 2, 0, 1},
         {"aaa", "bb."}},
        {"absolute run past the row end is clipped", 3, 2,
         {0, 5, 1, 2, 3, 4, 5, 0, 1, 6, 0, 1},
         {"abc", "..."}},
        {"pixels after a row is full stay dropped until end of line", 3, 2,
         {3, 1, 2, 2, 0, 0, 1, 3, 0, 1},
         {"aaa", "c.."}},
        {"delta past the top ends the image", 3, 2,
         {1, 1, 0, 2, 0, 200, 3, 2, 0, 1},
         {"a..", "..."}},
        {"delta past the right edge", 3, 2,
         {0, 2, 250, 0, 1, 1, 0, 0, 1, 2, 0, 1},
         {"...", "b.."}},
        {"end of line past the top", 3, 1,
         {0, 0, 0, 0, 0, 0, 3, 1},
         {"..."}},
        {"truncated inside an absolute run", 4, 1,
         {0, 4, 1, 2},
         {"ab.."}},
        {"truncated inside a delta", 4, 1,
         {1, 1, 0, 2, 1},
         {"a..."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DibImage slot;
        ASSERT_EQ(Load(RleFile(c.width, c.height, c.data), slot), DibLoaded);
        EXPECT_EQ(IndexRows(slot), c.rows);
        // The image no longer holds run-length data, so the header must say so: uncompressed, 24
        // bits, and a size worked out from the width. For 5 x 3 that is 16 * 3 = 48 bytes.
        EXPECT_EQ(slot.pInfo->bmiHeader.biCompression, BI_RGB);
        EXPECT_EQ(slot.pInfo->bmiHeader.biBitCount, 24);
        EXPECT_EQ(slot.pInfo->bmiHeader.biSizeImage, static_cast<DWORD>(DibRowStride(c.width) * c.height));
    }
}

// An RLE8 file encoding the pattern row by row gives the same image as the raw file.
TEST(LoadDib, Rle8MatchesRawFile) {
    Bytes data;
    // The stream runs from the bottom row up, so y counts down. Even rows use absolute runs at x
    // 0, 4 and 8 and a single encoded pixel at x 12, while odd rows use encoded runs of one
    // throughout, so both kinds are covered. Runs of 4 are even and need no padding byte.
    for (LONG y = kH - 1; y >= 0; --y) {
        LONG x = 0;
        while (x < kW) {
            if (x + 4 <= kW && y % 2 == 0) {  // absolute run of 4
                data.insert(data.end(), {0, 4});
                for (LONG k = 0; k < 4; ++k) data.push_back(PatternIndex(x + k, y));
                x += 4;
            } else {
                data.insert(data.end(), {1, PatternIndex(x, y)});
                ++x;
            }
        }
        data.insert(data.end(), {0, 0});
    }
    data.insert(data.end(), {0, 1});
    DibImage slot;
    ASSERT_EQ(Load(RleFile(kW, kH, data), slot), DibLoaded);
    ExpectPattern8(slot, kW, kH);
}

// Random bytes after a plausible header, and random headers: a defined result each time.
TEST(LoadDib, GarbageGivesDefinedResults) {
    // The fixed seed makes a failing round repeatable. Sizes start at 20 bytes, so some files are
    // too short for the two headers.
    std::mt19937 random(1234);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 300; ++round) {
        Bytes file(static_cast<std::size_t>(20 + round * 7 % 1500));
        for (BYTE& b : file) b = static_cast<BYTE>(byte(random));
        if (round % 2 == 0 && file.size() >= 54) {
            // Keep the header sane so the body gets decoded.
            PutDword(file, 14, 40);
            PutDword(file, 18, static_cast<DWORD>(1 + round % 37));
            PutDword(file, 22, static_cast<DWORD>(1 + round % 23));
            PutWord(file, 28, round % 4 == 0 ? 8 : 24);
            PutDword(file, 30, round % 8 == 0 ? BI_RLE8 : static_cast<DWORD>(round % 3));
            // In these rounds the offset lies between 54 and 352. For 8-bit files that is inside
            // the 1024 bytes read as the colour table, so table and rows overlap.
            PutDword(file, 10, static_cast<DWORD>(54 + round % 1100));
        }
        DibImage slot;
        const LoadError result = Load(file, slot);
        // The truncated and too-large results are left out because this load sets no limits. The
        // slot must agree with the result: filled after a success and empty otherwise.
        ASSERT_TRUE(result == DibLoaded || result == DibUnsupportedDepth || result == DibInvalidImage) << round;
        ASSERT_EQ(slot.IsEmpty(), result != DibLoaded);
    }
}

TEST(ExpandPaletteToRgb, TableWithFewerEntriesReadsBlackBeyondIt) {
    BITMAPINFO info;
    info.bmiHeader.biWidth = 2;
    info.bmiHeader.biHeight = 1;
    info.bmiColors = {RGBQUAD{1, 2, 3, 4}};
    // The buffer already has the expanded size, 8 bytes for one row of two pixels, with the
    // indices at its front, and expansion works in place. Index 7 has no entry in a table of one,
    // so it gives black, and the 0xFF bytes after the pixels must become 0.
    Bytes pixels = {0, 7, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    ExpandPaletteToRgb(pixels.data(), info);
    EXPECT_EQ(pixels, (Bytes{1, 2, 3, 0, 0, 0, 0, 0}));
}

// The words are the command line's (cli/ErrorText.h); every failure has its own.
TEST(LoadErrorText, OneDistinctTextPerResult) {
    const auto text = [](LoadKind kind) {
        LoadError load;
        load.kind = kind;
        load.format = ImageFormat::Bitmap;
        return LoadErrorText(load);
    };
    const std::vector<std::string> texts = {
        text(DibOpenFailed), text(DibUnsupportedDepth), text(DibInvalidImage), text(DibTruncated),
        text(DibTooLarge),   text(DibNotRegularFile),   text(DibReadFailed),   text(DibUnknownFormat)};
    // Comparing each text with those before it covers every pair once. A new result kind has to be
    // added to the list by hand to be checked.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_FALSE(texts[i].empty());
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(texts[i], texts[j]);
    }
}

namespace {

// A file that declares `width` x `height` 24-bit pixels and holds none of them.
Bytes HeaderOnly(LONG width, LONG height, WORD bitCount, DWORD compression) {
    BmpFields s;
    s.width = width;
    s.height = height;
    s.bitCount = bitCount;
    s.compression = compression;
    return BuildBmp(s);
}

}  // namespace

TEST(DibLoadLimits, RefuseShortFilesAndTooManyPixelsBeforeLoading) {
    const Bytes file24 = Pattern24(13, 9);  // rows of 39 pixel bytes and 1 alignment byte
    const Bytes file8 = Pattern8(13, 9);    // rows of 13 index bytes and 3 alignment bytes
    // The first value asks for a file that holds all its rows, and the second is the largest
    // number of pixels allowed, where 0 sets no limit.
    const DibLoadLimits strict{true, 0};
    const DibLoadLimits lenient{false, 0};

    struct Case {
        const char* name;
        Bytes file;
        std::size_t cut;  // bytes removed from the end
        DibLoadLimits limits;
        LoadKind expected;
        const char* detail;  // a part of the detail text
    };
    // The 24-bit rows take 9 * 40 = 360 bytes. Without the last one, all 39 pixel bytes of the
    // final row are still there; without two, it has 38 and only 8 rows count as held. The pixel
    // limit itself is allowed: 117 loads and 116 does not. The last case breaks both limits, and
    // expects the pixel limit to be the one reported.
    const Case cases[] = {
        {"24-bit whole, strict", file24, 0, strict, DibLoaded, ""},
        {"24-bit without the last alignment byte, strict", file24, 1, strict, DibLoaded, ""},
        {"24-bit one pixel byte short, strict", file24, 2, strict, DibTruncated, "holds 8 of its 9 rows"},
        {"24-bit one pixel byte short, lenient", file24, 2, lenient, DibLoaded, ""},
        {"8-bit whole, strict", file8, 0, strict, DibLoaded, ""},
        {"8-bit without the last alignment bytes, strict", file8, 3, strict, DibLoaded, ""},
        {"8-bit one index short, strict", file8, 4, strict, DibTruncated, "(1 bytes missing)"},
        {"8-bit a row short, strict", file8, 16, strict, DibTruncated, "holds 8 of its 9 rows"},
        {"at the pixel limit", file24, 0, {false, 13 * 9}, DibLoaded, ""},
        {"over the pixel limit", file24, 0, {false, 13 * 9 - 1}, DibTooLarge, "13 x 9 pixels"},
        // 54 bytes that declare 40000 x 17000 pixels, 2 GB once loaded.
        {"huge 24-bit header alone, strict", HeaderOnly(40000, 17000, 24, BI_RGB), 0, strict, DibTruncated,
         "holds 0 of its 17000 rows of pixels (2040000000 bytes missing)"},
        {"huge 8-bit header alone, strict", HeaderOnly(40000, 17000, 8, BI_RGB), 0, strict, DibTruncated,
         "holds 0 of its 17000 rows"},
        {"huge header alone, over the pixel limit", HeaderOnly(40000, 17000, 24, BI_RGB), 0, {true, 100000000},
         DibTooLarge, "40000 x 17000 pixels is more than the limit of 100000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file(c.file.begin(), c.file.end() - static_cast<std::ptrdiff_t>(c.cut));
        DibImage slot = LoadedSlot();
        const SlotSnapshot before(slot);
        const LoadError load = LoadDibMemory(file.data(), file.size(), slot, c.limits);
        const std::string& detail = load.detail;
        EXPECT_EQ(load, c.expected);
        if (c.expected != DibLoaded) {
            EXPECT_EQ(SlotSnapshot(slot), before);
        }
        EXPECT_EQ(detail.empty(), c.expected == DibLoaded);
        // An empty expected text is found in any string, so for the loaded cases it is the line
        // above that checks that no detail was given.
        EXPECT_NE(detail.find(c.detail), std::string::npos) << detail;
    }
}

// Whether a run-length stream holds its image: it must reach its end-of-bitmap
// mark, or close every row, or fill the last one; the lenient load takes all.
TEST(DibLoadLimits, RunLengthStreamsThatStopEarly) {
    struct Case {
        const char* name;
        Bytes data;
        bool complete;
        const char* detail;
    };
    // A row counts once it is closed by an end of line, not when it is full: {3, 1} fills the
    // first of three rows and still gives 0 of 3. The last row is the exception, where being full
    // is enough. An early end-of-bitmap mark, or a delta past the top, also completes the image.
    const Case cases[] = {
        {"ends with end of bitmap", {3, 1, 0, 0, 3, 2, 0, 0, 3, 3, 0, 1}, true, ""},
        {"end of bitmap early: the rest is index 0", {3, 1, 0, 1}, true, ""},
        {"every row closed, no end of bitmap", {3, 1, 0, 0, 3, 2, 0, 0, 3, 3, 0, 0}, true, ""},
        {"last row full, nothing after it", {3, 1, 0, 0, 3, 2, 0, 0, 3, 3}, true, ""},
        {"a delta past the top", {3, 1, 0, 2, 0, 5}, true, ""},
        {"stops in the last row", {3, 1, 0, 0, 3, 2, 0, 0, 2, 3}, false, "ends after 2 of its 3 rows"},
        {"stops in the first row", {3, 1}, false, "ends after 0 of its 3 rows"},
        {"stops inside an absolute run", {3, 1, 0, 0, 0, 3, 1, 2}, false, "ends after 1 of its 3 rows"},
        {"stops inside a delta", {3, 1, 0, 0, 0, 2, 1}, false, "ends after 1 of its 3 rows"},
        {"no data at all", {}, false, "ends after 0 of its 3 rows"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = RleFile(3, 3, c.data);
        file.resize(14 + 40 + 1024 + c.data.size());  // the builder pads to 54 bytes at least
        DibImage slot;
        const LoadError load = LoadDibMemory(file.data(), file.size(), slot, DibLoadLimits{true, 0});
        const std::string& detail = load.detail;
        EXPECT_EQ(load,
                  c.complete ? DibLoaded : DibTruncated);
        EXPECT_NE(detail.find(c.detail), std::string::npos) << detail;
        DibImage lenient;
        EXPECT_EQ(Load(file, lenient), DibLoaded);
        if (c.complete) {
            // Asking for a complete stream only decides whether it is accepted; once accepted, the
            // pixels must equal those of the lenient load.
            EXPECT_EQ(SlotSnapshot(slot).pixels, SlotSnapshot(lenient).pixels);
        }
    }
    // A few bytes of stream that declare 40000 x 17000 pixels, refused without loading.
    Bytes huge = RleFile(40000, 17000, {200, 1, 200, 1});
    DibImage slot;
    const LoadError load = LoadDibMemory(huge.data(), huge.size(), slot, DibLoadLimits{true, 0});
    const std::string& detail = load.detail;
    EXPECT_EQ(load, DibTruncated);
    EXPECT_EQ(detail, "the run-length data ends after 0 of its 17000 rows, with no end-of-bitmap mark");
}

namespace {

// A folder of its own for files of every kind.
class SpecialFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "dotveil_load_XXXXXX";
        // mkdtemp replaces the X characters in the string it is given, so the pattern has to be
        // writable and holds the real folder name only after the call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string dir;
};

}  // namespace

// Only regular files are read; a named pipe with no writer must not block.
TEST_F(SpecialFiles, OnlyRegularFilesAreRead) {
    const std::string fifo = dir + "/pipe.bmp";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string socketPath = dir + "/socket.bmp";
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The strict comparison leaves room for a terminating zero, which is there because the address
    // was zeroed first. A long temporary folder can make this fail, as socket paths have a short
    // fixed limit.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const Bytes good = Pattern24(kW, kH);
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before it is loaded through its link.
    std::ofstream(dir + "/good.bmp", std::ios::binary)
        .write(reinterpret_cast<const char*>(good.data()), static_cast<std::streamsize>(good.size()));
    // Link targets are relative and are looked up from the folder holding the link, so bare names
    // are enough. Links are followed: the one to the pipe is refused as a pipe, and the one to the
    // good file loads.
    std::filesystem::create_symlink("pipe.bmp", dir + "/to-pipe.bmp");
    std::filesystem::create_symlink("good.bmp", dir + "/to-good.bmp");

    struct Case {
        std::string path;
        LoadKind result;
        const char* detail;
    };
    const Case cases[] = {
        {fifo, DibNotRegularFile, "a named pipe"},
        {dir + "/to-pipe.bmp", DibNotRegularFile, "a named pipe"},
        {"/dev/null", DibNotRegularFile, "a character device"},
        {"/dev/zero", DibNotRegularFile, "a character device"},
        {socketPath, DibNotRegularFile, "a socket"},
        {dir, DibOpenFailed, ""},
        {dir + "/to-good.bmp", DibLoaded, ""},
    };
    ::alarm(30);  // a load that blocks fails the test instead of hanging it
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        DibImage slot = LoadedSlot();
        const SlotSnapshot before(slot);
        const LoadError load = LoadDibFile(c.path, slot, DibLoadLimits{});
        EXPECT_EQ(load, c.result);
        if (c.result == DibOpenFailed) {
            // A folder is reported as a failed open with the system's own error code and no detail
            // text, unlike pipes, devices and sockets, which are named in the detail.
            EXPECT_EQ(load.error, EISDIR);
        }
        EXPECT_EQ(load.detail, c.detail);
        if (c.result != DibLoaded) {
            EXPECT_EQ(SlotSnapshot(slot), before);
        }
        EXPECT_EQ(LoadDibFile(c.path, slot), c.result);  // the same without limits, as the window loads
    }
    ::alarm(0);
    ::close(sock);
}
