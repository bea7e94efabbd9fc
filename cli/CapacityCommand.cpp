// dotveil-cli capacity: how well a cover will carry a mark, before embedding.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "cli/Cli11.h"
#include "cli/CliIo.h"
#include "cli/Commands.h"
#include "cli/TextOptions.h"
#include "watermark/Capacity.h"

namespace {

constexpr const char* kUsage = "Usage: dotveil-cli capacity COVER [OUTPUT]\n";

// The empty std::string in front makes each + join strings instead of adding pointers.
// kOutputOptionsHelp and kInputOptionsHelp are pointers to literals, set by constant
// initialisation in cli/CliIo.cpp, so they are ready when this string is built at start-up.
const std::string kHelp = std::string() +
    "\n"
    "Tells, before embedding, how well COVER will carry a mark: for every 4x4\n"
    "block, how many of its 48 channel samples (16 pixels, three channels)\n"
    "come out differently under bit 0 and bit 1. At one position the two\n"
    "dither matrices differ exactly when the value lies in the 128-wide window\n"
    "above the smaller of their two thresholds there, so blocks near mid-grey\n"
    "carry the most and blocks at or below 8 or at or above 249 nothing.\n"
    "Prints the share of blocks that carry a bit at all and a histogram of the\n"
    "counts (the counts that occur), then the longest text that \"embed --text\"\n"
    "fits into COVER at each error-correction level (in bytes of UTF-8: one a\n"
    "character in ASCII, 3 for most Japanese). COVER is an 8- or 24-bit bitmap,\n"
    "or a PNG, JPEG, TIFF or WebP file (\"-\": standard input).\n"
    "\n"
    "OUTPUT, when given, is a heat map with one pixel per block: black where\n"
    "the block carries nothing, then dark red through yellow to white as more\n"
    "of its samples differ. It is named as for embed; \"-\" writes standard\n"
    "output, and the figures then go to standard error.\n"
    "\n"
    "Options:\n"
    "      --scale N          enlarge the heat map by N whole pixels each way,\n"
    "                         without smoothing (1 to 64, default 1)\n" +
    kOutputOptionsHelp + kInputOptionsHelp +
    "  -h, --help             show this help and exit\n"
    "  --                     end of options, for file names that begin with '-'\n"
    "\n"
    "Exit status: 0 on success, 1 when a file cannot be read or written, 2\n"
    "when the arguments are wrong.\n";

struct CapacityArgs {
    std::vector<std::string> files;
    int scale = 1;
    OutputOptions output;
};

// Mistakes in the arguments are thrown as CliUsageError, which Run in cli/Cli.cpp turns into the
// usage exit status; other failures return kExitFailure once their line is printed.
int Capacity(CliContext& ctx, const CapacityArgs& args) {
    if (args.files.empty()) throw CliUsageError("capacity needs COVER");
    if (args.files.size() > 2) throw CliUsageError("too many arguments for capacity");
    for (const std::string& name : args.files) {
        if (name.empty()) throw CliUsageError("empty file name");
    }
    // The output is settled before the cover is read, so a bad name or a terminal behind "-" stops
    // the command before any measuring. It stays empty when only the figures are wanted.
    std::optional<OutputTarget> output;
    if (args.files.size() == 2) {
        output = ResolveOutput(ctx, args.files[1], args.output);
        if (!output) return kExitFailure;
    }

    const std::optional<ImageHeader> header = PeekInput(ctx, args.files[0]);
    // The scale adds to the memory need only when a heat map is written. An empty header is no
    // failure yet: the read below gives the reason.
    const std::int64_t need = CapacityNeed(header, output ? args.scale : 1);
    if (!WithinBudget(ctx, args.files[0], need)) return kExitFailure;
    try {
        CapacityMap map;
        LONG width = 0;
        LONG height = 0;
        {
            // The raster lives only in this block, so its pixels are freed before the heat map is
            // built; the map and the two sizes outlive it.
            RgbImage raster;
            // With the header the reader can refuse a file that has grown since the peek; need is
            // the share of the budget that buffered standard input must leave free.
            if (!ReadInputRaster(ctx, args.files[0], raster, ReadPlan{header, need})) return kExitFailure;
            map = MeasureCapacity(raster.pixels.get(), raster.width, raster.height);
            width = raster.width;
            height = raster.height;
        }
        if (output) {
            const std::vector<BYTE> picture = CapacityHeatMap(map);
            // The view points into picture, which must stay alive until the write ends. A map of
            // 40 x 20 blocks is 40 x 20 pixels here, and --scale 4 writes it as 160 x 80.
            const RgbView view = RgbView::Packed(picture.data(), map.blockColumns, map.blockRows);
            if (!WriteOutputRgb(ctx, *output, args.output, view, args.scale)) {
                return kExitFailure;
            }
        }

        const std::int64_t blocks = map.Blocks();
        std::string text = "blocks: " + std::to_string(blocks) + ", with a bit: " + std::to_string(map.blocksWithBit) +
                           " (" + Percent(map.blocksWithBit, blocks) + ")\n";
        text += "samples that differ between bit 0 and bit 1, per block (of 48):\n";
        for (std::size_t count = 0; count < map.histogram.size(); ++count) {
            // The index is the number of differing samples, the entry the number of blocks with
            // that count. If histogram[12] is 1 among 200 blocks, the line reads "12: 1 block
            // (0.5%)".
            if (map.histogram[count] == 0) continue;
            char line[96];
            std::snprintf(line, sizeof line, "  %2zu: %lld block%s (%s)\n", count,
                          static_cast<long long>(map.histogram[count]), map.histogram[count] == 1 ? "" : "s",
                          Percent(map.histogram[count], blocks).c_str());
            text += line;
        }
        text += TextCapacityLines(width, height);
        // When the picture went to standard output, the figures go to standard error so that they
        // do not mix with its bytes.
        return PrintFigures(ctx, text, output && output->toStdout);
    } catch (const std::bad_alloc&) {
        // Loading reports its own lack of memory; this covers what is allocated afterwards, such
        // as the map and the heat map.
        return ctx.Fail(InputName(args.files[0]), "not enough memory to measure the cover");
    }
}

}  // namespace

void AddCapacityCommand(CLI::App& app, CliContext& ctx) {
    CLI::App* sub =
        ctx.AddCommand(app, "capacity", "tell how well a cover will carry a mark, before embedding", kUsage, kHelp);
    // The options are bound to fields of this object by reference and the action runs after this
    // function has returned, so the lambda's copy of the pointer keeps it alive.
    auto args = std::make_shared<CapacityArgs>();
    sub->add_option("files", args->files);
    AddScaleOption(*sub, args->scale);
    AddOutputOptions(*sub, args->output);
    AddInputOptions(*sub, ctx);
    ctx.OnRun(sub, [&ctx, args] { return Capacity(ctx, *args); });
}
