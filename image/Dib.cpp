#include "image/Dib.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "image/File.h"
#include "image/ImageBuffer.h"
#include "image/Parallel.h"
#include "image/PixelRows.h"

namespace {

constexpr std::int64_t kLongMax = std::numeric_limits<LONG>::max();
constexpr int kPaletteEntries = 256;
constexpr std::size_t kPaletteBytes = 4 * kPaletteEntries;

// Where the loader takes its bytes from. Reads past the end give fewer bytes
// (the caller keeps its zeros); read errors raise.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual void SeekTo(std::uint64_t offset) = 0;
    virtual std::size_t Read(BYTE* buffer, std::size_t count) = 0;
    // Total bytes the source holds.
    virtual std::uint64_t Size() = 0;
    // Reads at an offset without moving the position, and may be called from
    // several threads at once; fewer bytes only past the end.
    virtual std::size_t ReadAt(std::uint64_t offset, BYTE* buffer, std::size_t count) const = 0;
};

class FileSource final : public ByteSource {
public:
    explicit FileSource(CFile& file) : m_file(file) {}
    void SeekTo(std::uint64_t offset) override { m_file.Seek(static_cast<std::int64_t>(offset), CFile::begin); }
    std::size_t Read(BYTE* buffer, std::size_t count) override {
        // Loader requests never exceed INT32_MAX bytes, so one call suffices;
        // loop anyway in case the stream hands back less before its end.
        std::size_t total = 0;
        while (total < count) {
            const UINT got = m_file.Read(buffer + total, static_cast<UINT>(count - total));
            if (got == 0) break;
            total += got;
        }
        return total;
    }
    std::uint64_t Size() override { return static_cast<std::uint64_t>(m_file.GetLength()); }
    std::size_t ReadAt(std::uint64_t offset, BYTE* buffer, std::size_t count) const override {
        return m_file.ReadAt(buffer, count, static_cast<std::int64_t>(offset));
    }

private:
    CFile& m_file;
};

class MemorySource final : public ByteSource {
public:
    MemorySource(const BYTE* data, std::size_t size) : m_data(data), m_size(size) {}
    void SeekTo(std::uint64_t offset) override {
        m_pos = offset > m_size ? m_size : static_cast<std::size_t>(offset);
    }
    std::size_t Read(BYTE* buffer, std::size_t count) override {
        const std::size_t n = std::min(count, m_size - m_pos);
        if (n != 0) std::memcpy(buffer, m_data + m_pos, n);
        m_pos += n;
        return n;
    }
    std::uint64_t Size() override { return m_size; }
    std::size_t ReadAt(std::uint64_t offset, BYTE* buffer, std::size_t count) const override {
        if (offset >= m_size) return 0;
        const std::size_t n = std::min<std::size_t>(count, m_size - static_cast<std::size_t>(offset));
        if (n != 0) std::memcpy(buffer, m_data + offset, n);
        return n;
    }

private:
    const BYTE* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

// Sequential bytes of RLE data through a small buffer, so that a compressed
// image never needs its whole stream in memory.
class ByteStream {
public:
    explicit ByteStream(ByteSource& source) : m_source(source) {}
    bool Next(BYTE& value) {
        if (m_pos == m_len) {
            if (m_ended) return false;
            m_len = m_source.Read(m_buffer.data(), m_buffer.size());
            m_pos = 0;
            if (m_len < m_buffer.size()) m_ended = true;
            if (m_len == 0) return false;
        }
        value = m_buffer[m_pos++];
        return true;
    }

private:
    ByteSource& m_source;
    std::array<BYTE, 16384> m_buffer{};
    std::size_t m_pos = 0;
    std::size_t m_len = 0;
    bool m_ended = false;
};

WORD Word(const BYTE* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }
DWORD Dword(const BYTE* p) {
    return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
           (static_cast<DWORD>(p[3]) << 24);
}
LONG Long(const BYTE* p) { return static_cast<LONG>(Dword(p)); }

BITMAPFILEHEADER ParseFileHeader(const BYTE* p) {
    BITMAPFILEHEADER h;
    h.bfType = Word(p);
    h.bfSize = Dword(p + 2);
    h.bfReserved1 = Word(p + 6);
    h.bfReserved2 = Word(p + 8);
    h.bfOffBits = Dword(p + 10);
    return h;
}

BITMAPINFOHEADER ParseInfoHeader(const BYTE* p) {
    BITMAPINFOHEADER h;
    h.biSize = Dword(p);
    h.biWidth = Long(p + 4);
    h.biHeight = Long(p + 8);
    h.biPlanes = Word(p + 12);
    h.biBitCount = Word(p + 14);
    h.biCompression = Dword(p + 16);
    h.biSizeImage = Dword(p + 20);
    h.biXPelsPerMeter = Long(p + 24);
    h.biYPelsPerMeter = Long(p + 28);
    h.biClrUsed = Dword(p + 32);
    h.biClrImportant = Dword(p + 36);
    return h;
}

// Fills the buffer from `offset` on, in slices over threads; what the source
// no longer has reads as 0. Leaves the source's position undefined.
void ReadOrZeroAt(ByteSource& source, std::uint64_t offset, BYTE* buffer, std::size_t count) {
    constexpr std::size_t kSlice = std::size_t{1} << 20;
    const std::size_t slices = (count + kSlice - 1) / kSlice;
    ParallelFor(static_cast<std::int64_t>(slices), 4, [&](std::int64_t begin, std::int64_t end) {
        const std::size_t first = static_cast<std::size_t>(begin) * kSlice;
        const std::size_t last = std::min(count, static_cast<std::size_t>(end) * kSlice);
        const std::size_t got = source.ReadAt(offset + first, buffer + first, last - first);
        std::memset(buffer + first + got, 0, last - first - got);
    });
}

// Reverses the order of rows in place (top-down file to bottom-up rows).
void FlipRows(BYTE* rows, std::size_t stride, std::size_t height) {
    ParallelFor(static_cast<std::int64_t>(height / 2), MinRowsPerThread(2 * stride),
                [&](std::int64_t begin, std::int64_t end) {
                    for (auto top = static_cast<std::size_t>(begin); top < static_cast<std::size_t>(end); ++top) {
                        const std::size_t bottom = height - 1 - top;
                        std::swap_ranges(rows + top * stride, rows + (top + 1) * stride, rows + bottom * stride);
                    }
                });
}

// Where a run-length stream stopped.
struct RleEnd {
    bool complete = false;  // an end-of-bitmap mark, every row closed, or the last row full
    std::int64_t rowsClosed = 0;
};

// Decodes 8-bit run-length data into bottom-up index rows. Pixels that fall
// outside the rows are dropped; data that ends early leaves the rest at 0.
// With no rows (null), only walks the stream to find where it ends.
RleEnd DecodeRle8(ByteSource& source, BYTE* indices, std::size_t indexStride, LONG width, LONG height) {
    ByteStream in(source);
    const std::int64_t w = width;
    std::int64_t x = 0;
    std::int64_t y = 0;
    BYTE first = 0;
    BYTE second = 0;
    const auto endedHere = [&] {
        return RleEnd{y >= height || (y == height - 1 && x >= w), std::min<std::int64_t>(y, height)};
    };
    while (y < height && in.Next(first) && in.Next(second)) {
        BYTE* row = indices == nullptr ? nullptr : indices + static_cast<std::size_t>(y) * indexStride;
        if (first != 0) {
            // Encoded run: `first` pixels of index `second`.
            if (x < w && row != nullptr) {
                const std::int64_t n = std::min<std::int64_t>(first, w - x);
                std::memset(row + x, second, static_cast<std::size_t>(n));
            }
            x = std::min(x + first, w);
            continue;
        }
        switch (second) {
            case 0:  // end of line
                x = 0;
                ++y;
                break;
            case 1:  // end of bitmap
                return RleEnd{true, y};
            case 2: {  // delta
                BYTE dx = 0;
                BYTE dy = 0;
                if (!in.Next(dx) || !in.Next(dy)) return endedHere();
                x = std::min(x + dx, w);
                y += dy;
                break;
            }
            default: {  // absolute run of `second` indices, padded to a whole word
                const int count = second;
                for (int k = 0; k < count; ++k) {
                    BYTE value = 0;
                    if (!in.Next(value)) return endedHere();
                    if (x < w && row != nullptr) row[x] = value;
                    x = std::min(x + 1, w);
                }
                if ((count & 1) != 0) {
                    BYTE pad = 0;
                    if (!in.Next(pad)) return endedHere();
                }
                break;
            }
        }
    }
    return endedHere();
}

// Checks the limits of a caller that does not trust its files, before anything is allocated.
DibLoadResult CheckLimits(ByteSource& source, const BITMAPFILEHEADER& fileHeader, const BITMAPINFOHEADER& info,
                          LONG width, LONG height, const DibLoadLimits& limits, std::string* detail) {
    const std::int64_t pixels = static_cast<std::int64_t>(width) * height;
    if (limits.maxPixels > 0 && pixels > limits.maxPixels) {
        if (detail != nullptr) {
            *detail = std::to_string(width) + " x " + std::to_string(height) + " pixels is more than the limit of " +
                      std::to_string(limits.maxPixels);
        }
        return DibTooLarge;
    }
    if (!limits.requireComplete) return DibLoaded;
    if (info.biBitCount == 8 && info.biCompression == BI_RLE8) {
        // Walked without a pixel buffer, so a stream that stops early costs nothing.
        source.SeekTo(fileHeader.bfOffBits);
        const RleEnd end = DecodeRle8(source, nullptr, 0, width, height);
        if (end.complete) return DibLoaded;
        if (detail != nullptr) {
            *detail = "the run-length data ends after " + std::to_string(end.rowsClosed) + " of its " +
                      std::to_string(height) + " rows, with no end-of-bitmap mark";
        }
        return DibTruncated;
    }
    const std::uint64_t size = source.Size();
    const std::uint64_t rowBytes = info.biBitCount == 24 ? static_cast<std::uint64_t>(DibRowStride(width))
                                                         : (static_cast<std::uint64_t>(width) + 3) / 4 * 4;
    const std::uint64_t lastRowPixelBytes = static_cast<std::uint64_t>(width) * (info.biBitCount / 8u);
    // The last row's alignment bytes hold no pixel, so they may be missing.
    const std::uint64_t needed = std::uint64_t{fileHeader.bfOffBits} +
                                 rowBytes * static_cast<std::uint64_t>(height - 1) + lastRowPixelBytes;
    if (size < needed) {
        if (detail != nullptr) {
            const std::uint64_t held = size > fileHeader.bfOffBits ? size - fileHeader.bfOffBits : 0;
            *detail = "holds " + std::to_string(held / rowBytes) + " of its " + std::to_string(height) +
                      " rows of pixels (" + std::to_string(needed - size) + " bytes missing)";
        }
        return DibTruncated;
    }
    return DibLoaded;
}

// Reads one image from the source into `image`; the slot is not touched.
DibLoadResult Decode(ByteSource& source, DibImage& image, const DibLoadLimits& limits, std::string* detail) {
    std::array<BYTE, kFileHeaderBytes + kInfoHeaderBytes> headerBytes{};
    source.SeekTo(0);
    const bool wholeHeader = source.Read(headerBytes.data(), headerBytes.size()) == headerBytes.size();
    BITMAPFILEHEADER fileHeader = ParseFileHeader(headerBytes.data());
    BITMAPINFOHEADER info = ParseInfoHeader(headerBytes.data() + kFileHeaderBytes);

    // Too short to hold its own headers: no field of it can be trusted.
    if (!wholeHeader) return DibInvalidImage;
    // A shorter info header has its fields elsewhere, the bit depth included.
    if (info.biSize < static_cast<DWORD>(kInfoHeaderBytes)) return DibInvalidImage;
    if (info.biBitCount != 8 && info.biBitCount != 24) return DibUnsupportedDepth;

    // Refuse every size the rest of the program cannot hold, before allocating.
    if (info.biWidth <= 0 || info.biHeight == 0 || info.biHeight == std::numeric_limits<LONG>::min()) {
        return DibInvalidImage;
    }
    const bool topDown = info.biHeight < 0;
    const LONG width = info.biWidth;
    const LONG height = topDown ? -info.biHeight : info.biHeight;
    const std::optional<LONG> imageBytes = DibImageBytes(width, height);
    if (!imageBytes) return DibInvalidImage;
    const std::size_t stride = static_cast<std::size_t>(DibRowStride(width));
    const std::size_t rows = static_cast<std::size_t>(height);
    const std::size_t bufferBytes = static_cast<std::size_t>(*imageBytes);
    const bool rle = info.biBitCount == 8 && info.biCompression == BI_RLE8;
    if (rle && topDown) return DibInvalidImage;  // run-length data is defined bottom-up only
    if (const DibLoadResult refused = CheckLimits(source, fileHeader, info, width, height, limits, detail);
        refused != DibLoaded) {
        return refused;
    }

    if (info.biBitCount == 24) {
        auto pInfo = std::make_unique<BITMAPINFO>();
        pInfo->bmiColors.resize(1);
        auto pBits = AllocateImageBuffer(bufferBytes);
        ReadOrZeroAt(source, fileHeader.bfOffBits, pBits.get(), bufferBytes);
        if (topDown) FlipRows(pBits.get(), stride, rows);
        info.biHeight = height;
        pInfo->bmiHeader = info;
        image.pBits = std::move(pBits);
        image.pInfo = std::move(pInfo);
        image.fileHeader = fileHeader;
        return DibLoaded;
    }

    // 8 bits per pixel.
    const std::int64_t indexStride = (static_cast<std::int64_t>(width) + 3) / 4 * 4;
    if (indexStride * height > kLongMax) return DibInvalidImage;

    auto pInfo = std::make_unique<BITMAPINFO>();
    pInfo->bmiColors.resize(kPaletteEntries);
    auto pBits = AllocateImageBuffer(bufferBytes);
    // Run-length data may skip pixels, which stay index 0.
    if (rle) std::memset(pBits.get(), 0, static_cast<std::size_t>(indexStride) * rows);

    std::array<BYTE, kPaletteBytes> table{};
    source.SeekTo(std::uint64_t{kFileHeaderBytes} + info.biSize);
    source.Read(table.data(), table.size());
    for (int k = 0; k < kPaletteEntries; ++k) {
        RGBQUAD& entry = pInfo->bmiColors[static_cast<std::size_t>(k)];
        const BYTE* p = table.data() + 4 * k;
        entry.rgbBlue = p[0];
        entry.rgbGreen = p[1];
        entry.rgbRed = p[2];
        entry.rgbReserved = p[3];
    }

    const std::size_t indexRowBytes = static_cast<std::size_t>(indexStride);
    if (rle) {
        source.SeekTo(fileHeader.bfOffBits);
        DecodeRle8(source, pBits.get(), indexRowBytes, width, height);
    } else {
        ReadOrZeroAt(source, fileHeader.bfOffBits, pBits.get(), indexRowBytes * rows);
        if (topDown) FlipRows(pBits.get(), indexRowBytes, rows);
    }

    info.biHeight = height;
    info.biBitCount = 24;
    info.biClrUsed = kPaletteEntries;
    info.biSizeImage = static_cast<DWORD>(*imageBytes);
    if (rle) info.biCompression = BI_RGB;
    pInfo->bmiHeader = info;
    fileHeader.bfOffBits = kFileHeaderBytes;
    fileHeader.bfSize = info.biSizeImage + kFileHeaderBytes;

    ExpandPaletteToRgb(pBits.get(), *pInfo);
    image.pBits = std::move(pBits);
    image.pInfo = std::move(pInfo);
    image.fileHeader = fileHeader;
    return DibLoaded;
}

// A folder fails as a file that cannot be opened (errno EISDIR); any other
// kind of file but a regular one is refused.
DibLoadResult RefuseIrregular(const struct stat& st, std::string* detail) {
    if (S_ISREG(st.st_mode)) return DibLoaded;
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return DibOpenFailed;
    }
    if (detail != nullptr) {
        *detail = S_ISFIFO(st.st_mode)   ? "a named pipe"
                  : S_ISCHR(st.st_mode)  ? "a character device"
                  : S_ISBLK(st.st_mode)  ? "a block device"
                  : S_ISSOCK(st.st_mode) ? "a socket"
                                         : "not a regular file";
    }
    return DibNotRegularFile;
}

DibLoadResult LoadInto(ByteSource& source, DibImage& slot, const DibLoadLimits& limits, std::string* detail) {
    DibImage fresh;
    const DibLoadResult result = Decode(source, fresh, limits, detail);
    if (result == DibLoaded) {
        slot.pBits = std::move(fresh.pBits);
        slot.pInfo = std::move(fresh.pInfo);
        slot.fileHeader = fresh.fileHeader;
    }
    return result;
}

}  // namespace

LONG DibRowStride(LONG width) {
    // Wider in the middle so that the largest widths whose stride fits do not overflow.
    return static_cast<LONG>((3 * static_cast<std::int64_t>(width) + 3) / 4 * 4);
}

std::optional<LONG> DibImageBytes(LONG width, LONG height) {
    if (width <= 0 || height <= 0) return std::nullopt;
    const std::int64_t stride = (3 * static_cast<std::int64_t>(width) + 3) / 4 * 4;
    if (stride > kLongMax) return std::nullopt;
    const std::int64_t bytes = stride * height;
    if (bytes > kLongMax) return std::nullopt;
    return static_cast<LONG>(bytes);
}

DibImage MakeDib24(LONG width, LONG height) {
    DibImage image;
    const std::optional<LONG> bytes = DibImageBytes(width, height);
    if (!bytes) return image;
    auto info = std::make_unique<BITMAPINFO>();
    info->bmiColors.resize(1);  // room for one entry, never read
    BITMAPINFOHEADER& h = info->bmiHeader;
    h.biSize = kInfoHeaderBytes;
    h.biWidth = width;
    h.biHeight = height;
    h.biPlanes = 1;
    h.biBitCount = 24;
    h.biCompression = BI_RGB;
    h.biSizeImage = static_cast<DWORD>(*bytes);
    image.pBits = AllocateImageBuffer(static_cast<std::size_t>(*bytes));
    image.pInfo = std::move(info);
    image.fileHeader.bfType = 0x4D42;
    image.fileHeader.bfOffBits = kFileHeaderBytes + kInfoHeaderBytes;
    image.fileHeader.bfSize = static_cast<DWORD>(*bytes) + kFileHeaderBytes + kInfoHeaderBytes;
    return image;
}

DibLoadResult LoadDibFile(const std::string& path, DibImage& slot) {
    return LoadDibFile(path, slot, DibLoadLimits{});
}

DibLoadResult LoadDibFile(const std::string& path, DibImage& slot, const DibLoadLimits& limits, std::string* detail) {
    // Only a regular file is read. The kind is looked at before opening, so
    // no device is opened at all, and again on the open descriptor, in case
    // the name was swapped meanwhile; opening without blocking keeps a named
    // pipe put there in between from stopping us.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return DibOpenFailed;
    if (const DibLoadResult refused = RefuseIrregular(st, detail); refused != DibLoaded) return refused;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return DibOpenFailed;
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return DibOpenFailed;
    }
    if (const DibLoadResult refused = RefuseIrregular(st, detail); refused != DibLoaded) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return refused;
    }
    std::FILE* stream = ::fdopen(fd, "rb");
    if (stream == nullptr) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return DibOpenFailed;
    }
    CFile file;
    file.Attach(stream, path);
    FileSource source(file);
    const DibLoadResult result = LoadInto(source, slot, limits, detail);
    file.Abort();  // read-only: nothing to flush
    return result;
}

DibLoadResult LoadDibMemory(const BYTE* data, std::size_t size, DibImage& slot) {
    return LoadDibMemory(data, size, slot, DibLoadLimits{});
}

DibLoadResult LoadDibMemory(const BYTE* data, std::size_t size, DibImage& slot, const DibLoadLimits& limits,
                            std::string* detail) {
    MemorySource source(data, data == nullptr ? 0 : size);
    return LoadInto(source, slot, limits, detail);
}

void ExpandPaletteToRgb(BYTE* pixels, const BITMAPINFO& info) {
    const LONG width = info.bmiHeader.biWidth;
    const LONG height = info.bmiHeader.biHeight;
    if (width <= 0 || height <= 0) return;
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t srcStride = (w + 3) / 4 * 4;
    const std::size_t dstStride = static_cast<std::size_t>(DibRowStride(width));

    // Blue, green, red in memory order; missing table entries read as black.
    std::array<std::uint32_t, kPaletteEntries> lut{};
    const std::size_t entries = std::min<std::size_t>(info.bmiColors.size(), kPaletteEntries);
    for (std::size_t k = 0; k < entries; ++k) {
        const RGBQUAD& c = info.bmiColors[k];
        lut[k] = std::uint32_t{c.rgbBlue} | (std::uint32_t{c.rgbGreen} << 8) | (std::uint32_t{c.rgbRed} << 16);
    }

    // In place, from the last row down. Rows [a, b) can be expanded at once,
    // over threads, when their destination starts at or after the end of the
    // index rows below b, which are still to be read: a * dstStride >=
    // b * srcStride. Each such band is about two thirds of what is left.
    const std::size_t rowBytes = 3 * w;
    const std::int64_t minRows = MinRowsPerThread(dstStride);
    std::size_t b = static_cast<std::size_t>(height);
    while (b > 0) {
        const std::size_t a = (b * srcStride + dstStride - 1) / dstStride;
        if (a >= b) {
            // The bottom row, or every row of a one-pixel-wide image: its
            // pixels are overlapped by their own indices, so they go from the
            // last backwards, each landing at or after every index not yet read.
            const std::size_t i = --b;
            const BYTE* src = pixels + i * srcStride;
            BYTE* dst = pixels + i * dstStride;
            std::memset(dst + rowBytes, 0, dstStride - rowBytes);
            for (std::size_t j = w; j-- > 0;) {
                const std::uint32_t entry = lut[src[j]];
                BYTE* d = dst + 3 * j;
                d[0] = static_cast<BYTE>(entry);
                d[1] = static_cast<BYTE>(entry >> 8);
                d[2] = static_cast<BYTE>(entry >> 16);
            }
            continue;
        }
        ParallelFor(static_cast<std::int64_t>(b - a), minRows, [&](std::int64_t begin, std::int64_t end) {
            for (std::size_t i = a + static_cast<std::size_t>(begin); i < a + static_cast<std::size_t>(end); ++i) {
                BYTE* dst = pixels + i * dstStride;
                ExpandIndexRow(pixels + i * srcStride, lut.data(), dst, w);
                std::memset(dst + rowBytes, 0, dstStride - rowBytes);
            }
        });
        b = a;
    }
}

const char* DibLoadResultText(DibLoadResult result) {
    switch (result) {
        case DibLoaded:
            return "loaded";
        case DibOpenFailed:
            return "cannot be opened for reading";
        case DibUnsupportedDepth:
            return "unsupported colour depth (only 8 and 24 bits per pixel can be read)";
        case DibInvalidImage:
            return "not a usable bitmap (bad size or header)";
        case DibTruncated:
            return "the file is shorter than the image its header declares";
        case DibTooLarge:
            return "the image is larger than the pixel limit";
        case DibNotRegularFile:
            return "not a regular file (a named pipe, device or socket is never read)";
    }
    return "unknown result";
}
