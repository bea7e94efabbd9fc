#pragma once

// Reading inputs and writing outputs for every subcommand of dotveil-cli.
//
// An input is a path or "-" (standard input, read into memory first). It is
// a bitmap, PNG, JPEG, TIFF or WebP file, told by its first bytes (image/ImageInput.h), and
// read under the command line's limits: a file that lacks pixels its header
// declares, or has more than --max-pixels, is refused before the image is
// allocated. Only regular files are read. On failure one line is printed
// through the context, naming the file ("standard input" for "-").
//
// Before reading, a command looks at what each input declares (PeekInput),
// works out its peak from that (cli/MemoryBudget.h) and refuses it when it is
// over --max-memory (WithinBudget), so nothing of a picture too large is ever
// allocated or inflated. Standard input is looked at the same way: what is
// neither kind is refused at its first bytes, and no more is read than the
// declared picture can need, nor than the budget leaves (its bytes count
// twice while they arrive).
//
// An output is a path or "-" (standard output). Its format is --format when
// given, else for a path the naming rule of "Save As ..." (the extension
// "bmp" in any case gives a bitmap, no extension gets ".bmp" appended, any
// other gives PNG under the name as given; ".bmp" is appended only when no
// file of that exact name exists, so /dev/null, a named pipe or a file named
// so is written as named and a folder is refused), and PNG for "-". A path is saved
// atomically through the core's writers (an existing file is replaced only
// once the new one is complete; nothing is left behind on failure).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cli/Commands.h"
#include "image/Dib.h"
#include "image/DibWriters.h"
#include "image/ImageHeader.h"
#include "image/RgbRaster.h"

namespace CLI {
class App;
}

// --allow-truncated, --max-pixels N and --max-memory SIZE, into ctx.input and ctx.memory.
void AddInputOptions(CLI::App& command, CliContext& ctx);
// Their lines for a command's help, in its "Options:" list.
extern const char* const kInputOptionsHelp;

struct OutputOptions {
    std::optional<SaveFormat> format;  // --format png|bmp
    bool fast = false;                 // --fast: PNG at zlib level 1, rows unfiltered
    // --png-writer parallel|libpng: the parallel encoder unless libpng is
    // asked for, which gives the window's bytes.
    PngWriter pngWriter = PngWriter::Parallel;
    // PNG's colours: indexed when the picture has at most 16 (a halftone
    // has 8), else truecolour; --palette: indexed or a failure;
    // --truecolour: 8-bit RGB, rows unfiltered when the colours are few.
    // libpng writes only truecolour.
    bool palette = false;
    bool truecolour = false;
    bool force = false;    // --force: "-" writes onto a terminal too
    int dpi = 0;           // --dpi N, 1..kMaxDpi; 0: no resolution written
    SaveOptions Save() const;
};

// --format png|bmp, --fast, --png-writer parallel|libpng, --palette,
// --truecolour and --force, into options.
void AddOutputOptions(CLI::App& command, OutputOptions& options);
extern const char* const kOutputOptionsHelp;

// --dpi N (1..kMaxDpi), into options.dpi: the resolution written into the
// output, for the commands whose pictures are meant to be printed (embed,
// reveal). The bound is far beyond any printer and keeps pixels per metre
// well inside the 31 bits both formats allow.
inline constexpr int kMaxDpi = 100000;
void AddDpiOption(CLI::App& command, OutputOptions& options);
extern const char* const kDpiOptionHelp;

// --scale N (1..64, default 1), into scale.
void AddScaleOption(CLI::App& command, int& scale);

// The name messages use for a path: "standard input" / "standard output" for "-".
std::string InputName(const std::string& path);
std::string OutputName(const std::string& path);

// What an input declares, read without blocking and before anything else of
// it: its first bytes, and for a JPEG or TIFF as far as its frame or first
// directory (standard input's bytes read for that are kept for its read);
// none when that tells nothing, and the read then says what is wrong.
std::optional<ImageHeader> PeekInput(CliContext& ctx, const std::string& path);

// True when `need` bytes are within --max-memory; else the one line "<path>:
// needs about ..., over the budget of ... (--max-memory ...)" and false.
bool WithinBudget(CliContext& ctx, const std::string& path, std::int64_t need);

// What a read knows beforehand: the input's declared size (the reader then
// refuses a file that has grown past it since PeekInput), and the command's
// need, to which standard input's bytes are added as they come.
struct ReadPlan {
    std::optional<ImageHeader> declared;
    std::int64_t need = 0;
};

// Reads one input into slot (left as it was on failure). Standard input can
// be read once per run; a second "-" fails.
bool ReadInputImage(CliContext& ctx, const std::string& path, DibImage& slot, const ReadPlan& plan = {});

// The same as a top-down RGB raster (3 * width bytes a row, no padding), for
// the commands that only look at pixels: the reader lays the file's rows out
// into it once, with no bitmap record in between.
bool ReadInputRaster(CliContext& ctx, const std::string& path, RgbImage& raster, const ReadPlan& plan = {});

// "12.5%", one decimal, of part in whole.
std::string Percent(std::int64_t part, std::int64_t whole);

// Figures meant for scripts go to standard output, unless a picture is
// written there: then to standard error, so the two never mix.
int PrintFigures(CliContext& ctx, const std::string& text, bool pictureOnStdout);

// Where and how an output goes. Resolve it before the work, so a bad name
// costs nothing: an empty name or one that ends in a folder ("out/", ".")
// fails with its line, and so does "-" when standard output is a terminal,
// unless --force (picture data would garble the screen, as compressors say).
struct OutputTarget {
    bool toStdout = false;
    SaveTarget target;  // the path after the naming rule, and the format
};
std::optional<OutputTarget> ResolveOutput(CliContext& ctx, const std::string& path, const OutputOptions& options);

// Two outputs of one command must be two files, or the second replaces the
// first: "-" twice, one path twice (after the naming rule, through "..", links
// and folders), or two names of one existing file (its device and inode, "-"
// by what standard output is) are a CliUsageError naming both options. A
// character device (/dev/null) may take both.
void CheckDistinctOutputs(CliContext& ctx, const OutputTarget& first, const std::string& firstOption,
                          const OutputTarget& second, const std::string& secondOption);

// Writes the pixels (a bitmap record, or a raster: image/DibWriters.h); on
// failure prints its line and returns false.
bool WriteOutputImage(CliContext& ctx, const OutputTarget& output, const OutputOptions& options,
                      const SavePixels& pixels);

// A top-down RGB raster enlarged by `scale` whole pixels each way, without
// smoothing. False, with nothing allocated, when the enlarged size would not
// fit the 32-bit sizes of a bitmap; std::bad_alloc when memory runs out.
bool ScaleRgb(RgbView rgb, int scale, RgbImage& image);

// ScaleRgb (when scale is over 1) then WriteOutputImage, with a line for
// every failure (blamed on the output).
bool WriteOutputRgb(CliContext& ctx, const OutputTarget& output, const OutputOptions& options, RgbView rgb,
                    int scale);
