/*
 * Gives each test a folder of its own and helpers that inspect what a save left there: the raw
 * bytes, the decoded pixels, the chunk order, the mode and the kind of file. Scoped objects change
 * state of the whole process, such as the file size limit or the save hooks, and put it back in
 * their destructors. Checks that root's rights would defeat run in a child process, which reports
 * back only through its exit status.
 */
#pragma once

// What the tests of the writers and of the atomic replacement share: a fresh
// folder per test, reading back what was written, and running as nobody.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/ErrorText.h"
#include "image/DibWriters.h"
#include "image/RgbRaster.h"
#include "image/FileReplace.h"
#include "tests/image/BmpBuilder.h"
#include "tests/image/DibTestUtil.h"

namespace savetest {

using namespace testbmp;

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards.
class SaveTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X, so it gets a writable, null-terminated
        // copy. The member is set only after success and stays empty otherwise.
        std::string pattern = ::testing::TempDir() + "dotveil_save_XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        ASSERT_NE(::mkdtemp(buffer.data()), nullptr);
        dir = buffer.data();
    }
    void TearDown() override {
        std::error_code ec;
        // A test may have taken the owner's rights from the folder, which would keep its entries
        // from being removed, so they are added back first. The error code overloads keep a failed
        // cleanup from throwing.
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir, ec);
    }
    std::string Path(const std::string& name) const { return dir + "/" + name; }
    // Gives every name in the folder, hidden ones included, so comparing with the expected set
    // also reveals a temporary file left behind.
    std::set<std::string> Entries() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
        return names;
    }

    std::string dir;
};

// A file that cannot be opened gives an empty result, the same as an empty file.
inline Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Opening truncates, so an existing file keeps nothing of its earlier contents.
inline void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline DibImage LoadBytes(const Bytes& file) {
    DibImage image;
    EXPECT_EQ(Load(file, image), DibLoaded);
    return image;
}

// A cover of pseudo-random pixels, which compresses badly.
inline DibImage NoiseCover(LONG width, LONG height) {
    // The fixed seed gives the same pixels on every run, so results that depend on the compressed
    // size can be repeated.
    std::mt19937 random(7);
    BmpFields s;
    s.width = width;
    s.height = height;
    s.pixels = Rows24(width, height, [&](LONG, LONG) {
        // The braces fix the order of the three draws; as function arguments they could be
        // evaluated in any order.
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
    // Nothing is converted while decoding, so this is RGB only for a file of 8-bit RGB; check the
    // depth and colour type along with it.
    Bytes pixels;  // rows top first, RGB
};

// The recovery point for libpng's read errors lives in this function alone.
inline bool DecodeRows(std::FILE* stream, png_uint_32* width, png_uint_32* height, int* depth, int* colour, int* interlace,
                Bytes* pixels) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) return false;
    // Set after setjmp and read after a jump back, so it must be volatile; otherwise its value
    // there would be indeterminate.
    png_infop volatile info = nullptr;
    // Any libpng error from here on returns to this point. The results live in the caller's
    // objects, so the jump skips no destructor of this function.
    if (setjmp(png_jmpbuf(png))) {
        png_infop toFree = info;
        png_destroy_read_struct(&png, &toFree, nullptr);
        return false;
    }
    info = png_create_info_struct(png);
    png_init_io(png, stream);
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);  // the saves go past libpng's default million
    png_read_info(png, info);
    png_get_IHDR(png, info, width, height, depth, colour, interlace, nullptr, nullptr);
    const std::size_t rowBytes = png_get_rowbytes(png, info);
    pixels->assign(rowBytes * *height, 0);
    // A single pass from the top, which gives the finished image only for a file that is not
    // interlaced.
    for (png_uint_32 y = 0; y < *height; ++y) png_read_row(png, pixels->data() + rowBytes * y, nullptr);
    // Reads on to the end of the file, so damage behind the image data also makes the result
    // false.
    png_read_end(png, nullptr);
    png_infop toFree = info;
    png_destroy_read_struct(&png, &toFree, nullptr);
    return true;
}

inline DecodedPng DecodePng(const std::string& path) {
    DecodedPng d;
    std::FILE* stream = std::fopen(path.c_str(), "rb");
    EXPECT_NE(stream, nullptr);
    if (stream == nullptr) return d;
    EXPECT_TRUE(DecodeRows(stream, &d.width, &d.height, &d.bitDepth, &d.colourType, &d.interlace, &d.pixels));
    std::fclose(stream);
    return d;
}

// Lists the chunk types in file order without looking at data or checksums. The length field
// counts the data only, and 12 more bytes hold length, type and checksum: a 13-byte IHDR at offset
// 8 puts the next chunk at 33. A length that runs past the end takes the position beyond the size,
// which ends the loop and fails the last check.
inline std::vector<std::string> PngChunks(const Bytes& file) {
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
        // By default this signal ends the process. Ignored, it lets the write return an error that
        // the code under test can handle.
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = m_saved;
        // Only the soft limit is lowered. The hard one stays, so the destructor can raise the soft
        // limit again without special rights.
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

inline mode_t ModeOf(const std::string& path) {
    // Zeroed, so a failed stat gives mode 0 beside the failed check. The mask keeps the
    // permission, set-id and sticky bits and drops the file type.
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// Test hooks for one scope, back to the defaults afterwards.
class ScopedHooks {
public:
    explicit ScopedHooks(const SaveTestHooks& hooks) { SetSaveTestHooks(hooks); }
    // Goes back to the defaults and not to the hooks set before, so an inner scope also ends the
    // effect of an outer one.
    ~ScopedHooks() { SetSaveTestHooks(SaveTestHooks{}); }
    ScopedHooks(const ScopedHooks&) = delete;
    ScopedHooks& operator=(const ScopedHooks&) = delete;
};

inline SaveTestHooks NamedTemporaryFiles() {
    SaveTestHooks hooks;
    hooks.unnamedTemporaryFiles = false;
    return hooks;
}

inline const char* TemporaryKind(bool unnamed) { return unnamed ? "unnamed temporary file" : "named temporary file"; }

inline constexpr uid_t kNobody = 65534;

// Runs `check` (exit status 0 when all is well) as a user without root's
// rights: in a child that gives them up when we are root, else right here.
inline int AsUnprivileged(const std::function<int()>& check) {
    if (::geteuid() != 0) return check();
    const pid_t child = ::fork();
    if (child < 0) return 101;
    // The group goes first, because after setuid the process may no longer change it. _exit leaves
    // without running the parent's exit handlers or flushing its copied stream buffers. A failed
    // expectation in the child does not reach the parent, so the check has to report through its
    // return value, of which only the low 8 bits survive.
    if (child == 0) {
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(100);
        ::_exit(check());
    }
    int status = 0;
    // A child ended by a signal counts as a failure too. 100, 101 and 102 mark trouble with the
    // setup itself, so a check should return other values.
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 102;
    return WEXITSTATUS(status);
}

inline std::string FileType(const std::string& path) {
    struct stat st {};
    // Looks at the entry itself, so a link is reported as a link even when its target is gone.
    // Every lstat failure reads as "none", not just a missing entry.
    if (::lstat(path.c_str(), &st) != 0) return "none";
    return S_ISREG(st.st_mode)    ? "file"
           : S_ISLNK(st.st_mode)  ? "link"
           : S_ISFIFO(st.st_mode) ? "fifo"
           : S_ISCHR(st.st_mode)  ? "char"
           : S_ISSOCK(st.st_mode) ? "socket"
           : S_ISDIR(st.st_mode)  ? "dir"
                                  : "other";
}

}  // namespace savetest
