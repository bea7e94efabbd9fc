#include "image/ImageInput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "image/File.h"
#include "image/JpegReader.h"
#include "image/PngReader.h"
#include "image/TiffReader.h"
#include "image/WebpReader.h"

namespace {

std::uint32_t Dword(const BYTE* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// Reads up to `count` bytes from the start of a descriptor; false on a read error.
bool ReadHead(int fd, BYTE* head, std::size_t count, std::size_t& got) {
    got = 0;
    while (got < count) {
        const ssize_t n = ::pread(fd, head + got, count - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

ImageFormat SniffImageFormat(const BYTE* head, std::size_t size) {
    if (HasPngSignature(head, size)) return ImageFormat::Png;
    if (size >= 2 && head[0] == 'B' && head[1] == 'M') return ImageFormat::Bitmap;
    if (HasJpegSignature(head, size)) return ImageFormat::Jpeg;
    if (HasTiffSignature(head, size)) return ImageFormat::Tiff;
    if (HasWebpSignature(head, size)) return ImageFormat::Webp;
    if (size >= 18) {
        switch (Dword(head + 14)) {
            case 40: case 52: case 56: case 64: case 108: case 124:
                return ImageFormat::Bitmap;
            default:
                break;
        }
    }
    return ImageFormat::Unknown;
}

ImageLoad LoadImageFile(const std::string& path, DibImage& slot, const DibLoadLimits& limits) {
    ImageLoad load;
    // Whatever is not a regular file that can be opened fails as the bitmap
    // loader fails it, with its result, reason and phrase.
    const auto refuseAsTheLoaderDoes = [&](int fd) {
        if (fd >= 0) ::close(fd);
        load.format = ImageFormat::Bitmap;
        errno = 0;
        load.result = LoadDibFile(path, slot, limits, &load.detail);
        load.error = errno;
        return load;
    };
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return refuseAsTheLoaderDoes(-1);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return refuseAsTheLoaderDoes(fd);

    BYTE head[kImageSniffBytes];
    std::size_t got = 0;
    if (!ReadHead(fd, head, sizeof head, got)) {
        const int error = errno;
        ::close(fd);
        throw CFileException(path, error, "read error");
    }
    load.format = SniffImageFormat(head, got);
    if (load.format == ImageFormat::Bitmap) {
        ::close(fd);
        errno = 0;
        load.result = LoadDibFile(path, slot, limits, &load.detail);
        load.error = errno;
        return load;
    }
    if (load.format == ImageFormat::Unknown) {
        ::close(fd);
        return load;
    }
    if (load.format != ImageFormat::Png) {
        std::vector<BYTE> data(static_cast<std::size_t>(st.st_size));
        std::size_t have = 0;
        const bool read = ReadHead(fd, data.data(), data.size(), have);
        const int error = errno;
        ::close(fd);
        if (!read) throw CFileException(path, error, "read error");
        data.resize(have);
        return LoadImageMemory(data.data(), data.size(), slot, limits);
    }
    std::FILE* stream = ::fdopen(fd, "rb");
    if (stream == nullptr) {
        load.error = errno;
        ::close(fd);
        load.result = DibOpenFailed;
        return load;
    }
    try {
        load.result = LoadPngStream(stream, static_cast<std::uint64_t>(st.st_size), slot, limits, &load.detail);
    } catch (...) {
        std::fclose(stream);
        throw;
    }
    std::fclose(stream);
    return load;
}

ImageLoad LoadImageMemory(const BYTE* data, std::size_t size, DibImage& slot, const DibLoadLimits& limits) {
    ImageLoad load;
    load.format = SniffImageFormat(data, data == nullptr ? 0 : size);
    if (load.format == ImageFormat::Bitmap) load.result = LoadDibMemory(data, size, slot, limits, &load.detail);
    if (load.format == ImageFormat::Png) load.result = LoadPngMemory(data, size, slot, limits, &load.detail);
    if (load.format == ImageFormat::Jpeg) load.result = LoadJpegMemory(data, size, slot, limits, &load.detail);
    if (load.format == ImageFormat::Tiff) load.result = LoadTiffMemory(data, size, slot, limits, &load.detail);
    if (load.format == ImageFormat::Webp) load.result = LoadWebpMemory(data, size, slot, limits, &load.detail);
    return load;
}
