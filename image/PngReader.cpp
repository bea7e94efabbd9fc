#include "image/PngReader.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "image/ByteSource.h"
#include "image/ImageBuffer.h"
#include "image/RgbRaster.h"

namespace {

constexpr BYTE kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Deflate never packs more than about 1032 bytes into one; a file smaller
// than its pixels need at that ratio cannot hold them.
constexpr std::uint64_t kBestDeflateRatio = 1032;
constexpr std::uint64_t kSlackBytes = 1024;

// Where libpng takes its bytes from, reached through its io pointer: the
// bytes themselves when they are in memory, else through a buffer filled
// from the source. Plain data only: longjmp leaves through the functions
// that hold it.
struct Source {
    ByteSource* source = nullptr;
    const BYTE* data = nullptr;  // in memory: read from here directly
    std::size_t size = 0;
    std::size_t pos = 0;
    BYTE* buffer = nullptr;  // else: kBufferBytes, holding [pos, size) unread
    bool readFailed = false;
    std::uint64_t consumed = 0;  // bytes handed to libpng
    // Once the rows are set up: how many libpng makes, and whether it has
    // made them all and asked for more (the rest of the image data, which
    // the reader walks itself without inflating it).
    png_uint_32 rows = 0;
    bool interlaced = false;
    bool rowsStarted = false;
    bool pictureDone = false;
};
constexpr std::size_t kBufferBytes = std::size_t{1} << 16;

// What the error handler leaves for the caller; plain data for the same reason.
struct ErrorSink {
    char message[200] = {};
    bool outOfMemory = false;
    // libpng takes a chunk's declared length on trust and allocates it before
    // reading the data; no request may be larger than this.
    std::size_t allocationLimit = 0;
    bool refusedAllocation = false;
};

// What libpng may need besides the rows: a chunk no larger than the file, or
// a compressed text or colour profile inflated to libpng's own limit.
constexpr std::size_t kChunkInflateLimit = 8'000'000;
constexpr std::size_t kAllocationSlack = std::size_t{1} << 20;

// libpng allocates through the program's allocator too, so a request that
// cannot be met is memory exhaustion (std::bad_alloc) rather than a bad file,
// and whatever watches the program's allocations sees libpng's as well.
png_voidp Allocate(png_structp png, png_alloc_size_t size) {
    auto* sink = static_cast<ErrorSink*>(png_get_mem_ptr(png));
    if (size > sink->allocationLimit) {
        sink->refusedAllocation = true;
        return nullptr;
    }
    void* p = ::operator new(size, std::nothrow);
    if (p == nullptr) sink->outOfMemory = true;
    return p;
}
void Free(png_structp, png_voidp p) { ::operator delete(p); }

[[noreturn]] void OnPngError(png_structp png, png_const_charp message) {
    auto* sink = static_cast<ErrorSink*>(png_get_error_ptr(png));
    std::strncpy(sink->message, message != nullptr ? message : "libpng error", sizeof sink->message - 1);
    png_longjmp(png, 1);
}

void OnPngWarning(png_structp, png_const_charp) {}  // warnings never stop a read, and print nothing

// Whether libpng has made every row of the picture: it then reads on only to
// inflate what is left of the image data, however much that inflates to.
bool PictureComplete(png_structp png, const Source& in) {
    if (!in.rowsStarted) return false;
    return in.interlaced ? png_get_current_pass_number(png) >= 7 : png_get_current_row_number(png) >= in.rows;
}

void ReadBytes(png_structp png, png_bytep out, png_size_t count) {
    auto* in = static_cast<Source*>(png_get_io_ptr(png));
    if (PictureComplete(png, *in)) {
        in->pictureDone = true;
        png_error(png, "the picture is complete");
    }
    in->consumed += count;
    if (in->data != nullptr || in->buffer == nullptr) {
        if (in->size - in->pos < count) png_error(png, "the file ends before the image does");
        std::memcpy(out, in->data + in->pos, count);
        in->pos += count;
        return;
    }
    while (count > 0) {
        if (in->pos == in->size) {
            // Large requests go straight to the caller's buffer.
            const bool direct = count >= kBufferBytes;
            const std::size_t got = in->source->Read(direct ? out : in->buffer, direct ? count : kBufferBytes);
            if (got == 0) {
                if (in->source->Failed()) {
                    in->readFailed = true;
                    png_error(png, "read error");
                }
                png_error(png, "the file ends before the image does");
            }
            if (direct) {
                out += got;
                count -= got;
                continue;
            }
            in->pos = 0;
            in->size = got;
        }
        const std::size_t n = std::min(count, in->size - in->pos);
        std::memcpy(out, in->buffer + in->pos, n);
        in->pos += n;
        out += n;
        count -= n;
    }
}

// Nothing here uses a PNG's text, colour profile or other metadata: every
// chunk but those of the image (IHDR, PLTE, tRNS, IDAT, IEND) is skipped with
// only its checksum read, nothing of it inflated or kept, so 250 compressed
// texts cost their bytes in the file and not 2 GB. The cache of chunks libpng
// keeps is capped as well, should one be kept after all.
void SkipUnneededChunks(png_structp png) {
    static const png_byte kAncillary[] = "bKGD\0cHRM\0cICP\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0mDCV\0oFFs\0pCAL\0pHYs\0"
                                         "sBIT\0sCAL\0sPLT\0sRGB\0sTER\0tEXt\0tIME\0zTXt";
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);  // those libpng does not know
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kAncillary, static_cast<int>(sizeof kAncillary / 5));
    png_set_chunk_cache_max(png, 32);
}

struct Header {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int bitDepth = 0;
    int colourType = 0;
    int interlace = 0;
    bool hasAlpha = false;  // after expanding a transparency key
    std::size_t rowBytes = 0;  // after the transformations
};

// Reads up to the image data. Returns false after a libpng error (its
// message in the sink).
bool ReadHeader(png_structp png, png_infop info, Header& header) {
    if (setjmp(png_jmpbuf(png))) return false;
    // The format allows 2^31 - 1 a side; the pixel limit is ours to check.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_read_info(png, info);
    header.width = png_get_image_width(png, info);
    header.height = png_get_image_height(png, info);
    header.bitDepth = png_get_bit_depth(png, info);
    header.colourType = png_get_color_type(png, info);
    header.interlace = png_get_interlace_type(png, info);
    header.hasAlpha = (header.colourType & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    return true;
}

// Sets the transformations that give 8-bit RGBA rows. Only after the size
// has been checked: libpng allocates its row buffers here.
bool StartRows(png_structp png, png_infop info, Header& header) {
    if (setjmp(png_jmpbuf(png))) return false;
    if (header.bitDepth == 16) png_set_scale_16(png);
    if (header.colourType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if ((header.colourType & PNG_COLOR_MASK_COLOR) == 0 && header.bitDepth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS) != 0) png_set_tRNS_to_alpha(png);
    if ((header.colourType & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
    if (!header.hasAlpha) png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    if (header.interlace != PNG_INTERLACE_NONE) png_set_interlace_handling(png);
    png_read_update_info(png, info);
    header.rowBytes = png_get_rowbytes(png, info);
    return true;
}

// Over white: c * a + 255 * (255 - a), rounded, in 8 bits.
inline BYTE OverWhite(unsigned c, unsigned a) { return static_cast<BYTE>((c * a + 255u * (255u - a) + 127u) / 255u); }

// One RGBA row into one row of the image: blue, green, red for a bitmap's
// rows, red, green, blue for a raster's.
template <bool kRgb>
void StoreRow(const BYTE* rgba, png_uint_32 width, BYTE* out) {
    for (png_uint_32 x = 0; x < width; ++x, rgba += 4, out += 3) {
        const unsigned a = rgba[3];
        out[kRgb ? 0 : 2] = OverWhite(rgba[0], a);
        out[1] = OverWhite(rgba[1], a);
        out[kRgb ? 2 : 0] = OverWhite(rgba[2], a);
    }
}

// Where the rows go: row y of the picture (counted from the top) at
// pixels + y * step, plus the layout of a row.
struct RowTarget {
    BYTE* top = nullptr;        // row 0 of the picture
    std::ptrdiff_t step = 0;    // bytes to the next row down (negative for a bitmap)
    bool rgb = false;
    BYTE* Row(png_uint_32 y) const { return top + static_cast<std::ptrdiff_t>(y) * step; }
    void Store(const BYTE* rgba, png_uint_32 width, png_uint_32 y) const {
        if (rgb) {
            StoreRow<true>(rgba, width, Row(y));
        } else {
            StoreRow<false>(rgba, width, Row(y));
        }
    }
};

// Reads the next `count` rows of a file that is not interlaced (through
// `scratch`, one row) into target rows 0 to count - 1, and after the
// picture's last row (`last`) the rest of the file. False after a libpng
// error, and when libpng asks for more once every row is made
// (Source::pictureDone): the last row then waits in scratch.
bool ReadRowBand(png_structp png, png_infop info, const Header& header, const RowTarget& target, BYTE* scratch,
                 png_uint_32 count, bool last) {
    if (setjmp(png_jmpbuf(png))) return false;
    for (png_uint_32 k = 0; k < count; ++k) {
        png_read_row(png, scratch, nullptr);
        target.Store(scratch, header.width, k);
    }
    // Up to IEND, so a file cut after its pixels is refused as well.
    if (last) png_read_end(png, info);
    return true;
}

// Every row of an interlaced file at once (through `scratch`, all of them),
// then the rest of the file; as ReadRowBand, all the rows wait in scratch
// when libpng asks for more.
bool ReadInterlaced(png_structp png, png_infop info, const Header& header, const RowTarget& target, BYTE* scratch,
                    png_bytep* rowTable) {
    if (setjmp(png_jmpbuf(png))) return false;
    const std::size_t rowBytes = header.rowBytes;
    for (png_uint_32 y = 0; y < header.height; ++y) rowTable[y] = scratch + y * rowBytes;
    png_read_image(png, rowTable);
    for (png_uint_32 y = 0; y < header.height; ++y) target.Store(rowTable[y], header.width, y);
    png_read_end(png, info);
    return true;
}

std::uint32_t Big32(const BYTE* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

// Whether a chunk's checksum (over its type and data) is the one it carries.
bool ChecksumHolds(const ByteSource& source, std::uint64_t at, std::uint32_t length) {
    BYTE buffer[1 << 14];
    uLong crc = crc32(0L, Z_NULL, 0);
    std::uint64_t from = at + 4;
    std::uint64_t left = std::uint64_t{length} + 4;  // the type, then the data
    while (left > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof buffer));
        if (source.ReadAt(from, buffer, n) != n) return false;
        crc = crc32(crc, buffer, static_cast<uInt>(n));
        from += n;
        left -= n;
    }
    BYTE stored[4];
    if (source.ReadAt(from, stored, 4) != 4) return false;
    return Big32(stored) == static_cast<std::uint32_t>(crc);
}

// The file after its last row, from byte `consumed` on (inside the image
// data): chunk by chunk up to IEND, the image data's checksums checked but
// nothing of it inflated, as libpng would read it otherwise.
std::optional<std::string> ReadToEnd(const ByteSource& source, std::uint64_t consumed) {
    const std::uint64_t size = source.Size();
    std::uint64_t at = 8;
    bool reached = false;  // past the chunk libpng was reading
    for (;;) {
        BYTE head[8];
        if (at > size || size - at < 12 || source.ReadAt(at, head, 8) != 8) {
            return std::string("the file ends before the image does");
        }
        const std::uint32_t length = Big32(head);
        if (length > PNG_UINT_31_MAX) return std::string("PNG unsigned integer out of range");
        const std::uint64_t next = at + 12 + length;
        if (next > size) return std::string("the file ends before the image does");
        if (!reached && next <= consumed) {
            at = next;
            continue;
        }
        reached = true;
        // Four letters, as libpng wants them.
        for (int k = 4; k < 8; ++k) {
            if (!((head[k] >= 'A' && head[k] <= 'Z') || (head[k] >= 'a' && head[k] <= 'z'))) {
                return std::string("invalid chunk type");
            }
        }
        const std::uint32_t type = Big32(head + 4);
        const bool critical = (head[4] & 0x20) == 0;
        if (type == 0x49444154u || type == 0x49454E44u) {  // IDAT, IEND
            if (!ChecksumHolds(source, at, length)) return std::string(type == 0x49454E44u ? "IEND" : "IDAT") + ": CRC error";
            if (type == 0x49454E44u) return std::nullopt;
        } else if (critical && type != 0x504C5445u) {  // any but PLTE
            return std::string(reinterpret_cast<const char*>(head + 4), 4) + ": unknown critical chunk";
        }
        at = next;
    }
}

// libpng's two structures, destroyed on every way out.
struct ReadStructs {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~ReadStructs() {
        if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    }
};

LoadError Refused(LoadKind kind, std::string detail) {
    LoadError refused;
    refused.kind = kind;
    refused.format = ImageFormat::Png;
    refused.detail = std::move(detail);
    return refused;
}

// libpng's reason, or ours when it failed on a request we refused.
std::string Reason(const ErrorSink& sink) {
    if (sink.refusedAllocation) return std::string("a chunk claims more bytes than the file can hold (") + sink.message + ")";
    return sink.message;
}

// The bytes a PNG's rows take before compression, one filter byte per row.
std::uint64_t RawBytes(const Header& header) {
    int channels = 1;  // grey or palette
    if (header.colourType == PNG_COLOR_TYPE_GRAY_ALPHA) channels = 2;
    if (header.colourType == PNG_COLOR_TYPE_RGB) channels = 3;
    if (header.colourType == PNG_COLOR_TYPE_RGB_ALPHA) channels = 4;
    const std::uint64_t bitsPerRow = std::uint64_t{header.width} * static_cast<std::uint64_t>(channels) *
                                     static_cast<std::uint64_t>(header.bitDepth);
    return std::uint64_t{header.height} * (1 + (bitsPerRow + 7) / 8);
}

// After a libpng error: memory exhaustion raises, a read error of the
// source is DibReadFailed, anything else DibInvalidImage with the reason.
LoadError Failure(const Source& in, const ErrorSink& sink) {
    if (sink.outOfMemory) throw std::bad_alloc();
    if (in.readFailed) {
        LoadError failed = Refused(DibReadFailed, {});
        failed.error = in.source->Error();
        return failed;
    }
    return Refused(DibInvalidImage, Reason(sink));
}

}  // namespace

// One file read through libpng: its header checked against the limits (what
// the whole load and the band reader share), then its rows in order.
struct PngDecoder {
    ByteSource* source = nullptr;
    Source in;
    std::unique_ptr<BYTE[]> buffer;
    ErrorSink sink;
    ReadStructs structs;
    Header header;
    LONG width = 0;
    LONG height = 0;
    std::unique_ptr<BYTE[]> scratch;  // one RGBA row, or all of an interlaced file's
    png_uint_32 next = 0;             // rows made so far (not interlaced)
    LoadError failed;                 // once a read has failed

    bool Interlaced() const { return header.interlace != PNG_INTERLACE_NONE; }

    // Reads and checks everything up to the first row.
    LoadError Open(ByteSource& from, const DibLoadLimits& limits) {
        source = &from;
        const std::uint64_t fileSize = from.Size();
        in.source = &from;
        in.data = from.Data();
        if (in.data != nullptr) {
            in.size = static_cast<std::size_t>(fileSize);
        } else {
            buffer = AllocateImageBuffer(kBufferBytes);
            in.buffer = buffer.get();
            from.SeekTo(0);
        }
        sink.allocationLimit =
            static_cast<std::size_t>(std::max<std::uint64_t>(fileSize, kChunkInflateLimit)) + kAllocationSlack;
        structs.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &sink, &OnPngError, &OnPngWarning, &sink,
                                               &Allocate, &Free);
        if (structs.png == nullptr) throw std::bad_alloc();
        structs.info = png_create_info_struct(structs.png);
        if (structs.info == nullptr) throw std::bad_alloc();
        png_set_read_fn(structs.png, &in, &ReadBytes);
        SkipUnneededChunks(structs.png);

        if (!ReadHeader(structs.png, structs.info, header)) return Failure(in, sink);
        width = static_cast<LONG>(header.width);  // at most 2^31 - 1: libpng checks
        height = static_cast<LONG>(header.height);
        const std::int64_t pixels = static_cast<std::int64_t>(width) * height;
        const std::string size = std::to_string(width) + " x " + std::to_string(height) + " pixels";
        if (limits.maxPixels > 0 && pixels > limits.maxPixels) {
            return Refused(DibTooLarge, size + " is more than the limit of " + std::to_string(limits.maxPixels));
        }
        const std::optional<LONG> imageBytes = DibImageBytes(width, height);
        if (!imageBytes) return Refused(DibTooLarge, size + " do not fit in a 32-bit image size");
        if (RawBytes(header) / kBestDeflateRatio > fileSize + kSlackBytes) {
            return Refused(DibTruncated, "a file of " + std::to_string(fileSize) + " bytes cannot hold the " + size +
                                             " its header declares");
        }
        // Now that the size is known to be sane, room for libpng's row buffers
        // (up to 8 bytes a pixel before the samples are reduced, twice).
        sink.allocationLimit += 16 * static_cast<std::size_t>(width) + kAllocationSlack;
        if (!StartRows(structs.png, structs.info, header)) return Failure(in, sink);
        if (header.rowBytes != 4 * static_cast<std::size_t>(width)) {
            return Refused(DibInvalidImage, "unexpected row layout after conversion");
        }
        in.rows = header.height;
        in.interlaced = Interlaced();
        in.rowsStarted = true;
        return {};
    }

    // After the last row: the rest of the file, walked (ReadToEnd) when
    // libpng stopped at the complete picture.
    LoadError Finish() {
        if (const std::optional<std::string> refused = ReadToEnd(*source, in.consumed)) {
            if (source->Failed()) {
                LoadError failure = Refused(DibReadFailed, {});
                failure.error = source->Error();
                return failure;
            }
            return Refused(DibInvalidImage, *refused);
        }
        return {};
    }

    // The next `count` rows into target rows 0 to count - 1 (not interlaced).
    LoadError Rows(png_uint_32 count, const RowTarget& target) {
        if (!failed.Ok()) return failed;
        if (!scratch) scratch = AllocateImageBuffer(header.rowBytes);
        const bool last = next + count == header.height;
        LoadError result;
        if (!ReadRowBand(structs.png, structs.info, header, target, scratch.get(), count, last)) {
            if (!last || !in.pictureDone) {
                result = Failure(in, sink);
            } else {
                target.Store(scratch.get(), header.width, count - 1);
                result = Finish();
            }
        }
        next += count;
        if (!result.Ok()) failed = result;
        return result;
    }

    // Every row at once (interlaced or not).
    LoadError All(const RowTarget& target) {
        if (!Interlaced()) return Rows(header.height, target);
        const std::size_t rows = static_cast<std::size_t>(height);
        scratch = AllocateImageBuffer(header.rowBytes * rows);
        std::unique_ptr<png_bytep[]> rowTable(new png_bytep[rows]);
        if (ReadInterlaced(structs.png, structs.info, header, target, scratch.get(), rowTable.get())) return {};
        if (!in.pictureDone) return Failure(in, sink);
        for (png_uint_32 y = 0; y < header.height; ++y) {
            target.Store(scratch.get() + y * header.rowBytes, header.width, y);
        }
        return Finish();
    }
};

namespace {

// Reads the whole file into the image made by `make`(width, height), which
// gives the RowTarget for it.
template <typename Image, typename Make>
LoadError Load(ByteSource& source, Image& slot, const DibLoadLimits& limits, Make make) {
    PngDecoder decoder;
    if (LoadError opened = decoder.Open(source, limits); !opened.Ok()) return opened;
    Image fresh;
    const RowTarget target = make(decoder.width, decoder.height, fresh);
    if (LoadError read = decoder.All(target); !read.Ok()) return read;
    slot = std::move(fresh);
    LoadError loaded;
    loaded.format = ImageFormat::Png;
    return loaded;
}

// A 24-bit bitmap, its rows bottom-up; the alignment bytes of each row are
// 0, as after an expanded 8-bit bitmap.
RowTarget MakeDib(LONG width, LONG height, DibImage& image) {
    image = MakeDib24(width, height);
    const std::size_t stride = static_cast<std::size_t>(DibRowStride(width));
    const std::size_t rows = static_cast<std::size_t>(height);
    BYTE* const bits = image.pBits.get();
    for (std::size_t y = 0; y < rows; ++y) {
        std::memset(bits + y * stride + 3 * static_cast<std::size_t>(width), 0,
                    stride - 3 * static_cast<std::size_t>(width));
    }
    return RowTarget{bits + (rows - 1) * stride, -static_cast<std::ptrdiff_t>(stride), false};
}

RowTarget MakeRgb(LONG width, LONG height, RgbImage& image) {
    const std::size_t rowBytes = 3 * static_cast<std::size_t>(width);
    image = RgbImage{AllocateImageBuffer(rowBytes * static_cast<std::size_t>(height)), width, height};
    return RowTarget{image.pixels.get(), static_cast<std::ptrdiff_t>(rowBytes), true};
}

}  // namespace

bool HasPngSignature(const BYTE* data, std::size_t size) {
    return data != nullptr && size >= sizeof kSignature && std::memcmp(data, kSignature, sizeof kSignature) == 0;
}

LoadError LoadPngSource(ByteSource& source, DibImage& slot, const DibLoadLimits& limits) {
    return Load(source, slot, limits, &MakeDib);
}

LoadError LoadPngSource(ByteSource& source, RgbImage& raster, const DibLoadLimits& limits) {
    return Load(source, raster, limits, &MakeRgb);
}

LoadError LoadPngMemory(const BYTE* data, std::size_t size, DibImage& slot, const DibLoadLimits& limits) {
    MemorySource source(data, size);
    return LoadPngSource(source, slot, limits);
}

PngRowReader::PngRowReader() = default;
PngRowReader::~PngRowReader() = default;

LoadError PngRowReader::Open(ByteSource& source, const DibLoadLimits& limits) {
    m_source = &source;
    m_limits = limits;
    m_decoder = std::make_unique<PngDecoder>();
    LoadError opened = m_decoder->Open(source, limits);
    if (!opened.Ok()) {
        m_decoder.reset();
        return opened;
    }
    m_width = m_decoder->width;
    m_height = m_decoder->height;
    m_banded = !m_decoder->Interlaced();
    opened.format = ImageFormat::Png;
    return opened;
}

LoadError PngRowReader::ReadRows(LONG y, LONG count, BYTE* out, std::ptrdiff_t stride) {
    if (!m_decoder || !m_banded || count <= 0 || y != static_cast<LONG>(m_decoder->next) || count > m_height - y) {
        return Refused(DibInvalidImage, "rows asked for out of order");
    }
    return m_decoder->Rows(static_cast<png_uint_32>(count), RowTarget{out, stride, false});
}

LoadError PngRowReader::Restart() {
    if (m_source == nullptr) return Refused(DibInvalidImage, "not open");
    return Open(*m_source, m_limits);
}
