#include "image/DibWriters.h"

#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <vector>

#include "image/RgbRaster.h"
#include "image/File.h"

namespace {

SaveResult Failure(const std::string& message) { return SaveResult{false, message}; }

// "path: what: reason", the reason left out when errno gave none.
std::string Describe(const std::string& path, const char* what, int error) {
    return path + ": " + what + (error != 0 ? std::string(": ") + std::strerror(error) : std::string());
}

SaveResult ErrnoFailure(const std::string& path, const char* what, int error) {
    return Failure(Describe(path, what, error));
}

// A file being written beside its target. It replaces the target only on
// Commit(); until then, and whenever anything fails, the target is left alone
// and the temporary file is removed.
class PendingFile {
public:
    explicit PendingFile(const std::string& target) : m_target(ThroughLinks(target)) {}
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile() { Discard(); }

    // Creates the temporary file and returns a stream on it that the caller
    // owns and closes; null with errno set on failure.
    std::FILE* Create() {
        const std::size_t slash = m_target.find_last_of('/');
        const std::string dir = slash == std::string::npos ? std::string() : m_target.substr(0, slash + 1);
        const std::string name = slash == std::string::npos ? m_target : m_target.substr(slash + 1);
        const std::string pattern = dir + "." + name + ".XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        m_fd = ::mkstemp(buffer.data());
        if (m_fd < 0) return nullptr;
        m_tempPath.assign(buffer.data());
        // The stream gets its own descriptor; ours stays open for the sync.
        const int streamFd = ::dup(m_fd);
        std::FILE* stream = streamFd < 0 ? nullptr : ::fdopen(streamFd, "wb");
        if (stream == nullptr) {
            const int error = errno;
            if (streamFd >= 0) ::close(streamFd);
            Discard();
            errno = error;
        }
        return stream;
    }

    const std::string& TempPath() const { return m_tempPath; }

    // After the stream has been closed without error: syncs, gives the file
    // its final mode and renames it over the target. Returns an empty string
    // on success, else the reason.
    std::string Commit() {
        if (::fsync(m_fd) != 0) return Reason("write error", errno);
        if (::fchmod(m_fd, FinalMode()) != 0) return Reason("cannot set the file mode", errno);
        const int fd = m_fd;
        m_fd = -1;
        if (::close(fd) != 0) return Reason("write error", errno);
        if (std::rename(m_tempPath.c_str(), m_target.c_str()) != 0) return Reason("cannot replace the file", errno);
        m_tempPath.clear();
        return {};
    }

    void Discard() {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
        if (!m_tempPath.empty()) {
            ::unlink(m_tempPath.c_str());
            m_tempPath.clear();
        }
    }

private:
    // Saving over a symbolic link replaces the file it points to, not the link.
    static std::string ThroughLinks(const std::string& target) {
        std::error_code ec;
        if (!std::filesystem::is_symlink(target, ec)) return target;
        const std::filesystem::path resolved = std::filesystem::weakly_canonical(target, ec);
        return ec ? target : resolved.string();
    }

    std::string Reason(const char* what, int error) const { return Describe(m_target, what, error); }

    // The existing target's permissions, or those of an ordinary new file.
    mode_t FinalMode() const {
        struct stat st {};
        if (::stat(m_target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
        const mode_t mask = ::umask(0);
        ::umask(mask);
        return 0666 & ~mask;
    }

    std::string m_target;
    std::string m_tempPath;
    int m_fd = -1;
};

// Closes the stream and reports whether everything buffered reached the file.
bool CloseStream(std::FILE* stream, int& error) {
    errno = 0;
    bool ok = std::fflush(stream) == 0 && std::ferror(stream) == 0;
    error = errno;
    if (std::fclose(stream) != 0 && ok) {
        ok = false;
        error = errno;
    }
    return ok;
}

void PutWord(BYTE* p, WORD v) {
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
}
void PutDword(BYTE* p, DWORD v) {
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
    p[2] = static_cast<BYTE>(v >> 16);
    p[3] = static_cast<BYTE>(v >> 24);
}
void PutLong(BYTE* p, LONG v) { PutDword(p, static_cast<DWORD>(v)); }

// Returns null on success, else what went wrong. The recovery point lives
// here alone and every local is a plain pointer or integer, so a longjmp out
// of libpng skips no destructor. libpng's default handlers print its message.
const char* WritePngStream(std::FILE* stream, png_uint_32 width, png_uint_32 height, png_bytepp rows) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) return "libpng could not start";
    png_infop volatile info = nullptr;
    if (setjmp(png_jmpbuf(png))) {
        png_infop infoToFree = info;
        png_destroy_write_struct(&png, &infoToFree);
        return "libpng could not write the image";
    }
    info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return "libpng could not start";
    }
    png_init_io(png, stream);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
                 PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, info);
    png_infop infoToFree = info;
    png_destroy_write_struct(&png, &infoToFree);
    return nullptr;
}

bool UsableImage(const DibImage& image) {
    return !image.IsEmpty() && DibImageBytes(image.Width(), image.Height()).has_value();
}

SaveResult SavePng(const std::string& path, const DibImage& image) {
    const LONG width = image.Width();
    const LONG height = image.Height();
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t h = static_cast<std::size_t>(height);
    // Both buffers first, so that running out of memory leaves no file.
    std::unique_ptr<BYTE[]> raster(new BYTE[w * h * 3]);
    std::unique_ptr<png_bytep[]> rowTable(new png_bytep[h]);
    DibToRgb(image.pBits.get(), width, height, raster.get());
    for (std::size_t i = 0; i < h; ++i) rowTable[i] = raster.get() + 3 * w * i;

    PendingFile file(path);
    std::FILE* stream = file.Create();
    if (stream == nullptr) return ErrnoFailure(path, "cannot create the file", errno);
    errno = 0;
    const char* error =
        WritePngStream(stream, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), rowTable.get());
    const int writeErrno = errno;
    int closeErrno = 0;
    const bool closed = CloseStream(stream, closeErrno);
    if (error != nullptr) {
        // libpng's own message went to stderr; a failed fwrite leaves its reason in errno.
        return ErrnoFailure(path, error, writeErrno);
    }
    if (!closed) return ErrnoFailure(path, "write error", closeErrno);
    const std::string reason = file.Commit();
    if (!reason.empty()) return Failure(reason);
    return SaveResult{true, {}};
}

SaveResult SaveBmp(const std::string& path, const DibImage& image, BITMAPFILEHEADER& fileHeader) {
    const LONG width = image.Width();
    const LONG height = image.Height();
    const DWORD imageBytes = static_cast<DWORD>(*DibImageBytes(width, height));

    fileHeader.bfType = 0x4D42;
    fileHeader.bfSize = imageBytes + 54;
    fileHeader.bfReserved1 = 0;
    fileHeader.bfReserved2 = 0;
    fileHeader.bfOffBits = 54;

    std::array<BYTE, kFileHeaderBytes> fileBytes{};
    PutWord(&fileBytes[0], fileHeader.bfType);
    PutDword(&fileBytes[2], fileHeader.bfSize);
    PutWord(&fileBytes[6], fileHeader.bfReserved1);
    PutWord(&fileBytes[8], fileHeader.bfReserved2);
    PutDword(&fileBytes[10], fileHeader.bfOffBits);

    std::array<BYTE, kInfoHeaderBytes> infoBytes{};
    PutDword(&infoBytes[0], 40);
    PutLong(&infoBytes[4], width);
    PutLong(&infoBytes[8], height);
    PutWord(&infoBytes[12], 1);
    PutWord(&infoBytes[14], 24);
    PutDword(&infoBytes[16], BI_RGB);
    PutDword(&infoBytes[20], imageBytes);
    // Resolution and colour counts stay 0.

    PendingFile pending(path);
    std::FILE* stream = pending.Create();
    if (stream == nullptr) return ErrnoFailure(path, "cannot create the file", errno);
    CFile file;
    file.Attach(stream, pending.TempPath());
    try {
        file.Write(fileBytes.data(), static_cast<UINT>(fileBytes.size()));
        file.Write(infoBytes.data(), static_cast<UINT>(infoBytes.size()));
        file.Write(image.pBits.get(), imageBytes);
        file.Close();
    } catch (const CFileException& e) {
        // The file object closes the stream; `pending` removes the temporary file.
        return ErrnoFailure(path, "write error", e.Error());
    }
    const std::string reason = pending.Commit();
    if (!reason.empty()) return Failure(reason);
    return SaveResult{true, {}};
}

}  // namespace

SaveResult SaveDibAsBmp(const std::string& path, const DibImage& image, BITMAPFILEHEADER& fileHeader) {
    if (!UsableImage(image)) return Failure(path + ": there is no image to save");
    return SaveBmp(path, image, fileHeader);
}

SaveResult SaveDibAsPng(const std::string& path, const DibImage& image) {
    if (!UsableImage(image)) return Failure(path + ": there is no image to save");
    try {
        return SavePng(path, image);
    } catch (const std::bad_alloc&) {
        return Failure(path + ": not enough memory to save the image");
    }
}

SaveTarget ResolveSaveTarget(const std::string& path, const std::string& ext) {
    if (ext.empty()) return SaveTarget{path + ".bmp", SaveFormat::Bmp};
    const bool isBmp = ext.size() == 3 && (ext[0] == 'b' || ext[0] == 'B') && (ext[1] == 'm' || ext[1] == 'M') &&
                       (ext[2] == 'p' || ext[2] == 'P');
    return SaveTarget{path, isBmp ? SaveFormat::Bmp : SaveFormat::Png};
}

SaveResult SaveDib(const SaveTarget& target, const DibImage& image, BITMAPFILEHEADER& fileHeader) {
    return target.format == SaveFormat::Bmp ? SaveDibAsBmp(target.path, image, fileHeader)
                                            : SaveDibAsPng(target.path, image);
}
