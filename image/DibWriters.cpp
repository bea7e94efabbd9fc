#include "image/DibWriters.h"

#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// What a PNG write reports back through libpng's error pointer.
struct PngProgress {
    const SaveOptions* options = nullptr;
    LONG rows = 0;
    bool cancelled = false;
};

void PngRowWritten(png_structp png, png_uint_32 row, int /*pass*/) {
    auto* progress = static_cast<PngProgress*>(png_get_error_ptr(png));
    if (!progress->options->progress(static_cast<LONG>(row), progress->rows)) {
        progress->cancelled = true;
        png_longjmp(png, 1);  // quietly: the default error handler would print
    }
}

// Returns null on success, else what went wrong. The recovery point lives
// here alone and every local is a plain pointer or integer, so a longjmp out
// of libpng skips no destructor. libpng's default handlers print its message.
const char* WritePngStream(std::FILE* stream, png_uint_32 width, png_uint_32 height, png_bytepp rows,
                           PngProgress& progress) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &progress, nullptr, nullptr);
    if (png == nullptr) return "libpng could not start";
    png_infop volatile info = nullptr;
    if (setjmp(png_jmpbuf(png))) {
        png_infop infoToFree = info;
        png_destroy_write_struct(&png, &infoToFree);
        return progress.cancelled ? "cancelled" : "libpng could not write the image";
    }
    info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return "libpng could not start";
    }
    png_init_io(png, stream);
    const SaveOptions& options = *progress.options;
    if (options.pngCompressionLevel >= 0) png_set_compression_level(png, options.pngCompressionLevel);
    if (options.pngNoFilter) png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    if (options.progress) png_set_write_status_fn(png, &PngRowWritten);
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

// The outcome of writing one image into a stream.
struct StreamOutcome {
    const char* error = nullptr;  // null on success
    int errnoValue = 0;
    bool cancelled = false;
};

SaveResult OutcomeFailure(const std::string& name, const StreamOutcome& outcome) {
    SaveResult result = ErrnoFailure(name, outcome.error, outcome.errnoValue);
    result.cancelled = outcome.cancelled;
    return result;
}

// The PNG's working buffers: the top-down raster and libpng's row table.
// Both are obtained before any file is made, so running out of memory leaves none.
struct PngRaster {
    std::unique_ptr<BYTE[]> raster;
    std::unique_ptr<png_bytep[]> rowTable;
};

PngRaster MakePngRaster(const DibImage& image) {
    const LONG width = image.Width();
    const LONG height = image.Height();
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t h = static_cast<std::size_t>(height);
    PngRaster buffers{std::unique_ptr<BYTE[]>(new BYTE[w * h * 3]), std::unique_ptr<png_bytep[]>(new png_bytep[h])};
    DibToRgb(image.pBits.get(), width, height, buffers.raster.get());
    for (std::size_t i = 0; i < h; ++i) buffers.rowTable[i] = buffers.raster.get() + 3 * w * i;
    return buffers;
}

StreamOutcome WritePng(std::FILE* stream, const DibImage& image, const PngRaster& buffers,
                       const SaveOptions& options) {
    PngProgress progress{&options, image.Height(), false};
    errno = 0;
    StreamOutcome outcome;
    outcome.error = WritePngStream(stream, static_cast<png_uint_32>(image.Width()),
                                   static_cast<png_uint_32>(image.Height()), buffers.rowTable.get(), progress);
    // libpng's own message went to stderr; a failed fwrite leaves its reason in errno.
    outcome.errnoValue = progress.cancelled ? 0 : errno;
    outcome.cancelled = progress.cancelled;
    return outcome;
}

// Writes the 54-byte header and the rows as held, bottom-up, straight from
// the image's own buffer.
StreamOutcome WriteBmp(std::FILE* stream, const DibImage& image, BITMAPFILEHEADER& fileHeader,
                       const SaveOptions& options) {
    const LONG width = image.Width();
    const LONG height = image.Height();
    const DWORD imageBytes = static_cast<DWORD>(*DibImageBytes(width, height));

    fileHeader.bfType = 0x4D42;
    fileHeader.bfSize = imageBytes + 54;
    fileHeader.bfReserved1 = 0;
    fileHeader.bfReserved2 = 0;
    fileHeader.bfOffBits = 54;

    std::array<BYTE, kFileHeaderBytes + kInfoHeaderBytes> header{};
    PutWord(&header[0], fileHeader.bfType);
    PutDword(&header[2], fileHeader.bfSize);
    PutWord(&header[6], fileHeader.bfReserved1);
    PutWord(&header[8], fileHeader.bfReserved2);
    PutDword(&header[10], fileHeader.bfOffBits);
    BYTE* info = header.data() + kFileHeaderBytes;
    PutDword(&info[0], 40);
    PutLong(&info[4], width);
    PutLong(&info[8], height);
    PutWord(&info[12], 1);
    PutWord(&info[14], 24);
    PutDword(&info[16], BI_RGB);
    PutDword(&info[20], imageBytes);
    // Resolution and colour counts stay 0.

    StreamOutcome outcome;
    auto put = [&](const BYTE* data, std::size_t count) {
        errno = 0;
        if (std::fwrite(data, 1, count, stream) == count) return true;
        outcome.error = "write error";
        outcome.errnoValue = errno;
        return false;
    };
    if (!put(header.data(), header.size())) return outcome;

    // In slices of rows, so that a progress callback is heard now and then.
    const std::size_t stride = static_cast<std::size_t>(DibRowStride(width));
    const LONG rowsPerSlice = static_cast<LONG>(std::max<std::size_t>(1, (std::size_t{1} << 20) / stride));
    for (LONG done = 0; done < height;) {
        const LONG n = std::min(rowsPerSlice, height - done);
        if (!put(image.pBits.get() + static_cast<std::size_t>(done) * stride, static_cast<std::size_t>(n) * stride)) {
            return outcome;
        }
        done += n;
        if (options.progress && !options.progress(done, height)) {
            outcome.error = "cancelled";
            outcome.cancelled = true;
            return outcome;
        }
    }
    return outcome;
}

// Writes the image into a temporary file beside `path` and puts it in place.
template <typename WriteBody>
SaveResult SaveThroughPending(const std::string& path, WriteBody&& writeBody) {
    PendingFile file(path);
    std::FILE* stream = file.Create();
    if (stream == nullptr) return ErrnoFailure(path, "cannot create the file", errno);
    const StreamOutcome outcome = writeBody(stream);
    int closeErrno = 0;
    const bool closed = CloseStream(stream, closeErrno);
    if (outcome.error != nullptr) return OutcomeFailure(path, outcome);
    if (!closed) return ErrnoFailure(path, "write error", closeErrno);
    const std::string reason = file.Commit();
    if (!reason.empty()) return Failure(reason);
    return SaveResult{true, {}};
}

SaveResult OutOfMemory(const std::string& name) {
    SaveResult result = Failure(name + ": not enough memory to save the image");
    result.outOfMemory = true;
    return result;
}

}  // namespace

SaveResult SaveDibAsBmp(const std::string& path, const DibImage& image, BITMAPFILEHEADER& fileHeader) {
    return SaveDibAsBmp(path, image, fileHeader, SaveOptions{});
}

SaveResult SaveDibAsBmp(const std::string& path, const DibImage& image, BITMAPFILEHEADER& fileHeader,
                        const SaveOptions& options) {
    if (!UsableImage(image)) return Failure(path + ": there is no image to save");
    try {
        return SaveThroughPending(path, [&](std::FILE* stream) { return WriteBmp(stream, image, fileHeader, options); });
    } catch (const std::bad_alloc&) {
        return OutOfMemory(path);
    }
}

SaveResult SaveDibAsPng(const std::string& path, const DibImage& image) {
    return SaveDibAsPng(path, image, SaveOptions{});
}

SaveResult SaveDibAsPng(const std::string& path, const DibImage& image, const SaveOptions& options) {
    if (!UsableImage(image)) return Failure(path + ": there is no image to save");
    try {
        const PngRaster buffers = MakePngRaster(image);
        return SaveThroughPending(path, [&](std::FILE* stream) { return WritePng(stream, image, buffers, options); });
    } catch (const std::bad_alloc&) {
        return OutOfMemory(path);
    }
}

SaveResult WriteDibToStream(std::FILE* stream, const std::string& name, SaveFormat format, const DibImage& image,
                            BITMAPFILEHEADER& fileHeader, const SaveOptions& options) {
    if (!UsableImage(image)) return Failure(name + ": there is no image to save");
    try {
        StreamOutcome outcome;
        if (format == SaveFormat::Bmp) {
            outcome = WriteBmp(stream, image, fileHeader, options);
        } else {
            const PngRaster buffers = MakePngRaster(image);
            outcome = WritePng(stream, image, buffers, options);
        }
        if (outcome.error != nullptr) return OutcomeFailure(name, outcome);
        errno = 0;
        if (std::fflush(stream) != 0 || std::ferror(stream) != 0) return ErrnoFailure(name, "write error", errno);
        return SaveResult{true, {}};
    } catch (const std::bad_alloc&) {
        return OutOfMemory(name);
    }
}

SaveTarget ResolveSaveTarget(const std::string& path, const std::string& ext) {
    if (ext.empty()) return SaveTarget{path + ".bmp", SaveFormat::Bmp};
    const bool isBmp = ext.size() == 3 && (ext[0] == 'b' || ext[0] == 'B') && (ext[1] == 'm' || ext[1] == 'M') &&
                       (ext[2] == 'p' || ext[2] == 'P');
    return SaveTarget{path, isBmp ? SaveFormat::Bmp : SaveFormat::Png};
}

SaveResult SaveDib(const SaveTarget& target, const DibImage& image, BITMAPFILEHEADER& fileHeader) {
    return SaveDib(target, image, fileHeader, SaveOptions{});
}

SaveResult SaveDib(const SaveTarget& target, const DibImage& image, BITMAPFILEHEADER& fileHeader,
                   const SaveOptions& options) {
    return target.format == SaveFormat::Bmp ? SaveDibAsBmp(target.path, image, fileHeader, options)
                                            : SaveDibAsPng(target.path, image, options);
}
