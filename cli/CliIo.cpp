#include "cli/CliIo.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "cli/Cli11.h"
#include "cli/ErrorText.h"
#include "image/ImageBuffer.h"
#include "image/ImageInput.h"
#include "image/RgbRaster.h"

namespace {

// More than any image this program reads can take: the largest bitmap, and
// a PNG no larger than it, with room for its headers.
constexpr std::size_t kMaxStdinBytes = (std::size_t{1} << 31) + (std::size_t{1} << 20);

// Reads all of standard input; an empty optional after a read error (errno
// kept) or when there is more than kMaxStdinBytes (errno EFBIG).
std::optional<std::vector<BYTE>> ReadStdin() {
    std::vector<BYTE> data;
    std::size_t used = 0;
    for (;;) {
        if (data.size() - used < (std::size_t{1} << 16)) data.resize(std::max<std::size_t>(data.size() * 2, 1 << 20));
        errno = 0;
        const std::size_t got = std::fread(data.data() + used, 1, data.size() - used, stdin);
        used += got;
        if (got == 0) {
            if (std::ferror(stdin) != 0) return std::nullopt;
            break;
        }
        if (used > kMaxStdinBytes) {
            errno = EFBIG;
            return std::nullopt;
        }
    }
    data.resize(used);
    return data;
}

DibLoadLimits LimitsOf(const InputOptions& input) {
    DibLoadLimits limits;
    limits.requireComplete = !input.allowTruncated;
    limits.maxPixels = input.maxPixels;
    return limits;
}

}  // namespace

const char* const kInputOptionsHelp =
    "      --allow-truncated  read a bitmap that ends before its last pixel, the\n"
    "                         missing pixels black, as the window does (a PNG,\n"
    "                         JPEG, TIFF or WebP file that ends early is always\n"
    "                         refused)\n"
    "      --max-pixels N     refuse an input of more than N pixels (default\n"
    "                         1000000000; 0: no limit of its own)\n";

const char* const kOutputOptionsHelp =
    "      --format png|bmp   write this format whatever the output's name\n"
    "                         (without it: \"-\" gets PNG, a name its extension)\n"
    "      --fast             write PNG quickly (zlib level 1, no row filter),\n"
    "                         in larger files\n"
    "      --palette          write PNG as 4-bit indexed colour, the colours\n"
    "                         used in a palette (at most 16): smaller, the same\n"
    "                         pixels, but not the window's 8-bit truecolour\n"
    "      --png-writer parallel|libpng\n"
    "                         who compresses PNG: on all processors (default),\n"
    "                         or libpng alone, for the window's very bytes\n";

void AddInputOptions(CLI::App& command, CliContext& ctx) {
    command.add_flag("--allow-truncated", ctx.input.allowTruncated);
    command.add_option("--max-pixels", ctx.input.maxPixels)
        ->check(CLI::Validator(
            [](std::string& value) {
                return !value.empty() && value[0] == '-' ? std::string("the limit must be 0 or more") : std::string();
            },
            "N"));
}

SaveOptions OutputOptions::Save() const {
    SaveOptions save;
    save.quietPngMessages = true;  // the failure is our one line, not libpng's too
    save.pngWriter = pngWriter;
    save.pngPalette = palette;
    if (fast) {
        save.pngCompressionLevel = 1;
        save.pngNoFilter = true;
    }
    return save;
}

void AddOutputOptions(CLI::App& command, OutputOptions& options) {
    command.add_option_function<std::string>(
               "--format",
               [&options](const std::string& name) {
                   options.format = name == "bmp" ? SaveFormat::Bmp : SaveFormat::Png;
               })
        ->check(CLI::IsMember({"png", "bmp"}));
    command.add_flag("--fast", options.fast);
    // libpng writes truecolour only. Whichever of the two is taken second refuses the pair.
    const auto refuseLibpngPalette = [&options] {
        if (options.palette && options.pngWriter == PngWriter::Libpng) {
            throw CLI::ValidationError("--palette", "--palette is written by the parallel writer, not by libpng");
        }
    };
    command.add_flag_function("--palette", [&options, refuseLibpngPalette](std::int64_t) {
        options.palette = true;
        refuseLibpngPalette();
    });
    command
        .add_option_function<std::string>("--png-writer",
                                          [&options, refuseLibpngPalette](const std::string& name) {
                                              options.pngWriter =
                                                  name == "libpng" ? PngWriter::Libpng : PngWriter::Parallel;
                                              refuseLibpngPalette();
                                          })
        ->check(CLI::IsMember({"parallel", "libpng"}));
}

void AddScaleOption(CLI::App& command, int& scale) {
    command.add_option("--scale", scale)->check(CLI::Range(1, 64));
}

std::string InputName(const std::string& path) { return path == "-" ? "standard input" : path; }
std::string OutputName(const std::string& path) { return path == "-" ? "standard output" : path; }

namespace {

// Reads one input into `image` (a bitmap record or a raster), with its line
// on failure.
template <typename Image>
bool ReadInput(CliContext& ctx, const std::string& path, Image& image) {
    const std::string name = InputName(path);
    try {
        LoadError load;
        if (path == "-") {
            if (ctx.stdinTaken.exchange(true)) {
                ctx.Fail(name, "can be read only once");
                return false;
            }
            const std::optional<std::vector<BYTE>> data = ReadStdin();
            if (!data) {
                const int error = errno;
                ctx.Fail(name, error == EFBIG ? "holds more than any image this program reads"
                                              : std::string("read error: ") + std::strerror(error));
                return false;
            }
            load = LoadImageMemory(data->data(), data->size(), image, LimitsOf(ctx.input));
        } else {
            load = LoadImageFile(path, image, LimitsOf(ctx.input));
        }
        if (load.Ok()) return true;
        ctx.Fail(name, LoadErrorText(load));
    } catch (const std::bad_alloc&) {
        ctx.Fail(name, "not enough memory to load the image");
    }
    return false;
}

}  // namespace

bool ReadInputImage(CliContext& ctx, const std::string& path, DibImage& slot) { return ReadInput(ctx, path, slot); }

bool ReadInputRaster(CliContext& ctx, const std::string& path, RgbImage& raster) {
    return ReadInput(ctx, path, raster);
}

std::string Percent(std::int64_t part, std::int64_t whole) {
    if (whole == 0) return "0.0%";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f%%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return text;
}

int PrintFigures(CliContext& ctx, const std::string& text, bool pictureOnStdout) {
    if (!pictureOnStdout) return ctx.PrintOut(text);
    std::fputs(text.c_str(), ctx.Err());
    std::fflush(ctx.Err());
    return kExitOk;
}

namespace {

// Names the window's chooser could never return: an empty one, or one that
// ends in a folder rather than a file (the extension rule would otherwise
// turn "out/" into the hidden file "out/.bmp").
bool NamesNoFile(const std::string& path) {
    if (path.empty() || path.back() == '/') return true;
    const std::size_t slash = path.find_last_of('/');
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    return last == "." || last == "..";
}

}  // namespace

std::optional<OutputTarget> ResolveOutput(CliContext& ctx, const std::string& path, const OutputOptions& options) {
    OutputTarget output;
    if (path == "-") {
        output.toStdout = true;
        output.target = SaveTarget{path, options.format.value_or(SaveFormat::Png)};
        return output;
    }
    if (NamesNoFile(path)) {
        ctx.Fail(path, "the output must name a file, not a folder");
        return std::nullopt;
    }
    output.target = options.format ? SaveTarget{path, *options.format} : ResolveSaveTarget(path, FileExtOf(path));
    return output;
}

bool WriteOutputImage(CliContext& ctx, const OutputTarget& output, const OutputOptions& options,
                      const SavePixels& pixels) {
    const SaveError saved = output.toStdout
                                ? WriteDibToStream(ctx.out, OutputName("-"), output.target.format, pixels, options.Save())
                                : SaveDib(output.target, pixels, options.Save());
    if (saved.Ok()) return true;
    ctx.Say(SaveErrorText(saved));  // it begins with the output's name
    return false;
}

bool ScaleRgb(RgbView rgb, int scale, RgbImage& image) {
    const LONG width = rgb.width;
    const LONG height = rgb.height;
    if (width <= 0 || height <= 0 || scale < 1) return false;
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
    return WriteOutputImage(ctx, output, options, std::as_const(image).View());
}
