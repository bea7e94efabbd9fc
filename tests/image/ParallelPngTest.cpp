/*
 * Checks the parallel PNG encoder against three references: the pixels it was given, the file
 * libpng writes for the same picture, and a separate decoder in Python. Make and Few build seeded
 * pictures, Encode collects the encoder's output in a MemorySink, and Chunks, Inflated and
 * FilterBytes take that output apart, while Decoded turns it back into packed RGB. The active
 * filter kernels are a setting that outlives a test, so a test that switches them has to put the
 * earlier set back. The part layouts in kLayouts are shared by the pixel round trip and the Python
 * check.
 */
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "image/ByteSink.h"
#include "image/Dib.h"
#include "image/ParallelPngWriter.h"
#include "image/Parallel.h"
#include "image/ParallelPng.h"
#include "image/PngFilters.h"
#include "image/PngReader.h"
#include "image/RgbRaster.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

// 32-bit draws, without the casts at every use.
struct Random {
    // Public because Few hands the engine itself to std::shuffle, which needs a generator and not
    // just single draws.
    std::mt19937 engine;
    explicit Random(unsigned seed) : engine(seed) {}
    unsigned operator()() { return static_cast<unsigned>(engine()); }
};

// Rows follow one another with no padding, so row y starts at byte y * width * 3; the raw pointer
// arithmetic in WithLibpng and the comparisons with Decoded rely on that.
struct Picture {
    std::int32_t width;
    std::int32_t height;
    Bytes rgb;  // packed, top-down
    // The view points into rgb, so the Picture must outlive it and rgb must not be resized while
    // it is in use.
    RgbView View() const { return RgbView::Packed(rgb.data(), width, height); }
};

// Pictures that lead the heuristic to different filters: noise favours
// none, ramps Sub or Up, a flat field ties them all, the halftone is what
// the writer normally gets.
enum class Kind { Noise, Ramp, Flat, Stripes, Halftone, Mixed };

// The same arguments give the same pixels, because the generator is seeded afresh here. That lets
// a test encode a picture twice, or with libpng, and compare the results.
Picture Make(Kind kind, std::int32_t width, std::int32_t height, unsigned seed = 1) {
    Picture p{width, height, Bytes(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3)};
    Random random(seed);
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
            std::uint8_t* q = p.rgb.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                              static_cast<std::size_t>(x)) * 3;
            // The channels are computed one by one, so a random kind draws three times a pixel and
            // its channels are independent.
            for (int c = 0; c < 3; ++c) {
                unsigned v = 0;
                switch (kind) {
                    case Kind::Noise:
                        v = random();
                        break;
                    case Kind::Ramp:
                        // Across a row the channels climb by 1, 2 and 3 a pixel, and down a column
                        // by 3, 2 and 1, so the difference to the left and to the row above varies
                        // by channel.
                        v = static_cast<unsigned>(x * (c + 1) + y * (3 - c));
                        break;
                    case Kind::Flat:
                        v = 77;
                        break;
                    case Kind::Stripes:
                        // Columns come in pairs and the pattern repeats after six pixels: red runs
                        // 0, 0, 100, 100, 200, 200, and green and blue run the same cycle,
                        // shifted.
                        v = static_cast<unsigned>((x / 2 + c) % 3) * 100u;
                        break;
                    case Kind::Halftone:
                        // A channel is either 0 or 255, which leaves at most 2 * 2 * 2 = 8
                        // colours. The palette tests depend on that bound.
                        v = (random() % 3 == 0) ? 255 : 0;
                        break;
                    case Kind::Mixed:
                        // The upper half is noise and the lower half a ramp, so the best filter
                        // changes within one picture. With a height of 1, height / 2 is 0 and the
                        // single row is ramp.
                        v = y < height / 2 ? static_cast<unsigned>(random()) : static_cast<unsigned>(x + 2 * y);
                        break;
                }
                // The cast keeps the low eight bits, so ramps wrap: on row 0, x = 100 in blue
                // gives 300, stored as 44.
                q[c] = static_cast<std::uint8_t>(v);
            }
        }
    }
    return p;
}

// A picture of exactly `colours` colours (at most width x height): the
// first pixels take each once, in a shuffled order, the rest draw at random.
// `order` gets them as they first appear, as PLTE entries.
Picture Few(int colours, std::int32_t width, std::int32_t height, unsigned seed, Bytes* order = nullptr) {
    // Needs width * height >= colours. With fewer pixels the loop ends before the list of first
    // appearances does, and some colours are missing from both the picture and the order.
    Picture p{width, height, Bytes(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3)};
    Random random(seed);
    std::vector<int> first(static_cast<std::size_t>(colours));
    for (int i = 0; i < colours; ++i) first[static_cast<std::size_t>(i)] = i;
    std::shuffle(first.begin(), first.end(), random.engine);
    // Red alone keeps the colours apart: 37 is odd, so i * 37 modulo 256 does not repeat for i
    // below 256. For example, i = 1 gives 37, 244, 100 and i = 7 gives 3, 178, 100.
    const auto colourOf = [](int i) {  // distinct, and not all 0 and 255
        return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(i * 37), static_cast<std::uint8_t>(255 - i * 11),
                                           static_cast<std::uint8_t>(i % 3 * 100)};
    };
    const std::size_t pixels = p.rgb.size() / 3;
    for (std::size_t i = 0; i < pixels; ++i) {
        // Past the shuffled list the draw stays below the colour count, so no further colour can
        // come in.
        const int c = i < first.size() ? first[i] : static_cast<int>(random() % static_cast<unsigned>(colours));
        const auto rgb = colourOf(c);
        std::copy(rgb.begin(), rgb.end(), p.rgb.begin() + static_cast<std::ptrdiff_t>(3 * i));
        // The leading pixels are all different, so pixel order here is the order of first
        // appearance in rows from the top, which is what the PLTE is compared with.
        if (order != nullptr && i < first.size()) order->insert(order->end(), rgb.begin(), rgb.end());
    }
    return p;
}

// libpng's write callback. The io pointer is the Bytes that WithLibpng passes to png_set_write_fn,
// so output is appended in the order libpng emits it.
void AppendBytes(png_structp png, png_bytep data, png_size_t size) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + size);
}
// Does nothing, but has to be passed: given a null flush function, libpng falls back to its own,
// which treats the io pointer as a FILE.
void Flush(png_structp) {}

// libpng with its defaults, as the window writes, into memory.
Bytes WithLibpng(const Picture& p) {
    Bytes out;
    std::vector<png_bytep> rows(static_cast<std::size_t>(p.height));
    for (std::size_t y = 0; y < rows.size(); ++y) {
        // libpng takes non-const row pointers even for writing, where it only reads the rows;
        // hence the const_cast.
        rows[y] = const_cast<png_bytep>(p.rgb.data()) + y * 3 * static_cast<std::size_t>(p.width);
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back here. png and info are set before the setjmp and
    // left alone after it, so they can still be destroyed; the caller then gets an empty file.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    // Must come before png_write_info, which already sends the signature and the first chunks to
    // the callback.
    png_set_write_fn(png, &out, &AppendBytes, &Flush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(p.width), static_cast<png_uint_32>(p.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// A sink that keeps what it is given and can be told to run full. It also counts calls, so a test
// can tell that the encoder never tried to write from a write that was refused.
struct MemorySink : ByteSink {
    Bytes bytes;
    std::size_t failAfter = SIZE_MAX;  // bytes taken before writes fail
    int writes = 0;
    bool Write(const void* data, std::size_t size) override {
        // Counted before the check, so refused writes count too and writes == 0 means the sink was
        // never called.
        ++writes;
        // A write that would go past the limit is refused whole, with nothing stored, so
        // bytes.size() never exceeds failAfter. With a limit of 40 and 33 bytes held, a write of 8
        // fails and 33 remain.
        if (Failed() || bytes.size() + size > failAfter) return Fail(ENOSPC);
        const auto* p = static_cast<const std::uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + size);
        return true;
    }
};

// Uses EXPECT, since ASSERT cannot be used in a function that returns a value. After a failure the
// caller still gets whatever reached the sink, and its own checks then run on that.
Bytes Encode(const PngPixels& pixels, const PngEncodeOptions& options = {}) {
    MemorySink sink;
    const PngEncodeResult result = EncodePng(pixels, options, sink);
    EXPECT_TRUE(result.Ok()) << static_cast<int>(result.status);
    return sink.bytes;
}
Bytes Encode(const Picture& p, const PngEncodeOptions& options = {}) { return Encode(PngPixels{p.View()}, options); }

// One PNG chunk without its length and CRC.
struct Chunk {
    std::string type;
    Bytes data;
};

// Walks the chunks from just behind the 8-byte signature. A chunk is a 4-byte big-endian length, a
// 4-byte type, the data and a 4-byte CRC, so the next one starts 12 + length further on: an IHDR
// of 13 bytes at 8 puts the next chunk at 33. The CRC is stepped over, not checked.
std::vector<Chunk> Chunks(const Bytes& file) {
    std::vector<Chunk> chunks;
    std::size_t at = 8;
    while (at + 12 <= file.size()) {
        const std::size_t length = (std::size_t{file[at]} << 24) | (std::size_t{file[at + 1]} << 16) |
                                   (std::size_t{file[at + 2]} << 8) | file[at + 3];
        chunks.push_back({std::string(file.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                      file.begin() + static_cast<std::ptrdiff_t>(at + 8)),
                          Bytes(file.begin() + static_cast<std::ptrdiff_t>(at + 8),
                                file.begin() + static_cast<std::ptrdiff_t>(at + 8 + length))});
        at += 12 + length;
    }
    return chunks;
}

// The filtered rows: the IDATs joined and inflated.
Bytes Inflated(const Bytes& file, std::size_t expected) {
    // The image data is one zlib stream cut over the IDATs at arbitrary places, so they have to be
    // joined in file order before inflating.
    Bytes joined;
    for (const Chunk& c : Chunks(file)) {
        if (c.type == "IDAT") joined.insert(joined.end(), c.data.begin(), c.data.end());
    }
    // One spare byte makes a stream that is a byte too long show up in the returned size; a longer
    // one fails with Z_BUF_ERROR.
    Bytes out(expected + 1);
    uLongf size = static_cast<uLongf>(out.size());
    // Z_OK also means that the stream came to its proper end and its Adler-32 matched, so the
    // joined parts really form one zlib stream.
    EXPECT_EQ(uncompress(out.data(), &size, joined.data(), static_cast<uLong>(joined.size())), Z_OK);
    out.resize(size);
    return out;
}

// Picks the first byte of each filtered line, one per row. Only fits truecolour at 8 bits, where a
// line is 3 * width + 1 bytes: for a width of 13 the filter bytes lie at 0, 40, 80 and so on.
Bytes FilterBytes(const Bytes& file, const Picture& p) {
    const std::size_t line = 3 * static_cast<std::size_t>(p.width) + 1;
    const Bytes raw = Inflated(file, line * static_cast<std::size_t>(p.height));
    Bytes types;
    for (std::size_t at = 0; at < raw.size(); at += line) types.push_back(raw[at]);
    return types;
}

// What libpng reads back, as packed top-down RGB.
Bytes Decoded(const Bytes& file) {
    // Goes through the program's own reader into a bitmap, and DibToRgb then turns that into the
    // layout of Picture::rgb, so the result can be compared with it directly. A refused file is a
    // test failure and gives an empty result.
    DibImage image;
    const LoadError loaded = LoadPngMemory(file.data(), file.size(), image, DibLoadLimits{});
    if (loaded.kind != DibLoaded) {
        ADD_FAILURE() << "libpng refused the file: " << loaded.detail;
        return {};
    }
    Bytes rgb(static_cast<std::size_t>(image.Width()) * static_cast<std::size_t>(image.Height()) * 3);
    DibToRgb(image.pBits.get(), image.Width(), image.Height(), rgb.data());
    return rgb;
}

const char* KernelName(KernelSet k) { return k == KernelSet::Avx2 ? "AVX2" : "plain"; }

// Runs a test once with each kernel set and puts the set that was active before back afterwards,
// so the order of tests does not matter to the others.
class EachKernel : public ::testing::TestWithParam<KernelSet> {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and the test body is not run, so a set the processor lacks
        // is never made active.
        if (!KernelSetSupported(GetParam())) GTEST_SKIP() << "no " << KernelName(GetParam()) << " here";
        m_before = ActivePngFilterKernels();
        UsePngFilterKernels(GetParam());
    }
    void TearDown() override { UsePngFilterKernels(m_before); }

private:
    // TearDown runs even when SetUp skips; it then makes this initial value the active set.
    KernelSet m_before = KernelSet::Plain;
};

// GoogleTest builds the test names from these strings, so they must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Kernels, EachKernel, ::testing::Values(KernelSet::Plain, KernelSet::Avx2),
                         [](const auto& param) { return std::string(KernelName(param.param)); });

struct FilterCase {
    const char* name;
    Kind kind;
    std::int32_t width;
    std::int32_t height;
};

// Every row's filter byte is the one libpng picks, and the file is no larger
// than libpng's by more than the few bytes a part's flush costs.
TEST_P(EachKernel, FilterChoiceAgreesWithLibpng) {
    // Single rows and columns are here because fewer filters are allowed for them, as
    // DefaultFiltersFollowLibpngBySize shows. The mixed pictures make the choice change between
    // rows.
    const FilterCase cases[] = {
        {"noise", Kind::Noise, 37, 23},          {"ramp", Kind::Ramp, 41, 19},
        {"flat: all tie", Kind::Flat, 16, 9},    {"stripes", Kind::Stripes, 50, 12},
        {"halftone", Kind::Halftone, 64, 32},    {"noise above ramp", Kind::Mixed, 29, 30},
        {"1 x 1", Kind::Noise, 1, 1},            {"one row", Kind::Ramp, 45, 1},
        {"one column", Kind::Ramp, 1, 45},       {"one row of noise", Kind::Noise, 45, 1},
        {"one column of noise", Kind::Noise, 1, 45}, {"2 x 2", Kind::Mixed, 2, 2},
        {"wide", Kind::Mixed, 3001, 4},          {"tall", Kind::Ramp, 3, 700},
        {"odd width, vector tails", Kind::Noise, 11, 40}, {"ramp of 33", Kind::Ramp, 33, 33},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Picture p = Make(c.kind, c.width, c.height);
        const Bytes reference = WithLibpng(p);
        const Bytes ours = Encode(p);
        // Only the filter bytes are compared, not the files: deflating in parts gives other
        // compressed bytes than libpng does in one run.
        EXPECT_EQ(FilterBytes(ours, p), FilterBytes(reference, p));
        // The right filter byte over wrongly filtered data would pass the check above, so the
        // pixels are compared as well.
        EXPECT_EQ(Decoded(ours), p.rgb);
        EXPECT_LE(ours.size(), reference.size() + 16);
    }
}

// The vector loops against the plain ones on rows of every length around
// the 32-byte step, both pixel widths, and slices that start and end
// anywhere.
TEST(PngFilterKernels, VectorFormMatchesPlain) {
    if (!KernelSetSupported(KernelSet::Avx2)) GTEST_SKIP() << "no AVX2 here";
    const KernelSet before = ActivePngFilterKernels();
    Random random(7);
    // Lengths to 100 cover rows shorter than one vector step, exact multiples such as 32, 64 and
    // 96, and every tail length between them.
    for (std::size_t n = 1; n <= 100; ++n) {
        for (const int bpp : {1, 3}) {
            for (const Kind kind : {Kind::Noise, Kind::Ramp}) {
                Bytes row(n), prev(n);
                for (std::size_t i = 0; i < n; ++i) {
                    row[i] = static_cast<std::uint8_t>(kind == Kind::Noise ? random() : i * 3);
                    prev[i] = static_cast<std::uint8_t>(kind == Kind::Noise ? random() : i * 3 + 1);
                }
                // begin lies in 0 to n - 1 and end in begin to n, so the slice may be empty but
                // never leaves the row.
                const std::size_t begin = random() % n;
                const std::size_t end = begin + random() % (n - begin + 1);
                PngFilter chosen[2];
                Bytes applied[2][5];
                for (const KernelSet k : {KernelSet::Plain, KernelSet::Avx2}) {
                    const int at = k == KernelSet::Avx2 ? 1 : 0;
                    UsePngFilterKernels(k);
                    // The choice is made on the whole row, while the filter below is applied to a
                    // slice only, as when a part ends inside a row.
                    chosen[at] = ChoosePngFilter(row.data(), prev.data(), n, bpp, kAllPngFilters);
                    for (int f = 0; f < 5; ++f) {
                        // The guard byte is compared along with the slice, so a vector loop that
                        // stores too far differs from the plain one. An empty slice leaves just
                        // the guard.
                        applied[at][f].assign(end - begin + 1, 0xEE);  // one more: nothing written past end
                        ApplyPngFilter(static_cast<PngFilter>(f), row.data(), prev.data(), begin, end, bpp,
                                       applied[at][f].data());
                    }
                }
                ASSERT_EQ(chosen[0], chosen[1]) << "n " << n << " bpp " << bpp;
                for (int f = 0; f < 5; ++f) ASSERT_EQ(applied[0][f], applied[1][f]) << "filter " << f << " n " << n;
            }
        }
    }
    UsePngFilterKernels(before);
}

// The arguments are width, then height, and bit f of the mask allows filter type f: 0x03 is types
// 0 and 1, 0x05 is types 0 and 2. One row has no row above to predict from, and one column has no
// pixel to the left.
TEST(PngFilterKernels, DefaultFiltersFollowLibpngBySize) {
    EXPECT_EQ(DefaultPngFilters(5, 5), kAllPngFilters);
    EXPECT_EQ(DefaultPngFilters(5, 1), 0x03u);  // None, Sub
    EXPECT_EQ(DefaultPngFilters(1, 5), 0x05u);  // None, Up
    EXPECT_EQ(DefaultPngFilters(1, 1), 0x01u);
}

// partBytes counts filtered bytes, the filter byte included. In truecolour 13 pixels make a line
// of 13 * 3 + 1 = 40 bytes, so parts of 41 start one byte further into a line each time. A
// 301-pixel line is 904 bytes, so parts of 5000 hold about five and a half lines and stay well
// below deflate's 32768-byte window.
struct LayoutCase {
    const char* name;
    std::int32_t width;
    std::int32_t height;
    std::int64_t partBytes;  // 0: the default
};

// Part boundaries anywhere: inside a row, on a row's filter byte, parts
// shorter than the dictionary and longer than a row; the file decodes to the
// same pixels, in every mode, and its bytes do not depend on the threads.
const LayoutCase kLayouts[] = {
    {"1 x 1", 1, 1, 0},
    {"1 x 1, parts of one byte", 1, 1, 1},
    {"odd size, default parts", 13, 17, 0},
    {"odd size, parts of 7 bytes", 13, 17, 7},
    {"parts end on filter bytes", 13, 17, 40},  // a line is 40 bytes
    {"parts of a line and one", 13, 17, 41},
    {"very wide, parts inside rows", 20001, 3, 10007},
    {"very tall, parts across many rows", 3, 20001, 70001},
    {"parts smaller than the window", 301, 200, 5000},
    {"many default parts", 1500, 700, 0},
};

TEST(ParallelPng, DecodesToThePixelsForAnyPartLayout) {
    for (const LayoutCase& c : kLayouts) {
        SCOPED_TRACE(c.name);
        const Picture p = Make(Kind::Mixed, c.width, c.height, static_cast<unsigned>(c.width));
        // The palette runs need a picture of few colours; the mixed one would be refused there in
        // the larger layouts.
        Picture halftone = Make(Kind::Halftone, c.width, c.height);
        for (const bool fast : {false, true}) {
            PngEncodeOptions options;
            options.partBytes = c.partBytes;
            if (fast) {
                options.level = 1;
                options.filter = false;
            }
            const Bytes all = Encode(p, options);
            EXPECT_EQ(Decoded(all), p.rgb) << "fast " << fast;
            Bytes alone;
            {
                // The limit holds until the end of the block, so only this encoding runs on one
                // thread and the next loop round is parallel again.
                const ScopedThreadLimit one(1);
                alone = Encode(p, options);
            }
            EXPECT_EQ(all, alone) << "fast " << fast;
        }
        // The same partBytes cuts elsewhere once rows are packed. At 4 bits, 13 pixels take 7
        // bytes and the filter byte, so a 40-byte part holds five lines instead of one.
        PngEncodeOptions palette;
        palette.colours = PngColours::Palette;
        palette.partBytes = c.partBytes;
        EXPECT_EQ(Decoded(Encode(halftone, palette)), halftone.rgb);
        for (const int colours : {2, 4}) {  // 1 and 2 bits a pixel
            // Few needs a pixel for each colour, so the 1 x 1 layouts are passed over. The product
            // is taken in 64 bits.
            if (static_cast<std::int64_t>(c.width) * c.height < colours) continue;
            const Picture few = Few(colours, c.width, c.height, 9);
            EXPECT_EQ(Decoded(Encode(few, palette)), few.rgb) << colours << " colours";
        }
    }
}

// The chunks are the window's (signature, IHDR, IDATs, IEND), or with the
// palette an indexed IHDR (2 bits for 3 colours) and a PLTE of the colours
// in the order they first appear.
TEST(ParallelPng, WritesTheWindowsChunks) {
    const Picture p = Make(Kind::Ramp, 7, 5);
    const Bytes file = Encode(p);
    ASSERT_GE(file.size(), 8u);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 8), (Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
    const std::vector<Chunk> chunks = Chunks(file);
    ASSERT_GE(chunks.size(), 3u);
    EXPECT_EQ(chunks.front().type, "IHDR");
    // Width 7 and height 5 in big-endian order, 8 bits a sample, colour type 2 (truecolour), then
    // compression, filter method and interlace, all 0.
    EXPECT_EQ(chunks.front().data, (Bytes{0, 0, 0, 7, 0, 0, 0, 5, 8, 2, 0, 0, 0}));
    EXPECT_EQ(chunks.back().type, "IEND");
    for (std::size_t i = 1; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i].type, "IDAT");

    // Red, blue, red, then blue, white, blue: the first appearances are red, blue, white, which is
    // the PLTE expected below.
    Picture two{3, 2, {255, 0, 0, 0, 0, 255, 255, 0, 0, 0, 0, 255, 255, 255, 255, 0, 0, 255}};
    PngEncodeOptions palette;
    palette.colours = PngColours::Palette;
    const std::vector<Chunk> indexed = Chunks(Encode(two, palette));
    ASSERT_GE(indexed.size(), 4u);
    EXPECT_EQ(indexed[0].data, (Bytes{0, 0, 0, 3, 0, 0, 0, 2, 2, 3, 0, 0, 0}));  // 3 colours: 2 bits
    EXPECT_EQ(indexed[1].type, "PLTE");
    EXPECT_EQ(indexed[1].data, (Bytes{255, 0, 0, 0, 0, 255, 255, 255, 255}));
}

// A bitmap's own rows, bottom-up and blue first, read in place give the
// same file as the raster DibToRgb makes of them.
TEST(ParallelPng, ReadsABitmapsRowsInPlace) {
    // These widths need 39, 3 and 6003 bytes a row, and a bitmap pads rows to a multiple of four,
    // so each row ends in a padding byte that must not reach the file.
    for (const auto& [width, height] : {std::pair{13, 17}, std::pair{1, 1}, std::pair{2001, 5}}) {
        DibImage image = MakeDib24(width, height);
        const std::size_t stride = static_cast<std::size_t>(DibRowStride(width));
        Random random(static_cast<unsigned>(width));
        // Fills the padding too, so an encoder that took it for pixels would give a file different
        // from the raster's.
        for (std::size_t i = 0; i < stride * static_cast<std::size_t>(height); ++i) {
            image.pBits[i] = static_cast<BYTE>(random() % 4 == 0 ? random() : i / 7);
        }
        Picture raster{width, height, Bytes(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3)};
        DibToRgb(image.pBits.get(), width, height, raster.rgb.data());
        // The top row of the picture is the last one in memory, so the view starts there and steps
        // back by the stride.
        const RgbView rows{image.pBits.get() + stride * static_cast<std::size_t>(height - 1), width, height,
                           -static_cast<std::ptrdiff_t>(stride)};
        // Truecolour has to come first: the palette round masks the bitmap's pixels for good.
        for (const bool palette : {false, true}) {
            PngEncodeOptions options;
            options.partBytes = 1000;
            options.colours = palette ? PngColours::Palette : PngColours::Truecolour;
            if (palette) {  // 8 colours at most
                // Keeping only the top bit leaves 0 or 128 in a channel, so 2 * 2 * 2 colours. The
                // raster must then be made again, or it would still hold the old pixels.
                for (std::size_t i = 0; i < stride * static_cast<std::size_t>(height); ++i) image.pBits[i] &= 0x80;
                DibToRgb(image.pBits.get(), width, height, raster.rgb.data());
            }
            EXPECT_EQ(Encode(PngPixels{rows, true}, options), Encode(raster, options))
                << width << " palette " << palette;
        }
    }
}

// As a save's writer: a bitmap record and its raster give the same file
// (a part boundary falls inside a row here), and the results map to the
// save's stages.
TEST(ParallelPngWriter, WritesABitmapRecordAsItsRaster) {
    const LONG width = 2001;
    const LONG height = 60;
    DibImage image = MakeDib24(width, height);
    const std::size_t bytes = static_cast<std::size_t>(DibRowStride(width)) * static_cast<std::size_t>(height);
    Random random(5);
    for (std::size_t i = 0; i < bytes; ++i) image.pBits[i] = static_cast<BYTE>(random() % 8 == 0 ? random() : i / 5);
    Picture raster{width, height, Bytes(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3)};
    DibToRgb(image.pBits.get(), width, height, raster.rgb.data());
    SaveOptions options;
    options.pngWriter = PngWriter::Parallel;
    MemorySink fromRecord;
    MemorySink fromRaster;
    // The record is read bottom-up with blue first and the view top-down with red first, so equal
    // files show that SavePixels carries the row order and channel order through.
    ASSERT_TRUE(WritePngInParallel(fromRecord, SavePixels(image), options).Ok());
    ASSERT_TRUE(WritePngInParallel(fromRaster, SavePixels(raster.View()), options).Ok());
    EXPECT_EQ(fromRecord.bytes, fromRaster.bytes);
    EXPECT_EQ(Decoded(fromRecord.bytes), raster.rgb);

    options.pngColours = PngColours::Palette;
    MemorySink refused;
    EXPECT_EQ(WritePngInParallel(refused, SavePixels(image), options).stage, SaveStage::TooManyColours);
    // The refusal has to come before the signature, so that a save which cannot use the palette
    // leaves no partial output.
    EXPECT_TRUE(refused.bytes.empty());
    // Back to truecolour, or the next two cases would end with TooManyColours before they reached
    // the sink or the callback.
    options.pngColours = PngColours::Truecolour;
    MemorySink full;
    // Room for the signature and IHDR (8 + 25 bytes) but not for the picture, so the sink's errno
    // has to come back through the writer.
    full.failAfter = 100;
    const SaveError failed = WritePngInParallel(full, SavePixels(image), options);
    EXPECT_EQ(failed.stage, SaveStage::Write);
    EXPECT_EQ(failed.error, ENOSPC);
    options.progress = [](LONG, LONG) { return false; };
    MemorySink cancelled;
    EXPECT_EQ(WritePngInParallel(cancelled, SavePixels(image), options).stage, SaveStage::Cancelled);
}

struct ColourCase {
    int colours;
    std::int32_t width;
    std::int32_t height;
    int bits;  // the index's in the IHDR; 8: truecolour
};

// Indexed at the fewest bits the count needs, with a last byte only partly
// used in odd widths, the colours in the order they first appear; past 16
// colours the palette is refused, or truecolour when it was only wanted.
TEST(ParallelPng, PaletteTakesTheFewestBitsForItsColours) {
    // The counts sit on both sides of each step: 2 and 3 around one bit, 4 and 5 around two, 16
    // and 17 around the largest palette. Widths such as 9 at one bit or 13 at two bits leave the
    // last byte of a row partly filled.
    const ColourCase cases[] = {
        {1, 1, 1, 1},   {1, 9, 3, 1},   {2, 2, 1, 1},   {2, 7, 5, 1},    {2, 8, 2, 1},   {2, 17, 4, 1},
        {3, 3, 1, 2},   {3, 5, 7, 2},   {4, 4, 4, 2},   {4, 13, 3, 2},   {5, 5, 1, 4},   {8, 1, 11, 4},
        {8, 31, 9, 4},  {15, 15, 2, 4}, {16, 16, 1, 4}, {16, 33, 7, 4},  {17, 17, 1, 8}, {17, 6, 9, 8},
        {40, 41, 3, 8},
    };
    for (const ColourCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.colours) + " colours, " + std::to_string(c.width) + " x " +
                     std::to_string(c.height));
        Bytes order;
        const Picture p = Few(c.colours, c.width, c.height, static_cast<unsigned>(c.colours * 100 + c.width), &order);
        for (const PngColours colours : {PngColours::Palette, PngColours::PaletteWhenFew}) {
            PngEncodeOptions options;
            options.colours = colours;
            options.partBytes = 3;  // parts inside rows of every depth
            MemorySink sink;
            const PngEncodeResult result = EncodePng(PngPixels{p.View()}, options, sink);
            // Over 16 colours, Palette is an error, while PaletteWhenFew goes on to the checks
            // below and must give a truecolour file.
            if (c.bits == 8 && colours == PngColours::Palette) {
                EXPECT_EQ(result.status, PngEncodeStatus::TooManyColours);
                EXPECT_EQ(sink.writes, 0);  // refused before any byte
                continue;
            }
            ASSERT_TRUE(result.Ok());
            EXPECT_EQ(Decoded(sink.bytes), p.rgb);
            const std::vector<Chunk> chunks = Chunks(sink.bytes);
            ASSERT_GE(chunks.size(), 3u);
            ASSERT_EQ(chunks[0].data.size(), 13u);
            EXPECT_EQ(chunks[0].data[8], c.bits);
            // PNG colour type 2 is truecolour, 3 is indexed.
            EXPECT_EQ(chunks[0].data[9], c.bits == 8 ? 2 : 3);
            if (c.bits < 8) {
                EXPECT_EQ(chunks[1].type, "PLTE");
                EXPECT_EQ(chunks[1].data, order);
                // Rows unfiltered, of the packed length.
                const auto bits = static_cast<std::size_t>(c.width) * static_cast<std::size_t>(c.bits);
                // Rounds the row up to whole bytes and adds the filter byte: 13 pixels at 2 bits
                // are 26 bits, so 4 bytes, and the line is 5.
                const std::size_t line = (bits + 7) / 8 + 1;
                const Bytes raw = Inflated(sink.bytes, line * static_cast<std::size_t>(c.height));
                ASSERT_EQ(raw.size(), line * static_cast<std::size_t>(c.height));
                for (std::size_t at = 0; at < raw.size(); at += line) EXPECT_EQ(raw[at], 0);
            } else {
                EXPECT_NE(chunks[1].type, "PLTE");
            }
        }
    }
}

// Truecolour rows go unfiltered when asked to for a picture of few colours,
// and keep libpng's choice for one of many.
TEST(ParallelPng, LeavesFewColoursUnfiltered) {
    struct Case {
        const char* name;
        Picture picture;
        bool unfiltered;
    };
    // 16 and 17 colours mark the border from both sides; the halftone has 8 at most and the mixed
    // picture far more than 17.
    const Case cases[] = {
        {"halftone, 8 colours", Make(Kind::Halftone, 45, 21), true},
        {"16 colours", Few(16, 30, 11, 3), true},
        {"17 colours", Few(17, 30, 11, 3), false},
        {"noise above a ramp", Make(Kind::Mixed, 29, 30), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PngEncodeOptions options;
        options.unfilteredWhenFew = true;
        const Bytes file = Encode(c.picture, options);
        EXPECT_EQ(Decoded(file), c.picture.rgb);
        const Bytes types = FilterBytes(file, c.picture);
        if (c.unfiltered) {
            // Parentheses matter: this is height bytes of value 0, whereas braces would make a
            // list of two bytes.
            EXPECT_EQ(types, Bytes(static_cast<std::size_t>(c.picture.height), 0));
        } else {
            EXPECT_EQ(types, FilterBytes(WithLibpng(c.picture), c.picture));
        }
    }
}

// A sink that fails stops the encoding at once with its errno, and a
// progress callback that says stop cancels it; either way no more is written.
TEST(ParallelPng, StopsOnASinkFailureOrACancel) {
    // The filtered picture is 200 * 901 = 180200 bytes, about 44 parts of 4096. Noise hardly
    // compresses, so the file goes well past the largest limit below.
    const Picture p = Make(Kind::Noise, 300, 200);
    PngEncodeOptions options;
    options.partBytes = 4096;
    // 0 fails the very first write, 40 leaves room for little more than the signature and IHDR (33
    // bytes), and 20000 fails in the middle of the image data.
    for (const std::size_t failAfter : {std::size_t{0}, std::size_t{40}, std::size_t{20000}}) {
        MemorySink sink;
        sink.failAfter = failAfter;
        const PngEncodeResult result = EncodePng(PngPixels{p.View()}, options, sink);
        EXPECT_EQ(result.status, PngEncodeStatus::SinkFailed) << failAfter;
        EXPECT_EQ(result.error, ENOSPC);
        EXPECT_LE(sink.bytes.size(), failAfter);
    }
    int calls = 0;
    std::int32_t lastRows = 0;
    // Returns false on the third call. Exactly three calls then show that the encoder does not ask
    // again after a cancel, and the row count may stay level but never go back.
    options.progress = [&](std::int32_t rowsDone, std::int32_t rows) {
        EXPECT_EQ(rows, 200);
        EXPECT_GE(rowsDone, lastRows);
        lastRows = rowsDone;
        return ++calls < 3;
    };
    MemorySink sink;
    EXPECT_EQ(EncodePng(PngPixels{p.View()}, options, sink).status, PngEncodeStatus::Cancelled);
    EXPECT_EQ(calls, 3);
    EXPECT_LT(lastRows, 200);

    calls = 0;
    lastRows = 0;
    // Replaces the cancelling callback, which would stop this run at once. A run that completes
    // must have reported the full 200 rows last.
    options.progress = [&](std::int32_t rowsDone, std::int32_t) {
        lastRows = rowsDone;
        ++calls;
        return true;
    };
    MemorySink whole;
    EXPECT_TRUE(EncodePng(PngPixels{p.View()}, options, whole).Ok());
    EXPECT_EQ(lastRows, 200);
}

TEST(ParallelPng, RefusesNoImageAndABadLevel) {
    MemorySink sink;
    EXPECT_EQ(EncodePng(PngPixels{RgbView{}}, {}, sink).status, PngEncodeStatus::NoImage);
    const Picture p = Make(Kind::Noise, 2, 2);
    PngEncodeOptions options;
    // zlib's levels end at 9, so its deflate setup refuses 10. Both refusals share the sink, and
    // the count below shows that neither wrote to it.
    options.level = 10;
    EXPECT_EQ(EncodePng(PngPixels{p.View()}, options, sink).status, PngEncodeStatus::ZlibFailed);
    EXPECT_EQ(sink.writes, 0);
}

// An independent decoder (zlib and the filters in a few lines of Python,
// and PIL) reads back the pixels of every mode and part layout.
TEST(ParallelPng, AnIndependentDecoderReadsTheFiles) {
    const std::string source = DOTVEIL_SOURCE_DIR;
    // mkdtemp overwrites the six X characters in place with a unique suffix, so the string must be
    // writable and end in them.
    std::string pattern = ::testing::TempDir() + "dotveil_png_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    // Writes a file and the pixels it must decode to under one name. The streams are temporaries,
    // closed at the end of their statement, so the files are complete before the script starts.
    const auto put = [&](const std::string& name, const Bytes& png, const Bytes& rgb) {
        std::ofstream(dir / (name + ".png"), std::ios::binary)
            .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
        std::ofstream(dir / (name + ".rgb"), std::ios::binary)
            .write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
    };
    int n = 0;
    for (const LayoutCase& c : kLayouts) {
        // Of the layouts only 1500 x 700, with 1050000 pixels, is over the limit; 301 x 200 has
        // 60200 and stays.
        if (static_cast<std::int64_t>(c.width) * c.height > 100000) continue;  // the Python filters are slow
        const Picture p = Make(Kind::Mixed, c.width, c.height, 3);
        const Picture halftone = Make(Kind::Halftone, c.width, c.height, 4);
        PngEncodeOptions options;
        options.partBytes = c.partBytes;
        // Only this line advances n, so the files made from one layout share its number and differ
        // in the suffix.
        put(std::to_string(++n) + "-default", Encode(p, options), p.rgb);
        PngEncodeOptions fast = options;
        fast.level = 1;
        fast.filter = false;
        put(std::to_string(n) + "-fast", Encode(p, fast), p.rgb);
        PngEncodeOptions palette = options;
        palette.colours = PngColours::PaletteWhenFew;
        put(std::to_string(n) + "-palette", Encode(halftone, palette), halftone.rgb);
        for (const int colours : {2, 3}) {  // 1 and 2 bits a pixel
            if (static_cast<std::int64_t>(c.width) * c.height < colours) continue;
            const Picture few = Few(colours, c.width, c.height, 5);
            put(std::to_string(n) + "-palette-" + std::to_string(colours), Encode(few, palette), few.rgb);
        }
    }
    // Debian's interpreter, which has the packaged PIL (scripts/setup-deps.sh --test).
    const std::string command = "/usr/bin/python3 '" + source + "/tests/image/check_png.py' '" + dir.string() + "'";
    // system gives 0 only when the script ran and exited with 0. EXPECT lets the test go on to
    // remove the directory after a failure.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    // With an error code passed in, remove_all does not throw, so leftover files cannot fail the
    // test.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

}  // namespace
