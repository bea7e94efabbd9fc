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

bool StartDecompress(Decompressor& d) {
    if (setjmp(d.errors.jump)) return false;
    jpeg_start_decompress(&d.cinfo);
    return true;
}

// Reads the next `count` scanlines into rows[0] to rows[count - 1], then,
// with `finish`, up to the end marker.
bool ReadLines(Decompressor& d, BYTE* const* rows, JDIMENSION count, bool finish) {
    if (setjmp(d.errors.jump)) return false;
    for (JDIMENSION got = 0; got < count && d.cinfo.output_scanline < d.cinfo.output_height;) {
        got += jpeg_read_scanlines(&d.cinfo, const_cast<JSAMPARRAY>(rows + got), count - got);
    }
    if (finish) jpeg_finish_decompress(&d.cinfo);
    return true;
}

// Reads the next `count` scanlines of CMYK samples through a band of `band`
// rows, each band handed to `store`(band rows, first row, rows); then, with
// `finish`, up to the end marker.
template <typename Store>
bool ReadCmykLines(Decompressor& d, BYTE* const* band, JDIMENSION bandRows, JDIMENSION count, bool finish,
                   Store& store) {
    if (setjmp(d.errors.jump)) return false;
    const JDIMENSION end = std::min(d.cinfo.output_height, d.cinfo.output_scanline + count);
    while (d.cinfo.output_scanline < end) {
        const JDIMENSION first = d.cinfo.output_scanline;
        const JDIMENSION want = std::min(bandRows, end - first);
        JDIMENSION got = 0;
        while (got < want && d.cinfo.output_scanline < end) {
            got += jpeg_read_scanlines(&d.cinfo, const_cast<JSAMPARRAY>(band + got), want - got);
        }
        store(band, first, got);
    }
    if (finish) jpeg_finish_decompress(&d.cinfo);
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

}  // namespace

// One file read through libjpeg: its markers and size checked against the
// limits (what the whole load and the band reader share), then its
// scanlines in order.
struct JpegDecoder {
    std::unique_ptr<Decompressor> d;
    std::unique_ptr<BYTE[]> readBuffer;
    ByteSource* source = nullptr;
    int orientation = 1;
    bool cmyk = false;
    std::int64_t storedWidth = 0;
    std::int64_t storedHeight = 0;
    LONG width = 0;  // upright
    LONG height = 0;
    // CMYK samples a band of libjpeg's rows at a time.
    std::unique_ptr<BYTE[]> cmykBand;
    std::vector<BYTE*> cmykRows;
    LoadError failed;  // once a read has failed

    // Reads the headers and checks the size and the scans, before libjpeg
    // allocates for the picture.
    LoadError Open(ByteSource& from, const DibLoadLimits& limits) {
        source = &from;
        d = std::make_unique<Decompressor>();
        std::memset(&d->cinfo, 0, sizeof d->cinfo);
        std::memset(&d->errors, 0, sizeof d->errors);
        d->cinfo.err = jpeg_std_error(&d->errors.pub);
        d->errors.pub.error_exit = &OnError;
        d->errors.pub.emit_message = &OnMessage;
        d->errors.pub.output_message = &OnOutput;
        d->source.source = &from;
        if (from.Data() == nullptr) {
            readBuffer = std::make_unique<BYTE[]>(kReadBuffer);
            d->source.buffer = readBuffer.get();
            d->source.bufferSize = kReadBuffer;
        }
        if (!ReadHeader(*d)) return Failure(*d);
        const jpeg_decompress_struct& cinfo = d->cinfo;
        // The size first, upright, then whether the data can hold it.
        const JpegLayout layout = WalkJpegMarkers(from);
        orientation = ValidOrientation(layout.orientation);
        storedWidth = cinfo.image_width;
        storedHeight = cinfo.image_height;
        const bool swap = SwapsSides(orientation);
        const std::int64_t uprightWidth = swap ? storedHeight : storedWidth;
        const std::int64_t uprightHeight = swap ? storedWidth : storedHeight;
        if (LoadError size = CheckDeclaredSize(uprightWidth, uprightHeight, limits); !size.Ok()) return size;
        if (LoadError scans = CheckJpegScans(layout); !scans.Ok()) return scans;
        cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
        width = static_cast<LONG>(uprightWidth);
        height = static_cast<LONG>(uprightHeight);
        return {};
    }

    // Whether libjpeg holds every coefficient before the first row (a
    // progressive file, or scans that each hold some components).
    bool MultiScan() const { return jpeg_has_multiple_scans(const_cast<j_decompress_ptr>(&d->cinfo)) != 0; }

    // Starts the decoding, rows red first or blue first (CMYK converted here).
    LoadError Start(bool redFirst) {
        jpeg_decompress_struct& cinfo = d->cinfo;
        // libjpeg-turbo lays grey, YCbCr and RGB out in either order itself.
        cinfo.out_color_space = cmyk ? JCS_CMYK : redFirst ? JCS_EXT_RGB : JCS_EXT_BGR;
        if (!StartDecompress(*d)) return Failure(*d);
        // A progressive file has been read whole by now.
        if (d->errors.endOfFile) return Refusal(DibTruncated, "the file ends before the image does");
        if (cinfo.output_width != storedWidth || cinfo.output_height != storedHeight ||
            cinfo.output_components != (cmyk ? 4 : 3)) {
            return Refusal(DibInvalidImage, "unexpected layout after decoding");
        }
        if (cmyk) {
            const auto bandRows = static_cast<std::size_t>(std::max(1, cinfo.rec_outbuf_height));
            const std::size_t cmykStride = 4 * static_cast<std::size_t>(storedWidth);
            cmykBand = AllocateImageBuffer(cmykStride * bandRows);
            for (std::size_t y = 0; y < bandRows; ++y) cmykRows.push_back(cmykBand.get() + y * cmykStride);
        }
        return {};
    }

    // The next `count` stored rows, row k at rows(k), 3 bytes a pixel in the
    // order Start was given; the last of them reads to the end marker.
    template <typename RowAt>
    LoadError Lines(JDIMENSION count, bool redFirst, RowAt rowAt) {
        if (!failed.Ok()) return failed;
        jpeg_decompress_struct& cinfo = d->cinfo;
        const JDIMENSION first = cinfo.output_scanline;
        const bool finish = first + count >= cinfo.output_height;
        bool read = false;
        if (!cmyk) {
            std::vector<BYTE*> rows(count);
            for (JDIMENSION k = 0; k < count; ++k) rows[k] = rowAt(k);
            read = ReadLines(*d, rows.data(), count, finish);
        } else {
            const bool inverted = cinfo.saw_Adobe_marker != 0;
            auto store = [&](BYTE* const* lines, JDIMENSION at, JDIMENSION n) {
                for (JDIMENSION i = 0; i < n; ++i) {
                    CmykToRgb(lines[i], cinfo.output_width, inverted, redFirst, rowAt(at + i - first));
                }
            };
            read = ReadCmykLines(*d, cmykRows.data(), static_cast<JDIMENSION>(cmykRows.size()), count, finish, store);
        }
        if (!read) {
            failed = Failure(*d);
        } else if (d->errors.endOfFile) {
            failed = Refusal(DibTruncated, "the file ends before the image does");
        } else if (source->Failed()) {
            failed = ReadFailure(*source);
        }
        return failed;
    }
};

namespace {

template <typename Image>
LoadError Load(ByteSource& source, Image& slot, const DibLoadLimits& limits) {
    JpegDecoder decoder;
    if (LoadError opened = decoder.Open(source, limits); !opened.Ok()) return opened;
    const int orientation = decoder.orientation;
    const std::int64_t storedWidth = decoder.storedWidth;
    const std::int64_t storedHeight = decoder.storedHeight;
    // Straight into the image when nothing needs turning; else the stored
    // picture first, as RGB.
    const bool direct = orientation == 1;
    const bool redFirst = !direct || MakesRgbRows(slot);
    if (LoadError started = decoder.Start(redFirst); !started.Ok()) return started;

    Image fresh;
    const PixelTarget target = MakePixelTarget(decoder.width, decoder.height, fresh);
    std::unique_ptr<BYTE[]> stored;
    const std::size_t storedStride = 3 * static_cast<std::size_t>(storedWidth);
    if (!direct) stored = AllocateImageBuffer(storedStride * static_cast<std::size_t>(storedHeight));
    const LoadError read =
        decoder.Lines(static_cast<JDIMENSION>(storedHeight), redFirst, [&](JDIMENSION y) {
            return direct ? target.Row(static_cast<std::int64_t>(y)) : stored.get() + std::size_t{y} * storedStride;
        });
    if (!read.Ok()) return read;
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

JpegRowReader::JpegRowReader() = default;
JpegRowReader::~JpegRowReader() = default;

LoadError JpegRowReader::Open(ByteSource& source, const DibLoadLimits& limits) {
    m_source = &source;
    m_limits = limits;
    m_banded = false;
    m_decoder = std::make_unique<JpegDecoder>();
    LoadError opened = m_decoder->Open(source, limits);
    if (opened.Ok()) {
        m_width = m_decoder->width;
        m_height = m_decoder->height;
        // A turned picture is laid out whole; a file of several scans is read whole by libjpeg anyway.
        m_banded = m_decoder->orientation == 1 && !m_decoder->MultiScan();
        if (m_banded) opened = m_decoder->Start(false);
    }
    if (!opened.Ok()) {
        m_decoder.reset();
        m_banded = false;
    }
    return Answer(source, opened);
}

LoadError JpegRowReader::ReadRows(LONG y, LONG count, BYTE* out, std::ptrdiff_t stride) {
    if (!m_decoder || !m_banded || count <= 0 || count > m_height - y ||
        y != static_cast<LONG>(m_decoder->d->cinfo.output_scanline)) {
        return Answer(*m_source, Refusal(DibInvalidImage, "rows asked for out of order"));
    }
    return Answer(*m_source, m_decoder->Lines(static_cast<JDIMENSION>(count), false,
                                              [&](JDIMENSION k) { return out + static_cast<std::ptrdiff_t>(k) * stride; }));
}

LoadError JpegRowReader::Restart() {
    if (m_source == nullptr) return Refusal(DibInvalidImage, "not open");
    return Open(*m_source, m_limits);
}
