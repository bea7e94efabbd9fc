// dotveil-cli reveal: the window's Detect overlay over a whole image.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cli/BandedInput.h"
#include "cli/Cli11.h"
#include "cli/CliIo.h"
#include "cli/Commands.h"
#include "cli/MemoryBudget.h"
#include "cli/ErrorText.h"
#include "watermark/DetectOverlay.h"

namespace {

constexpr const char* kUsage = "Usage: dotveil-cli reveal IMAGE OUTPUT\n";

// The empty std::string comes first because two string literals cannot be joined with +.
const std::string kHelp = std::string() +
    "\n"
    "Writes IMAGE with the window's Detect checkerboard laid over all of it:\n"
    "every pixel whose x + y is even (counted from the top-left pixel) turns\n"
    "dark blue, RGB(10, 36, 106), and every other pixel keeps its colour, so\n"
    "the blocks of an embedded watermark show bright and dark. IMAGE is an\n"
    "8- or 24-bit bitmap, or a PNG, JPEG, TIFF or WebP file (\"-\": standard\n"
    "input).\n"
    "\n"
    "OUTPUT is named as for embed: \"bmp\" in any case gives a bitmap, no\n"
    "extension gets \".bmp\" (unless a file of that very name exists), any\n"
    "other extension gives PNG; \"-\" writes standard output.\n"
    "\n"
    "Options:\n"
    "      --scale N          enlarge by N whole pixels each way, without\n"
    "                         smoothing (1 to 64, default 1)\n" +
    kOutputOptionsHelp + kDpiOptionHelp + kInputOptionsHelp +
    "  -h, --help             show this help and exit\n"
    "  --                     end of options, for file names that begin with '-'\n"
    "\n"
    "Exit status: 0 on success, 1 when a file cannot be read or written, 2\n"
    "when the arguments are wrong.\n";

// Filled while the options are parsed and read only when the command runs. In files, the first
// name is the image and the second the output.
struct RevealArgs {
    std::vector<std::string> files;
    int scale = 1;
    OutputOptions output;
};

int Reveal(CliContext& ctx, const RevealArgs& args) {
    if (args.files.size() < 2) throw CliUsageError("reveal needs IMAGE and OUTPUT");
    if (args.files.size() > 2) throw CliUsageError("too many arguments for reveal");
    for (const std::string& name : args.files) {
        if (name.empty()) throw CliUsageError("empty file name");
    }
    const std::optional<OutputTarget> output = ResolveOutput(ctx, args.files[1], args.output);
    if (!output) return kExitFailure;

    const std::optional<ImageHeader> header = PeekInput(ctx, args.files[0]);
    // A picture goes through a band of rows at a time, enlarged band by band
    // at a scale over 1; a picture of more than 16 colours to a PNG needs
    // libpng's filter choice over the whole picture, and is loaded whole
    // after all, as is one whose enlarged size no bitmap holds (the whole
    // path says so).
    BandedInput banded;
    LoadError refused;
    const bool enlargedFits =
        args.scale == 1 || (header && header->width * args.scale <= 0x7FFFFFFF &&
                            header->height * args.scale <= 0x7FFFFFFF &&
                            DibImageBytes(static_cast<LONG>(header->width * args.scale),
                                          static_cast<LONG>(header->height * args.scale)));
    // By bands when their need fits, else whole when that fits (a small
    // picture may take less whole than its bands would); over the budget
    // either way, it is refused before a reader opens it.
    const std::int64_t bandedNeed = BandedRevealNeed(header, args.scale);
    const std::int64_t wholeNeed = RevealNeed(header, args.scale);
    const bool byBands = enlargedFits && ctx.memory.Fits(bandedNeed);
    if (!byBands && !WithinBudget(ctx, args.files[0], enlargedFits ? std::min(bandedNeed, wholeNeed) : wholeNeed)) {
        return kExitFailure;
    }
    if (byBands && banded.Open(ctx, args.files[0], *output, args.output, header, refused)) {
        const LONG width = banded.Reader().Width();
        const BandWork overlay = [width](BYTE* top, std::ptrdiff_t stride, LONG first, LONG rows) {
            // The image's own grid: parity 0 at its top-left pixel.
            ApplyDetectOverlay(top, width, rows, stride, first & 1, true);
        };
        BandPlan plan;
        plan.maxColours = 17;  // enough to tell a picture that needs the filter choice
        EnlargedRows enlarged(banded.Reader(), args.scale, overlay);
        const BandWork none = [](BYTE*, std::ptrdiff_t, LONG, LONG) {};
        const BandedInput::Written written =
            args.scale == 1 ? banded.Write(ctx, args.files[0], overlay, *output, args.output, plan)
                            : banded.Write(ctx, args.files[0], enlarged, none, *output, args.output, plan);
        switch (written) {
            case BandedInput::Written::Ok: return kExitOk;
            case BandedInput::Written::Failed: return kExitFailure;
            case BandedInput::Written::WholeNeeded: break;
        }
    }
    if (!refused.Ok()) return ctx.Fail(InputName(args.files[0]), LoadErrorText(refused));
    const std::int64_t need = wholeNeed;
    if (!WithinBudget(ctx, args.files[0], need)) return kExitFailure;
    RgbImage raster;  // memory exhaustion is the read's own line
    if (!ReadInputRaster(ctx, args.files[0], raster, ReadPlan{header, need})) return kExitFailure;
    // The image's own grid: parity 0 at its top-left pixel.
    ApplyDetectOverlay(raster.pixels.get(), raster.width, raster.height, static_cast<std::ptrdiff_t>(raster.width) * 3,
                       0);
    return WriteOutputRgb(ctx, *output, args.output, raster.View(), args.scale) ? kExitOk : kExitFailure;
}

}  // namespace

void AddRevealCommand(CLI::App& app, CliContext& ctx) {
    CLI::App* sub = ctx.AddCommand(app, "reveal", "lay the Detect checkerboard over a whole image", kUsage, kHelp);
    // Shared because this function returns before parsing starts: the options write into these
    // fields later, and the callback's copy of the pointer keeps them alive.
    auto args = std::make_shared<RevealArgs>();
    // Not marked as required, so Reveal itself counts the names and words the message.
    sub->add_option("files", args->files);
    AddScaleOption(*sub, args->scale);
    AddOutputOptions(*sub, args->output);
    AddDpiOption(*sub, args->output);
    AddInputOptions(*sub, ctx);
    // ctx is captured by reference and must outlive the parsed command.
    ctx.OnRun(sub, [&ctx, args] { return Reveal(ctx, *args); });
}
