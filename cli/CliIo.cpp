#include "cli/CliIo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include "cli/Cli11.h"
#include "cli/CliOptions.h"
#include "cli/ErrorText.h"
#include "cli/Quote.h"
#include "image/ImageBuffer.h"
#include "image/ImageInput.h"
#include "image/RgbRaster.h"

namespace {

// More than any image this program reads can take: the largest bitmap, and
// a PNG no larger than it, with room for its headers.
constexpr std::size_t kMaxStdinBytes = (std::size_t{1} << 31) + (std::size_t{1} << 20);

// Reads standard input into data until its end, a read error (false, errno
// kept), or `enough` bytes, whichever comes first. The block grows to twice
// its size when full, and its pages are touched only as bytes arrive: while
// it moves, the bytes are held twice, as StdinHeld counts them.
bool ReadStdinInto(std::vector<BYTE>& data, std::size_t enough) {
    constexpr std::size_t kStep = std::size_t{1} << 20;
    std::size_t used = data.size();
    for (;;) {
        if (used >= enough) break;
        if (data.size() - used < (std::size_t{1} << 16)) {
            if (data.capacity() - used < kStep) data.reserve(std::min(enough, std::max(2 * data.capacity(), kStep)));
            data.resize(std::min({enough, data.capacity(), used + kStep}));
        }
        errno = 0;
        const std::size_t got = std::fread(data.data() + used, 1, data.size() - used, stdin);
        used += got;
        if (got == 0) {
            if (std::ferror(stdin) != 0) return false;
            break;
        }
    }
    data.resize(used);
    return true;
}

// What `bytes` of standard input cost at most: twice their size, while the
// block that holds them grows.
std::int64_t StdinHeld(std::size_t bytes) { return 2 * static_cast<std::int64_t>(bytes); }

DibLoadLimits LimitsOf(const InputOptions& input) {
    DibLoadLimits limits;
    limits.requireComplete = !input.allowTruncated;
    limits.maxPixels = input.maxPixels;
    return limits;
}

}  // namespace

// The defaults named in these texts are written by hand and must be changed together with the
// values they describe.
const char* const kInputOptionsHelp =
    "      --allow-truncated  read a bitmap that ends before its last pixel, the\n"
    "                         missing pixels black, as the window does (a PNG,\n"
    "                         JPEG, TIFF or WebP file that ends early is always\n"
    "                         refused)\n"
    "      --max-pixels N     refuse an input of more than N pixels (default\n"
    "                         1000000000; 0: no limit of its own)\n"
    "      --max-memory SIZE  refuse work that would take more memory than SIZE\n"
    "                         bytes (K, M, G: KiB, MiB, GiB; default 2G; 0: no\n"
    "                         budget), before anything of a picture is read\n";

const char* const kOutputOptionsHelp =
    "      --format png|bmp   write this format whatever the output's name\n"
    "                         (without it: \"-\" gets PNG, a name its extension);\n"
    "                         PNG holds a palette of the colours used when they\n"
    "                         are 16 or fewer (a halftone has 8): the same\n"
    "                         pixels in a smaller file, sooner; else truecolour\n"
    "      --fast             write PNG quickly (zlib level 1, no row filter),\n"
    "                         in larger files\n"
    "      --palette          write PNG with a palette or fail (more than 16\n"
    "                         colours)\n"
    "      --truecolour       write PNG as 8-bit truecolour (RGB), as the\n"
    "                         window does\n"
    "      --png-writer parallel|libpng\n"
    "                         who compresses PNG: on all processors (default),\n"
    "                         or libpng alone, for the window's very bytes\n"
    "                         (truecolour)\n"
    "      --force            write the picture to standard output (\"-\") even\n"
    "                         when it is a terminal\n";

// On a 600 dpi printer a pixel is exactly 4 dots wide at 150 and 3 at 200, so the halftone prints
// evenly; at 250 it would be 2.4 dots, and pixels would differ in width.
const char* const kDpiOptionHelp =
    "      --dpi N            record N pixels per inch in the output (1 to\n"
    "                         100000), so that it prints at that size; pick N\n"
    "                         so the printer's resolution is a whole multiple\n"
    "                         of it (150 or 200 on a 600 dpi printer)\n";

// The values go straight into ctx, where PeekInput, ReadInput and WithinBudget read them, so a
// command need not pass them on.
void AddInputOptions(CLI::App& command, CliContext& ctx) {
    AddSwitch(command, "--allow-truncated", ctx.input.allowTruncated);
    AddNumberOption(command, "--max-pixels", ctx.input.maxPixels, 0, std::numeric_limits<std::int64_t>::max(),
                    "a whole number of pixels (0: no limit)");
    AddSizeOption(command, "--max-memory", ctx.memory.limit, std::numeric_limits<std::int64_t>::max(),
                  "a size in bytes, with K, M or G for KiB, MiB or GiB (0: no budget)");
}

SaveOptions OutputOptions::Save() const {
    SaveOptions save;
    save.quietPngMessages = true;  // the failure is our one line, not libpng's too
    save.pngWriter = pngWriter;
    if (pngWriter == PngWriter::Parallel) {
        save.pngColours = palette      ? PngColours::Palette
                          : truecolour ? PngColours::Truecolour
                                       : PngColours::PaletteWhenFew;
        save.pngUnfilteredWhenFew = true;  // a halftone's 0 and 255 deflate better unfiltered
    }
    if (fast) {
        save.pngCompressionLevel = 1;
        save.pngNoFilter = true;
    }
    if (dpi > 0) save.pixelsPerMetre = PixelsPerMetreOfDpi(dpi);
    return save;
}

void AddOutputOptions(CLI::App& command, OutputOptions& options) {
    AddChoiceOption(command, "--format", {"png", "bmp"}, [&options](const std::string& name) {
        options.format = name == "bmp" ? SaveFormat::Bmp : SaveFormat::Png;
    });
    AddSwitch(command, "--fast", options.fast);
    AddSwitch(command, "--palette", options.palette);
    AddSwitch(command, "--truecolour", options.truecolour);
    AddChoiceOption(command, "--png-writer", {"parallel", "libpng"}, [&options](const std::string& name) {
        options.pngWriter = name == "libpng" ? PngWriter::Libpng : PngWriter::Parallel;
    });
    AddSwitch(command, "--force", options.force);
}

// Kept apart from AddOutputOptions so that a command can leave it out, as capacity does. The
// message spells out the upper limit, so it must be changed together with kMaxDpi and the help
// text.
void AddDpiOption(CLI::App& command, OutputOptions& options) {
    AddNumberOption(command, "--dpi", options.dpi, 1, kMaxDpi, "a whole number of pixels per inch from 1 to 100000");
}

void AddScaleOption(CLI::App& command, int& scale) {
    AddNumberOption(command, "--scale", scale, 1, 64, "a whole number from 1 to 64");
}

std::string InputName(const std::string& path) { return path == "-" ? kStdinName : path; }
std::string OutputName(const std::string& path) { return path == "-" ? kStdoutName : path; }

std::optional<ImageHeader> PeekInput(CliContext& ctx, const std::string& path) {
    std::optional<ImageHeader> header;
    if (path != "-") {
        std::uint64_t fileBytes = 0;
        header = PeekImageHeader(path, fileBytes);
        // Too short for its pixels: its reader refuses it with that reason, at no cost.
        const bool lenient = ctx.input.allowTruncated && header && header->format == ImageFormat::Bitmap;
        if (header && fileBytes < header->minFileBytes && !lenient) return std::nullopt;
    } else {
        if (ctx.stdinTaken) return std::nullopt;  // a second "-": its read says so
        std::vector<BYTE>& head = ctx.stdinHead;
        if (head.empty()) {
            head.reserve(kImageHeaderBytes);
            if (!ReadStdinInto(head, kImageHeaderBytes)) return std::nullopt;
        }
        header.emplace();
        bool known = ReadImageHeader(head.data(), head.size(), *header);
        // A JPEG's frame, a TIFF's directory or an extended WebP's image
        // chunk may lie anywhere: read on, four times as much each time,
        // until it is found or the input ends. Those bytes must be held
        // anyway; past what the budget leaves for them, or what any picture
        // can take, the read says so.
        std::uint64_t cap = kMaxStdinBytes + 1;
        if (ctx.memory.limit > 0) {
            const std::int64_t room = std::max<std::int64_t>(0, ctx.memory.limit - kBaselineMemory) / StdinHeld(1);
            cap = std::min<std::uint64_t>(cap, static_cast<std::uint64_t>(room) + 1);
        }
        std::size_t wanted = head.size();
        while (!known &&
               (header->format == ImageFormat::Jpeg || header->format == ImageFormat::Tiff ||
                header->format == ImageFormat::Webp) &&
               head.size() == wanted && wanted < cap) {
            wanted = static_cast<std::size_t>(std::min<std::uint64_t>(cap, std::max<std::size_t>(4096, 4 * wanted)));
            if (!ReadStdinInto(head, wanted)) return std::nullopt;
            known = ReadImageHeader(head.data(), head.size(), *header);
        }
        if (!known) return std::nullopt;
    }
    // Over --max-pixels: the same, the limit the user set being the reason.
    if (header && ctx.input.maxPixels > 0 && header->Pixels() > ctx.input.maxPixels) return std::nullopt;
    return header;
}

// Prints the refusal itself, so the caller has only to return its failure status.
bool WithinBudget(CliContext& ctx, const std::string& path, std::int64_t need) {
    if (ctx.memory.Fits(need)) return true;
    ctx.Fail(InputName(path), OverBudgetText(need, ctx.memory.limit));
    return false;
}

namespace {

// Reads one input into `image` (a bitmap record or a raster), with its line
// on failure.
template <typename Image>
bool ReadInput(CliContext& ctx, const std::string& path, Image& image, const ReadPlan& plan) {
    const std::string name = InputName(path);
    DibLoadLimits limits = LimitsOf(ctx.input);
    if (plan.declared && (limits.maxPixels == 0 || plan.declared->Pixels() < limits.maxPixels)) {
        limits.maxPixels = plan.declared->Pixels();  // a file grown since it was looked at is refused
    }
    try {
        LoadError load;
        if (path == "-") {
            if (ctx.stdinTaken.exchange(true)) {
                ctx.Fail(name, "can be read only once");
                return false;
            }
            std::vector<BYTE> data = std::move(ctx.stdinHead);
            if (data.empty() && !ReadStdinInto(data, kImageHeaderBytes)) {
                ctx.Fail(name, std::string("read error: ") + std::strerror(errno));
                return false;
            }
            // Neither kind: said at once, from the first bytes, by the reader.
            ImageHeader header;
            const bool known = SniffImageFormat(data.data(), data.size()) != ImageFormat::Unknown;
            const bool declared = known && ReadImageHeader(data.data(), data.size(), header);
            if (known) {
                // No more than the declared picture can need, nor than the budget leaves.
                std::uint64_t enough = declared ? std::min<std::uint64_t>(header.maxFileBytes, kMaxStdinBytes)
                                                : kMaxStdinBytes + 1;
                const std::int64_t left = ctx.memory.limit - plan.need;
                const std::int64_t room = ctx.memory.limit == 0 ? -1 : std::max<std::int64_t>(0, left) / StdinHeld(1);
                const bool budgetBinds = room >= 0 && static_cast<std::uint64_t>(room) < enough;
                if (budgetBinds) enough = static_cast<std::uint64_t>(room) + 1;
                if (!ReadStdinInto(data, static_cast<std::size_t>(enough))) {
                    ctx.Fail(name, std::string("read error: ") + std::strerror(errno));
                    return false;
                }
                if (data.size() >= enough && budgetBinds) {
                    const std::int64_t need = plan.need + StdinHeld(data.size());
                    ctx.Fail(name, OverBudgetText(need, ctx.memory.limit));
                    return false;
                }
                if (data.size() > kMaxStdinBytes) {
                    ctx.Fail(name, "holds more than any image this program reads");
                    return false;
                }
            }
            load = LoadImageMemory(data.data(), data.size(), image, limits);
        } else {
            load = LoadImageFile(path, image, limits);
        }
        if (load.Ok()) return true;
        ctx.Fail(name, LoadErrorText(load));
    } catch (const std::bad_alloc&) {
        ctx.Fail(name, "not enough memory to load the image");
    }
    return false;
}

}  // namespace

bool ReadInputImage(CliContext& ctx, const std::string& path, DibImage& slot, const ReadPlan& plan) {
    return ReadInput(ctx, path, slot, plan);
}

bool ReadInputRaster(CliContext& ctx, const std::string& path, RgbImage& raster, const ReadPlan& plan) {
    return ReadInput(ctx, path, raster, plan);
}

// Rounds to one decimal: 1 of 3 gives 33.3%, while 1 of 3000 gives 0.0%. A whole of 0 is caught
// first, as dividing by it would not yield a number.
std::string Percent(std::int64_t part, std::int64_t whole) {
    if (whole == 0) return "0.0%";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f%%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return text;
}

int PrintFigures(CliContext& ctx, const std::string& text, bool pictureOnStdout) {
    if (!pictureOnStdout) return ctx.PrintOut(text);
    std::fwrite(text.data(), 1, text.size(), ctx.Err());
    std::fflush(ctx.Err());
    return kExitOk;
}

namespace {

// Names the window's chooser could never return: an empty one, or one that
// ends in a folder rather than a file (the extension rule would otherwise
// turn "out/" into the hidden file "out/.bmp").
bool NamesNoFile(const std::string& path) {
    if (path.empty() || path.back() == '/') return true;
    // The path does not end in '/' here, so last is never empty: "a/.." gives "..", a folder,
    // while "a/..b" is an ordinary file name.
    const std::size_t slash = path.find_last_of('/');
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    return last == "." || last == "..";
}

}  // namespace

std::optional<OutputTarget> ResolveOutput(CliContext& ctx, const std::string& path, const OutputOptions& options) {
    // libpng writes truecolour only.
    if (options.palette && options.pngWriter == PngWriter::Libpng) {
        throw CliUsageError("--palette is written by the parallel writer, not by --png-writer libpng");
    }
    if (options.palette && options.truecolour) throw CliUsageError("--palette and --truecolour exclude each other");
    OutputTarget output;
    if (path == "-") {
        if (!options.force && ::isatty(::fileno(ctx.out)) != 0) {
            ctx.Fail(kStdoutName, "is a terminal; the picture is not written onto the screen (--force writes it)");
            return std::nullopt;
        }
        output.toStdout = true;
        output.target = SaveTarget{path, options.format.value_or(SaveFormat::Png)};
        return output;
    }
    if (NamesNoFile(path)) {
        ctx.Fail(path, "the output must name a file, not a folder");
        return std::nullopt;
    }
    if (options.format) {
        output.target = SaveTarget{path, *options.format};
        return output;
    }
    const std::string ext = FileExtOf(path);
    struct stat st {};
    if (ext.empty() && ::lstat(path.c_str(), &st) == 0) {
        // ".bmp" is added only to a name that is not there yet: /dev/null, /dev/stdout, a named
        // pipe or an existing file is written as named (a bitmap, as the rule's format says).
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            ctx.Fail(path, std::string("cannot create the file: ") + std::strerror(EISDIR));
            return std::nullopt;
        }
        output.target = SaveTarget{path, SaveFormat::Bmp};
        return output;
    }
    output.target = ResolveSaveTarget(path, ext);
    return output;
}

namespace {

// The file a path names, with "." and "..", links and the folders leading to
// it resolved as far as they exist.
std::string ResolvedPath(const std::string& path) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) return path;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, error);
    return (error ? absolute.lexically_normal() : resolved).string();
}

}  // namespace

void CheckDistinctOutputs(CliContext& ctx, const OutputTarget& first, const std::string& firstOption,
                          const OutputTarget& second, const std::string& secondOption) {
    if (first.toStdout && second.toStdout) {
        throw CliUsageError(firstOption + " and " + secondOption + " cannot both be '-'");
    }
    const auto statOf = [&ctx](const OutputTarget& output, struct stat& st) {
        return output.toStdout ? ::fstat(::fileno(ctx.out), &st) == 0 : ::stat(output.target.path.c_str(), &st) == 0;
    };
    struct stat a {};
    struct stat b {};
    const bool bothExist = statOf(first, a) && statOf(second, b);
    bool same = false;
    if (bothExist) {
        same = a.st_dev == b.st_dev && a.st_ino == b.st_ino && !S_ISCHR(a.st_mode);
    } else if (!first.toStdout && !second.toStdout) {
        same = ResolvedPath(first.target.path) == ResolvedPath(second.target.path);
    }
    if (!same) return;
    const std::string where = second.toStdout ? std::string(kStdoutName) : QuoteAlways(second.target.path);
    throw CliUsageError(firstOption + " and " + secondOption + " would both be written to " + where);
}

bool WriteOutputImage(CliContext& ctx, const OutputTarget& output, const OutputOptions& options,
                      const SavePixels& pixels) {
    const SaveError saved = output.toStdout
                                ? WriteDibToStream(ctx.out, OutputName("-"), output.target.format, pixels, options.Save())
                                : SaveDib(output.target, pixels, options.Save());
    if (saved.Ok()) return true;
    ctx.Fail(output.toStdout ? OutputName("-") : output.target.path, SaveErrorWhat(saved));
    return false;
}

// Repeats each pixel scale times both ways. For two pixels A B at scale 3, a row AAABBB of 18
// bytes is built once and copied to the two rows below it. image is replaced only on success; when
// this returns false it is untouched and the caller has to print the reason.
bool ScaleRgb(RgbView rgb, int scale, RgbImage& image) {
    const LONG width = rgb.width;
    const LONG height = rgb.height;
    if (width <= 0 || height <= 0 || scale < 1) return false;
    // Multiplied in 64 bits, since a width of 40000000 at scale 64 gives 2560000000, beyond a
    // 32-bit LONG.
    const std::int64_t w = std::int64_t{width} * scale;
    const std::int64_t h = std::int64_t{height} * scale;
    // The enlarged picture must still fit the 32-bit sizes of a bitmap.
    if (w > std::numeric_limits<LONG>::max() || h > std::numeric_limits<LONG>::max() ||
        !DibImageBytes(static_cast<LONG>(w), static_cast<LONG>(h))) {
        return false;
    }
    const std::size_t k = static_cast<std::size_t>(scale);
    const std::size_t outRow = static_cast<std::size_t>(w) * 3;
    RgbImage scaled{AllocateImageBuffer(outRow * static_cast<std::size_t>(h)), static_cast<LONG>(w),
                    static_cast<LONG>(h)};
    for (std::int32_t y = 0; y < height; ++y) {
        // The first of the scale rows that raster row y becomes.
        BYTE* first = scaled.pixels.get() + static_cast<std::size_t>(y) * k * outRow;
        const BYTE* source = rgb.Row(y);
        BYTE* out = first;
        for (std::int32_t x = 0; x < width; ++x, source += 3) {
            for (std::size_t r = 0; r < k; ++r, out += 3) std::memcpy(out, source, 3);
        }
        for (std::size_t r = 1; r < k; ++r) std::memcpy(first + r * outRow, first, outRow);
    }
    image = std::move(scaled);
    return true;
}

bool WriteOutputRgb(CliContext& ctx, const OutputTarget& output, const OutputOptions& options, RgbView rgb,
                    int scale) {
    // Scale 1 writes the caller's pixels directly, without a second buffer.
    if (scale == 1) return WriteOutputImage(ctx, output, options, rgb);
    const std::string name = output.toStdout ? OutputName("-") : output.target.path;
    RgbImage image;
    try {
        if (!ScaleRgb(rgb, scale, image)) {
            ctx.Fail(name, std::to_string(rgb.width) + " x " + std::to_string(rgb.height) + " pixels enlarged " +
                               std::to_string(scale) + " times do not fit in a 32-bit image size");
            return false;
        }
    } catch (const std::bad_alloc&) {
        ctx.Fail(name, "not enough memory for the enlarged image");
        return false;
    }
    // The view points into image, which therefore has to live until the write has returned.
    return WriteOutputImage(ctx, output, options, std::as_const(image).View());
}
