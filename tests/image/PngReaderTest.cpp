// PNG input: every colour type, bit depth and interlace read into the same
// 24-bit image as a bitmap of the same pixels; damaged and hostile files
// refused with a reason and the slot left as it was; the kind of a file told
// by its first bytes.

#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>

#include "image/ByteSource.h"
#include "image/Dib.h"
#include "image/ImageInput.h"
#include "image/PngReader.h"
#include "image/RgbRaster.h"
#include "tests/image/PngAttacks.h"
#include "tests/image/PngBuilder.h"

namespace {

using testpng::Bytes;
using testpng::PngForm;
using testbmp::Rgb;

// In the cases below the second value acts as a cap on pixels: 100000 x 100000 is 10^10 and is
// refused as too large, while 20000 x 20000 is 4 x 10^8 and gets past it to fail for lack of data.
const DibLoadLimits kCliLimits{true, 1'000'000'000};

// Drops the row alignment by going through DibToRgb, so the result holds width x height pixels
// with the top row first and pixel (x, y) at index y * width + x. Tests compare these lists where
// only the colours matter.
std::vector<Rgb> RgbOf(const DibImage& image) {
    const LONG w = image.Width();
    const LONG h = image.Height();
    Bytes raster(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
    DibToRgb(image.pBits.get(), w, h, raster.data());
    std::vector<Rgb> pixels;
    for (std::size_t i = 0; i < raster.size(); i += 3) pixels.push_back(Rgb{raster[i], raster[i + 1], raster[i + 2]});
    return pixels;
}

// A loaded image that nothing may touch on a refused load.
DibImage Sentinel() {
    // At 3 x 2 and 24 bits a row is 9 bytes, padded to 12, so the pixel buffer holds 24 bytes.
    // SameAsSentinel relies on that number; change both together.
    DibImage image;
    const Bytes bmp = testbmp::Pattern24(3, 2);
    EXPECT_EQ(LoadDibMemory(bmp.data(), bmp.size(), image), DibLoaded);
    return image;
}

// Builds a second sentinel and compares against it, so the caller need not keep a copy from before
// the load.
bool SameAsSentinel(const DibImage& image) {
    const DibImage fresh = Sentinel();
    // The dimensions are tested first because && stops there: an image of another size may hold
    // fewer than the 24 bytes that the comparison reads.
    return image.Width() == 3 && image.Height() == 2 &&
           std::equal(image.pBits.get(), image.pBits.get() + 24, fresh.pBits.get());
}

class PngForms : public ::testing::TestWithParam<PngForm> {};

// Each form goes down two roads, libpng's writer into the PNG reader and Expected() into the
// bitmap loader, and both must end in the same bytes. A mismatch is then broken down into pixels
// to give a readable message.
TEST_P(PngForms, ReadAsTheSamePixelsAsA24BitBitmap) {
    const PngForm& s = GetParam();
    const Bytes png = testpng::BuildPng(s);
    DibImage image;
    const LoadError load = LoadPngMemory(png.data(), png.size(), image, kCliLimits);
    const std::string& detail = load.detail;
    // Assertions rather than expectations from here on: after a failed load or a wrong size, the
    // buffer comparison below would read memory that may not be there.
    ASSERT_EQ(load, DibLoaded) << detail;
    ASSERT_EQ(image.Width(), static_cast<LONG>(s.width));
    ASSERT_EQ(image.Height(), static_cast<LONG>(s.height));
    EXPECT_EQ(image.pInfo->bmiHeader.biBitCount, 24);

    // The very bytes a bitmap of the expected pixels loads as, alignment included.
    const Bytes bmp = testpng::EquivalentBitmap(s);
    DibImage fromBitmap;
    ASSERT_EQ(LoadDibMemory(bmp.data(), bmp.size(), fromBitmap), DibLoaded);
    // The count includes row padding. A 13 x 11 image has rows of 39 bytes padded to 40, so 440
    // bytes are compared; the 4 x 2 form has rows of exactly 12 and no padding.
    const std::size_t bytes = static_cast<std::size_t>(*DibImageBytes(image.Width(), image.Height()));
    if (!std::equal(image.pBits.get(), image.pBits.get() + bytes, fromBitmap.pBits.get())) {
        const std::vector<Rgb> got = RgbOf(image);
        const std::vector<Rgb> want = RgbOf(fromBitmap);
        // Stops after five differing pixels, so that a wholly wrong image does not flood the log.
        int shown = 0;
        for (std::size_t i = 0; i < got.size() && shown < 5; ++i) {
            if (got[i] == want[i]) continue;
            ++shown;
            // The lists are row by row, so the index splits into column and row by the width:
            // index 30 in a 13-wide image is pixel (4, 2).
            ADD_FAILURE() << "pixel (" << i % s.width << ", " << i / s.width << ") is " << int{got[i].r} << ","
                          << int{got[i].g} << "," << int{got[i].b} << ", expected " << int{want[i].r} << ","
                          << int{want[i].g} << "," << int{want[i].b};
        }
        // The buffers differ but no pixel does, which leaves only the padding at the ends of the
        // rows.
        if (shown == 0) ADD_FAILURE() << "the alignment bytes differ";
    }

    // The sniffing entry point takes the same road.
    DibImage sniffed;
    // Only the reported format and success are checked here, since the pixels were compared above.
    const LoadError sniffedLoad = LoadImageMemory(png.data(), png.size(), sniffed, kCliLimits);
    EXPECT_EQ(sniffedLoad.format, ImageFormat::Png);
    EXPECT_TRUE(sniffedLoad.Ok()) << sniffedLoad.detail;
}

// Odd sizes, so that packed rows end inside a byte and Adam7 has empty passes.
INSTANTIATE_TEST_SUITE_P(
    EveryColourTypeAndDepth, PngForms,
    ::testing::Values(PngForm{"grey1", 13, 11, PNG_COLOR_TYPE_GRAY, 1},
                      PngForm{"grey2", 13, 11, PNG_COLOR_TYPE_GRAY, 2},
                      PngForm{"grey4", 13, 11, PNG_COLOR_TYPE_GRAY, 4},
                      PngForm{"grey8", 13, 11, PNG_COLOR_TYPE_GRAY, 8},
                      PngForm{"grey16", 13, 11, PNG_COLOR_TYPE_GRAY, 16},
                      PngForm{"grey2_key", 13, 11, PNG_COLOR_TYPE_GRAY, 2, false, true},
                      PngForm{"grey16_key", 13, 11, PNG_COLOR_TYPE_GRAY, 16, false, true},
                      PngForm{"rgb8", 13, 11, PNG_COLOR_TYPE_RGB, 8},
                      PngForm{"rgb16", 13, 11, PNG_COLOR_TYPE_RGB, 16},
                      PngForm{"rgb8_key", 13, 11, PNG_COLOR_TYPE_RGB, 8, false, true},
                      PngForm{"palette1", 13, 11, PNG_COLOR_TYPE_PALETTE, 1},
                      PngForm{"palette2", 13, 11, PNG_COLOR_TYPE_PALETTE, 2},
                      PngForm{"palette4_alpha", 13, 11, PNG_COLOR_TYPE_PALETTE, 4, false, true},
                      PngForm{"palette8", 13, 11, PNG_COLOR_TYPE_PALETTE, 8},
                      PngForm{"palette8_alpha", 13, 11, PNG_COLOR_TYPE_PALETTE, 8, false, true},
                      PngForm{"grey_alpha8", 13, 11, PNG_COLOR_TYPE_GRAY_ALPHA, 8},
                      PngForm{"grey_alpha16", 13, 11, PNG_COLOR_TYPE_GRAY_ALPHA, 16},
                      PngForm{"rgba8", 13, 11, PNG_COLOR_TYPE_RGB_ALPHA, 8},
                      PngForm{"rgba16", 13, 11, PNG_COLOR_TYPE_RGB_ALPHA, 16},
                      PngForm{"interlaced_grey1", 13, 11, PNG_COLOR_TYPE_GRAY, 1, true},
                      PngForm{"interlaced_palette4_alpha", 9, 7, PNG_COLOR_TYPE_PALETTE, 4, true, true},
                      PngForm{"interlaced_rgb8", 13, 11, PNG_COLOR_TYPE_RGB, 8, true},
                      PngForm{"interlaced_rgba16", 13, 11, PNG_COLOR_TYPE_RGB_ALPHA, 16, true},
                      PngForm{"interlaced_1x1", 1, 1, PNG_COLOR_TYPE_RGB, 8, true},
                      PngForm{"interlaced_3x9", 3, 9, PNG_COLOR_TYPE_GRAY_ALPHA, 8, true},
                      PngForm{"one_column", 1, 5, PNG_COLOR_TYPE_RGB, 8},
                      PngForm{"wide_row_without_alignment", 4, 2, PNG_COLOR_TYPE_RGB, 8}),
    [](const ::testing::TestParamInfo<PngForm>& param) { return std::string(param.param.label); });

Bytes Rgb8(png_uint_32 width, png_uint_32 height) {
    return testpng::BuildPng(PngForm{"rgb8", width, height, PNG_COLOR_TYPE_RGB, 8});
}

// Takes its own copy, so the shared good file stays whole for the next case. keep must not exceed
// the size, or resize would append zeros instead of cutting.
Bytes Truncated(Bytes png, std::size_t keep) {
    png.resize(keep);
    return png;
}

// Every case is derived from one valid 13 x 11 file, so each refusal can be put down to the single
// change its label names. The load runs on an occupied slot, which must come out unchanged.
TEST(PngRefused, DamagedAndHostileFilesGiveAReasonAndLeaveTheSlot) {
    const Bytes good = Rgb8(13, 11);
    // FindChunk gives the offset of a chunk's length field. Cutting at that offset removes the
    // whole chunk, while cutting at idat + 20 keeps its length, its type and 12 bytes of data.
    const std::size_t idat = testpng::FindChunk(good, "IDAT");
    const std::size_t iend = testpng::FindChunk(good, "IEND");
    struct Case {
        const char* label;
        Bytes file;
        DibLoadLimits limits;
        LoadKind result;
    };
    // A cut at 20 leaves the signature (8), the IHDR's length and type (8) and its width (4). The
    // declared-size cases carry a recomputed checksum, so they are refused for the size itself.
    // 40000 x 40000 at 3 bytes a pixel is 4.8 x 10^9 bytes, past 2^32.
    const Case cases[] = {
        {"signature only", Truncated(good, 8), kCliLimits, DibInvalidImage},
        {"cut inside IHDR", Truncated(good, 20), kCliLimits, DibInvalidImage},
        {"cut before the image data", Truncated(good, idat), kCliLimits, DibInvalidImage},
        {"cut inside the image data", Truncated(good, idat + 20), kCliLimits, DibInvalidImage},
        {"cut before IEND", Truncated(good, iend), kCliLimits, DibInvalidImage},
        {"bad IHDR checksum", testpng::WithBadChecksum(good, "IHDR"), kCliLimits, DibInvalidImage},
        {"bad IDAT checksum", testpng::WithBadChecksum(good, "IDAT"), kCliLimits, DibInvalidImage},
        {"width 0", testpng::WithDeclaredSize(good, 0, 11), kCliLimits, DibInvalidImage},
        {"width over 2^31 - 1", testpng::WithDeclaredSize(good, 0x80000000u, 11), kCliLimits, DibInvalidImage},
        {"more pixels than the limit", testpng::WithDeclaredSize(good, 13, 11), DibLoadLimits{true, 100},
         DibTooLarge},
        {"gigapixels", testpng::WithDeclaredSize(good, 100000, 100000), kCliLimits, DibTooLarge},
        // Within any pixel limit, but rows too large for 32-bit sizes.
        {"rows over 32 bits", testpng::WithDeclaredSize(good, 40000, 40000), DibLoadLimits{true, 0}, DibTooLarge},
        {"a tiny file that claims 400 million pixels", testpng::WithDeclaredSize(good, 20000, 20000), kCliLimits,
         DibTruncated},
        // Even where the window's leniency is asked for, a short PNG is refused.
        {"cut inside the image data, lenient", Truncated(good, idat + 20), DibLoadLimits{}, DibInvalidImage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh sentinel for each case, so that one case that spoils the slot does not make the
        // later ones fail too.
        DibImage slot = Sentinel();
        const LoadError load = LoadPngMemory(c.file.data(), c.file.size(), slot, c.limits);
        const std::string& detail = load.detail;
        EXPECT_EQ(load, c.result);
        EXPECT_FALSE(detail.empty());
        // The reason has to fit on one line, so a line break inside it counts as a failure.
        EXPECT_EQ(detail.find('\n'), std::string::npos) << detail;
        EXPECT_TRUE(SameAsSentinel(slot));
    }
}

// Writes prefixes of one file to disk and loads each both ways. The outcome must be the same kind,
// and only the complete file may load.
TEST(PngRefused, ShortReadsFromAStreamAreRefusedAsFromMemory) {
    const Bytes good = Rgb8(13, 11);
    // The process id keeps test runs going on at the same time from overwriting each other's file.
    const std::string path = ::testing::TempDir() + "dotveil-png-short-" + std::to_string(::getpid()) + ".png";
    // Whole, one byte short (which cuts into the checksum of IEND, after all the image data) and
    // cut in half.
    for (const std::size_t keep : {good.size(), good.size() - 1, good.size() / 2}) {
        SCOPED_TRACE(keep);
        {
            // Opening for output empties the file, so the tail of the longer previous round does
            // not survive. The enclosing block closes the stream, which flushes it before the
            // loader opens the path.
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(good.data()), static_cast<std::streamsize>(keep));
        }
        DibImage fromFile;
        DibImage fromMemory;
        const LoadError file = LoadImageFile(path, fromFile, kCliLimits);
        const LoadError memory = LoadPngMemory(good.data(), keep, fromMemory, kCliLimits);
        EXPECT_EQ(file.format, ImageFormat::Png);
        EXPECT_EQ(file.kind, memory.kind) << file.detail;
        EXPECT_EQ(file.kind == DibLoaded, keep == good.size());
        if (file.Ok()) {
            EXPECT_EQ(RgbOf(fromFile), RgbOf(fromMemory));
        }
    }
    std::filesystem::remove(path);
}

// Bytes read as a file is, counting what goes through sequential reads (the
// decoder's) apart from reads at an offset.
class CountingSource final : public ByteSource {
public:
    // Keeps a reference, not a copy: the bytes must outlive the source and must not change size
    // while it is in use.
    explicit CountingSource(const Bytes& bytes) : m_bytes(bytes) {}
    void SeekTo(std::uint64_t offset) override { m_pos = offset; }
    // Moves on by what was delivered, not by what was asked for, so a short read at the end leaves
    // the position at the end and the next read returns 0.
    std::size_t Read(BYTE* buffer, std::size_t count) override {
        const std::size_t got = ReadAt(m_pos, buffer, count);
        m_pos += got;
        sequential += got;
        return got;
    }
    std::size_t ReadAt(std::uint64_t offset, BYTE* buffer, std::size_t count) const override {
        // Covers reads at or past the end, and keeps the subtraction below from wrapping round.
        if (offset >= m_bytes.size()) return 0;
        const std::size_t n = std::min<std::size_t>(count, m_bytes.size() - static_cast<std::size_t>(offset));
        std::memcpy(buffer, m_bytes.data() + offset, n);
        return n;
    }
    std::uint64_t Size() const override { return m_bytes.size(); }
    std::uint64_t sequential = 0;

private:
    const Bytes& m_bytes;
    std::uint64_t m_pos = 0;
};

// An 8 x 8 picture whose image data goes on for 4 MiB after its last row (a
// bomb's would inflate to gigabytes): once the picture is complete the rest
// is walked to IEND, its checksums checked, and never handed to the
// decoder, from a file as from memory.
TEST(PngReader, ImageDataAfterTheLastRowIsNotDecoded) {
    // The picture itself takes 8 rows of 1 + 24 bytes, 200 in all; everything appended after that
    // is surplus.
    Bytes raw;
    for (int y = 0; y < 8; ++y) {
        raw.push_back(0);  // filter
        for (int x = 0; x < 8; ++x) raw.insert(raw.end(), {static_cast<BYTE>(x * 30), static_cast<BYTE>(y * 30), 77});
    }
    for (std::uint32_t k = 0, v = 1; k < (4u << 20); ++k) raw.push_back(static_cast<BYTE>(v = v * 1103515245u + 12345u));
    Bytes zlibData(compressBound(static_cast<uLong>(raw.size())));
    uLongf packed = static_cast<uLongf>(zlibData.size());
    // Level 0 keeps the surplus at full size. The low byte of the generator above repeats every
    // 256 steps, so real compression would shrink the data to very little and the size check below
    // would fail.
    ASSERT_EQ(compress2(zlibData.data(), &packed, raw.data(), static_cast<uLong>(raw.size()), 0), Z_OK);  // stored
    zlibData.resize(packed);
    const Bytes file = testpng::AssemblePng(testpng::Ihdr(8, 8, 8, PNG_COLOR_TYPE_RGB), {}, zlibData, 8192);
    ASSERT_GT(file.size(), std::size_t{4} << 20);

    CountingSource source(file);
    DibImage fromSource;
    const LoadError load = LoadPngSource(source, fromSource, kCliLimits);
    ASSERT_EQ(load, DibLoaded) << load.detail;
    // The decoder may take less than 256 KiB of a file of over 4 MiB. Reads through ReadAt are not
    // counted, so walking the remaining chunks that way does not use up the allowance.
    EXPECT_LT(source.sequential, std::uint64_t{256} << 10) << "of " << file.size();
    DibImage fromMemory;
    ASSERT_EQ(LoadPngMemory(file.data(), file.size(), fromMemory, kCliLimits), DibLoaded);
    const std::vector<Rgb> pixels = RgbOf(fromMemory);
    EXPECT_EQ(RgbOf(fromSource), pixels);
    ASSERT_EQ(pixels.size(), 64u);
    // Column 5 of row 7, the last row: 5 * 30 = 150 and 7 * 30 = 210. It shows that decoding did
    // not stop too early.
    EXPECT_EQ(pixels[8 * 7 + 5], (Rgb{150, 210, 77}));

    // What lies after the picture is still checked as it was.
    const std::size_t last = file.size() - 12 - 8192;  // a chunk of image data well after the rows
    Bytes badSum = file;
    // The chunk's checksum is left as it was, so it no longer matches its data. The rows lie
    // megabytes earlier and are intact, yet the load must fail.
    badSum[last + 100] ^= 1;
    Bytes unknown = file;
    std::memcpy(&unknown[last + 4], "ZZZZ", 4);
    // An IEND chunk has no data and takes 12 bytes, so this removes exactly that chunk.
    Bytes noEnd(file.begin(), file.end() - 12);
    for (const Bytes* damaged : {&badSum, &unknown, &noEnd}) {
        DibImage slot;
        EXPECT_EQ(LoadPngMemory(damaged->data(), damaged->size(), slot, kCliLimits), DibInvalidImage);
    }
}

TEST(ImageSniffing, TheKindComesFromTheFirstBytes) {
    struct Case {
        const char* label;
        Bytes head;
        ImageFormat format;
    };
    Bytes headerless = testbmp::Pattern24(2, 2);
    headerless[0] = 'X';
    headerless[1] = 'Y';
    // Byte 14 follows the 14-byte file header and is the low byte of the info header's size, here
    // set to 124, the size of a V5 header.
    Bytes v5 = testbmp::Pattern24(2, 2);
    v5[0] = 0;
    v5[14] = 124;
    // Several entries are near misses of an accepted one: seven of the eight PNG signature bytes,
    // a JPEG start of only two bytes, a RIFF file that differs from WebP only in its form name.
    const Case cases[] = {
        {"png", Rgb8(1, 1), ImageFormat::Png},
        {"bitmap", testbmp::Pattern24(2, 2), ImageFormat::Bitmap},
        // The loader never required "BM"; an info header it knows is enough.
        {"bitmap without BM", headerless, ImageFormat::Bitmap},
        {"v5 header without BM", v5, ImageFormat::Bitmap},
        {"png signature cut short", Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A}, ImageFormat::Unknown},
        {"gif", Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, ImageFormat::Unknown},
        {"jpeg", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0},
         ImageFormat::Jpeg},
        {"jpeg start cut short", Bytes{0xFF, 0xD8}, ImageFormat::Unknown},
        {"tiff, little-endian", Bytes{'I', 'I', 42, 0, 8, 0, 0, 0}, ImageFormat::Tiff},
        {"tiff, big-endian", Bytes{'M', 'M', 0, 42, 0, 0, 0, 8}, ImageFormat::Tiff},
        {"bigtiff", Bytes{'I', 'I', 43, 0, 8, 0, 0, 0}, ImageFormat::Tiff},
        {"tiff with the wrong order of its 42", Bytes{'I', 'I', 0, 42, 8, 0, 0, 0}, ImageFormat::Unknown},
        {"webp", Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'P'}, ImageFormat::Webp},
        {"riff of another form", Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'}, ImageFormat::Unknown},
        {"text", Bytes{'h', 'e', 'l', 'l', 'o', '\n'}, ImageFormat::Unknown},
        {"one B", Bytes{'B'}, ImageFormat::Unknown},
        {"empty", Bytes{}, ImageFormat::Unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // For the empty case the size is 0 and the pointer may be null, so the sniffer must look
        // at the size before reading.
        EXPECT_EQ(SniffImageFormat(c.head.data(), c.head.size()), c.format);
        DibImage slot;
        // Whether the load succeeds is not checked, as many heads are mere fragments. The format
        // must be reported even when loading fails.
        const LoadError load = LoadImageMemory(c.head.data(), c.head.size(), slot, DibLoadLimits{});
        EXPECT_EQ(load.format, c.format);
    }
}

}  // namespace
