#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "image/DibWriters.h"
#include "image/RgbRaster.h"
#include "image/File.h"
#include "tests/image/BmpBuilder.h"
#include "tests/image/DibTestUtil.h"

using namespace testbmp;
namespace fs = std::filesystem;

namespace {

// A fresh folder per test, removed afterwards.
class SaveTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "dotveil_save_XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        ASSERT_NE(::mkdtemp(buffer.data()), nullptr);
        dir = buffer.data();
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir, ec);
    }
    std::string Path(const std::string& name) const { return dir + "/" + name; }
    std::set<std::string> Entries() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
        return names;
    }

    std::string dir;
};

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

DibImage LoadBytes(const Bytes& file) {
    DibImage image;
    EXPECT_EQ(Load(file, image), DibLoaded);
    return image;
}

// A cover of pseudo-random pixels, which compresses badly.
DibImage NoiseCover(LONG width, LONG height) {
    std::mt19937 random(7);
    BmpFields s;
    s.width = width;
    s.height = height;
    s.pixels = Rows24(width, height, [&](LONG, LONG) {
        return Rgb{static_cast<BYTE>(random()), static_cast<BYTE>(random()), static_cast<BYTE>(random())};
    });
    return LoadBytes(BuildBmp(s));
}

struct DecodedPng {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int bitDepth = 0;
    int colourType = 0;
    int interlace = 0;
    Bytes pixels;  // rows top first, RGB
};

// The recovery point for libpng's read errors lives in this function alone.
bool DecodeRows(std::FILE* stream, png_uint_32* width, png_uint_32* height, int* depth, int* colour, int* interlace,
                Bytes* pixels) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) return false;
    png_infop volatile info = nullptr;
    if (setjmp(png_jmpbuf(png))) {
        png_infop toFree = info;
        png_destroy_read_struct(&png, &toFree, nullptr);
        return false;
    }
    info = png_create_info_struct(png);
    png_init_io(png, stream);
    png_read_info(png, info);
    png_get_IHDR(png, info, width, height, depth, colour, interlace, nullptr, nullptr);
    const std::size_t rowBytes = png_get_rowbytes(png, info);
    pixels->assign(rowBytes * *height, 0);
    for (png_uint_32 y = 0; y < *height; ++y) png_read_row(png, pixels->data() + rowBytes * y, nullptr);
    png_read_end(png, nullptr);
    png_infop toFree = info;
    png_destroy_read_struct(&png, &toFree, nullptr);
    return true;
}

DecodedPng DecodePng(const std::string& path) {
    DecodedPng d;
    std::FILE* stream = std::fopen(path.c_str(), "rb");
    EXPECT_NE(stream, nullptr);
    if (stream == nullptr) return d;
    EXPECT_TRUE(DecodeRows(stream, &d.width, &d.height, &d.bitDepth, &d.colourType, &d.interlace, &d.pixels));
    std::fclose(stream);
    return d;
}

std::vector<std::string> PngChunks(const Bytes& file) {
    std::vector<std::string> chunks;
    const Bytes signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    EXPECT_TRUE(file.size() >= 8 && Bytes(file.begin(), file.begin() + 8) == signature);
    std::size_t at = 8;
    while (at + 12 <= file.size()) {
        const std::size_t length = (std::size_t{file[at]} << 24) | (std::size_t{file[at + 1]} << 16) |
                                   (std::size_t{file[at + 2]} << 8) | file[at + 3];
        chunks.emplace_back(reinterpret_cast<const char*>(&file[at + 4]), 4);
        at += 12 + length;
    }
    EXPECT_EQ(at, file.size());
    return chunks;
}

// Lowers the file size limit for one scope, so that writes past it fail (EFBIG).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = m_saved;
        lowered.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_oldHandler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_saved{};
    void (*m_oldHandler)(int) = nullptr;
};

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

}  // namespace

TEST(ResolveSaveTarget, ExtensionRule) {
    struct Case {
        std::string path;
        std::string ext;
        std::string resolvedPath;
        SaveFormat format;
    };
    const Case cases[] = {
        {"/d/out", "", "/d/out.bmp", SaveFormat::Bmp},
        {"/d/out.bmp", "bmp", "/d/out.bmp", SaveFormat::Bmp},
        {"/d/out.BMP", "BMP", "/d/out.BMP", SaveFormat::Bmp},
        {"/d/out.Bmp", "Bmp", "/d/out.Bmp", SaveFormat::Bmp},
        {"/d/out.bMp", "bMp", "/d/out.bMp", SaveFormat::Bmp},
        {"/d/out.png", "png", "/d/out.png", SaveFormat::Png},
        {"/d/out.PNG", "PNG", "/d/out.PNG", SaveFormat::Png},
        {"/d/out.jpg", "jpg", "/d/out.jpg", SaveFormat::Png},
        {"/d/out.txt", "txt", "/d/out.txt", SaveFormat::Png},
        {"/d/out.bmpx", "bmpx", "/d/out.bmpx", SaveFormat::Png},
        {"/d/out.bm", "bm", "/d/out.bm", SaveFormat::Png},
    };
    for (const Case& c : cases) {
        const SaveTarget t = ResolveSaveTarget(c.path, c.ext);
        EXPECT_EQ(t.path, c.resolvedPath) << c.path;
        EXPECT_EQ(t.format, c.format) << c.path;
    }
}

TEST_F(SaveTest, BitmapFileLayout) {
    struct Case {
        LONG width;
        LONG height;
        std::size_t fileBytes;
        DWORD rowBytes;
    };
    const Case cases[] = {{5, 3, 102, 16}, {300, 200, 54 + 900 * 200, 900}, {13, 17, 54 + 40 * 17, 40}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        BmpFields s;
        s.width = c.width;
        s.height = c.height;
        s.xPelsPerMeter = 3780;
        s.yPelsPerMeter = 3780;
        s.clrUsed = 9;
        s.type = 0x4141;
        s.pixels = Rows24(c.width, c.height, Pattern, false, 0x5C);
        const DibImage cover = LoadBytes(BuildBmp(s));
        BITMAPFILEHEADER header;
        const std::string path = Path("out.bmp");
        const SaveResult result = SaveDibAsBmp(path, cover, header);
        ASSERT_TRUE(result.ok) << result.message;
        EXPECT_TRUE(result.message.empty());
        const Bytes file = ReadFile(path);
        ASSERT_EQ(file.size(), c.fileBytes);
        const DWORD imageBytes = c.rowBytes * static_cast<DWORD>(c.height);
        EXPECT_EQ(GetWord(file, 0), 0x4D42);
        EXPECT_EQ(GetDword(file, 2), c.fileBytes);
        EXPECT_EQ(GetDword(file, 6), 0u);  // both reserved fields
        EXPECT_EQ(GetDword(file, 10), 54u);
        EXPECT_EQ(GetDword(file, 14), 40u);
        EXPECT_EQ(GetDword(file, 18), static_cast<DWORD>(c.width));
        EXPECT_EQ(GetDword(file, 22), static_cast<DWORD>(c.height));
        EXPECT_EQ(GetWord(file, 26), 1);
        EXPECT_EQ(GetWord(file, 28), 24);
        EXPECT_EQ(GetDword(file, 30), 0u);
        EXPECT_EQ(GetDword(file, 34), imageBytes);
        for (std::size_t at : {38u, 42u, 46u, 50u}) EXPECT_EQ(GetDword(file, at), 0u) << at;
        EXPECT_EQ(Bytes(file.begin() + 54, file.end()), PixelBytes(cover));  // rows as held, alignment included
        EXPECT_EQ(header.bfType, 0x4D42);
        EXPECT_EQ(header.bfSize, c.fileBytes);
        EXPECT_EQ(header.bfOffBits, 54u);
        EXPECT_EQ(header.bfReserved1 + header.bfReserved2, 0);
    }
}

TEST_F(SaveTest, EightBitCoverSavesAsTwentyFourBits) {
    const DibImage cover = LoadBytes(Pattern8(13, 17));
    BITMAPFILEHEADER header;
    ASSERT_TRUE(SaveDib(ResolveSaveTarget(Path("eight"), ""), cover, header).ok);
    const Bytes file = ReadFile(Path("eight.bmp"));
    EXPECT_EQ(file.size(), 54u + 40u * 17u);
    EXPECT_EQ(GetDword(file, 46), 0u);
    EXPECT_EQ(GetWord(file, 28), 24);
    const DibImage again = LoadBytes(file);
    EXPECT_EQ(PixelBytes(again), PixelBytes(cover));
}

TEST_F(SaveTest, PngDecodesToTheRaster) {
    for (const bool eightBit : {false, true}) {
        SCOPED_TRACE(eightBit ? "from 8-bit" : "from 24-bit");
        const DibImage cover = LoadBytes(eightBit ? Pattern8(13, 17) : Pattern24(13, 17));
        const std::string path = Path(eightBit ? "a.txt" : "a.png");
        BITMAPFILEHEADER header;
        const SaveResult result = SaveDib(ResolveSaveTarget(path, eightBit ? "txt" : "png"), cover, header);
        ASSERT_TRUE(result.ok) << result.message;
        const DecodedPng png = DecodePng(path);
        EXPECT_EQ(png.width, 13u);
        EXPECT_EQ(png.height, 17u);
        EXPECT_EQ(png.bitDepth, 8);
        EXPECT_EQ(png.colourType, PNG_COLOR_TYPE_RGB);
        EXPECT_EQ(png.interlace, PNG_INTERLACE_NONE);
        Bytes raster(13 * 17 * 3);
        DibToRgb(cover.pBits.get(), 13, 17, raster.data());
        EXPECT_EQ(png.pixels, raster);
        const std::vector<std::string> chunks = PngChunks(ReadFile(path));
        ASSERT_GE(chunks.size(), 3u);
        EXPECT_EQ(chunks.front(), "IHDR");
        EXPECT_EQ(chunks.back(), "IEND");
        for (std::size_t k = 1; k + 1 < chunks.size(); ++k) EXPECT_EQ(chunks[k], "IDAT");
    }
}

TEST_F(SaveTest, NewFilesGetTheUsualModeAndReplacedFilesKeepTheirs) {
    const DibImage cover = LoadBytes(Pattern24(13, 17));
    const mode_t mask = ::umask(022);
    BITMAPFILEHEADER header;
    ASSERT_TRUE(SaveDibAsBmp(Path("new.bmp"), cover, header).ok);
    ASSERT_TRUE(SaveDibAsPng(Path("new.png"), cover).ok);
    EXPECT_EQ(ModeOf(Path("new.bmp")), 0644u);
    EXPECT_EQ(ModeOf(Path("new.png")), 0644u);

    for (const char* name : {"old.bmp", "old.png"}) {
        WriteFile(Path(name), Bytes(5000, 0x11));
        ASSERT_EQ(::chmod(Path(name).c_str(), 0604), 0);
        const SaveTarget target = ResolveSaveTarget(Path(name), FileExtOf(name));
        ASSERT_TRUE(SaveDib(target, cover, header).ok);
        EXPECT_EQ(ModeOf(Path(name)), 0604u);
        EXPECT_NE(ReadFile(Path(name)), Bytes(5000, 0x11));
    }
    ::umask(mask);
    EXPECT_EQ(Entries(), (std::set<std::string>{"new.bmp", "new.png", "old.bmp", "old.png"}));
}

// Saving over a link writes the file it points to and keeps the link.
TEST_F(SaveTest, SavingOverALinkReplacesItsTarget) {
    const DibImage cover = LoadBytes(Pattern24(13, 17));
    fs::create_directory(Path("real"));
    WriteFile(Path("real/picture.bmp"), Bytes(10, 0x44));
    fs::create_symlink("real/picture.bmp", Path("link.bmp"));
    BITMAPFILEHEADER header;
    ASSERT_TRUE(SaveDibAsBmp(Path("link.bmp"), cover, header).ok);
    EXPECT_TRUE(fs::is_symlink(Path("link.bmp")));
    EXPECT_EQ(ReadFile(Path("real/picture.bmp")).size(), 54u + 40u * 17u);
    EXPECT_EQ(Entries(), (std::set<std::string>{"link.bmp", "real"}));
}

// A save that cannot be made reports why and leaves the folder as it was.
TEST_F(SaveTest, FailuresLeaveNothingBehind) {
    const DibImage cover = LoadBytes(Pattern24(13, 17));
    fs::create_directory(Path("sub"));
    struct Case {
        const char* name;
        std::string path;
        const DibImage* image;
    };
    const DibImage empty;
    const Case cases[] = {
        {"parent does not exist", Path("missing/out"), &cover},
        {"target is a folder", Path("sub"), &cover},
        {"no image", Path("none"), &empty},
    };
    for (const Case& c : cases) {
        for (const SaveFormat format : {SaveFormat::Bmp, SaveFormat::Png}) {
            SCOPED_TRACE(std::string(c.name) + (format == SaveFormat::Bmp ? " (bmp)" : " (png)"));
            BITMAPFILEHEADER header;
            const SaveResult result = SaveDib(SaveTarget{c.path, format}, *c.image, header);
            EXPECT_FALSE(result.ok);
            EXPECT_FALSE(static_cast<bool>(result));
            EXPECT_NE(result.message.find(c.path), std::string::npos) << result.message;
            EXPECT_EQ(Entries(), std::set<std::string>{"sub"});
            EXPECT_TRUE(fs::is_empty(Path("sub")));
        }
    }
}

// The superuser writes anywhere, so as root the check runs in a child that
// has given its rights up; otherwise it runs here.
TEST_F(SaveTest, ReadOnlyFolder) {
    const DibImage cover = LoadBytes(Pattern24(13, 17));
    WriteFile(Path("kept.png"), Bytes(10, 0x22));
    ASSERT_EQ(::chmod(Path("kept.png").c_str(), 0644), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);

    // Exit status of the check: 0 when every save failed as it should.
    const auto check = [&]() -> int {
        BITMAPFILEHEADER header;
        int faults = 0;
        if (SaveDibAsBmp(Path("kept.png"), cover, header).ok) ++faults;
        if (SaveDibAsPng(Path("kept.png"), cover).ok) ++faults;
        const SaveResult result = SaveDibAsPng(Path("x.png"), cover);
        if (result.ok || result.message.find("Permission denied") == std::string::npos) ++faults;
        return faults;
    };
    if (::geteuid() == 0) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const uid_t nobody = 65534;
            if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(100);
            ::_exit(check());
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "saves that should have failed (100: rights not given up)";
    } else {
        EXPECT_EQ(check(), 0);
    }
    ::chmod(dir.c_str(), 0755);
    EXPECT_EQ(ReadFile(Path("kept.png")), Bytes(10, 0x22));
    EXPECT_EQ(Entries(), std::set<std::string>{"kept.png"});
}

// Writes that fail part way (here the file size limit) keep the old file whole.
TEST_F(SaveTest, FailedWritesKeepTheExistingFile) {
    const DibImage cover = NoiseCover(201, 199);
    const Bytes old(3000, 0x33);
    for (const SaveFormat format : {SaveFormat::Bmp, SaveFormat::Png}) {
        SCOPED_TRACE(format == SaveFormat::Bmp ? "bmp" : "png");
        const std::string path = Path("target");
        WriteFile(path, old);
        SaveResult result;
        {
            const FileSizeLimit limit(20000);
            BITMAPFILEHEADER header;
            result = SaveDib(SaveTarget{path, format}, cover, header);
        }
        EXPECT_FALSE(result.ok);
        EXPECT_NE(result.message.find(path), std::string::npos) << result.message;
        EXPECT_EQ(ReadFile(path), old);
        EXPECT_EQ(Entries(), std::set<std::string>{"target"});
    }
}

TEST_F(SaveTest, OptionsAndStreamsKeepTheBytes) {
    const DibImage cover = NoiseCover(37, 23);
    BITMAPFILEHEADER header;
    for (const SaveFormat format : {SaveFormat::Bmp, SaveFormat::Png}) {
        SCOPED_TRACE(format == SaveFormat::Bmp ? "bmp" : "png");
        const std::string plain = Path("plain");
        const std::string watched = Path("watched");
        const std::string streamed = Path("streamed");
        ASSERT_TRUE(SaveDib(SaveTarget{plain, format}, cover, header).ok);
        // A progress callback that lets the save go on changes no byte and hears of the last row.
        LONG lastDone = 0;
        SaveOptions options;
        options.progress = [&](LONG done, LONG rows) {
            EXPECT_EQ(rows, 23);
            EXPECT_GE(done, lastDone);
            lastDone = done;
            return true;
        };
        ASSERT_TRUE(SaveDib(SaveTarget{watched, format}, cover, header, options).ok);
        EXPECT_EQ(lastDone, 23);
        std::FILE* stream = std::fopen(streamed.c_str(), "wb");
        ASSERT_NE(stream, nullptr);
        const SaveResult written = WriteDibToStream(stream, "-", format, cover, header, SaveOptions{});
        std::fclose(stream);
        ASSERT_TRUE(written.ok) << written.message;
        EXPECT_EQ(ReadFile(watched), ReadFile(plain));
        EXPECT_EQ(ReadFile(streamed), ReadFile(plain));
    }
}

TEST_F(SaveTest, FastPngHoldsTheSamePixels) {
    const DibImage cover = NoiseCover(41, 19);
    ASSERT_TRUE(SaveDibAsPng(Path("default.png"), cover).ok);
    SaveOptions fast;
    fast.pngCompressionLevel = 1;
    fast.pngNoFilter = true;
    ASSERT_TRUE(SaveDibAsPng(Path("fast.png"), cover, fast).ok);
    EXPECT_NE(ReadFile(Path("fast.png")), ReadFile(Path("default.png")));
    EXPECT_EQ(DecodePng(Path("fast.png")).pixels, DecodePng(Path("default.png")).pixels);
}

TEST_F(SaveTest, CancelledSavesKeepTheExistingFile) {
    const DibImage cover = NoiseCover(64, 300);  // more than one slice of bitmap rows
    for (const SaveFormat format : {SaveFormat::Bmp, SaveFormat::Png}) {
        SCOPED_TRACE(format == SaveFormat::Bmp ? "bmp" : "png");
        const std::string path = Path("kept");
        const Bytes before = {'o', 'l', 'd'};
        WriteFile(path, before);
        SaveOptions options;
        options.progress = [](LONG done, LONG) { return done < 2; };
        BITMAPFILEHEADER header;
        const SaveResult result = SaveDib(SaveTarget{path, format}, cover, header, options);
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(result.cancelled);
        EXPECT_EQ(ReadFile(path), before);
        EXPECT_EQ(Entries(), std::set<std::string>{"kept"});
    }
}
