// Refused loads of tiny files that declare huge images allocate nothing large.
// The program's operator new is replaced here to see every request, so these
// cases live in an executable of their own.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "image/Dib.h"
#include "image/JpegReader.h"
#include "image/PngReader.h"
#include "image/TiffReader.h"
#include "image/WebpReader.h"
#include "tests/image/BmpBuilder.h"
#include "tests/image/PngAttacks.h"
#include "tests/image/PngBuilder.h"
#include "tests/image/ScanBuilders.h"

// GCC takes the replaced operators for a mismatch of new and free.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
// Largest single size asked for since a test last set this to 0. Each test resets it right before
// the load, so building the input file is not counted. It is atomic because operator new may run
// on any thread.
std::atomic<std::size_t> g_largestRequest{0};
// A running sum that no delete lowers, so it also shows many small requests that g_largestRequest
// would let through.
std::atomic<std::size_t> g_requested{0};  // all requests together
}  // namespace

// Sees only what goes through operator new; a direct malloc inside a library is not counted.
// Nothing in here may use new itself, or it would call itself without end.
void* operator new(std::size_t size) {
    // Both counters are updated before malloc is tried, so a huge request shows up even when it
    // fails.
    g_requested += size;
    std::size_t seen = g_largestRequest.load();
    // A failed exchange reloads seen, so the maximum never goes down. With seen 100 and size 500,
    // if another thread stores 800 first, seen becomes 800 and the loop ends with 800 kept.
    while (size > seen && !g_largestRequest.compare_exchange_weak(seen, size)) {
    }
    // malloc(0) may return null, which would look like a lack of memory, while operator new must
    // return a real pointer even for size 0.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
// The PNG reader gives libpng memory through the nothrow form.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    // The call goes through the throwing form so that it is counted too. The exception has to stop
    // here, because leaving a noexcept function would end the program.
    try {
        return operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
// Every form of new above ends in malloc, so every form of delete has to end in free, the sized
// ones included.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

using namespace testbmp;

// 40000 x 17000 is 680 million pixels, about 2 GB at 24 bits, declared by a file with a few bytes
// of pixel data or none. A limit of 0 is expected to let that count pass, so those cases must fail
// on the missing data instead.
TEST(LoadAllocation, RefusedBeforeTheImageIsAllocated) {
    struct Case {
        const char* name;
        WORD bitCount;
        DWORD compression;
        Bytes data;
        DibLoadLimits limits;
        LoadKind result;
    };
    // The third case holds two runs of 200 pixels, an end of line and a run of 9, but no
    // end-of-bitmap mark. The last is a complete stream, since 0, 1 is that mark, so only the
    // limit of 1000000 pixels can refuse it.
    const Case cases[] = {
        {"24-bit, strict", 24, BI_RGB, {}, {true, 0}, DibTruncated},
        {"8-bit, strict", 8, BI_RGB, {}, {true, 0}, DibTruncated},
        {"run-length that stops, strict", 8, BI_RLE8, {200, 1, 200, 1, 0, 0, 9, 9}, {true, 0}, DibTruncated},
        {"run-length that ends at once, over the pixel limit", 8, BI_RLE8, {0, 1}, {true, 1000000}, DibTooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BmpFields s;
        s.width = 40000;
        s.height = 17000;
        s.bitCount = c.bitCount;
        s.compression = c.compression;
        s.pixels = c.data;
        const Bytes file = BuildBmp(s);
        DibImage slot;
        // Reset after BuildBmp, whose own requests must not count.
        g_largestRequest = 0;
        const LoadError load = LoadDibMemory(file.data(), file.size(), slot, c.limits);
        const std::string& detail = load.detail;
        EXPECT_EQ(load, c.result);
        EXPECT_LT(g_largestRequest.load(), std::size_t{1} << 20) << detail;
    }
}

// Starts from a valid 13 x 11 picture and changes only the size it declares, so the image data
// stays far too short for each case.
TEST(LoadAllocation, PngsRefusedBeforeTheImageIsAllocated) {
    const Bytes small = testpng::BuildPng(testpng::PngForm{"rgb8", 13, 11, PNG_COLOR_TYPE_RGB, 8});
    struct Case {
        const char* name;
        std::uint32_t width, height;
        DibLoadLimits limits;
        LoadKind result;
    };
    // At 3 bytes a pixel, 20000 x 20000 needs 1.2 GB, which fits 32 bits and the pixel limit, so
    // the missing data is what refuses it. 40000 x 40000 needs 4.8 GB, more than 32 bits can
    // count, and is too large even with the limit at 0.
    const Case cases[] = {
        {"gigapixels", 100000, 100000, {true, 1'000'000'000}, DibTooLarge},
        {"400 million pixels in a tiny file", 20000, 20000, {true, 1'000'000'000}, DibTruncated},
        {"rows over 32 bits", 40000, 40000, {true, 0}, DibTooLarge},
        // libpng's own row buffers would be 8 GB.
        {"widest and tallest", 0x7FFFFFFF, 0x7FFFFFFF, {true, 0}, DibTooLarge},
        {"widest row in a tiny file", 700000000, 1, {true, 0}, DibTruncated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = testpng::WithDeclaredSize(small, c.width, c.height);
        DibImage slot;
        g_largestRequest = 0;
        const LoadError load = LoadPngMemory(file.data(), file.size(), slot, c.limits);
        const std::string& detail = load.detail;
        EXPECT_EQ(load, c.result);
        EXPECT_LT(g_largestRequest.load(), std::size_t{1} << 20) << detail;
    }
}

TEST(LoadAllocation, APngChunkLongerThanTheFileIsNeverAllocated) {
    Bytes file = testpng::BuildPng(testpng::PngForm{"rgb8", 13, 11, PNG_COLOR_TYPE_RGB, 8});
    // A text chunk before the image data that claims 1.6 GB.
    const Bytes header{0x62, 0x00, 0x00, 0x0C, 't', 'E', 'X', 't', 'C', 'o', 'm', 'm', 'e', 'n', 't', 0};
    // The first four bytes are the length, 0x6200000C or 1,644,167,180, yet only the 8 bytes of
    // "Comment" and its null follow before the old IDAT. A reader that trusted the length would
    // ask for all of it at once.
    file.insert(file.begin() + static_cast<std::ptrdiff_t>(testpng::FindChunk(file, "IDAT")), header.begin(),
                header.end());
    DibImage slot;
    g_largestRequest = 0;
    const LoadError load = LoadPngMemory(file.data(), file.size(), slot, DibLoadLimits{true, 0});
    const std::string& detail = load.detail;
    EXPECT_EQ(load, DibInvalidImage);
    EXPECT_LT(g_largestRequest.load(), std::size_t{16} << 20) << detail;
    EXPECT_TRUE(slot.IsEmpty());
}

// Chunks the picture does not need cost their bytes in the file, no more:
// each of these would inflate to almost 8 MB, libpng's own cap for one
// chunk, and all of them together to 2 GB.
TEST(LoadAllocation, ChunksThePictureDoesNotNeedAreNeverInflated) {
    const Bytes plain = testpng::BuildPng(testpng::PngForm{"rgb8", 64, 48, PNG_COLOR_TYPE_RGB, 8});
    // 8 bytes of signature, then 4 of length, 4 of type, 13 of data and 4 of CRC make 33. The
    // extra chunks go in here because iCCP has to come before the image data.
    Bytes withText(plain.begin(), plain.begin() + 33);  // signature and IHDR
    const Bytes text = testpng::CompressedText("Comment", 7'900'000);
    // An iCCP chunk starts with the profile's name, a null and the compression method 0; the
    // deflated profile follows.
    Bytes iccp = {'i', 'c', 'c', 0, 0};
    const Bytes profile = testpng::DeflateFill(0, 7'900'000, 9);
    iccp.insert(iccp.end(), profile.begin(), profile.end());
    const Bytes profileChunk = testpng::Chunk("iCCP", iccp);
    withText.insert(withText.end(), profileChunk.begin(), profileChunk.end());
    for (int i = 0; i < 250; ++i) withText.insert(withText.end(), text.begin(), text.end());
    withText.insert(withText.end(), plain.begin() + 33, plain.end());
    // The file has to stay below the 4 MB allowed for all requests together, so that a copy of it
    // alone cannot fail the test.
    ASSERT_LT(withText.size(), std::size_t{3} << 20);

    DibImage slot;
    g_requested = 0;
    g_largestRequest = 0;
    const LoadError load = LoadPngMemory(withText.data(), withText.size(), slot, DibLoadLimits{true, 0});
    EXPECT_TRUE(load.Ok()) << load.detail;
    // The 64 x 48 picture itself is only about 9 KB. Inflating a single one of the 251 chunks
    // takes 7.9 MB and breaks this bound, even if it is done in small pieces.
    EXPECT_LT(g_requested.load(), std::size_t{4} << 20);
    EXPECT_LT(g_largestRequest.load(), std::size_t{1} << 20);
}

// Runs the three other readers through one table, which works because they share the signature of
// Loader. Except for the WebP, each case is a small valid file with a larger size written over its
// own.
TEST(LoadAllocation, ScanAndPhotoFormatsRefusedBeforeTheImageIsAllocated) {
    using namespace testscan;
    const Bytes jpeg = EncodeJpeg(JpegForm{"", 37, 29}, &Gradient);
    JpegForm progressiveForm{"", 37, 29};
    progressiveForm.progressive = true;
    const Bytes progressive = EncodeJpeg(progressiveForm, &Gradient);
    TiffForm lzwForm;
    lzwForm.width = 64;
    lzwForm.height = 64;
    lzwForm.compression = COMPRESSION_LZW;
    const Bytes lzw = EncodeTiff(lzwForm, [](int, int) { return Rgb{9, 9, 9}; });
    const Bytes webp = EncodeWebp(WebpForm{"", 37, 29}, &Busy);
    using Loader = LoadError (*)(const BYTE*, std::size_t, DibImage&, const DibLoadLimits&);
    struct Case {
        const char* name;
        Loader load;
        Bytes file;
        DibLoadLimits limits;
        LoadKind result;
    };
    // 65000 x 65000 is 4.2 billion pixels, over the limit of a billion, while 20000 x 20000 is 400
    // million and passes it. The WebP keeps its true 37 x 29, which is 1073 pixels and just over
    // its limit of 1000.
    const Case cases[] = {
        {"jpeg, gigapixels", &LoadJpegMemory, WithJpegSize(jpeg, 65000, 65000), {true, 1'000'000'000}, DibTooLarge},
        {"jpeg, 400 million pixels in a tiny file", &LoadJpegMemory, WithJpegSize(jpeg, 20000, 20000),
         {true, 1'000'000'000}, DibTruncated},
        {"progressive jpeg, 400 million pixels in a tiny file", &LoadJpegMemory, WithJpegSize(progressive, 20000, 20000),
         {true, 1'000'000'000}, DibTruncated},
        {"tiff, rows over 32 bits", &LoadTiffMemory,
         WithTiffValue(WithTiffValue(lzw, TIFFTAG_IMAGEWIDTH, 40000), TIFFTAG_IMAGELENGTH, 40000), {true, 0}, DibTooLarge},
        {"lzw tiff, 400 million pixels in a tiny file", &LoadTiffMemory,
         WithTiffValue(WithTiffValue(lzw, TIFFTAG_IMAGEWIDTH, 20000), TIFFTAG_IMAGELENGTH, 20000),
         {true, 1'000'000'000}, DibTruncated},
        {"webp over the limit", &LoadWebpMemory, webp, {true, 1000}, DibTooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DibImage slot;
        g_largestRequest = 0;
        const LoadError load = c.load(c.file.data(), c.file.size(), slot, c.limits);
        const std::string& detail = load.detail;
        EXPECT_EQ(load, c.result) << detail;
        EXPECT_LT(g_largestRequest.load(), std::size_t{1} << 20) << detail;
        // A refused load must not leave a half-made image in the caller's slot.
        EXPECT_TRUE(slot.IsEmpty());
    }
}
