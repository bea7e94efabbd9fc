// dotveil-cli embed: one cover to one output, or many covers into a folder,
// in parallel.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "cli/BandedInput.h"
#include "cli/Cli11.h"
#include "cli/CliIo.h"
#include "cli/CliOptions.h"
#include "cli/Commands.h"
#include "cli/Quote.h"
#include "cli/ErrorText.h"
#include "cli/MemoryBudget.h"
#include "cli/TextOptions.h"
#include "image/BandStream.h"
#include "image/Parallel.h"
#include "watermark/Embed.h"

namespace {

// --output-dir alone picks the route: the first and third forms run through EmbedSingle, the
// second and fourth through EmbedBatch. Inside each route a given text changes what the operands
// mean, so a new form needs an operand check there as well as a line here.
constexpr const char* kUsage =
    "Usage: dotveil-cli embed COVER WATERMARK OUTPUT\n"
    "       dotveil-cli embed --output-dir DIR COVER... WATERMARK\n"
    "       dotveil-cli embed --text TEXT [--ecc L|M|Q|H] [--mark-out FILE]\n"
    "                         COVER OUTPUT\n"
    "       dotveil-cli embed --output-dir DIR (--text TEXT | --text-file FILE)\n"
    "                         COVER...\n";

// The empty std::string in front makes each + a string concatenation; two literals could not be
// added. Limits and defaults are typed into the text by hand: the 4096 of --jobs matches kMaxJobs
// and the wording in AddEmbedCommand, and the png of --format matches EmbedBatch, so they must
// change together.
const std::string kHelp = std::string() +
    "\n"
    "Hides WATERMARK inside COVER by ordered-dither halftoning and writes the\n"
    "result to OUTPUT, as the window's \"Embedding\" and \"Save As ...\" do.\n"
    "COVER and WATERMARK are 8- or 24-bit bitmaps or PNG, JPEG, TIFF or WebP\n"
    "files; \"-\" reads one of them from standard input. The output is always\n"
    "lossless.\n"
    "\n"
    "OUTPUT is written as a 24-bit bitmap when its extension is \"bmp\" in any\n"
    "case, and as PNG for every other extension. A name without an extension\n"
    "gets \".bmp\" appended, unless a file of that very name exists (/dev/null,\n"
    "a named pipe): that one is written, as a bitmap; a folder is refused. An\n"
    "existing OUTPUT is replaced only once the new file is complete. \"-\"\n"
    "writes standard output (PNG unless --format bmp).\n"
    "\n"
    "With --output-dir every COVER gets the same WATERMARK and goes into DIR\n"
    "(made when it is missing and its parent folder exists) under its own\n"
    "name with the extension of --format (default png). The\n"
    "covers are done in parallel; one that fails is reported and the others\n"
    "are still done. On a terminal a progress line counts the files.\n"
    "\n"
    "With --text there is no WATERMARK: the text (its UTF-8 bytes) becomes a\n"
    "QR symbol, one module per 4x4 block with a quiet zone of 2 modules, and\n"
    "that is the watermark; \"dotveil-cli extract --text\" reads it back. The\n"
    "symbol is the smallest that holds the text at the error-correction level\n"
    "of --ecc, by default the highest whose symbol still repeats 4 times each\n"
    "way over the cover, and at least M when the symbol repeats twice. A text\n"
    "that does not repeat twice each way even at L is refused, saying how many\n"
    "characters fit (\"dotveil-cli capacity\" tells it beforehand). So that\n"
    "each cover of --output-dir can get its own text, in TEXT {n} is the\n"
    "cover's position among the covers from 1 ({n:04}: zero-padded to 4\n"
    "digits), {name} its file name without folder and extension, and {{ and\n"
    "}} are braces; or --text-file gives one text per line, a line per cover,\n"
    "in order, taken as it is (\"-\": standard input). A text is UTF-8 without\n"
    "NUL bytes, or it is refused before anything is written.\n"
    "\n"
    "Options:\n"
    "  -o, --output-dir DIR   write one output per COVER into DIR\n"
    "  -j, --jobs N           work on N covers at once, 1 to 4096 but at most\n"
    "                         one per core (default, and 0: one per core)\n"
    "      --text TEXT        hide TEXT as a QR symbol instead of a WATERMARK\n"
    "      --text-file FILE   the covers' texts, one a line (\"-\": standard input)\n"
    "      --ecc L|M|Q|H      the symbol's error correction (about 7, 15, 25,\n"
    "                         30% of it may be lost)\n"
    "      --mark-out FILE    also write the symbol, one pixel per module\n" +
    kOutputOptionsHelp + kDpiOptionHelp + kInputOptionsHelp +
    "  -h, --help             show this help and exit\n"
    "  --                     end of options, for file names that begin with '-'\n"
    "\n"
    "Exit status: 0 on success, 1 when a file cannot be read, embedded or\n"
    "written, or a text is too long for its cover (with --output-dir: when\n"
    "any cover failed), 2 when the arguments are wrong.\n";

constexpr int kMaxJobs = 4096;

// Written while the arguments are parsed, and only read by the action. The meaning of files hangs
// on the form: in EmbedSingle the last operand is the output, in EmbedBatch it is the watermark,
// and in EmbedBatch with a text the operands are covers throughout.
struct EmbedArgs {
    std::vector<std::string> files;
    std::string outputDir;
    int jobs = 0;  // 0: one per core
    OutputOptions output;
    TextArgs text;
};

// Loads, embeds and writes one cover of a batch; its failure is printed. Its
// work waits for room in the budget while other covers hold it.
bool EmbedOne(CliContext& ctx, const std::string& coverPath, const DibImage& watermark,
              const std::optional<ImageHeader>& watermarkHeader, const OutputTarget& output,
              const OutputOptions& options) {
    // The size comes first because what follows is decided from it: both memory needs, the way the
    // cover is read and the amount held. The smaller need is what must fit, since one workable way
    // is enough. With a budget of 500 MB, 200 MB by bands and 900 MB whole, the cover passes and
    // goes by bands.
    const std::optional<ImageHeader> header = PeekInput(ctx, coverPath);
    // Over the budget whichever way the cover is read: refused before a reader opens it.
    if (!WithinBudget(ctx, coverPath,
                      std::min(BandedEmbedNeed(header, watermarkHeader), EmbedNeed(header, watermarkHeader)))) {
        return false;
    }
    // Open has two ways to say no. With refused still Ok the cover merely cannot go by bands, and
    // the code below reads it whole; with refused set the load itself failed, and the cover ends
    // there with that error.
    BandedInput banded;
    LoadError refused;
    // By bands when their need fits, else whole when that fits.
    if (ctx.memory.Fits(BandedEmbedNeed(header, watermarkHeader)) &&
        banded.Open(ctx, coverPath, output, options, header, refused)) {
        const std::int64_t need = BandedEmbedNeed(header, watermarkHeader);
        if (!WithinBudget(ctx, coverPath, need)) return false;
        // Holds the cover's own work, not the whole need: EmbedBatch already holds the baseline
        // and the watermark for as long as the batch runs, and counting them again per cover would
        // leave room for fewer covers at once.
        const MemoryHold hold(ctx.memory, BandedCoverWork(header, watermarkHeader));
        return EmbedBanded(ctx, banded, coverPath, watermark, output, options);
    }
    // Fail returns kExitFailure, which is 1 and would convert to true, the sign of success here.
    // The comma drops that value and returns false instead.
    if (!refused.Ok()) return ctx.Fail(InputName(coverPath), LoadErrorText(refused)), false;
    const std::int64_t need = EmbedNeed(header, watermarkHeader);
    if (!WithinBudget(ctx, coverPath, need)) return false;
    // Declared before cover, so it is destroyed after it: the pixels are freed first, and only
    // then is their room given back to covers waiting for it.
    const MemoryHold hold(ctx.memory, CoverWork(header, watermarkHeader));
    DibImage cover;
    if (!ReadInputImage(ctx, coverPath, cover, ReadPlan{header, need})) return false;
    // An embed that runs out of memory costs this cover alone: it becomes one line and a false,
    // and the worker goes on with its next cover.
    try {
        EmbedWatermarkInPlace(cover, watermark);
    } catch (const std::bad_alloc&) {
        ctx.Fail(InputName(coverPath), "not enough memory to embed the watermark");
        return false;
    }
    return WriteOutputImage(ctx, output, options, cover);
}

// The caller decides which operands count as inputs. EmbedSingle passes COVER and WATERMARK but
// not OUTPUT, so "embed - mark.png -" is allowed: one "-" is read and the other written.
void CheckNames(const std::vector<std::string>& files) {
    for (const std::string& name : files) {
        if (name.empty()) throw CliUsageError("empty file name");
    }
    if (std::count(files.begin(), files.end(), "-") > 1) {
        throw CliUsageError("standard input (\"-\") can be read only once");
    }
}

// A text is handed on before the operands are counted, because that form takes COVER and OUTPUT
// without a WATERMARK. Otherwise the steps go from cheap to dear: count and names, the output's
// name, both headers, the budget, and only then pixels.
int EmbedSingle(CliContext& ctx, const EmbedArgs& args) {
    if (args.text.Given()) return EmbedTextSingle(ctx, args.files, args.text, args.output);
    if (args.files.size() < 3) throw CliUsageError("embed needs COVER, WATERMARK and OUTPUT");
    if (args.files.size() > 3) throw CliUsageError("too many arguments for embed (several covers need --output-dir)");
    const std::vector<std::string> inputs(args.files.begin(), args.files.begin() + 2);
    CheckNames(inputs);
    if (args.files[2].empty()) throw CliUsageError("empty file name");
    // Checked before any work, so a bad name costs no load.
    const std::optional<OutputTarget> output = ResolveOutput(ctx, args.files[2], args.output);
    if (!output) return kExitFailure;

    // Both sizes first, so a picture too large costs no read at all.
    const std::optional<ImageHeader> coverHeader = PeekInput(ctx, args.files[0]);
    const std::optional<ImageHeader> watermarkHeader = PeekInput(ctx, args.files[1]);
    const std::int64_t bandedNeed = BandedEmbedNeed(coverHeader, watermarkHeader);
    const std::int64_t wholeNeed = EmbedNeed(coverHeader, watermarkHeader);
    // Over the budget whichever way the cover is read: refused before a reader opens it.
    const bool bandedLarger = PixelBytes(watermarkHeader) > BandedCoverWork(coverHeader, std::nullopt);
    const bool wholeLarger = PixelBytes(watermarkHeader) > PixelBytes(coverHeader);
    // Picks the input to name in the message: index 1 is the watermark, 0 the cover. The way with
    // the smaller need is the one being tested, so its comparison decides. With 300 MB by bands
    // against 900 MB whole, bandedLarger is asked, which sets the watermark's pixels against the
    // cover's work by bands.
    if (!WithinBudget(ctx, args.files[(bandedNeed < wholeNeed ? bandedLarger : wholeLarger) ? 1 : 0],
                      std::min(bandedNeed, wholeNeed))) {
        return kExitFailure;
    }
    BandedInput banded;
    LoadError refused;
    // By bands when their need fits, else whole when that fits.
    if (ctx.memory.Fits(bandedNeed) && banded.Open(ctx, args.files[0], *output, args.output, coverHeader, refused)) {
        const std::int64_t need = bandedNeed;
        const bool larger = bandedLarger;
        if (!WithinBudget(ctx, args.files[larger ? 1 : 0], need)) return kExitFailure;
        DibImage watermark;
        if (!ReadInputImage(ctx, args.files[1], watermark, ReadPlan{watermarkHeader, need})) return kExitFailure;
        return EmbedBanded(ctx, banded, args.files[0], watermark, *output, args.output) ? kExitOk : kExitFailure;
    }
    if (!refused.Ok()) return ctx.Fail(InputName(args.files[0]), LoadErrorText(refused));
    const std::int64_t need = EmbedNeed(coverHeader, watermarkHeader);
    const bool watermarkLarger = PixelBytes(watermarkHeader) > PixelBytes(coverHeader);
    if (!WithinBudget(ctx, args.files[watermarkLarger ? 1 : 0], need)) return kExitFailure;

    DibImage cover;
    DibImage watermark;
    if (!ReadInputImage(ctx, args.files[0], cover, ReadPlan{coverHeader, need})) return kExitFailure;
    if (!ReadInputImage(ctx, args.files[1], watermark, ReadPlan{watermarkHeader, need})) return kExitFailure;
    try {
        EmbedWatermarkInPlace(cover, watermark);
    } catch (const std::bad_alloc&) {
        return ctx.Fail(InputName(args.files[0]), "not enough memory to embed the watermark");
    }
    return WriteOutputImage(ctx, *output, args.output, cover) ? kExitOk : kExitFailure;
}

// The cover's name without its folder and its extension.
std::string Stem(const std::string& path) {
    // Cuts at the last slash, then drops the extension and the dot before it, which FileExtOf
    // leaves out: "shots/a.jpeg" becomes "a.jpeg", and 6 - 4 - 1 leaves 1 character, "a". A path
    // ending in a slash gives an empty result, which EmbedBatch refuses.
    const std::size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string ext = FileExtOf(name);
    if (!ext.empty()) name.resize(name.size() - ext.size() - 1);
    return name;
}

// Works in stages that keep a doomed batch from writing: arguments and output names, the folder's
// state, the texts or the watermark, making the folder, and last the covers. Wrong arguments throw
// CliUsageError, while a failing folder or watermark returns kExitFailure.
int EmbedBatch(CliContext& ctx, const EmbedArgs& args) {
    const bool withText = args.text.Given();
    if (withText) {
        if (args.files.empty()) throw CliUsageError("embed --output-dir --text needs at least one COVER");
    } else if (args.files.size() < 2) {
        throw CliUsageError("embed --output-dir needs at least one COVER and the WATERMARK");
    }
    CheckNames(args.files);
    const std::vector<std::string> covers(args.files.begin(), args.files.end() - (withText ? 0 : 1));
    const std::string watermarkPath = withText ? std::string() : args.files.back();
    if (std::find(covers.begin(), covers.end(), "-") != covers.end()) {
        throw CliUsageError("a cover from standard input has no name to write it under in --output-dir");
    }
    const SaveFormat format = args.output.format.value_or(SaveFormat::Png);
    const std::string ext = format == SaveFormat::Bmp ? ".bmp" : ".png";
    std::string dir = args.outputDir;
    if (dir.back() != '/') dir += '/';

    std::vector<OutputTarget> outputs;
    std::map<std::string, std::string> taken;  // output -> the cover that has it
    for (const std::string& cover : covers) {
        const std::string stem = Stem(cover);
        if (stem.empty() || stem == "." || stem == "..") {
            throw CliUsageError("cover " + QuoteAlways(cover) + " has no name to write it under");
        }
        OutputTarget output;
        output.target = SaveTarget{dir + stem + ext, format};
        // emplace leaves an existing entry alone, so on a clash the iterator gives the cover that
        // had the name first. Clashes arise because folder and extension are dropped: a/x.jpg and
        // b/x.png both become x.png in the output folder. Covers run at the same time, so without
        // this check two threads could write one file.
        const auto [it, fresh] = taken.emplace(output.target.path, cover);
        if (!fresh) {
            throw CliUsageError(QuoteAlways(it->second) + " and " + QuoteAlways(cover) + " would both be written to " +
                                QuoteName(it->first));
        }
        outputs.push_back(output);
    }

    // A missing folder is made, as "mkdir" would make it: inside one that
    // exists, and only once the texts or the watermark are in hand, so a
    // failure before any cover leaves nothing behind.
    std::error_code error;
    const std::filesystem::path outputDir(args.outputDir);
    // symlink_status looks at the link itself, so a link that points nowhere does not count as
    // missing. It goes to the second check below, where is_directory follows it and refuses it.
    const bool make = std::filesystem::symlink_status(outputDir, error).type() == std::filesystem::file_type::not_found;
    const std::filesystem::path named = outputDir.has_filename() ? outputDir : outputDir.parent_path();  // "out/"
    // Given out/, named is out and its parent path is empty, which means the current folder, hence
    // the dot. Given a/b/, named is a/b and the parent a; without the step through named, the
    // parent would come out as a/b, the very folder that is missing.
    const std::filesystem::path parent = named.parent_path().empty() ? "." : named.parent_path();
    if (make && !std::filesystem::is_directory(parent, error)) {
        return ctx.Fail(args.outputDir, "cannot be made as the output folder: " +
                                            (error ? error.message() : std::string("its parent is not a folder")));
    }
    if (!make && !std::filesystem::is_directory(outputDir, error)) {
        return ctx.Fail(args.outputDir, error ? "cannot be used as the output folder: " + error.message()
                                              : std::string("not a folder"));
    }

    std::vector<std::string> texts;
    std::optional<ImageHeader> watermarkHeader;
    DibImage watermark;
    MemoryHold hold;
    if (withText) {
        std::optional<std::vector<std::string>> lines = BatchTexts(ctx, args.text, covers, Stem);
        if (!lines) return kExitFailure;
        texts = std::move(*lines);
        hold = MemoryHold(ctx.memory, kBaselineMemory);  // a symbol is a few kilobytes
    } else {
        watermarkHeader = PeekInput(ctx, watermarkPath);
        const std::int64_t held = kBaselineMemory + WatermarkHeld(watermarkHeader);
        if (!WithinBudget(ctx, watermarkPath, EmbedNeed(std::nullopt, watermarkHeader))) return kExitFailure;
        hold = MemoryHold(ctx.memory, held);
        if (!ReadInputImage(ctx, watermarkPath, watermark, ReadPlan{watermarkHeader, held})) return kExitFailure;
    }

    // create_directory gives false without an error when the folder exists by now, for instance
    // because another process made it since the check. That is as good as having made it, so only
    // a false with an error is a failure.
    if (make && !std::filesystem::create_directory(outputDir, error) && error) {
        return ctx.Fail(args.outputDir, "cannot be made as the output folder: " + error.message());
    }

    const std::size_t total = covers.size();
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::atomic<bool> anyFailed{false};
    ctx.Progress(0, total);
    {
        // The core's own pool, at most one thread per core this process may
        // run on (or per job asked for), and never more than there are covers.
        const ScopedThreadLimit jobs(args.jobs > 0 ? args.jobs : ParallelThreadLimit());
        // Taken after the limit above is in force, so ParallelThreadLimit already reflects --jobs.
        // With 3 covers and a limit of 8 there are 3 workers; with 20 covers, 8.
        const auto workers = static_cast<std::int64_t>(
            std::min<std::size_t>(total, static_cast<std::size_t>(ParallelThreadLimit())));
        ParallelFor(workers, 1, [&](std::int64_t, std::int64_t) {
            // Each cover's own work stays on this thread: the covers are the
            // parallelism. A range is a worker, not its covers: each takes the
            // next cover left, so a large one does not hold up those behind it.
            const ScopedThreadLimit one(1);
            // next++ hands out each index once, whichever thread asks. With 3 covers and 2
            // workers, one takes 0 and the other 1, the first to finish takes 2, and both stop
            // when they draw 3 and 4. The counter thus ends above total, so i is compared before
            // it is used as an index.
            for (std::size_t i = next++; i < total; i = next++) {
                const bool embedded =
                    withText ? EmbedTextOne(ctx, covers[i], texts[i], args.text.Level(), outputs[i], args.output, nullptr)
                             : EmbedOne(ctx, covers[i], watermark, watermarkHeader, outputs[i], args.output);
                if (!embedded) anyFailed = true;
                ctx.Progress(++done, total);
            }
        });
    }
    ctx.EndProgress();
    return anyFailed ? kExitFailure : kExitOk;
}

}  // namespace

// CLI11 keeps references to the fields of args and fills them after this function has returned, so
// they live in a shared_ptr that the action also holds. ctx is captured by reference and must
// outlive the run.
void AddEmbedCommand(CLI::App& app, CliContext& ctx) {
    CLI::App* sub = ctx.AddCommand(app, "embed", "hide WATERMARK in COVER", kUsage, kHelp);
    auto args = std::make_shared<EmbedArgs>();
    sub->add_option("files", args->files);
    CLI::Option* outputDir = AddTextOption(*sub, "-o,--output-dir", args->outputDir, "a folder");
    AddNumberOption(*sub, "-j,--jobs", args->jobs, 0, kMaxJobs, "a whole number from 0 to 4096 (0: one per core)");
    AddOutputOptions(*sub, args->output);
    AddDpiOption(*sub, args->output);
    AddInputOptions(*sub, ctx);
    AddTextOptions(*sub, args->text);
    ctx.OnRun(sub, [&ctx, args, outputDir] {
        CheckTextArgs(args->text, outputDir->count() > 0);
        if (outputDir->count() > 0) return EmbedBatch(ctx, *args);
        return EmbedSingle(ctx, *args);
    });
}
