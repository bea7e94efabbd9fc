// The cover halftoned a band of rows at a time (image/BandStream.h with
// EmbedWatermarkBand) against the whole-picture path (EmbedWatermarkInPlace,
// then the same writer): the same bytes, whatever the sizes, the bands, the
// file's row order and depth, and the PNG encoder's parts and windows.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cctype>
#include <unistd.h>
#include <string>
#include <vector>

#include "image/BandStream.h"
#include "image/ByteSink.h"
#include "image/ByteSource.h"
#include "image/Dib.h"
#include "image/DibWriters.h"
#include "image/ParallelPng.h"
#include "image/ParallelPngWriter.h"
#include "tests/image/BmpBuilder.h"
#include "watermark/Embed.h"

using namespace testbmp;

namespace {

// Each case builds a cover bitmap in memory and sends it down two paths, Banded and Whole, which
// share one Case, one mark and the settings from OptionsFor, so that a byte difference points to
// the banding itself. Banded pulls rows through a DibRowReader and halftones each band in a
// callback while the stream is written; Whole loads everything, embeds once and then encodes. The
// failure tests save to real paths instead, with a source that breaks part way, and check what is
// left on disk. A last test covers the input that the reader opens but does not offer in bands.
struct MemorySink : ByteSink {
    Bytes bytes;
    bool Write(const void* data, std::size_t size) override {
        const auto* p = static_cast<const BYTE*>(data);
        bytes.insert(bytes.end(), p, p + size);
        return true;
    }
};

enum class Scene { Colours, Grey };

// A negative height marks a top-down file, so the same flag must also go to the row builder or the
// header and the row order would disagree. The scene matters for 24-bit covers only; an 8-bit
// cover takes palette indices that wrap at 256.
Bytes Cover(LONG width, LONG height, WORD bits, bool topDown, Scene scene) {
    BmpFields f;
    f.width = width;
    f.height = topDown ? -height : height;
    f.bitCount = bits;
    const auto grey = [](LONG x, LONG y) { return static_cast<BYTE>((x * 5 + y * 3) & 0xFF); };
    if (bits == 8) {
        f.colourTable = Palette256();
        f.pixels = Rows8(width, height, [&](LONG x, LONG y) { return static_cast<BYTE>(x * 7 + y * 13); }, topDown, 0xA5);
    } else {
        f.pixels = Rows24(
            width, height,
            [&](LONG x, LONG y) {
                // Equal channels keep the cover free of colour, which the two-colour PNG case
                // depends on.
                if (scene == Scene::Grey) return Rgb{grey(x, y), grey(x, y), grey(x, y)};
                return Pattern(x, y);
            },
            topDown, 0xA5);  // alignment bytes the halftone must make 0
    }
    return BuildBmp(f);
}

// The mark is 7 by 5, so it is larger than the smallest covers and repeats out of step with bands
// of four rows. Its top row starts light, dark, dark, light: x * 3 gives 0, 3, 6, 9, which modulo
// 4 is 0, 3, 2, 1, and values below 2 are light.
DibImage Mark() {
    BmpFields f;
    f.width = 7;
    f.height = 5;
    f.pixels = Rows24(7, 5, [](LONG x, LONG y) { return (x * 3 + y) % 4 < 2 ? Rgb{250, 250, 250} : Rgb{5, 5, 5}; });
    const Bytes bytes = BuildBmp(f);
    DibImage mark;
    EXPECT_TRUE(LoadDibMemory(bytes.data(), bytes.size(), mark).Ok());
    return mark;
}

enum class Png { Default, Truecolour, Fast, Palette };

// The palette-when-few setting is the starting point. Truecolour and Palette replace it, while
// Fast keeps it and changes only the compression level and the filter.
SaveOptions OptionsFor(Png png) {
    SaveOptions o;
    o.pngWriter = PngWriter::Parallel;
    o.pngUnfilteredWhenFew = true;
    o.pngColours = PngColours::PaletteWhenFew;
    if (png == Png::Truecolour) o.pngColours = PngColours::Truecolour;
    if (png == Png::Palette) o.pngColours = PngColours::Palette;
    if (png == Png::Fast) {
        o.pngCompressionLevel = 1;
        o.pngNoFilter = true;
    }
    return o;
}

struct Case {
    const char* name;
    LONG width;
    LONG height;
    WORD bits;
    bool topDown;
    // A multiple of four in every case; the picture's last band may be shorter, as 17 rows in
    // bands of 4 end with a band of one row.
    LONG bandRows;
    SaveFormat format;
    Png png;
    std::int64_t partBytes;   // 0: the encoder's own
    // Read by the banded path only, so the output must not depend on it.
    std::int64_t windowParts;  // 0: one per thread
    Scene scene;
};

// Sizes are chosen so that bands and parts end in different places. In the grey case a row of 64
// pixels at one bit is 8 bytes plus a filter byte, so a 90-byte part holds 10 rows while a band
// holds 8.
const Case kCases[] = {
    {"one pixel to BMP", 1, 1, 24, false, 4, SaveFormat::Bmp, Png::Default, 0, 0, Scene::Colours},
    {"fewer rows than a block", 5, 3, 24, false, 4, SaveFormat::Bmp, Png::Default, 0, 0, Scene::Colours},
    {"odd sizes, bands of one block row", 13, 17, 24, false, 4, SaveFormat::Bmp, Png::Default, 0, 0, Scene::Colours},
    {"8-bit top-down to BMP", 13, 17, 8, true, 8, SaveFormat::Bmp, Png::Default, 0, 0, Scene::Colours},
    {"band larger than the picture", 9, 6, 24, true, 64, SaveFormat::Bmp, Png::Default, 0, 0, Scene::Colours},
    {"one pixel to PNG", 1, 1, 24, false, 4, SaveFormat::Png, Png::Default, 0, 0, Scene::Colours},
    {"palette, parts inside rows, windows of one part", 31, 29, 24, false, 12, SaveFormat::Png, Png::Default, 37, 1,
     Scene::Colours},
    {"palette, bands across parts", 33, 50, 24, false, 4, SaveFormat::Png, Png::Palette, 200, 2, Scene::Colours},
    {"grey: two colours at one bit", 64, 41, 24, false, 8, SaveFormat::Png, Png::Default, 90, 1, Scene::Grey},
    {"8-bit to truecolour, unfiltered", 31, 29, 8, false, 4, SaveFormat::Png, Png::Truecolour, 100, 1,
     Scene::Colours},
    {"top-down, fast", 101, 67, 24, true, 16, SaveFormat::Png, Png::Fast, 1000, 3, Scene::Colours},
    {"one row of parts", 257, 9, 24, false, 4, SaveFormat::Png, Png::Default, 0, 0, Scene::Colours},
};

Bytes Whole(const Bytes& file, const DibImage& mark, const Case& c) {
    DibImage cover;
    EXPECT_TRUE(LoadDibMemory(file.data(), file.size(), cover).Ok());
    EmbedWatermarkInPlace(cover, mark);
    const SaveOptions options = OptionsFor(c.png);
    MemorySink sink;
    if (c.format == SaveFormat::Bmp) {
        char* data = nullptr;
        std::size_t size = 0;
        std::FILE* stream = open_memstream(&data, &size);
        EXPECT_TRUE(WriteDibToStream(stream, "whole", SaveFormat::Bmp, cover, options).Ok());
        // The stream must be closed before data and size are used, because open_memstream settles
        // them only on a flush or close. The buffer then belongs to the caller, hence the free
        // below.
        std::fclose(stream);
        Bytes bytes(data, data + size);
        std::free(data);
        return bytes;
    }
    // The encoder is called directly here so that the case's part size can be set on its options;
    // both paths must cut the parts alike to give equal bytes.
    PngEncodeOptions encode = PngEncodeOptionsOf(options);
    encode.partBytes = c.partBytes;
    const auto stride = static_cast<std::ptrdiff_t>(DibRowStride(cover.Width()));
    // The view starts at the last stored row and steps backwards, turning bottom-up storage into
    // top-down order. With 17 rows of 40 bytes it begins at offset 640 and moves by -40.
    const PngPixels pixels{RgbView{cover.pBits.get() + stride * (cover.Height() - 1), cover.Width(), cover.Height(), -stride},
                           true};
    EXPECT_TRUE(EncodePng(pixels, encode, sink).Ok());
    return sink.bytes;
}

BandSaveResult Banded(ByteSource& source, const DibImage& mark, const Case& c, Bytes& out) {
    DibRowReader reader;
    EXPECT_TRUE(reader.Open(source, DibLoadLimits{}).Ok());
    // The plane is made once for the full picture size and used by every band. The callback holds
    // it by reference, so it must outlive the write.
    const auto plane = WatermarkPlaneFor(reader.Width(), reader.Height(), mark);
    const LONG width = reader.Width();
    const BandWork work = [&](BYTE* top, std::ptrdiff_t stride, LONG first, LONG rows) {
        // The band's first row is passed on so that the pattern continues from the band before
        // instead of starting again at its top.
        EmbedWatermarkBand(top, stride, plane.get(), width, first, rows);
    };
    BandPlan plan;
    plan.bandRows = c.bandRows;
    plan.maxColours = 8;
    plan.pngPartBytes = c.partBytes;
    plan.pngWindowParts = c.windowParts;
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* stream = open_memstream(&data, &size);
    const BandSaveResult result = WriteBandsToStream(stream, "banded", c.format, reader, work, OptionsFor(c.png), plan);
    std::fclose(stream);
    out.assign(data, data + size);
    std::free(data);
    return result;
}

class BandEmbed : public testing::TestWithParam<Case> {};

TEST_P(BandEmbed, GivesTheWholePicturesBytes) {
    const Case& c = GetParam();
    const Bytes file = Cover(c.width, c.height, c.bits, c.topDown, c.scene);
    const DibImage mark = Mark();
    MemorySource source(file.data(), file.size());
    Bytes banded;
    const BandSaveResult result = Banded(source, mark, c, banded);
    ASSERT_TRUE(result.Ok()) << LoadKindName(result.load.kind) << " " << static_cast<int>(result.save.stage);
    const Bytes whole = Whole(file, mark, c);
    // Two empty results would compare equal, so an empty reference has to fail first.
    ASSERT_FALSE(whole.empty());
    EXPECT_EQ(banded, whole);
}

INSTANTIATE_TEST_SUITE_P(Cases, BandEmbed, testing::ValuesIn(kCases), [](const auto& param) {
    std::string name;
    // Test names may hold only letters, digits and underscores and must be unique, so two case
    // names that differ only in punctuation would clash. The cast keeps isalnum defined for
    // negative char values.
    for (const char* p = param.param.name; *p != '\0'; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
});

// Reads fail from `failAt` on, as a disk error part way through the file would.
class FailingSource final : public ByteSource {
public:
    FailingSource(const Bytes& bytes, std::uint64_t failAt) : m_memory(bytes.data(), bytes.size()), m_failAt(failAt) {}
    void SeekTo(std::uint64_t offset) override { m_memory.SeekTo(offset); }
    std::size_t Read(BYTE* buffer, std::size_t count) override { return m_memory.Read(buffer, count); }
    std::size_t ReadAt(std::uint64_t offset, BYTE* buffer, std::size_t count) const override {
        // The end of the range decides: a read that starts before the limit but crosses it fails
        // whole, and one that ends exactly on it succeeds. Only positioned reads are checked;
        // SeekTo and Read pass straight through.
        if (offset + count > m_failAt) {
            // The error code is recorded before returning, and the test expects to find it again
            // in the load result.
            Fail(EIO);
            return 0;
        }
        return m_memory.ReadAt(offset, buffer, count);
    }
    std::uint64_t Size() const override { return m_memory.Size(); }

private:
    MemorySource m_memory;
    std::uint64_t m_failAt;
};

// A read that fails after the first band leaves the existing file as it was,
// and nothing beside it, for either format.
TEST(BandEmbedFailure, ReadErrorKeepsTheOldFile) {
    const Bytes file = Cover(40, 40, 24, false, Scene::Colours);
    const DibImage mark = Mark();
    // The process id keeps parallel runs apart; the entry count at the end needs a directory
    // nobody else writes to.
    const auto dir = std::filesystem::temp_directory_path() / ("dotveil-bands-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (const SaveFormat format : {SaveFormat::Bmp, SaveFormat::Png}) {
        const std::string path = (dir / (format == SaveFormat::Bmp ? "out.bmp" : "out.png")).string();
        { std::ofstream(path) << "old"; }
        // The bottom band (first for a bitmap) and the top one (first for a
        // PNG) lie at either end of the rows: fail past the middle.
        FailingSource source(file, 54 + file.size() / 2);
        DibRowReader reader;
        ASSERT_TRUE(reader.Open(source, DibLoadLimits{}).Ok());
        const auto plane = WatermarkPlaneFor(40, 40, mark);
        const BandWork work = [&](BYTE* top, std::ptrdiff_t stride, LONG first, LONG rows) {
            EmbedWatermarkBand(top, stride, plane.get(), 40, first, rows);
        };
        BandPlan plan;
        plan.bandRows = 8;
        const BandSaveResult result = SaveBands(SaveTarget{path, format}, reader, work, OptionsFor(Png::Default), plan);
        EXPECT_EQ(result.load.kind, DibReadFailed);
        EXPECT_EQ(result.load.error, EIO);
        EXPECT_FALSE(result.save.Ok());
        std::string kept;
        // Reads a single word, so a truncated or replaced file would not give the old text.
        std::ifstream(path) >> kept;
        EXPECT_EQ(kept, "old");
    }
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 2u);  // the two old files, no temporary
    std::filesystem::remove_all(dir);
}

// Run-length rows are decoded from the bottom in order only: not banded.
TEST(BandEmbedFailure, RunLengthIsNotBanded) {
    BmpFields f;
    f.width = 4;
    f.height = 2;
    f.bitCount = 8;
    f.compression = BI_RLE8;
    f.colourTable = Palette256();
    // Two encoded rows: a run of four pixels of index 1, an end-of-line mark, a run of four of
    // index 2, and the end-of-bitmap mark.
    f.pixels = {4, 1, 0, 0, 4, 2, 0, 1};
    const Bytes file = BuildBmp(f);
    MemorySource source(file.data(), file.size());
    DibRowReader reader;
    // Opening succeeds even for this file, so a caller has to ask Banded() as well before it takes
    // the banded path.
    ASSERT_TRUE(reader.Open(source, DibLoadLimits{}).Ok());
    EXPECT_FALSE(reader.Banded());
}

}  // namespace
