#include "image/JpegReader.h"

#include <cstdio>
// jpeglib.h needs FILE and size_t declared first.
#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "image/ImageBuffer.h"
#include "image/JpegMarkers.h"
#include "image/ReaderSupport.h"
#include "image/ByteSource.h"

namespace {

// What libjpeg's handlers leave for the caller. Plain data: longjmp leaves
// through the functions that use it.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    bool outOfMemory;
    bool endOfFile;   // libjpeg ran out of bytes and made up an end marker
    bool readFailed;  // the source could not be read
};

[[noreturn]] void OnError(j_common_ptr cinfo) {
    auto* errors = reinterpret_cast<ErrorManager*>(cinfo->err);
    if (cinfo->err->msg_code == JERR_OUT_OF_MEMORY) errors->outOfMemory = true;
    (*cinfo->err->format_message)(cinfo, errors->message);
    std::longjmp(errors->jump, 1);
}

// Warnings (level -1) are read past; only running out of bytes is kept.
// Trace messages (levels 0 and up) are never formatted.
void OnMessage(j_common_ptr cinfo, int level) {
    auto* errors = reinterpret_cast<ErrorManager*>(cinfo->err);
    if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) errors->endOfFile = true;
}

void OnOutput(j_common_ptr) {}  // libjpeg prints nothing, ever

// libjpeg's bytes: the source's own when they are in memory, else read
// through a buffer.
struct SourceManager {
    jpeg_source_mgr pub;
    const ByteSource* source;
    std::uint64_t position;  // of the next read
    BYTE* buffer;
    std::size_t bufferSize;
};

constexpr std::size_t kReadBuffer = 1 << 16;
constexpr BYTE kFakeEnd[2] = {0xFF, JPEG_EOI};

void InitSource(j_decompress_ptr) {}
void TermSource(j_decompress_ptr) {}

boolean FillInput(j_decompress_ptr cinfo) {
    auto* in = reinterpret_cast<SourceManager*>(cinfo->src);
    std::size_t got = 0;
    if (in->buffer != nullptr) got = in->source->ReadAt(in->position, in->buffer, in->bufferSize);
    if (got == 0) {
        if (in->source->Failed()) {
            reinterpret_cast<ErrorManager*>(cinfo->err)->readFailed = true;
            ERREXIT(cinfo, JERR_FILE_READ);
        }
        // As libjpeg's own sources do: a warning, and an end marker.
        WARNMS(cinfo, JWRN_JPEG_EOF);
        in->pub.next_input_byte = kFakeEnd;
        in->pub.bytes_in_buffer = sizeof kFakeEnd;
        return TRUE;
    }
    in->position += got;
    in->pub.next_input_byte = in->buffer;
    in->pub.bytes_in_buffer = got;
    return TRUE;
}

void SkipInput(j_decompress_ptr cinfo, long count) {
    if (count <= 0) return;
    auto* in = reinterpret_cast<SourceManager*>(cinfo->src);
    auto n = static_cast<std::size_t>(count);
    if (n <= in->pub.bytes_in_buffer) {
        in->pub.next_input_byte += n;
        in->pub.bytes_in_buffer -= n;
        return;
    }
    n -= in->pub.bytes_in_buffer;
    in->pub.bytes_in_buffer = 0;
    in->position += n;
    FillInput(cinfo);
}

void UseSource(j_decompress_ptr cinfo, SourceManager& in) {
    in.pub.init_source = &InitSource;
    in.pub.fill_input_buffer = &FillInput;
    in.pub.skip_input_data = &SkipInput;
    in.pub.resync_to_restart = &jpeg_resync_to_restart;
    in.pub.term_source = &TermSource;
    if (const BYTE* data = in.source->Data()) {
        // All of it at once: a fill means the end.
        in.pub.next_input_byte = data;
        in.pub.bytes_in_buffer = static_cast<std::size_t>(in.source->Size());
        in.position = in.source->Size();
    } else {
        in.pub.next_input_byte = nullptr;
        in.pub.bytes_in_buffer = 0;
        in.position = 0;
    }
    cinfo->src = &in.pub;
}

// The decompressor, destroyed on every way out.
struct Decompressor {
    jpeg_decompress_struct cinfo;
    ErrorManager errors;
    SourceManager source;
    bool created = false;
    ~Decompressor() {
        if (created) jpeg_destroy_decompress(&cinfo);
    }
};

// The steps that call into libjpeg, each with its own recovery point; they
// hold nothing that needs destroying.
bool ReadHeader(Decompressor& d) {
    if (setjmp(d.errors.jump)) return false;
    jpeg_create_decompress(&d.cinfo);
    d.created = true;
    UseSource(&d.cinfo, d.source);
    jpeg_read_header(&d.cinfo, TRUE);
    return true;
}

bool Start(Decompressor& d) {
    if (setjmp(d.errors.jump)) return false;
    jpeg_start_decompress(&d.cinfo);
    return true;
}

// Reads every scanline into rows[y] (top-down), then up to the end marker.
bool ReadLines(Decompressor& d, BYTE* const* rows) {
    if (setjmp(d.errors.jump)) return false;
    while (d.cinfo.output_scanline < d.cinfo.output_height) {
        jpeg_read_scanlines(&d.cinfo, const_cast<JSAMPARRAY>(rows + d.cinfo.output_scanline),
                            d.cinfo.output_height - d.cinfo.output_scanline);
    }
    jpeg_finish_decompress(&d.cinfo);
    return true;
}

// Reads every scanline of CMYK samples through a band of `band` rows, each
// band handed to `store`(band rows, first row, rows).
template <typename Store>
bool ReadCmykLines(Decompressor& d, BYTE* const* band, JDIMENSION bandRows, Store& store) {
    if (setjmp(d.errors.jump)) return false;
    while (d.cinfo.output_scanline < d.cinfo.output_height) {
        const JDIMENSION first = d.cinfo.output_scanline;
        JDIMENSION got = 0;
        while (got < bandRows && d.cinfo.output_scanline < d.cinfo.output_height) {
            got += jpeg_read_scanlines(&d.cinfo, const_cast<JSAMPARRAY>(band + got), bandRows - got);
        }
        store(band, first, got);
    }
    jpeg_finish_decompress(&d.cinfo);
    return true;
}

// One row of CMYK samples as RGB (red first when `redFirst`, else blue).
// Adobe's files hold the samples inverted (0: full ink), others as they are.
void CmykToRgb(const BYTE* cmyk, JDIMENSION width, bool inverted, bool redFirst, BYTE* out) {
    const int first = redFirst ? 0 : 2;
    for (JDIMENSION x = 0; x < width; ++x, cmyk += 4, out += 3) {
        const unsigned k = inverted ? cmyk[3] : 255u - cmyk[3];
        for (int c = 0; c < 3; ++c) {
            const unsigned v = inverted ? cmyk[c] : 255u - cmyk[c];
            out[c == 1 ? 1 : c == 0 ? first : 2 - first] = static_cast<BYTE>((v * k + 127u) / 255u);
        }
    }
}

LoadError Failure(const Decompressor& d) {
    if (d.errors.outOfMemory) throw std::bad_alloc();
    if (d.errors.readFailed) return ReadFailure(*d.source.source);
    return Refusal(DibInvalidImage, OneLine(d.errors.message));
}

template <typename Image>
LoadError Load(ByteSource& source, Image& slot, const DibLoadLimits& limits) {
    auto d = std::make_unique<Decompressor>();
    std::memset(&d->cinfo, 0, sizeof d->cinfo);
    std::memset(&d->errors, 0, sizeof d->errors);
    d->cinfo.err = jpeg_std_error(&d->errors.pub);
    d->errors.pub.error_exit = &OnError;
    d->errors.pub.emit_message = &OnMessage;
    d->errors.pub.output_message = &OnOutput;
    std::unique_ptr<BYTE[]> readBuffer;
    d->source.source = &source;
    if (source.Data() == nullptr) {
        readBuffer = std::make_unique<BYTE[]>(kReadBuffer);
        d->source.buffer = readBuffer.get();
        d->source.bufferSize = kReadBuffer;
    }
    if (!ReadHeader(*d)) return Failure(*d);
    jpeg_decompress_struct& cinfo = d->cinfo;

    // The size first, upright, then whether the data can hold it: both
    // before libjpeg allocates for the picture.
    const JpegLayout layout = WalkJpegMarkers(source);
    const int orientation = ValidOrientation(layout.orientation);
    const std::int64_t storedWidth = cinfo.image_width;
    const std::int64_t storedHeight = cinfo.image_height;
    const bool swap = SwapsSides(orientation);
    const std::int64_t uprightWidth = swap ? storedHeight : storedWidth;
    const std::int64_t uprightHeight = swap ? storedWidth : storedHeight;
    if (LoadError size = CheckDeclaredSize(uprightWidth, uprightHeight, limits); !size.Ok()) return size;
    if (LoadError scans = CheckJpegScans(layout); !scans.Ok()) return scans;

    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    const LONG width = static_cast<LONG>(uprightWidth);
    const LONG height = static_cast<LONG>(uprightHeight);
    // Straight into the image when nothing needs turning; else the stored
    // picture first, as RGB.
    const bool direct = orientation == 1;
    Image fresh;
    PixelTarget target;
    std::unique_ptr<BYTE[]> stored;
    const std::size_t storedStride = 3 * static_cast<std::size_t>(storedWidth);
    if (cmyk) {
        cinfo.out_color_space = JCS_CMYK;
    } else {
        // libjpeg-turbo lays grey, YCbCr and RGB out in either order itself.
        cinfo.out_color_space = direct && !MakesRgbRows(slot) ? JCS_EXT_BGR : JCS_EXT_RGB;
    }
    if (!Start(*d)) return Failure(*d);
    // A progressive file has been read whole by now.
    if (d->errors.endOfFile) return Refusal(DibTruncated, "the file ends before the image does");
    if (cinfo.output_width != storedWidth || cinfo.output_height != storedHeight ||
        cinfo.output_components != (cmyk ? 4 : 3)) {
        return Refusal(DibInvalidImage, "unexpected layout after decoding");
    }

    target = MakePixelTarget(width, height, fresh);
    const std::size_t rows = static_cast<std::size_t>(storedHeight);
    std::vector<BYTE*> rowTable;
    if (!direct) stored = AllocateImageBuffer(storedStride * rows);
    if (!cmyk) {
        rowTable.resize(rows);
        for (std::size_t y = 0; y < rows; ++y) {
            rowTable[y] = direct ? target.Row(static_cast<std::int64_t>(y)) : stored.get() + y * storedStride;
        }
        if (!ReadLines(*d, rowTable.data())) return Failure(*d);
    } else {
        const JDIMENSION bandRows = static_cast<JDIMENSION>(std::max(1, cinfo.rec_outbuf_height));
        const std::size_t cmykStride = 4 * static_cast<std::size_t>(storedWidth);
        std::unique_ptr<BYTE[]> band = AllocateImageBuffer(cmykStride * bandRows);
        for (JDIMENSION y = 0; y < bandRows; ++y) rowTable.push_back(band.get() + y * cmykStride);
        const bool inverted = cinfo.saw_Adobe_marker != 0;
        auto store = [&](BYTE* const* lines, JDIMENSION first, JDIMENSION count) {
            for (JDIMENSION i = 0; i < count; ++i) {
                const std::size_t y = std::size_t{first} + i;
                if (direct) {
                    CmykToRgb(lines[i], cinfo.output_width, inverted, target.rgb,
                              target.Row(static_cast<std::int64_t>(y)));
                } else {
                    CmykToRgb(lines[i], cinfo.output_width, inverted, true, stored.get() + y * storedStride);
                }
            }
        };
        if (!ReadCmykLines(*d, rowTable.data(), bandRows, store)) return Failure(*d);
    }
    if (d->errors.endOfFile) return Refusal(DibTruncated, "the file ends before the image does");
    if (!direct) StoreOriented(stored.get(), static_cast<LONG>(storedWidth), static_cast<LONG>(storedHeight),
                               storedStride, orientation, target);
    if (source.Failed()) return ReadFailure(source);
    slot = std::move(fresh);
    return {};
}

// A read error of the source stands for whatever went wrong after it.
LoadError Answer(const ByteSource& source, LoadError load) {
    if (!load.Ok() && source.Failed()) load = ReadFailure(source);
    load.format = ImageFormat::Jpeg;
    return load;
}

}  // namespace

bool HasJpegSignature(const BYTE* data, std::size_t size) {
    return data != nullptr && size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

LoadError LoadJpegSource(ByteSource& source, DibImage& slot, const DibLoadLimits& limits) {
    return Answer(source, Load(source, slot, limits));
}

LoadError LoadJpegSource(ByteSource& source, RgbImage& raster, const DibLoadLimits& limits) {
    return Answer(source, Load(source, raster, limits));
}

LoadError LoadJpegMemory(const BYTE* data, std::size_t size, DibImage& slot, const DibLoadLimits& limits) {
    MemorySource source(data, size);
    return LoadJpegSource(source, slot, limits);
}
