#pragma once

// Looking into what the scan and photo readers load, from the tests.

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/Dib.h"
#include "image/ImageInput.h"
#include "image/LoadError.h"
#include "image/RgbRaster.h"
#include "tests/image/DibTestUtil.h"
#include "tests/image/ScanBuilders.h"
#include "tests/image/StreamedSource.h"

namespace testscan {

inline const DibLoadLimits kCliLimits{true, 1'000'000'000};

// The loaded image's pixels, top row first.
inline std::vector<Rgb> PixelsOf(const DibImage& image) {
    std::vector<Rgb> pixels;
    for (LONG y = 0; y < image.Height(); ++y) {
        for (LONG x = 0; x < image.Width(); ++x) pixels.push_back(testbmp::PixelAt(image, x, y));
    }
    return pixels;
}
inline std::vector<Rgb> PixelsOf(const RgbImage& raster) {
    std::vector<Rgb> pixels;
    const std::size_t n = static_cast<std::size_t>(raster.width) * static_cast<std::size_t>(raster.height);
    for (std::size_t i = 0; i < n; ++i) {
        const BYTE* p = raster.pixels.get() + 3 * i;
        pixels.push_back(Rgb{p[0], p[1], p[2]});
    }
    return pixels;
}

// Every pixel within `tolerance` of what is expected in each channel; the
// first few that are not are shown.
inline void ExpectPicture(const DibImage& image, int width, int height, const Picture& expected, int tolerance) {
    ASSERT_EQ(image.Width(), width);
    ASSERT_EQ(image.Height(), height);
    int shown = 0;
    int wrong = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Rgb got = testbmp::PixelAt(image, x, y);
            const Rgb want = expected(x, y);
            const bool close = std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
                               std::abs(got.b - want.b) <= tolerance;
            if (close) continue;
            ++wrong;
            if (shown++ < 5) {
                ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << int{got.r} << "," << int{got.g} << ","
                              << int{got.b} << ", expected " << int{want.r} << "," << int{want.g} << ","
                              << int{want.b};
            }
        }
    }
    EXPECT_EQ(wrong, 0) << "pixels off by more than " << tolerance;
}

// The alignment bytes of every row are 0, as after an expanded 8-bit bitmap.
inline void ExpectZeroAlignment(const DibImage& image) {
    const std::size_t stride = testbmp::Stride24(image.Width());
    const std::size_t used = 3 * static_cast<std::size_t>(image.Width());
    for (LONG y = 0; y < image.Height(); ++y) {
        for (std::size_t k = used; k < stride; ++k) {
            ASSERT_EQ(image.pBits[static_cast<std::size_t>(y) * stride + k], 0) << "row " << y;
        }
    }
}

using SourceLoader = LoadError (*)(ByteSource&, DibImage&, const DibLoadLimits&);
using RasterLoader = LoadError (*)(ByteSource&, RgbImage&, const DibLoadLimits&);

// Loads a file every way a caller can: from memory and from a streamed
// source into a bitmap, into a raster, through the sniffing entry, and from
// a file on disk. All must agree, pixel for pixel; the memory bitmap is
// returned.
inline LoadError LoadEveryWay(const Bytes& file, SourceLoader toDib, RasterLoader toRaster, ImageFormat format,
                              DibImage& image, const DibLoadLimits& limits = kCliLimits) {
    MemorySource memory(file.data(), file.size());
    const LoadError load = toDib(memory, image, limits);
    EXPECT_EQ(load.format, format);

    DibImage streamed;
    StreamedSource stream(file.data(), file.size());
    const LoadError streamedLoad = toDib(stream, streamed, limits);
    EXPECT_EQ(streamedLoad.kind, load.kind) << streamedLoad.detail;

    RgbImage raster;
    MemorySource again(file.data(), file.size());
    const LoadError rasterLoad = toRaster(again, raster, limits);
    EXPECT_EQ(rasterLoad.kind, load.kind) << rasterLoad.detail;

    DibImage sniffed;
    const LoadError sniffedLoad = LoadImageMemory(file.data(), file.size(), sniffed, limits);
    EXPECT_EQ(sniffedLoad.kind, load.kind);
    EXPECT_EQ(sniffedLoad.format, format);

    const std::string path = ScratchPath(".img");
    if (std::FILE* out = std::fopen(path.c_str(), "wb")) {
        std::fwrite(file.data(), 1, file.size(), out);
        std::fclose(out);
    }
    DibImage fromFile;
    const LoadError fileLoad = LoadImageFile(path, fromFile, limits);
    std::remove(path.c_str());
    EXPECT_EQ(fileLoad.kind, load.kind) << fileLoad.detail;

    if (load.Ok()) {
        const std::vector<Rgb> pixels = PixelsOf(image);
        EXPECT_TRUE(PixelsOf(streamed) == pixels);
        EXPECT_TRUE(PixelsOf(sniffed) == pixels);
        EXPECT_TRUE(PixelsOf(fromFile) == pixels);
        EXPECT_EQ(raster.width, image.Width());
        EXPECT_EQ(raster.height, image.Height());
        EXPECT_TRUE(PixelsOf(raster) == pixels);
        EXPECT_EQ(image.pInfo->bmiHeader.biBitCount, 24);
        ExpectZeroAlignment(image);
    }
    return load;
}

// A loaded image that nothing may touch on a refused load.
inline DibImage Sentinel() {
    DibImage image;
    const Bytes bmp = testbmp::Pattern24(3, 2);
    EXPECT_EQ(LoadDibMemory(bmp.data(), bmp.size(), image), DibLoaded);
    return image;
}

// The corners of a picture, by where they are.
enum Corner { TopLeft, TopRight, BottomLeft, BottomRight };

// A stored picture whose top-left, top-right and bottom-left corners hold
// red, green and blue patches of 8 x 8 pixels on grey.
inline Rgb CornerPatches(int x, int y, int width, int height) {
    const bool left = x < 8;
    const bool right = x >= width - 8;
    const bool top = y < 8;
    const bool bottom = y >= height - 8;
    if (top && left) return Rgb{230, 20, 20};
    if (top && right) return Rgb{20, 230, 20};
    if (bottom && left) return Rgb{20, 20, 230};
    return Rgb{128, 128, 128};
}

// The colour at a corner of a loaded image.
inline Rgb ColourAt(const DibImage& image, Corner corner) {
    const LONG x = corner == TopLeft || corner == BottomLeft ? 0 : image.Width() - 1;
    const LONG y = corner == TopLeft || corner == TopRight ? 0 : image.Height() - 1;
    return testbmp::PixelAt(image, x, y);
}

// Where each orientation value puts the stored picture's top-left,
// top-right and bottom-left corners once it is upright (the tag names the
// sides that the stored first row and first column show).
struct OrientationCase {
    int orientation;
    Corner storedTopLeft;
    Corner storedTopRight;
    Corner storedBottomLeft;
    bool swapsSides;
};
inline const OrientationCase kOrientations[] = {
    {1, TopLeft, TopRight, BottomLeft, false},     // row 0 at the top, column 0 on the left
    {2, TopRight, TopLeft, BottomRight, false},    // row 0 at the top, column 0 on the right
    {3, BottomRight, BottomLeft, TopRight, false}, // row 0 at the bottom, column 0 on the right
    {4, BottomLeft, BottomRight, TopLeft, false},  // row 0 at the bottom, column 0 on the left
    {5, TopLeft, BottomLeft, TopRight, true},      // row 0 on the left, column 0 at the top
    {6, TopRight, BottomRight, TopLeft, true},     // row 0 on the right, column 0 at the top
    {7, BottomRight, TopRight, BottomLeft, true},  // row 0 on the right, column 0 at the bottom
    {8, BottomLeft, TopLeft, BottomRight, true},   // row 0 on the left, column 0 at the bottom
};

inline bool Near(const Rgb& a, const Rgb& b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

// Runs `load` with standard error sent to a scratch file and returns what
// was written there.
template <typename Load>
std::string StderrOf(Load load) {
    std::fflush(stderr);
    const std::string path = ScratchPath(".err");
    const int saved = ::dup(2);
    std::FILE* sink = std::fopen(path.c_str(), "w+");
    ::dup2(::fileno(sink), 2);
    load();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::fclose(sink);
    const Bytes text = ReadWholeFile(path);
    std::remove(path.c_str());
    return std::string(text.begin(), text.end());
}

// A file a reader must refuse, as its table of cases gives it: the kind of
// refusal, words its reason must hold, and the limits it is loaded under.
struct RefusalCase {
    const char* label;
    Bytes file;
    LoadKind kind;
    const char* says;
    DibLoadLimits limits = kCliLimits;
};

// Loads a refused file every way (LoadEveryWay) into a slot that already
// holds a picture, and checks the refusal: its kind and format, a reason of
// one line that holds `c.says`, the slot as it was, and nothing printed. The
// refusal is returned for a reader's own further checks.
inline LoadError ExpectRefusedEveryWay(const RefusalCase& c, SourceLoader toDib, RasterLoader toRaster,
                                       ImageFormat format) {
    DibImage slot = Sentinel();
    const testbmp::SlotSnapshot before(slot);
    LoadError load;
    const std::string printed = StderrOf([&] { load = LoadEveryWay(c.file, toDib, toRaster, format, slot, c.limits); });
    EXPECT_EQ(load, c.kind) << LoadKindName(load.kind) << ": " << load.detail;
    EXPECT_EQ(load.format, format);
    EXPECT_NE(load.detail.find(c.says), std::string::npos) << load.detail;
    EXPECT_FALSE(load.detail.empty());
    EXPECT_EQ(load.detail.find('\n'), std::string::npos);
    EXPECT_TRUE(before == testbmp::SlotSnapshot(slot));
    EXPECT_EQ(printed, "");
    return load;
}

// Streams a good file through `toDib` with a read that fails with EIO at
// each of `offsets`: each load is a read failure that gives EIO, and the
// slot is left as it was.
inline void ExpectReadErrorsLeaveTheSlot(const Bytes& file, SourceLoader toDib,
                                         std::initializer_list<std::uint64_t> offsets) {
    for (const std::uint64_t at : offsets) {
        SCOPED_TRACE(at);
        DibImage slot = Sentinel();
        const testbmp::SlotSnapshot before(slot);
        StreamedSource source(file.data(), file.size(), at, EIO);
        const LoadError load = toDib(source, slot, kCliLimits);
        EXPECT_EQ(load, DibReadFailed) << load.detail;
        EXPECT_EQ(load.error, EIO);
        EXPECT_TRUE(before == testbmp::SlotSnapshot(slot));
    }
}

}  // namespace testscan
