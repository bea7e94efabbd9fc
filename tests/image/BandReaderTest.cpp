// The PNG, JPEG and TIFF band readers under the band save
// (image/BandStream.h) against the whole load and the whole-picture writer:
// the same bytes in a bitmap (placed from a decoder's top-down rows) and in
// a PNG, whatever the sizes, the bands and the files' layouts; and a file
// that fails part way leaves the existing output as it was.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "image/BandStream.h"
#include "image/ByteSink.h"
#include "image/ByteSource.h"
#include "image/Dib.h"
#include "image/DibWriters.h"
#include "image/ImageInput.h"
#include "image/JpegReader.h"
#include "image/ParallelPng.h"
#include "image/ParallelPngWriter.h"
#include "image/PngReader.h"
#include "image/TiffReader.h"
#include "tests/image/PngBuilder.h"
#include "tests/image/ScanBuilders.h"
#include "tests/image/StreamedSource.h"

namespace {

using testbmp::Bytes;
using testbmp::Rgb;
namespace fs = std::filesystem;

enum class Kind { Png, Jpeg, Tiff };

struct Case {
    const char* name;
    Kind kind;
    int width;
    int height;
    LONG bandRows;
    SaveFormat format;
    bool fewColours;  // the work leaves 8 colours (a palette PNG, counted first) or keeps them all
    // The file's layout: a PNG's colour type and depth; a JPEG's subsampling
    // or CMYK; a TIFF's rows a strip (0: one strip), tile side and codec.
    int pngColourType = PNG_COLOR_TYPE_RGB;
    int pngDepth = 8;
    bool subsampled = false;
    bool cmyk = false;
    std::uint32_t rowsPerStrip = 0;
    std::uint32_t tile = 0;
    std::uint16_t compression = COMPRESSION_NONE;
    bool noise = false;  // a picture that compresses badly, for files larger than a reader's buffer
};

const Case kCases[] = {
    {"png one pixel to BMP", Kind::Png, 1, 1, 4, SaveFormat::Bmp, true},
    {"png odd sizes, bands of a block row, to BMP", Kind::Png, 13, 17, 4, SaveFormat::Bmp, false},
    {"png band larger than the picture", Kind::Png, 9, 6, 64, SaveFormat::Bmp, false},
    {"png grey 16-bit to a palette PNG", Kind::Png, 31, 29, 8, SaveFormat::Png, true, PNG_COLOR_TYPE_GRAY, 16},
    {"png palette with alpha to truecolour", Kind::Png, 33, 21, 4, SaveFormat::Png, false, PNG_COLOR_TYPE_PALETTE, 4},
    {"jpeg one pixel to BMP", Kind::Jpeg, 1, 1, 4, SaveFormat::Bmp, false},
    {"jpeg 4:2:0, bands inside its block rows, to BMP", Kind::Jpeg, 37, 35, 4, SaveFormat::Bmp, false, 0, 0, true},
    {"jpeg to a palette PNG", Kind::Jpeg, 40, 27, 12, SaveFormat::Png, true},
    {"jpeg CMYK to truecolour", Kind::Jpeg, 19, 23, 8, SaveFormat::Png, false, 0, 0, false, true},
    {"tiff one strip to BMP", Kind::Tiff, 13, 17, 4, SaveFormat::Bmp, false},
    {"tiff strips of 3 rows, LZW, bands across them", Kind::Tiff, 29, 31, 8, SaveFormat::Bmp, false, 0, 0, false,
     false, 3, 0, COMPRESSION_LZW},
    {"tiff strips to a palette PNG", Kind::Tiff, 27, 19, 4, SaveFormat::Png, true, 0, 0, false, false, 5},
    {"tiff tiles to BMP", Kind::Tiff, 40, 35, 8, SaveFormat::Bmp, false, 0, 0, false, false, 0, 16},
};

Rgb Noise(int x, int y) {
    const auto h = (static_cast<std::uint32_t>(x) * 73856093u ^ static_cast<std::uint32_t>(y) * 19349663u) * 2654435761u;
    return Rgb{static_cast<BYTE>(h >> 24), static_cast<BYTE>(h >> 16), static_cast<BYTE>(h >> 8)};
}

struct MemorySink : ByteSink {
    Bytes bytes;
    bool Write(const void* data, std::size_t size) override {
        const auto* p = static_cast<const BYTE*>(data);
        bytes.insert(bytes.end(), p, p + size);
        return true;
    }
};

// Noise written by the parallel encoder (libpng's rows of the builder are too regular to be large).
Bytes NoisePng(int width, int height) {
    std::vector<BYTE> rgb;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Rgb p = Noise(x, y);
            rgb.insert(rgb.end(), {p.r, p.g, p.b});
        }
    }
    MemorySink sink;
    EXPECT_TRUE(EncodePng(PngPixels{RgbView{rgb.data(), width, height, 3 * width}, false}, PngEncodeOptions{}, sink).Ok());
    return sink.bytes;
}

Bytes FileFor(const Case& c) {
    const auto picture = [&c](int x, int y) { return c.noise ? Noise(x, y) : testscan::Busy(x, y); };
    switch (c.kind) {
        case Kind::Png: {
            if (c.noise) return NoisePng(c.width, c.height);
            testpng::PngForm form{"band", static_cast<png_uint_32>(c.width), static_cast<png_uint_32>(c.height),
                                  c.pngColourType, c.pngDepth};
            form.transparency = c.pngColourType == PNG_COLOR_TYPE_PALETTE;
            return testpng::BuildPng(form);
        }
        case Kind::Jpeg: {
            testscan::JpegForm form;
            form.width = c.width;
            form.height = c.height;
            form.subsampled = c.subsampled;
            form.quality = 90;
            if (c.cmyk) form.kind = testscan::JpegKind::Cmyk;
            return testscan::EncodeJpeg(form, picture);
        }
        case Kind::Tiff: {
            testscan::TiffForm form;
            form.width = static_cast<std::uint32_t>(c.width);
            form.height = static_cast<std::uint32_t>(c.height);
            form.rowsPerStrip = c.rowsPerStrip;
            form.tile = c.tile;
            form.compression = c.compression;
            return testscan::EncodeTiff(form, picture);
        }
    }
    return {};
}

std::unique_ptr<BandReader> OpenReader(Kind kind, ByteSource& source, LoadError& opened) {
    switch (kind) {
        case Kind::Png: {
            auto r = std::make_unique<PngRowReader>();
            opened = r->Open(source, DibLoadLimits{});
            return r;
        }
        case Kind::Jpeg: {
            auto r = std::make_unique<JpegRowReader>();
            opened = r->Open(source, DibLoadLimits{});
            return r;
        }
        case Kind::Tiff: {
            auto r = std::make_unique<TiffRowReader>();
            opened = r->Open(source, DibLoadLimits{});
            return r;
        }
    }
    return nullptr;
}

// A work that depends on where each pixel lies, so that a band worked at
// the wrong rows shows: a threshold to 0 or 255 (8 colours) or an exclusive or.
BandWork WorkFor(LONG width, bool few) {
    return [width, few](BYTE* top, std::ptrdiff_t stride, LONG first, LONG rows) {
        for (LONG r = 0; r < rows; ++r) {
            BYTE* row = top + stride * r;
            for (LONG i = 0; i < 3 * width; ++i) {
                const auto key = static_cast<BYTE>((i * 13 + (first + r) * 7) & 0xFF);
                row[i] = few ? (static_cast<BYTE>(row[i] ^ key) >= 128 ? 255 : 0) : static_cast<BYTE>(row[i] ^ key);
            }
        }
    };
}

SaveOptions OptionsFor(const Case& c) {
    SaveOptions o;
    o.pngWriter = PngWriter::Parallel;
    o.pngUnfilteredWhenFew = true;
    o.pngColours = c.fewColours ? PngColours::PaletteWhenFew : PngColours::Truecolour;
    o.pngNoFilter = !c.fewColours;  // many colours: only unfiltered rows go by bands
    return o;
}

Bytes Whole(const Bytes& file, const Case& c) {
    DibImage image;
    EXPECT_TRUE(LoadImageMemory(file.data(), file.size(), image, DibLoadLimits{}).Ok());
    const auto stride = static_cast<std::ptrdiff_t>(DibRowStride(image.Width()));
    BYTE* top = image.pBits.get() + stride * (image.Height() - 1);
    WorkFor(image.Width(), c.fewColours)(top, -stride, 0, image.Height());
    const SaveOptions options = OptionsFor(c);
    if (c.format == SaveFormat::Bmp) {
        char* data = nullptr;
        std::size_t size = 0;
        std::FILE* stream = open_memstream(&data, &size);
        EXPECT_TRUE(WriteDibToStream(stream, "whole", SaveFormat::Bmp, image, options).Ok());
        std::fclose(stream);
        Bytes bytes(data, data + size);
        std::free(data);
        return bytes;
    }
    MemorySink sink;
    const PngPixels pixels{RgbView{top, image.Width(), image.Height(), -stride}, true};
    EXPECT_TRUE(EncodePng(pixels, PngEncodeOptionsOf(options), sink).Ok());
    return sink.bytes;
}

class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& tag)
        : m_dir(fs::temp_directory_path() / ("dotveil-" + tag + "-" + std::to_string(::getpid()))) {
        fs::create_directories(m_dir);
    }
    ~ScratchFolder() {
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }
    std::string Path(const std::string& name) const { return (m_dir / name).string(); }
    std::size_t Entries() const {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(m_dir)) ++n;
        return n;
    }

private:
    fs::path m_dir;
};

class BandReaders : public testing::TestWithParam<Case> {};

TEST_P(BandReaders, GiveTheWholeLoadsBytes) {
    const Case& c = GetParam();
    const Bytes file = FileFor(c);
    ASSERT_FALSE(file.empty());
    // Through positional reads only, as a file is read.
    StreamedSource source(file.data(), file.size());
    LoadError opened;
    const std::unique_ptr<BandReader> reader = OpenReader(c.kind, source, opened);
    ASSERT_TRUE(opened.Ok()) << opened.detail;
    ASSERT_TRUE(reader->Banded());
    ASSERT_EQ(reader->Width(), c.width);
    ASSERT_EQ(reader->Height(), c.height);
    BandPlan plan;
    plan.bandRows = c.bandRows;
    plan.maxColours = c.fewColours ? 8 : 0;
    plan.pngPartBytes = 97;  // parts that end inside rows
    plan.pngWindowParts = 2;
    const ScratchFolder folder("band-readers");
    const std::string path = folder.Path(c.format == SaveFormat::Bmp ? "out.bmp" : "out.png");
    const BandSaveResult result = SaveBands(SaveTarget{path, c.format}, *reader, WorkFor(c.width, c.fewColours),
                                            OptionsFor(c), plan);
    ASSERT_TRUE(result.Ok()) << LoadKindName(result.load.kind) << " " << result.load.detail << " "
                             << static_cast<int>(result.save.stage);
    const Bytes whole = Whole(file, c);
    ASSERT_FALSE(whole.empty());
    if (c.format == SaveFormat::Png) {
        // The whole encoder's own parts give the same pixels in other
        // chunks: compare with parts of the same size.
        MemorySink sink;
        DibImage image;
        ASSERT_TRUE(LoadImageMemory(file.data(), file.size(), image, DibLoadLimits{}).Ok());
        const auto stride = static_cast<std::ptrdiff_t>(DibRowStride(image.Width()));
        BYTE* top = image.pBits.get() + stride * (image.Height() - 1);
        WorkFor(image.Width(), c.fewColours)(top, -stride, 0, image.Height());
        PngEncodeOptions encode = PngEncodeOptionsOf(OptionsFor(c));
        encode.partBytes = plan.pngPartBytes;
        ASSERT_TRUE(EncodePng(PngPixels{RgbView{top, image.Width(), image.Height(), -stride}, true}, encode, sink).Ok());
        EXPECT_EQ(testscan::ReadWholeFile(path), sink.bytes);
    } else {
        EXPECT_EQ(testscan::ReadWholeFile(path), whole);
    }
    EXPECT_EQ(folder.Entries(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, BandReaders, testing::ValuesIn(kCases), [](const auto& param) {
    std::string name;
    for (const char* p = param.param.name; *p != '\0'; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
});

// Files whose rows cannot come a band at a time are told apart at Open,
// with their size, so the caller loads them whole.
TEST(BandReadersWhole, InterlacedProgressiveAndTurnedFilesAreNotBanded) {
    testpng::PngForm interlaced{"i", 9, 7, PNG_COLOR_TYPE_RGB, 8, true};
    testscan::JpegForm progressive;
    progressive.width = 9;
    progressive.height = 7;
    progressive.progressive = true;
    testscan::JpegForm turned = progressive;
    turned.progressive = false;
    turned.orientation = 6;
    testscan::JpegForm separate = turned;
    separate.orientation = 0;
    separate.separateScans = true;
    testscan::TiffForm turnedTiff;
    turnedTiff.width = 9;
    turnedTiff.height = 7;
    turnedTiff.orientation = 5;
    const struct {
        const char* name;
        Kind kind;
        Bytes file;
    } files[] = {
        {"interlaced PNG", Kind::Png, testpng::BuildPng(interlaced)},
        {"progressive JPEG", Kind::Jpeg, testscan::EncodeJpeg(progressive, testscan::Busy)},
        {"turned JPEG", Kind::Jpeg, testscan::EncodeJpeg(turned, testscan::Busy)},
        {"JPEG of a scan a component", Kind::Jpeg, testscan::EncodeJpeg(separate, testscan::Busy)},
        {"turned TIFF", Kind::Tiff, testscan::EncodeTiff(turnedTiff, testscan::Busy)},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        StreamedSource source(f.file.data(), f.file.size());
        LoadError opened;
        const std::unique_ptr<BandReader> reader = OpenReader(f.kind, source, opened);
        EXPECT_TRUE(opened.Ok()) << opened.detail;
        EXPECT_FALSE(reader->Banded());
    }
}

// Reads of bytes [from, to) fail, as a bad stretch of a disk would: a TIFF's
// directory after its pixels still reads.
class StretchFailingSource final : public ByteSource {
public:
    StretchFailingSource(const Bytes& bytes, std::uint64_t from, std::uint64_t to)
        : m_bytes(bytes), m_from(from), m_to(to) {}
    void SeekTo(std::uint64_t offset) override { m_pos = offset; }
    std::size_t Read(BYTE* buffer, std::size_t count) override {
        const std::size_t got = ReadAt(m_pos, buffer, count);
        m_pos += got;
        return got;
    }
    std::size_t ReadAt(std::uint64_t offset, BYTE* buffer, std::size_t count) const override {
        if (offset >= m_bytes.size()) return 0;
        const std::size_t n = std::min<std::size_t>(count, m_bytes.size() - static_cast<std::size_t>(offset));
        if (offset < m_to && offset + n > m_from) {
            Fail(EIO);
            return 0;
        }
        std::memcpy(buffer, m_bytes.data() + offset, n);
        return n;
    }
    std::uint64_t Size() const override { return m_bytes.size(); }

private:
    const Bytes& m_bytes;
    std::uint64_t m_from;
    std::uint64_t m_to;
    std::uint64_t m_pos = 0;
};

// A file that fails part way (cut short, or a read error past its first
// bands) fails the save with the whole load's own refusal, and the existing
// file stays as it was with nothing beside it, in either output format.
TEST(BandReadersFailure, AFileThatFailsPartWayKeepsTheOldFile) {
    Case png = kCases[1];
    Case jpeg = kCases[6];
    Case tiff = kCases[10];
    for (Case* c : {&png, &jpeg, &tiff}) {
        // Larger than the readers' buffers of 64 KiB, so the first bands come before the fault.
        c->width = 400;
        c->height = 400;
        c->noise = true;
        c->fewColours = false;
    }
    enum class Fault { Cut, ReadError };
    const struct {
        const Case* c;
        Fault fault;
    } runs[] = {{&png, Fault::Cut}, {&png, Fault::ReadError}, {&jpeg, Fault::Cut}, {&jpeg, Fault::ReadError},
                {&tiff, Fault::ReadError}};
    for (const auto& run : runs) {
        const Bytes file = FileFor(*run.c);
        // Past two thirds of the file, after the first bands (a TIFF's
        // pixels lie before its directory: from a third of them on).
        const std::size_t at = run.c->kind == Kind::Tiff ? file.size() / 3 : file.size() * 2 / 3;
        const Bytes shorter(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(at));
        DibImage whole;
        const LoadError refusal = LoadImageMemory(shorter.data(), shorter.size(), whole, DibLoadLimits{});
        for (const SaveFormat format : {SaveFormat::Bmp, SaveFormat::Png}) {
            SCOPED_TRACE(std::string(run.c->name) + (run.fault == Fault::Cut ? " cut" : " read error") +
                         (format == SaveFormat::Bmp ? " to BMP" : " to PNG"));
            const ScratchFolder folder("band-failure");
            const std::string path = folder.Path(format == SaveFormat::Bmp ? "out.bmp" : "out.png");
            { std::ofstream(path) << "old"; }
            const std::uint64_t end = run.c->kind == Kind::Tiff ? file.size() * 2 / 3 : file.size();
            StretchFailingSource source(run.fault == Fault::Cut ? shorter : file, at,
                                        run.fault == Fault::Cut ? at : end);
            LoadError opened;
            const std::unique_ptr<BandReader> reader = OpenReader(run.c->kind, source, opened);
            ASSERT_TRUE(opened.Ok()) << opened.detail << " (" << file.size() << " bytes)";
            BandPlan plan;
            plan.bandRows = 16;
            const BandSaveResult result =
                SaveBands(SaveTarget{path, format}, *reader, WorkFor(400, false), OptionsFor(*run.c), plan);
            EXPECT_FALSE(result.Ok());
            if (run.fault == Fault::ReadError) {
                EXPECT_EQ(result.load.kind, DibReadFailed);
                EXPECT_EQ(result.load.error, EIO);
            } else {
                EXPECT_FALSE(refusal.Ok());
                EXPECT_EQ(result.load.kind, refusal.kind);
                EXPECT_EQ(result.load.detail, refusal.detail);
            }
            std::string kept;
            std::ifstream(path) >> kept;
            EXPECT_EQ(kept, "old");
            EXPECT_EQ(folder.Entries(), 1u);
        }
    }
}

}  // namespace
