#include "image/ImageHeader.h"

#include <algorithm>
#include <cstdlib>

#include "image/ByteSource.h"
#include "image/JpegMarkers.h"
#include "image/TiffReader.h"

namespace {

std::uint32_t Little32(const BYTE* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
std::uint16_t Little16(const BYTE* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t Little24(const BYTE* p) { return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16; }
std::uint32_t Big32(const BYTE* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

constexpr std::uint32_t kBiRle8 = 1;

// What a library keeps whatever the picture's size: its structures, tables
// and read buffers.
constexpr std::uint64_t kLibraryAllowance = std::uint64_t{1} << 20;

// Past these the readers refuse the size, so neither a need nor a bound is
// worth working out (nor could be, in 64 bits).
bool Readable(std::int64_t width, std::int64_t height) {
    return width > 0 && height > 0 && width <= 0x7FFFFFFF && height <= 0x7FFFFFFF &&
           width * height <= (std::int64_t{1} << 40);
}

bool BitmapHeader(const BYTE* head, std::size_t size, ImageHeader& header) {
    if (size < 30) return false;
    const std::uint32_t offBits = Little32(head + 10);
    const auto width = static_cast<std::int32_t>(Little32(head + 18));
    const auto height = static_cast<std::int32_t>(Little32(head + 22));
    const std::uint16_t bitCount = Little16(head + 28);
    const std::uint32_t compression = size >= 34 ? Little32(head + 30) : 0;
    header.format = ImageFormat::Bitmap;
    header.width = std::llabs(width);
    header.height = std::llabs(height);
    if (!Readable(header.width, header.height)) return false;
    const std::uint64_t w = static_cast<std::uint64_t>(header.width);
    const std::uint64_t h = static_cast<std::uint64_t>(header.height);
    std::uint64_t rows = 0;
    if (bitCount == 8 && compression == kBiRle8) {
        // Every pixel its own run (two bytes), an end-of-line per row, the end mark.
        rows = 2 * w * h + 2 * h + 2;
    } else {
        const std::uint64_t bits = bitCount == 0 ? 32 : bitCount;
        const std::uint64_t stride = (w * bits + 31) / 32 * 4;
        rows = stride * h;
        // The last row's alignment bytes hold no pixel: the reader does without them.
        header.minFileBytes = offBits + stride * (h - 1) + (w * bits + 7) / 8;
    }
    // The colour table and headers lie before the pixels, however long.
    header.maxFileBytes = std::max<std::uint64_t>(offBits, 54 + 1024) + rows;
    return true;
}

bool PngHeader(const BYTE* head, std::size_t size, ImageHeader& header) {
    if (size < 33 || Big32(head + 12) != 0x49484452u) return false;  // "IHDR"
    header.format = ImageFormat::Png;
    header.width = Big32(head + 16);
    header.height = Big32(head + 20);
    if (!Readable(header.width, header.height)) return false;
    const unsigned depth = head[24];
    const unsigned colourType = head[25];
    const bool interlaced = head[28] != 0;
    const unsigned channels = colourType == 2 ? 3 : colourType == 4 ? 2 : colourType == 6 ? 4 : 1;
    const std::uint64_t bitsPerPixel = std::uint64_t{channels} * (depth == 0 ? 16 : depth);
    const auto rawOf = [bitsPerPixel](std::uint64_t w, std::uint64_t h) {
        return w == 0 || h == 0 ? 0 : h * (1 + (w * bitsPerPixel + 7) / 8);  // a filter byte a row
    };
    const auto w = static_cast<std::uint64_t>(header.width);
    const auto h = static_cast<std::uint64_t>(header.height);
    std::uint64_t raw = 0;
    if (!interlaced) {
        raw = rawOf(w, h);
    } else {
        // Adam7: the seven passes, each its own rows.
        static constexpr unsigned kStart[7][2] = {{0, 0}, {4, 0}, {0, 4}, {2, 0}, {0, 2}, {1, 0}, {0, 1}};
        static constexpr unsigned kStep[7][2] = {{8, 8}, {8, 8}, {4, 8}, {4, 4}, {2, 4}, {2, 2}, {1, 2}};
        const auto count = [](std::uint64_t length, unsigned start, unsigned step) {
            return length > start ? (length - start + step - 1) / step : 0;
        };
        for (int pass = 0; pass < 7; ++pass) {
            raw += rawOf(count(w, kStart[pass][0], kStep[pass][0]), count(h, kStart[pass][1], kStep[pass][1]));
        }
    }
    // zlib's stored blocks (5 bytes each per 65535) with its own 6, chunks
    // of 12 bytes' overhead down to an average of 1 KiB of data each.
    const std::uint64_t stored = raw + 5 * (raw / 65535 + 1) + 6;
    const std::uint64_t chunked = stored + 12 * (stored / 1024 + 1);
    header.maxFileBytes = 8 + 25 + (12 + 768) + (12 + 256) + chunked + 12 + kPngAncillaryAllowance;
    // Deflate packs at most 1032 bytes into one, and the reader allows 1 KiB of slack.
    header.minFileBytes = raw / 1032 > 1024 ? raw / 1032 - 1024 : 0;
    // libpng's two rows at up to 8 bytes a pixel and the reader's own; an
    // interlaced picture's RGBA rows all at once, with a pointer to each.
    header.readerBytes = static_cast<std::int64_t>(32 * w + kLibraryAllowance);
    if (interlaced) header.readerBytes += static_cast<std::int64_t>(4 * w * h + 8 * h);
    return true;
}

// The size libwebp's features report: the canvas of an extended file, else
// the key frame's (lossy) or the bitstream header's (lossless); and what the
// reader holds for its form.
bool WebpHeader(const ByteSource& source, ImageHeader& header) {
    BYTE head[30];
    if (source.ReadAt(0, head, sizeof head) < sizeof head) return false;
    header.format = ImageFormat::Webp;
    const std::uint32_t chunk = Big32(head + 12);
    bool lossless = false;
    bool alpha = false;     // the reader decodes with alpha, into a buffer of its own
    bool alphaPlane = false;  // libwebp decodes a lossy picture's alpha plane
    if (chunk == 0x56503820u) {  // "VP8 ": a frame tag, its start code, then 14-bit sides
        if (head[23] != 0x9D || head[24] != 0x01 || head[25] != 0x2A) return false;
        header.width = Little16(head + 26) & 0x3FFF;
        header.height = Little16(head + 28) & 0x3FFF;
    } else if (chunk == 0x5650384Cu) {  // "VP8L": its signature, then sides less one in 14 bits each, alpha
        if (head[20] != 0x2F) return false;
        const std::uint32_t bits = Little32(head + 21);
        header.width = (bits & 0x3FFF) + 1;
        header.height = (bits >> 14 & 0x3FFF) + 1;
        lossless = true;
        alpha = (bits >> 28 & 1) != 0;
    } else if (chunk == 0x56503858u) {  // "VP8X": flags, then the canvas's sides less one in 24 bits each
        header.width = Little24(head + 24) + 1;
        header.height = Little24(head + 27) + 1;
        alpha = (head[20] & 0x10) != 0;
        // The image chunk, after any others, as libwebp looks for it; past
        // this many chunks, the worst it can be.
        constexpr int kMostChunks = 4096;
        const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{Little32(head + 4)} + 8, source.Size());
        std::uint64_t at = 12 + 8 + std::uint64_t{Little32(head + 16)} + (Little32(head + 16) & 1);
        bool found = false;
        for (int k = 0; k < kMostChunks && !found; ++k) {
            BYTE c[13];
            if (at > end || end - at < 8 || source.ReadAt(at, c, 8) < 8) return false;
            const std::uint32_t name = Big32(c);
            const std::uint32_t size = Little32(c + 4);
            if (name == 0x414C5048u) alphaPlane = true;  // "ALPH"
            if (name == 0x56503820u) found = true;       // "VP8 "
            if (name == 0x5650384Cu) {                   // "VP8L": the bitstream's own alpha bit counts
                if (end - at < 13 || source.ReadAt(at + 8, c + 8, 5) < 5) return false;
                lossless = true;
                alpha = (Little32(c + 9) >> 28 & 1) != 0;
                found = true;
            }
            at += 8 + std::uint64_t{size} + (size & 1);
        }
        if (!found) lossless = alpha = alphaPlane = true;
        if (alphaPlane && !lossless) alpha = true;
    } else {
        return false;
    }
    if (!Readable(header.width, header.height)) return false;
    header.maxFileBytes = std::uint64_t{Little32(head + 4)} + 8;
    const std::int64_t pixels = header.Pixels();
    std::int64_t held = 512 * header.width + static_cast<std::int64_t>(kLibraryAllowance);
    if (alpha) held += 4 * pixels;          // the reader's RGBA rows
    if (lossless) held += 5 * pixels;       // the decoder's ARGB pixels and its transforms' images
    if (alphaPlane) held += 3 * pixels;     // the alpha plane, and its own lossless decoding
    header.readerBytes = held;
    return true;
}

// A JPEG's or TIFF's size, and what its reader holds, as far into the source as they lie.
bool WalkedHeader(const ByteSource& source, ImageFormat format, ImageHeader& header) {
    header.format = format;
    if (format == ImageFormat::Jpeg) {
        // The pixel count is the same either way up, but the sides count for the block pictures.
        const JpegLayout layout = WalkJpegMarkers(source, JpegWalk::UpToFirstScan);
        if (!layout.frame) return false;
        // The orientation is the first Exif segment's before the first scan,
        // and that scan tells whether libjpeg holds all the coefficients.
        if (layout.scans.empty()) return false;
        const int orientation = ValidOrientation(layout.orientation);
        const bool swap = SwapsSides(orientation);
        header.width = swap ? layout.height : layout.width;
        header.height = swap ? layout.width : layout.height;
        if (!Readable(header.width, header.height)) return false;
        // libjpeg's rows of samples for each component, a pointer a row, and
        // the stored picture when it has to be turned.
        const auto storedWidth = static_cast<std::uint64_t>(layout.width);
        const auto storedHeight = static_cast<std::uint64_t>(layout.height);
        std::uint64_t held = CoefficientBufferBytes(layout) + 1024 * storedWidth + 8 * storedHeight + kLibraryAllowance;
        if (orientation != 1) held += 3 * storedWidth * storedHeight;
        header.readerBytes = static_cast<std::int64_t>(held);
        // The reader refuses a file whose first pass over a component is shorter
        // than a bit per block, and a component has a block per 32 x 32 pixels
        // at least (sampled down by 4 at most).
        if (!layout.arithmetic) {
            const auto w = static_cast<std::uint64_t>(header.width);
            const auto h = static_cast<std::uint64_t>(header.height);
            header.minFileBytes = ((w + 31) / 32) * ((h + 31) / 32) / 8;
        }
    } else {
        TiffDeclared declared;
        if (!ReadTiffDeclared(source, declared)) return false;
        header.width = declared.width;
        header.height = declared.height;
        header.readerBytes = static_cast<std::int64_t>(std::min<std::uint64_t>(declared.heldBytes, INT64_MAX / 4));
    }
    header.maxFileBytes = kUnboundedFileBytes;
    return Readable(header.width, header.height);
}

}  // namespace

bool ReadImageHeader(const BYTE* head, std::size_t size, ImageHeader& header) {
    header = ImageHeader{};
    switch (const ImageFormat format = SniffImageFormat(head, size)) {
        case ImageFormat::Png:
            return PngHeader(head, size, header);
        case ImageFormat::Bitmap:
            return BitmapHeader(head, size, header);
        case ImageFormat::Webp:
            return WebpHeader(MemorySource(head, size), header);
        case ImageFormat::Jpeg:
        case ImageFormat::Tiff:
            return WalkedHeader(MemorySource(head, size), format, header);
        case ImageFormat::Unknown:
            break;
    }
    return false;
}

bool ReadImageHeader(const ByteSource& source, ImageHeader& header) {
    BYTE head[kImageHeaderBytes];
    const std::size_t got = source.ReadAt(0, head, sizeof head);
    header = ImageHeader{};
    const ImageFormat format = SniffImageFormat(head, got);
    if (format == ImageFormat::Jpeg || format == ImageFormat::Tiff) return WalkedHeader(source, format, header);
    if (format == ImageFormat::Webp) return WebpHeader(source, header);
    return ReadImageHeader(head, got, header);
}
