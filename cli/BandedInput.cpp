/*
 * Runs a picture from its file to the output a band of rows at a time. Opening picks a row reader
 * by the file's first bytes and declines where bands do not fit the input or output; writing then
 * pulls rows through that reader, lets a work function change them in place, and turns the outcome
 * into a message or a request for the whole picture. Embedding supplies such a work function, and
 * the enlarging reader wraps another reader to repeat its pixels. Opening must succeed before the
 * opened reader is used.
 */
#include "cli/BandedInput.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "cli/ErrorText.h"
#include "image/Dib.h"
#include "image/ImageInput.h"
#include "image/JpegReader.h"
#include "image/PngReader.h"
#include "image/TiffReader.h"
#include "watermark/Embed.h"

namespace {

// The reader for the format, opened under the limits.
template <typename Reader>
std::unique_ptr<BandReader> Opened(ByteSource& source, const DibLoadLimits& limits, LoadError& refused) {
    auto reader = std::make_unique<Reader>();
    // The reader is returned even when it refuses the file, so `refused` has to be checked before
    // any rows are read.
    refused = reader->Open(source, limits);
    return reader;
}

// Whether the output can take bands placed out of order: a regular file, or
// a name nothing has yet (a pipe or a device is written in order only).
bool TakesPlacedBands(const OutputTarget& output) {
    if (output.toStdout) return false;
    struct stat st {};
    // A failed stat counts as a name not yet taken. Links are followed, so a link to a regular
    // file passes.
    return ::stat(output.target.path.c_str(), &st) != 0 || S_ISREG(st.st_mode);
}

}  // namespace

// False has two meanings: with an error in `refused` the reader turned the file down, otherwise
// bands just do not apply. The early returns leave `refused` untouched, so it should come in
// clear.
bool BandedInput::Open(CliContext& ctx, const std::string& path, const OutputTarget& output,
                       const OutputOptions& options, const std::optional<ImageHeader>& declared, LoadError& refused) {
    if (path == "-" || !SavesByBands(output.target.format, options.Save())) return false;
    if (!m_file.Open(path).Ok()) return false;
    m_source.emplace(m_file.Descriptor(), m_file.Size());
    BYTE head[kImageSniffBytes] = {};
    const std::size_t got = m_source->ReadAt(0, head, sizeof head);
    const ImageFormat format = SniffImageFormat(head, got);
    // A decoder's rows come from the top: a bitmap of them is placed in its file.
    const bool decoder = format == ImageFormat::Png || format == ImageFormat::Jpeg;
    if (decoder && output.target.format == SaveFormat::Bmp && !TakesPlacedBands(output)) return false;
    DibLoadLimits limits;
    limits.requireComplete = !ctx.input.allowTruncated;
    limits.maxPixels = ctx.input.maxPixels;
    // A limit of 0 counts as none here, so the declared size replaces it. With a limit of
    // 5,000,000 and 1,000,000 pixels declared the limit drops to 1,000,000; a larger declared size
    // leaves it alone.
    if (declared && (limits.maxPixels == 0 || declared->Pixels() < limits.maxPixels)) {
        limits.maxPixels = declared->Pixels();  // a file grown since it was looked at is refused
    }
    try {
        switch (format) {
            case ImageFormat::Bitmap: m_reader = Opened<DibRowReader>(*m_source, limits, refused); break;
            case ImageFormat::Png: m_reader = Opened<PngRowReader>(*m_source, limits, refused); break;
            case ImageFormat::Jpeg: m_reader = Opened<JpegRowReader>(*m_source, limits, refused); break;
            case ImageFormat::Tiff: m_reader = Opened<TiffRowReader>(*m_source, limits, refused); break;
            default: return false;
        }
    } catch (const std::bad_alloc&) {
        m_reader.reset();
        refused = LoadError{};
        return false;  // the whole load says it
    }
    return refused.Ok() && m_reader->Banded();
}

BandedInput::Written BandedInput::Write(CliContext& ctx, const std::string& path, const BandWork& work,
                                        const OutputTarget& output, const OutputOptions& options,
                                        const BandPlan& plan) {
    return Write(ctx, path, *m_reader, work, output, options, plan);
}

// A load error is looked at first, so a failure in reading is reported against the input and not
// the output. WholeNeeded comes back without a message: the caller decides what it means.
BandedInput::Written BandedInput::Write(CliContext& ctx, const std::string& path, BandReader& rows,
                                        const BandWork& work, const OutputTarget& output,
                                        const OutputOptions& options, const BandPlan& plan) {
    const SaveOptions save = options.Save();
    const BandSaveResult result =
        output.toStdout ? WriteBandsToStream(ctx.out, OutputName("-"), output.target.format, rows, work, save, plan)
                        : SaveBands(output.target, rows, work, save, plan);
    if (!result.load.Ok()) {
        ctx.Fail(InputName(path), LoadErrorText(result.load));
        return Written::Failed;
    }
    if (result.wholeNeeded) return Written::WholeNeeded;
    if (result.save.Ok()) return Written::Ok;
    ctx.Fail(output.toStdout ? OutputName("-") : output.target.path, SaveErrorWhat(result.save));
    return Written::Failed;
}

bool EmbedBanded(CliContext& ctx, BandedInput& banded, const std::string& path, const DibImage& watermark,
                 const OutputTarget& output, const OutputOptions& options) {
    std::unique_ptr<BYTE[]> plane;
    try {
        plane = WatermarkPlaneFor(banded.Reader().Width(), banded.Reader().Height(), watermark);
    } catch (const std::bad_alloc&) {
        ctx.Fail(InputName(path), "not enough memory to embed the watermark");
        return false;
    }
    const LONG width = banded.Reader().Width();
    // The work borrows `plane` and `width` by reference, so both must outlive the Write call.
    // `first` is the band's place in the whole picture, which keeps the plane aligned from band to
    // band.
    const BandWork work = [&](BYTE* top, std::ptrdiff_t stride, LONG first, LONG rows) {
        EmbedWatermarkBand(top, stride, plane.get(), width, first, rows);
    };
    BandPlan plan;
    plan.maxColours = 8;  // every channel of a halftone is 0 or 255
    const BandedInput::Written written = banded.Write(ctx, path, work, output, options, plan);
    // A halftone never has the colours that need libpng's filter choice.
    if (written == BandedInput::Written::WholeNeeded) ctx.Fail(InputName(path), "has more colours than a halftone");
    return written == BandedInput::Written::Ok;
}

EnlargedRows::EnlargedRows(BandReader& source, int scale, BandWork work)
    : m_source(source), m_scale(scale), m_work(std::move(work)) {}

// Maps enlarged rows back to source rows. At scale 3, y = 4 and count = 4 cover rows 4 to 7, hence
// source rows 1 and 2. The next call, at y = 8, needs row 2 again, which an in-order reader has
// passed, so it comes from `m_last`. `count` must be at least 1.
LoadError EnlargedRows::ReadRows(LONG y, LONG count, BYTE* out, std::ptrdiff_t stride) {
    const LONG width = m_source.Width();
    const std::size_t rowBytes = 3 * static_cast<std::size_t>(width);
    const LONG first = y / m_scale;
    const LONG last = (y + count - 1) / m_scale;
    // A decoder's row already read is not read again.
    const bool kept = !m_source.AnyOrder() && m_lastRow == first;
    const LONG from = kept ? first + 1 : first;
    std::vector<BYTE> rows(rowBytes * static_cast<std::size_t>(last - first + 1));
    if (kept) std::copy(m_last.begin(), m_last.end(), rows.begin());
    if (from <= last) {
        BYTE* top = rows.data() + rowBytes * static_cast<std::size_t>(from - first);
        const auto rowStride = static_cast<std::ptrdiff_t>(rowBytes);
        if (LoadError read = m_source.ReadRows(from, last - from + 1, top, rowStride); !read.Ok()) return read;
        // Only rows just read are worked on, under their source numbers; the kept row already went
        // through this.
        m_work(top, rowStride, from, last - from + 1);
    }
    if (!m_source.AnyOrder()) {
        m_last.assign(rows.end() - static_cast<std::ptrdiff_t>(rowBytes), rows.end());
        m_lastRow = last;
    }
    const auto scale = static_cast<std::size_t>(m_scale);
    const std::size_t outBytes = rowBytes * scale;
    for (LONG k = 0; k < count; ++k) {
        BYTE* row = out + stride * k;
        const LONG source = (y + k) / m_scale;
        // Row `k` = 0 is always built from pixels, since the row before it is outside this band.
        if (k > 0 && source == (y + k - 1) / m_scale) {
            std::memcpy(row, row - stride, outBytes);  // another copy of the row above
            continue;
        }
        const BYTE* pixel = rows.data() + rowBytes * static_cast<std::size_t>(source - first);
        BYTE* to = row;
        for (LONG x = 0; x < width; ++x, pixel += 3) {
            for (std::size_t r = 0; r < scale; ++r, to += 3) std::memcpy(to, pixel, 3);
        }
    }
    return {};
}

LoadError EnlargedRows::Restart() {
    // No row is numbered -1, so nothing counts as kept. A stale 0 would make the next pass skip
    // reading row 0.
    m_lastRow = -1;
    return m_source.Restart();
}
