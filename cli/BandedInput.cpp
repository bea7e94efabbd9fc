#include "cli/BandedInput.h"

#include <sys/stat.h>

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
    refused = reader->Open(source, limits);
    return reader;
}

// Whether the output can take bands placed out of order: a regular file, or
// a name nothing has yet (a pipe or a device is written in order only).
bool TakesPlacedBands(const OutputTarget& output) {
    if (output.toStdout) return false;
    struct stat st {};
    return ::stat(output.target.path.c_str(), &st) != 0 || S_ISREG(st.st_mode);
}

}  // namespace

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
    const SaveOptions save = options.Save();
    const BandSaveResult result =
        output.toStdout ? WriteBandsToStream(ctx.out, OutputName("-"), output.target.format, *m_reader, work, save, plan)
                        : SaveBands(output.target, *m_reader, work, save, plan);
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
