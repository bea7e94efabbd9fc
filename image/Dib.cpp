#include "image/Dib.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "image/ByteSource.h"
#include "image/ImageBuffer.h"
#include "image/Parallel.h"
#include "image/PixelRows.h"
#include "image/RgbRaster.h"

namespace {

constexpr std::int64_t kLongMax = std::numeric_limits<LONG>::max();
constexpr int kPaletteEntries = 256;
constexpr std::size_t kPaletteBytes = 4 * kPaletteEntries;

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

LoadError Refused(LoadKind kind, std::string detail = {}) {
    LoadError refused;
    refused.kind = kind;
    refused.format = ImageFormat::Bitmap;
    refused.detail = std::move(detail);
    return refused;
}

// Checks the limits of a caller that does not trust its files, before anything is allocated.
LoadError CheckLimits(ByteSource& source, const BITMAPFILEHEADER& fileHeader, const BITMAPINFOHEADER& info,
                      LONG width, LONG height, const DibLoadLimits& limits) {
    const std::int64_t pixels = static_cast<std::int64_t>(width) * height;
    if (limits.maxPixels > 0 && pixels > limits.maxPixels) {
        return Refused(DibTooLarge, std::to_string(width) + " x " + std::to_string(height) +
                                        " pixels is more than the limit of " + std::to_string(limits.maxPixels));
    }
    if (!limits.requireComplete) return {};
    if (info.biBitCount == 8 && info.biCompression == BI_RLE8) {
        // Walked without a pixel buffer, so a stream that stops early costs nothing.
        source.SeekTo(fileHeader.bfOffBits);
        const RleEnd end = DecodeRle8(source, nullptr, 0, width, height);
        if (end.complete) return {};
        return Refused(DibTruncated, "the run-length data ends after " + std::to_string(end.rowsClosed) +
                                         " of its " + std::to_string(height) + " rows, with no end-of-bitmap mark");
    }
    const std::uint64_t size = source.Size();
    const std::uint64_t rowBytes = info.biBitCount == 24 ? static_cast<std::uint64_t>(DibRowStride(width))
                                                         : (static_cast<std::uint64_t>(width) + 3) / 4 * 4;
    const std::uint64_t lastRowPixelBytes = static_cast<std::uint64_t>(width) * (info.biBitCount / 8u);
    // The last row's alignment bytes hold no pixel, so they may be missing.
    const std::uint64_t needed = std::uint64_t{fileHeader.bfOffBits} +
                                 rowBytes * static_cast<std::uint64_t>(height - 1) + lastRowPixelBytes;
    if (size < needed) {
        const std::uint64_t held = size > fileHeader.bfOffBits ? size - fileHeader.bfOffBits : 0;
        return Refused(DibTruncated, "holds " + std::to_string(held / rowBytes) + " of its " +
                                         std::to_string(height) + " rows of pixels (" +
                                         std::to_string(needed - size) + " bytes missing)");
    }
    return {};
}

// The colour table of an 8-bit file, 256 entries; what the file lacks is black.
void ReadColourTable(ByteSource& source, const BITMAPINFOHEADER& info, std::vector<RGBQUAD>& colours) {
    std::array<BYTE, kPaletteBytes> table{};
    source.SeekTo(std::uint64_t{kFileHeaderBytes} + info.biSize);
    source.Read(table.data(), table.size());
    colours.resize(kPaletteEntries);
    for (int k = 0; k < kPaletteEntries; ++k) {
        RGBQUAD& entry = colours[static_cast<std::size_t>(k)];
        const BYTE* p = table.data() + 4 * k;
        entry.rgbBlue = p[0];
        entry.rgbGreen = p[1];
        entry.rgbRed = p[2];
        entry.rgbReserved = p[3];
    }
}

// What the header says, once it has been checked.
struct Layout {
    BITMAPFILEHEADER fileHeader;
    BITMAPINFOHEADER info;
    LONG width = 0;
    LONG height = 0;  // positive
    bool topDown = false;
    bool rle = false;
    LONG imageBytes = 0;  // of the 24-bit rows
};

// Reads and checks both headers and the limits; nothing is allocated.
LoadError ReadLayout(ByteSource& source, const DibLoadLimits& limits, Layout& layout) {
    std::array<BYTE, kFileHeaderBytes + kInfoHeaderBytes> headerBytes{};
    source.SeekTo(0);
    const bool wholeHeader = source.Read(headerBytes.data(), headerBytes.size()) == headerBytes.size();
    layout.fileHeader = ParseFileHeader(headerBytes.data());
    const BITMAPINFOHEADER& info = layout.info = ParseInfoHeader(headerBytes.data() + kFileHeaderBytes);

    // Too short to hold its own headers: no field of it can be trusted.
    if (!wholeHeader) return Refused(DibInvalidImage);
    // A shorter info header has its fields elsewhere, the bit depth included.
    if (info.biSize < static_cast<DWORD>(kInfoHeaderBytes)) return Refused(DibInvalidImage);
    if (info.biBitCount != 8 && info.biBitCount != 24) return Refused(DibUnsupportedDepth);

    // Refuse every size the rest of the program cannot hold, before allocating.
    if (info.biWidth <= 0 || info.biHeight == 0 || info.biHeight == std::numeric_limits<LONG>::min()) {
        return Refused(DibInvalidImage);
    }
    layout.topDown = info.biHeight < 0;
    layout.width = info.biWidth;
    layout.height = layout.topDown ? -info.biHeight : info.biHeight;
    const std::optional<LONG> imageBytes = DibImageBytes(layout.width, layout.height);
    if (!imageBytes) return Refused(DibInvalidImage);
    layout.imageBytes = *imageBytes;
    layout.rle = info.biBitCount == 8 && info.biCompression == BI_RLE8;
    if (layout.rle && layout.topDown) return Refused(DibInvalidImage);  // run-length data is defined bottom-up only
    if (LoadError refused = CheckLimits(source, layout.fileHeader, info, layout.width, layout.height, limits);
        !refused.Ok()) {
        return refused;
    }
    if (info.biBitCount == 8) {
        const std::int64_t indexStride = (static_cast<std::int64_t>(layout.width) + 3) / 4 * 4;
        if (indexStride * layout.height > kLongMax) return Refused(DibInvalidImage);
    }
    return {};
}

std::size_t IndexStride(LONG width) { return (static_cast<std::size_t>(width) + 3) / 4 * 4; }

// Reads one image from the source into `image`, as the window holds it; the
// slot is not touched.
LoadError DecodeDib(ByteSource& source, const Layout& layout, DibImage& image) {
    const std::size_t stride = static_cast<std::size_t>(DibRowStride(layout.width));
    const std::size_t rows = static_cast<std::size_t>(layout.height);
    const std::size_t bufferBytes = static_cast<std::size_t>(layout.imageBytes);
    BITMAPINFOHEADER info = layout.info;
    BITMAPFILEHEADER fileHeader = layout.fileHeader;
    auto pInfo = std::make_unique<BITMAPINFO>();
    auto pBits = AllocateImageBuffer(bufferBytes);

    if (info.biBitCount == 24) {
        pInfo->bmiColors.resize(1);
        ReadOrZeroAt(source, fileHeader.bfOffBits, pBits.get(), bufferBytes);
        if (layout.topDown) FlipRows(pBits.get(), stride, rows);
    } else {
        const std::size_t indexRowBytes = IndexStride(layout.width);
        // Run-length data may skip pixels, which stay index 0.
        if (layout.rle) std::memset(pBits.get(), 0, indexRowBytes * rows);
        ReadColourTable(source, info, pInfo->bmiColors);
        if (layout.rle) {
            source.SeekTo(fileHeader.bfOffBits);
            DecodeRle8(source, pBits.get(), indexRowBytes, layout.width, layout.height);
        } else {
            ReadOrZeroAt(source, fileHeader.bfOffBits, pBits.get(), indexRowBytes * rows);
            if (layout.topDown) FlipRows(pBits.get(), indexRowBytes, rows);
        }
        info.biBitCount = 24;
        info.biClrUsed = kPaletteEntries;
        info.biSizeImage = static_cast<DWORD>(layout.imageBytes);
        if (layout.rle) info.biCompression = BI_RGB;
        fileHeader.bfOffBits = kFileHeaderBytes;
        fileHeader.bfSize = info.biSizeImage + kFileHeaderBytes;
    }
    if (source.Failed()) return Refused(DibReadFailed);
    info.biHeight = layout.height;
    pInfo->bmiHeader = info;
    if (layout.info.biBitCount == 8) ExpandPaletteToRgb(pBits.get(), *pInfo);
    image.pBits = std::move(pBits);
    image.pInfo = std::move(pInfo);
    image.fileHeader = fileHeader;
    return {};
}

// The 8-bit table in red, green, blue memory order, for ExpandIndexRow.
std::array<std::uint32_t, kPaletteEntries> RgbTable(const std::vector<RGBQUAD>& colours) {
    std::array<std::uint32_t, kPaletteEntries> lut{};
    for (std::size_t k = 0; k < colours.size() && k < kPaletteEntries; ++k) {
        const RGBQUAD& c = colours[k];
        lut[k] = std::uint32_t{c.rgbRed} | (std::uint32_t{c.rgbGreen} << 8) | (std::uint32_t{c.rgbBlue} << 16);
    }
    return lut;
}

// Reads one image from the source straight into a top-down RGB raster: each
// slice of file rows is read into a small buffer and laid out from there.
LoadError DecodeRgb(ByteSource& source, const Layout& layout, RgbImage& image) {
    const std::size_t w = static_cast<std::size_t>(layout.width);
    const std::size_t rows = static_cast<std::size_t>(layout.height);
    const std::size_t rowBytes = 3 * w;
    RgbImage fresh{AllocateImageBuffer(rowBytes * rows), layout.width, layout.height};
    BYTE* const raster = fresh.pixels.get();
    // File row i (counted as stored) is raster row rows - 1 - i, or i in a top-down file.
    const auto target = [&](std::size_t i) { return raster + (layout.topDown ? i : rows - 1 - i) * rowBytes; };

    if (layout.rle) {
        const std::size_t indexRowBytes = IndexStride(layout.width);
        std::vector<RGBQUAD> colours;
        ReadColourTable(source, layout.info, colours);
        const auto lut = RgbTable(colours);
        std::unique_ptr<BYTE[]> indices = AllocateImageBuffer(indexRowBytes * rows);
        std::memset(indices.get(), 0, indexRowBytes * rows);
        source.SeekTo(layout.fileHeader.bfOffBits);
        DecodeRle8(source, indices.get(), indexRowBytes, layout.width, layout.height);
        ParallelFor(layout.height, MinRowsPerThread(rowBytes), [&](std::int64_t begin, std::int64_t end) {
            for (auto i = static_cast<std::size_t>(begin); i < static_cast<std::size_t>(end); ++i) {
                ExpandIndexRow(indices.get() + i * indexRowBytes, lut.data(), target(i), w);
            }
        });
    } else {
        const bool eight = layout.info.biBitCount == 8;
        const std::size_t fileStride = eight ? IndexStride(layout.width) : static_cast<std::size_t>(DibRowStride(layout.width));
        std::array<std::uint32_t, kPaletteEntries> lut{};
        if (eight) {
            std::vector<RGBQUAD> colours;
            ReadColourTable(source, layout.info, colours);
            lut = RgbTable(colours);
        }
        // Slices of about a megabyte of file rows, each read and laid out by one thread.
        const std::size_t sliceRows = std::max<std::size_t>(1, (std::size_t{1} << 20) / fileStride);
        const std::size_t slices = (rows + sliceRows - 1) / sliceRows;
        ParallelFor(static_cast<std::int64_t>(slices), 4, [&](std::int64_t begin, std::int64_t end) {
            std::unique_ptr<BYTE[]> buffer = AllocateImageBuffer(sliceRows * fileStride);
            for (auto slice = static_cast<std::size_t>(begin); slice < static_cast<std::size_t>(end); ++slice) {
                const std::size_t first = slice * sliceRows;
                const std::size_t count = std::min(sliceRows, rows - first);
                const std::size_t bytes = count * fileStride;
                const std::size_t got =
                    source.ReadAt(std::uint64_t{layout.fileHeader.bfOffBits} + first * fileStride, buffer.get(), bytes);
                std::memset(buffer.get() + got, 0, bytes - got);
                for (std::size_t k = 0; k < count; ++k) {
                    const BYTE* row = buffer.get() + k * fileStride;
                    if (eight) {
                        ExpandIndexRow(row, lut.data(), target(first + k), w);
                    } else {
                        SwapRedBlueRow(row, target(first + k), w);
                    }
                }
            }
        });
    }
    if (source.Failed()) return Refused(DibReadFailed);
    image = std::move(fresh);
    return {};
}

// The headers read and checked; a read that failed on the way is the
// source's own error.
LoadError ReadCheckedLayout(ByteSource& source, const DibLoadLimits& limits, Layout& layout) {
    LoadError result = ReadLayout(source, limits, layout);
    if (source.Failed()) result = Refused(DibReadFailed);
    if (result.kind == DibReadFailed) result.error = source.Error();
    return result;
}

// All or nothing: the slot is replaced only by a whole new image.
template <typename Image, typename DecodeInto>
LoadError LoadInto(ByteSource& source, Image& slot, const DibLoadLimits& limits, DecodeInto decode) {
    Layout layout;
    LoadError result = ReadCheckedLayout(source, limits, layout);
    if (!result.Ok()) return result;
    Image fresh;
    result = decode(source, layout, fresh);
    if (result.kind == DibReadFailed) result.error = source.Error();
    if (result.Ok()) {
        slot = std::move(fresh);
        result.format = ImageFormat::Bitmap;
    }
    return result;
}

template <typename Image, typename DecodeInto>
LoadError LoadFile(const std::string& path, Image& slot, const DibLoadLimits& limits, DecodeInto decode) {
    InputFile file;
    if (LoadError failed = file.Open(path); !failed.Ok()) {
        failed.format = ImageFormat::Bitmap;
        return failed;
    }
    FileSource source(file.Descriptor(), file.Size());
    return LoadInto(source, slot, limits, decode);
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

LoadError LoadDibFile(const std::string& path, DibImage& slot) { return LoadDibFile(path, slot, DibLoadLimits{}); }

LoadError LoadDibFile(const std::string& path, DibImage& slot, const DibLoadLimits& limits) {
    return LoadFile(path, slot, limits, &DecodeDib);
}

LoadError LoadDibMemory(const BYTE* data, std::size_t size, DibImage& slot) {
    return LoadDibMemory(data, size, slot, DibLoadLimits{});
}

LoadError LoadDibMemory(const BYTE* data, std::size_t size, DibImage& slot, const DibLoadLimits& limits) {
    MemorySource source(data, size);
    return LoadInto(source, slot, limits, &DecodeDib);
}

LoadError LoadDibSource(ByteSource& source, DibImage& slot, const DibLoadLimits& limits) {
    return LoadInto(source, slot, limits, &DecodeDib);
}

LoadError LoadDibSource(ByteSource& source, RgbImage& raster, const DibLoadLimits& limits) {
    return LoadInto(source, raster, limits, &DecodeRgb);
}

LoadError DibRowReader::Open(ByteSource& source, const DibLoadLimits& limits) {
    Layout layout;
    if (const LoadError result = ReadCheckedLayout(source, limits, layout); !result.Ok()) return result;
    m_source = &source;
    m_banded = !layout.rle;
    m_topDown = layout.topDown;
    m_eight = layout.info.biBitCount == 8;
    m_width = layout.width;
    m_height = layout.height;
    m_offBits = layout.fileHeader.bfOffBits;
    m_fileStride = m_eight ? IndexStride(layout.width) : static_cast<std::size_t>(DibRowStride(layout.width));
    if (m_eight) {
        std::vector<RGBQUAD> colours;
        ReadColourTable(source, layout.info, colours);
        for (std::size_t k = 0; k < colours.size() && k < kPaletteEntries; ++k) {
            const RGBQUAD& c = colours[k];
            m_table[k] = std::uint32_t{c.rgbBlue} | (std::uint32_t{c.rgbGreen} << 8) | (std::uint32_t{c.rgbRed} << 16);
        }
        if (source.Failed()) return Refused(DibReadFailed);
    }
    LoadError opened;
    opened.format = ImageFormat::Bitmap;
    return opened;
}

LoadError DibRowReader::ReadRows(LONG y, LONG count, BYTE* out, std::ptrdiff_t stride) {
    if (m_source == nullptr || !m_banded || y < 0 || count <= 0 || count > m_height - y) return Refused(DibInvalidImage);
    const std::size_t w = static_cast<std::size_t>(m_width);
    const auto rows = static_cast<std::size_t>(count);
    // The band's rows are consecutive in the file, top row first in a
    // top-down file and last in a bottom-up one.
    const std::size_t firstFileRow =
        m_topDown ? static_cast<std::size_t>(y) : static_cast<std::size_t>(m_height - y - count);
    const std::size_t sliceRows = std::max<std::size_t>(1, (std::size_t{1} << 20) / m_fileStride);
    const std::size_t slices = (rows + sliceRows - 1) / sliceRows;
    const auto fileStride = static_cast<std::ptrdiff_t>(m_fileStride);
    if (!m_eight && stride == (m_topDown ? fileStride : -fileStride)) {
        // The rows laid out as the file has them: read where they go.
        BYTE* const lowest = m_topDown ? out : out + stride * (count - 1);
        ReadOrZeroAt(*m_source, m_offBits + firstFileRow * m_fileStride, lowest, rows * m_fileStride);
    } else {
        ParallelFor(static_cast<std::int64_t>(slices), 4, [&](std::int64_t begin, std::int64_t end) {
        std::unique_ptr<BYTE[]> buffer = AllocateImageBuffer(std::min(sliceRows, rows) * m_fileStride);
        for (auto slice = static_cast<std::size_t>(begin); slice < static_cast<std::size_t>(end); ++slice) {
            const std::size_t first = slice * sliceRows;  // of the band's file rows
            const std::size_t n = std::min(sliceRows, rows - first);
            const std::size_t bytes = n * m_fileStride;
            const std::size_t got =
                m_source->ReadAt(m_offBits + (firstFileRow + first) * m_fileStride, buffer.get(), bytes);
            std::memset(buffer.get() + got, 0, bytes - got);
            for (std::size_t k = 0; k < n; ++k) {
                const std::size_t fileRow = first + k;
                const std::size_t bandRow = m_topDown ? fileRow : rows - 1 - fileRow;
                BYTE* dst = out + static_cast<std::ptrdiff_t>(bandRow) * stride;
                const BYTE* src = buffer.get() + k * m_fileStride;
                if (m_eight) {
                    ExpandIndexRow(src, m_table.data(), dst, w);
                } else {
                    std::memcpy(dst, src, 3 * w);
                }
            }
        }
        });
    }
    if (m_source->Failed()) {
        LoadError failed = Refused(DibReadFailed);
        failed.error = m_source->Error();
        return failed;
    }
    return {};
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
