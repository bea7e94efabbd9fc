// The command line's raster loads: every reader laying a file out straight
// into a top-down RGB raster must give exactly DibToRgb of the bitmap record
// the same file loads into, through memory and through a file; and the
// writers must give the same bytes from a raster as from the record.

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "image/ByteSink.h"
#include "image/ByteSource.h"
#include "image/PngReader.h"
#include "image/BmpWriter.h"
#include "image/Dib.h"
#include "image/DibWriters.h"
#include "image/ImageInput.h"
#include "image/RgbRaster.h"
#include "tests/image/BmpBuilder.h"
#include "tests/image/PngBuilder.h"

using namespace testbmp;

namespace {

// Strict loads with room for 10^9 pixels; the default limits are used below where a short file is
// to be accepted.
const DibLoadLimits kCliLimits{true, 1'000'000'000};

// The reference side of the comparisons: the record's stored rows turned into packed RGB, top row
// first.
Bytes RgbOf(const DibImage& image) {
    Bytes rgb(static_cast<std::size_t>(image.Width()) * static_cast<std::size_t>(image.Height()) * 3);
    DibToRgb(image.pBits.get(), image.Width(), image.Height(), rgb.data());
    return rgb;
}

// A raster already has that layout with no alignment bytes, so its width * height * 3 bytes are
// copied as they are.
Bytes RgbOf(const RgbImage& raster) {
    return Bytes(raster.pixels.get(),
                 raster.pixels.get() + static_cast<std::size_t>(raster.width) * static_cast<std::size_t>(raster.height) * 3);
}

// Writes the bytes to a fresh file and returns its path.
std::string TempFile(const Bytes& bytes) {
    // mkstemp overwrites the six X in place, so it needs the string's own writable buffer, and the
    // string holds the real name afterwards. Removing the file is left to the caller.
    std::string path = ::testing::TempDir() + "raster-load-XXXXXX";
    const int fd = ::mkstemp(path.data());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    return path;
}

// Takes a positive height and negates it for the header, where a negative height means that the
// top row is stored first. The alignment bytes are set to 0x77 so that one leaking into the raster
// shows up.
Bytes TopDown24(LONG width, LONG height) {
    BmpFields s;
    s.width = width;
    s.height = -height;
    s.pixels = Rows24(width, height, Pattern, true, 0x77);
    return BuildBmp(s);
}

// The same arrangement with one palette index per pixel, so the reader has to look up colours and
// skip non-zero alignment bytes as well.
Bytes TopDown8(LONG width, LONG height) {
    BmpFields s;
    s.width = width;
    s.height = -height;
    s.bitCount = 8;
    s.colourTable = Palette256();
    s.pixels = Rows8(width, height, PatternIndex, true, 0x33);
    return BuildBmp(s);
}

Bytes Rle8(LONG width, LONG height) {
    // Runs of two, each row ended; the last row left open so that the end mark closes it.
    Bytes data;
    // A pair {2, v} is a run of two pixels of palette index v, {0, 0} ends a row and {0, 1} ends
    // the bitmap. At 6 by 5 a row is three runs and its mark, 8 bytes, so the data is 5 * 8 + 2 =
    // 42 bytes. Use an even width: at an odd one no run covers the last pixel.
    for (LONG y = 0; y < height; ++y) {
        for (LONG x = 0; x + 1 < width; x += 2) data.insert(data.end(), {2, static_cast<BYTE>(x + y)});
        data.insert(data.end(), {0, 0});
    }
    data.insert(data.end(), {0, 1});
    return RleFile(width, height, data);
}

// At 11 by 6 a row is 33 bytes filled up to 36, so 41 bytes go: one whole row, and 5 from the row
// before it, of which 3 are alignment and 2 belong to a pixel. The rows are stored bottom-up, so
// the loss is at the top of the image.
Bytes Short24(LONG width, LONG height) {
    Bytes file = Pattern24(width, height);
    file.resize(file.size() - Stride24(width) - 5);  // more than the last row's alignment bytes
    return file;
}

}  // namespace

// The record load is the reference and comes first. The raster is then loaded from memory and from
// a file, and both must equal that reference, so a failure tells which road is wrong.
TEST(RasterLoad, EveryReaderGivesTheRecordsPixels) {
    struct Case {
        const char* name;
        Bytes file;
        DibLoadLimits limits;
    };
    // Default limits accept a file that ends early, which the short case needs in order to load at
    // all.
    const DibLoadLimits lenient{};
    const std::vector<Case> cases = {
        {"24-bit bottom-up", Pattern24(13, 7), kCliLimits},
        {"24-bit one pixel wide", Pattern24(1, 5), kCliLimits},
        {"24-bit top-down", TopDown24(5, 3), kCliLimits},
        {"8-bit bottom-up", Pattern8(7, 5), kCliLimits},
        {"8-bit top-down", TopDown8(9, 4), kCliLimits},
        {"8-bit run-length", Rle8(6, 5), kCliLimits},
        {"24-bit short, read leniently", Short24(11, 6), lenient},
        {"24-bit tall (several slices)", Pattern24(701, 1200), kCliLimits},
        {"PNG rgb", testpng::BuildPng(testpng::PngForm{"rgb8", 13, 11, PNG_COLOR_TYPE_RGB, 8}), kCliLimits},
        {"PNG palette, interlaced, with alpha",
         testpng::BuildPng(testpng::PngForm{"pal", 9, 7, PNG_COLOR_TYPE_PALETTE, 4, true, true}), kCliLimits},
        {"PNG grey 16-bit", testpng::BuildPng(testpng::PngForm{"g16", 5, 3, PNG_COLOR_TYPE_GRAY, 16}), kCliLimits},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DibImage record;
        ASSERT_EQ(LoadImageMemory(c.file.data(), c.file.size(), record, c.limits), DibLoaded);
        const Bytes want = RgbOf(record);

        // The type of the slot selects the overload: the same call with an RgbImage goes the
        // direct way to a raster instead of through a record.
        RgbImage fromMemory;
        const LoadError memory = LoadImageMemory(c.file.data(), c.file.size(), fromMemory, c.limits);
        ASSERT_EQ(memory, DibLoaded) << memory.detail;
        EXPECT_EQ(fromMemory.width, record.Width());
        EXPECT_EQ(fromMemory.height, record.Height());
        EXPECT_EQ(RgbOf(fromMemory), want);

        const std::string path = TempFile(c.file);
        RgbImage fromFile;
        const LoadError file = LoadImageFile(path, fromFile, c.limits);
        ASSERT_EQ(file, DibLoaded) << file.detail;
        EXPECT_EQ(file.format, memory.format);
        EXPECT_EQ(RgbOf(fromFile), want);
        ::unlink(path.c_str());
    }
}

TEST(RasterLoad, ARefusedFileLeavesTheRasterAndSaysWhatTheRecordSays) {
    // Offset 28 is 14 bytes of file header plus 14 into the info header. The low byte turns the
    // depth from 24 into 16, which is refused here.
    Bytes broken = Pattern24(4, 4);
    broken[28] = 16;  // biBitCount
    // Four refusals at different stages: an unsupported depth, pixel data that ends early under
    // strict limits, a magic with nothing behind it, and bytes of no known format.
    const std::vector<Bytes> files = {broken, Short24(5, 5), Bytes{'B', 'M'}, Bytes{1, 2, 3}};
    for (const Bytes& f : files) {
        RgbImage raster;
        ASSERT_EQ(LoadImageMemory(Pattern24(2, 2).data(), Pattern24(2, 2).size(), raster, kCliLimits), DibLoaded);
        // The address is kept, not a copy of the pixels: an unchanged address shows that the
        // refused load did not swap in another buffer.
        const BYTE* before = raster.pixels.get();
        DibImage record;
        // The record's refusal is the expected answer, so kind, format and reason are compared
        // without being spelled out here.
        const LoadError recordLoad = LoadImageMemory(f.data(), f.size(), record, kCliLimits);
        const LoadError rasterLoad = LoadImageMemory(f.data(), f.size(), raster, kCliLimits);
        EXPECT_NE(rasterLoad, DibLoaded);
        EXPECT_EQ(rasterLoad.kind, recordLoad.kind);
        EXPECT_EQ(rasterLoad.format, recordLoad.format);
        EXPECT_EQ(rasterLoad.detail, recordLoad.detail);
        EXPECT_EQ(raster.pixels.get(), before);
        EXPECT_EQ(raster.width, 2);
    }
}

TEST(RasterSave, BothFormatsGiveTheSameBytesFromARasterAsFromTheRecord) {
    // Rows of 3, 12, 39 and 2100 bytes: widths 1 and 13 need one alignment byte in the record,
    // widths 4 and 700 need none.
    for (const LONG width : {1, 4, 13, 700}) {
        SCOPED_TRACE(width);
        const Bytes file = Pattern24(width, 37);
        DibImage record;
        ASSERT_EQ(LoadDibMemory(file.data(), file.size(), record), DibLoaded);
        const Bytes rgb = RgbOf(record);
        const RgbView view = RgbView::Packed(rgb.data(), width, 37);
        for (const SaveFormat format : {SaveFormat::Bmp, SaveFormat::Png}) {
            std::vector<Bytes> written;
            // The order matters for the comparison below: entry 0 is written from the record,
            // entry 1 from the raster.
            for (const SavePixels& pixels : {SavePixels(record), SavePixels(view)}) {
                char* data = nullptr;
                std::size_t size = 0;
                std::FILE* stream = ::open_memstream(&data, &size);
                ASSERT_NE(stream, nullptr);
                EXPECT_TRUE(WriteDibToStream(stream, "memory", format, pixels).Ok());
                // A memory stream's pointer and size are settled only once it is flushed or
                // closed, so the bytes are copied after this. The buffer then belongs to the
                // caller and is released with free.
                std::fclose(stream);
                written.emplace_back(data, data + size);
                std::free(data);
            }
            EXPECT_EQ(written[0], written[1]);
        }
    }
}

// A descriptor that cannot be read stands for a disk that fails: every
// reader gives DibReadFailed with the system's reason and keeps its slot.
TEST(ReadErrors, EveryReaderSaysReadFailedWithItsReasonAndKeepsTheSlot) {
    const Bytes bmp = Pattern24(3, 2);
    const Bytes png = testpng::BuildPng(testpng::PngForm{"rgb8", 3, 2, PNG_COLOR_TYPE_RGB, 8});
    struct Case {
        const char* name;
        // One signature for all three loaders, so the same checks run over each. The slot type in
        // it also selects the overload that fills a record.
        LoadError (*load)(ByteSource&, DibImage&, const DibLoadLimits&);
        ImageFormat format;
    };
    // The sniffing loader expects an unknown format because the first bytes, which would tell it,
    // cannot be read. The other two know their format without reading.
    const Case cases[] = {
        {"bitmap", &LoadDibSource, ImageFormat::Bitmap},
        {"PNG", &LoadPngSource, ImageFormat::Png},
        {"sniffing", &LoadImageSource, ImageFormat::Unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DibImage slot;
        ASSERT_EQ(LoadDibMemory(bmp.data(), bmp.size(), slot), DibLoaded);
        const BYTE* before = slot.pBits.get();
        // The stated size is not zero, so the loader has to attempt a read instead of refusing an
        // empty file. Reading descriptor -1 fails with EBADF, the reason expected below.
        FileSource unreadable(-1, png.size());
        const LoadError load = c.load(unreadable, slot, kCliLimits);
        EXPECT_EQ(load, DibReadFailed);
        EXPECT_EQ(load.error, EBADF);
        EXPECT_EQ(load.format, c.format);
        EXPECT_EQ(slot.pBits.get(), before);
    }
}
