#include "image/PngReader.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <memory>
#include <new>

#include "image/ImageBuffer.h"

namespace {

constexpr BYTE kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Deflate never packs more than about 1032 bytes into one; a file smaller
// than its pixels need at that ratio cannot hold them.
constexpr std::uint64_t kBestDeflateRatio = 1032;
constexpr std::uint64_t kSlackBytes = 1024;

// Where libpng takes its bytes from, reached through its io pointer. Plain
// data only: longjmp leaves through the functions that hold it.
struct Source {
    std::FILE* stream = nullptr;
    const BYTE* data = nullptr;
    std::size_t size = 0;
    std::size_t pos = 0;
};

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

void ReadBytes(png_structp png, png_bytep out, png_size_t count) {
    auto* source = static_cast<Source*>(png_get_io_ptr(png));
    if (source->stream != nullptr) {
        errno = 0;
        const std::size_t got = std::fread(out, 1, count, source->stream);
        if (got == count) return;
        if (std::ferror(source->stream) != 0 && errno != 0) {
            char reason[160];
            std::snprintf(reason, sizeof reason, "read error: %s", std::strerror(errno));
            png_error(png, reason);
        }
        png_error(png, "the file ends before the image does");
    }
    if (source->size - source->pos < count) png_error(png, "the file ends before the image does");
    std::memcpy(out, source->data + source->pos, count);
    source->pos += count;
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

// One RGBA row into one bottom-up BGR row of the image.
void StoreRow(const BYTE* rgba, png_uint_32 width, BYTE* bgr) {
    for (png_uint_32 x = 0; x < width; ++x, rgba += 4, bgr += 3) {
        const unsigned a = rgba[3];
        bgr[0] = OverWhite(rgba[2], a);
        bgr[1] = OverWhite(rgba[1], a);
        bgr[2] = OverWhite(rgba[0], a);
    }
}

// Reads the rows (through `scratch`, one row, or all of them when the file
// is interlaced) into the image's pixels and then the rest of the file.
bool ReadRows(png_structp png, png_infop info, const Header& header, BYTE* pixels, std::size_t stride, BYTE* scratch,
              png_bytep* rowTable) {
    if (setjmp(png_jmpbuf(png))) return false;
    const std::size_t rowBytes = header.rowBytes;
    if (header.interlace == PNG_INTERLACE_NONE) {
        for (png_uint_32 y = 0; y < header.height; ++y) {
            png_read_row(png, scratch, nullptr);
            StoreRow(scratch, header.width, pixels + (header.height - 1 - y) * stride);
        }
    } else {
        for (png_uint_32 y = 0; y < header.height; ++y) rowTable[y] = scratch + y * rowBytes;
        png_read_image(png, rowTable);
        for (png_uint_32 y = 0; y < header.height; ++y) {
            StoreRow(rowTable[y], header.width, pixels + (header.height - 1 - y) * stride);
        }
    }
    // Up to IEND, so a file cut after its pixels is refused as well.
    png_read_end(png, info);
    return true;
}

// libpng's two structures, destroyed on every way out.
struct ReadStructs {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~ReadStructs() {
        if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    }
};

void SetDetail(std::string* detail, const std::string& text) {
    if (detail != nullptr) *detail = text;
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

DibLoadResult Load(Source& source, std::uint64_t fileSize, DibImage& slot, const DibLoadLimits& limits,
                   std::string* detail) {
    ErrorSink sink;
    sink.allocationLimit = static_cast<std::size_t>(std::max<std::uint64_t>(fileSize, kChunkInflateLimit)) + kAllocationSlack;
    ReadStructs structs;
    structs.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &sink, &OnPngError, &OnPngWarning, &sink,
                                           &Allocate, &Free);
    if (structs.png == nullptr) throw std::bad_alloc();
    structs.info = png_create_info_struct(structs.png);
    if (structs.info == nullptr) throw std::bad_alloc();
    png_set_read_fn(structs.png, &source, &ReadBytes);

    Header header;
    if (!ReadHeader(structs.png, structs.info, header)) {
        if (sink.outOfMemory) throw std::bad_alloc();
        SetDetail(detail, Reason(sink));
        return DibInvalidImage;
    }
    const LONG width = static_cast<LONG>(header.width);  // at most 2^31 - 1: libpng checks
    const LONG height = static_cast<LONG>(header.height);
    const std::int64_t pixels = static_cast<std::int64_t>(width) * height;
    const std::string size = std::to_string(width) + " x " + std::to_string(height) + " pixels";
    if (limits.maxPixels > 0 && pixels > limits.maxPixels) {
        SetDetail(detail, size + " is more than the limit of " + std::to_string(limits.maxPixels));
        return DibTooLarge;
    }
    const std::optional<LONG> imageBytes = DibImageBytes(width, height);
    if (!imageBytes) {
        SetDetail(detail, size + " do not fit in a 32-bit image size");
        return DibTooLarge;
    }
    if (RawBytes(header) / kBestDeflateRatio > fileSize + kSlackBytes) {
        SetDetail(detail, "a file of " + std::to_string(fileSize) + " bytes cannot hold the " + size +
                              " its header declares");
        return DibTruncated;
    }
    // Now that the size is known to be sane, room for libpng's row buffers
    // (up to 8 bytes a pixel before the samples are reduced, twice).
    sink.allocationLimit += 16 * static_cast<std::size_t>(width) + kAllocationSlack;
    if (!StartRows(structs.png, structs.info, header)) {
        if (sink.outOfMemory) throw std::bad_alloc();
        SetDetail(detail, Reason(sink));
        return DibInvalidImage;
    }
    if (header.rowBytes != 4 * static_cast<std::size_t>(width)) {
        SetDetail(detail, "unexpected row layout after conversion");
        return DibInvalidImage;
    }

    const std::size_t stride = static_cast<std::size_t>(DibRowStride(width));
    const std::size_t rows = static_cast<std::size_t>(height);
    DibImage fresh = MakeDib24(width, height);
    BYTE* const bits = fresh.pBits.get();
    const bool interlaced = header.interlace != PNG_INTERLACE_NONE;
    std::unique_ptr<BYTE[]> scratch = AllocateImageBuffer(interlaced ? header.rowBytes * rows : header.rowBytes);
    std::unique_ptr<png_bytep[]> rowTable(interlaced ? new png_bytep[rows] : nullptr);
    // The alignment bytes of each row are 0, as after an expanded 8-bit bitmap.
    for (std::size_t y = 0; y < rows; ++y) {
        std::memset(bits + y * stride + 3 * static_cast<std::size_t>(width), 0,
                    stride - 3 * static_cast<std::size_t>(width));
    }
    if (!ReadRows(structs.png, structs.info, header, bits, stride, scratch.get(), rowTable.get())) {
        if (sink.outOfMemory) throw std::bad_alloc();
        SetDetail(detail, Reason(sink));
        return DibInvalidImage;
    }

    slot = std::move(fresh);
    return DibLoaded;
}

}  // namespace

bool HasPngSignature(const BYTE* data, std::size_t size) {
    return data != nullptr && size >= sizeof kSignature && std::memcmp(data, kSignature, sizeof kSignature) == 0;
}

DibLoadResult LoadPngStream(std::FILE* stream, std::uint64_t fileSize, DibImage& slot, const DibLoadLimits& limits,
                            std::string* detail) {
    Source source;
    source.stream = stream;
    return Load(source, fileSize, slot, limits, detail);
}

DibLoadResult LoadPngMemory(const BYTE* data, std::size_t size, DibImage& slot, const DibLoadLimits& limits,
                            std::string* detail) {
    Source source;
    source.data = data;
    source.size = data == nullptr ? 0 : size;
    return Load(source, source.size, slot, limits, detail);
}
