#include "cli/BandedInput.h"

#include "cli/ErrorText.h"
#include "image/ImageInput.h"

bool BandedInput::Open(CliContext& ctx, const std::string& path, const OutputTarget& output,
                       const OutputOptions& options, const std::optional<ImageHeader>& declared, LoadError& refused) {
    if (path == "-" || !SavesByBands(output.target.format, options.Save())) return false;
    if (!m_file.Open(path).Ok()) return false;
    m_source.emplace(m_file.Descriptor(), m_file.Size());
    BYTE head[kImageSniffBytes] = {};
    const std::size_t got = m_source->ReadAt(0, head, sizeof head);
    if (SniffImageFormat(head, got) != ImageFormat::Bitmap) return false;
    DibLoadLimits limits;
    limits.requireComplete = !ctx.input.allowTruncated;
    limits.maxPixels = ctx.input.maxPixels;
    if (declared && (limits.maxPixels == 0 || declared->Pixels() < limits.maxPixels)) {
        limits.maxPixels = declared->Pixels();  // a file grown since it was looked at is refused
    }
    refused = m_reader.Open(*m_source, limits);
    return refused.Ok() && m_reader.Banded();
}

BandedInput::Written BandedInput::Write(CliContext& ctx, const std::string& path, const BandWork& work,
                                        const OutputTarget& output, const OutputOptions& options,
                                        const BandPlan& plan) {
    const SaveOptions save = options.Save();
    const BandSaveResult result =
        output.toStdout ? WriteBandsToStream(ctx.out, OutputName("-"), output.target.format, m_reader, work, save, plan)
                        : SaveBands(output.target, m_reader, work, save, plan);
    if (!result.load.Ok()) {
        ctx.Fail(InputName(path), LoadErrorText(result.load));
        return Written::Failed;
    }
    if (result.wholeNeeded) return Written::WholeNeeded;
    if (result.save.Ok()) return Written::Ok;
    ctx.Fail(output.toStdout ? OutputName("-") : output.target.path, SaveErrorWhat(result.save));
    return Written::Failed;
}
