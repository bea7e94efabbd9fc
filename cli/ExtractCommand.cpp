// dotveil-cli extract: the hidden bit plane read back without the cover.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "cli/Cli11.h"
#include "cli/CliIo.h"
#include "cli/CliOptions.h"
#include "cli/Commands.h"
#include "cli/Quote.h"
#include "cli/TerminalText.h"
#include "cli/TextOptions.h"
#include "watermark/Combine.h"
#include "watermark/Detection.h"

namespace {

// Two ways of working: one IMAGE with an optional OUTPUT, or several copies with --combine.
// Extract checks by hand which options go together, so the brackets and bars here are a promise
// that its throws have to keep.
constexpr const char* kUsage =
    "Usage: dotveil-cli extract IMAGE [OUTPUT]\n"
    "                           [--mark WATERMARK | --mark-size WxH | --text [--raw]]\n"
    "                           [--max-errors RATE] [--max-false-alarm P] [--json]\n"
    "                           [--folded PICTURE] [--register auto|always|never]\n"
    "       dotveil-cli extract IMAGE... --combine (--mark WATERMARK | --text [--raw]) [--json] ...\n";

// The figures in this text are typed in by hand and have counterparts in the code below: 0.05 and
// 1e-6 stand in CombineSettings and again in Extract, the largest number of copies is
// kMaxCombinedCopies, and the key names are those the JSON branches write. A change in one place
// has to be carried to the others.
const std::string kHelp = std::string() +
    "\n"
    "Reads the bit plane an embedding hid in IMAGE, without the original\n"
    "cover: for every 4x4 block, the bit whose dither matrix explains the\n"
    "block's samples best, and how sure that is. Grey levels count by their\n"
    "brightness, so a copy that went through JPEG, a slight blur or noise\n"
    "still decodes. The block grid is found by itself (the 16 offsets of the\n"
    "4x4 grid are tried and the one with the strongest votes kept), so a file\n"
    "cropped at its top or left decodes too; the offset found is printed.\n"
    "IMAGE is an 8- or 24-bit bitmap, or a PNG, JPEG, TIFF or WebP file (\"-\":\n"
    "standard input); a JPEG's EXIF orientation is applied first.\n"
    "\n"
    "A copy that was rescaled, rotated, turned, flipped, or printed and\n"
    "scanned is registered first: the halftone's own lines in the copy's\n"
    "spectrum give its scale, angle and stretch, the decoder's vote its\n"
    "orientation and position, and the copy is resampled onto the embedding's\n"
    "grid and decoded there (from about 0.8 x to 4 x, any angle). By default\n"
    "that is done only when the copy does not decode as it is: with --mark\n"
    "when the folded rate is above --max-errors, without when no block grid\n"
    "stands out of the picture; the result kept is the better of the two.\n"
    "What was found is printed in one line; in a photo, the print (the part\n"
    "that carries the halftone) is read alone, and another line says how much\n"
    "of the frame it covers and where its corners lie.\n"
    "\n"
    "OUTPUT, when given, is the decoded plane, one pixel per block of the grid\n"
    "found: white for 1, black for 0, mid-grey (128) where no bit can be told.\n"
    "It is named as for embed; \"-\" writes standard output, and the figures\n"
    "then go to standard error.\n"
    "\n"
    "With --mark, the plane is folded back to the watermark's size: each\n"
    "watermark pixel is decided by a confidence-weighted majority over all its\n"
    "tiles, and the fold is aligned to the watermark by trying its cyclic\n"
    "shifts (a crop moves where the tiles start). The program prints the\n"
    "bit-error rate of the folded plane against the watermark's own bit plane\n"
    "(an undecided pixel counts as an error), the per-block bit-error rate\n"
    "(over the blocks that carry a bit) and the share of blocks that carry a\n"
    "bit. It also prints the false-alarm probability: at most how likely a\n"
    "picture without this mark would agree with it as well, after every\n"
    "alignment that was tried (the fold's shifts and the grid's offsets); it\n"
    "allows for a mark whose bits are mostly alike. The mark counts as found\n"
    "when that probability is at most --max-false-alarm and the folded rate\n"
    "at most --max-errors. A picture too small for even a perfect agreement\n"
    "to reach --max-false-alarm gets no verdict (\"too little of the picture\n"
    "carries a bit to decide\") and exit status 3, as a mark not found.\n"
    "Without --mark or --mark-size the plane's tile period is found from the\n"
    "plane itself (how well it agrees with itself moved by each width and\n"
    "height) and printed, and the plane folded to it; the fold may then be a\n"
    "cyclic shift of the watermark.\n"
    "\n"
    "With --text the watermark is a text that \"dotveil-cli embed --text\" hid\n"
    "as a QR symbol: the plane is folded at each symbol size it could have,\n"
    "best agreement first, and the symbol read. The text and a newline are\n"
    "printed and nothing else; when no text is found, one line says so and\n"
    "the exit status is 3. A text comes back only when the symbol's own error\n"
    "correction checks it and it encodes again to the symbol folded to. On a\n"
    "terminal its control characters are shown escaped (\\n, \\x1b, \\u009b,\n"
    "a backslash as \\\\), so a picture cannot send the terminal commands; to a\n"
    "pipe or a file, or with --raw, the text is written as it is.\n"
    "\n"
    "With --combine, IMAGE... are 2 to 8 copies of one print (a burst of\n"
    "photos, several scans) read together against --mark: each is read and\n"
    "registered as above, their folds are lined up with one another by their\n"
    "own evidence and added, and the sum is compared with the watermark. Copies\n"
    "too damaged to be found alone can be found together. The false-alarm\n"
    "probability counts every alignment tried in every copy. One line per copy\n"
    "says how it read alone, then the combined figures follow.\n"
    "With --combine and --text, the copies' planes are folded at the symbol\n"
    "sizes they agree best at (each copy's plain or registered plane, the one\n"
    "whose tiles agree best), lined up by their own evidence (each may be\n"
    "turned, mirrored or inverted) and added, and the symbol read from the sum\n"
    "as from one copy. Every copy in the sum must carry the text read (its own\n"
    "fold agrees with the symbol's data modules well beyond chance); one that\n"
    "does not is left out and the rest read again. A copy that reads a text\n"
    "alone must read the same: copies that read different texts, or whose sum\n"
    "reads another, give no text. The text and a newline are printed, as for\n"
    "one copy; --json also gives each copy's own figures and text.\n"
    "\n"
    "A watermark and its inverse mirrored left-right are one mark under this\n"
    "halftone (a flip swaps the bit), so a copy of either is found with either,\n"
    "and a mark that is its own mirror image is found in copies of its inverse;\n"
    "--json lists that as equivalent_forms.\n"
    "\n"
    "Options:\n"
    "      --mark WATERMARK   the original watermark (any input format)\n"
    "      --mark-size WxH    without --mark, fold the plane to W x H pixels;\n"
    "                         the result may be a cyclic shift of the watermark\n"
    "      --text             read the text hidden by embed --text\n"
    "      --raw              with --text, write the text as it is onto a\n"
    "                         terminal too, control characters included\n"
    "      --max-errors RATE  with --mark, the folded bit-error rate above which\n"
    "                         the mark counts as not found (0 to 1, default 0.05)\n"
    "      --max-false-alarm P  with --mark, the false-alarm probability above\n"
    "                         which the mark counts as not found (0 to 1,\n"
    "                         default 1e-6)\n"
    "      --json             print the figures as one JSON object: bit_error_rate,\n"
    "                         block_error_rate, false_alarm_probability and\n"
    "                         decision (\"found\", \"not found\" or \"undecided\";\n"
    "                         all null without --mark),\n"
    "                         blocks, blocks_with_bit, offset ([dx, dy]: pixel\n"
    "                         (dx, dy) starts a block), mark_size ([w, h], null\n"
    "                         when not folded) and registration (null when not\n"
    "                         used, else scale, angle in degrees, anisotropy,\n"
    "                         shear, orientation, translation, line_strength_db,\n"
    "                         residual_px, candidates, orientations_searched, model\n"
    "                         and worst_residual_px), registration_model (none,\n"
    "                         affine, projective or mesh), print_corners (a\n"
    "                         registered copy's print: its corners in the copy,\n"
    "                         top-left first, clockwise; else null), print_coverage,\n"
    "                         halftone (false: no halftone at all),\n"
    "                         registration_candidates (each with its outcome) and\n"
    "                         candidates_not_decoded and unreadable_scale (the\n"
    "                         copy's scale when below about 0.6 x, else null);\n"
    "                         with --text also text (null when none), version\n"
    "                         and ecc (the symbol's)\n"
    "      --combine          IMAGE... are copies of one print, read together\n"
    "                         (needs --mark or --text; no OUTPUT)\n"
    "      --register WHEN    auto (default): register when the copy does not\n"
    "                         decode as it is; always; never (the copy as it is)\n"
    "      --folded PICTURE   also write the folded plane, one pixel per\n"
    "                         watermark pixel, coloured as OUTPUT (with\n"
    "                         --text: the symbol, upright)\n"
    "      --scale N          enlarge the pictures by N whole pixels each way,\n"
    "                         without smoothing (1 to 64, default 1)\n" +
    kOutputOptionsHelp + kInputOptionsHelp +
    "  -h, --help             show this help and exit\n"
    "  --                     end of options, for file names that begin with '-'\n"
    "\n"
    "Exit status: 0 on success (with --mark: the mark was found; with --text:\n"
    "a text was read), 1 when a file cannot be read or written (or --folded\n"
    "has no tile period to fold to), 2 when the arguments are wrong, 3 with --mark\n"
    "when the mark is not found or there is too little to decide, with\n"
    "--text when no text is found, and with any target when the picture shows\n"
    "no halftone at all (\"no halftone found\": never marked, or a photo with\n"
    "no print in it).\n";

// The size and the rates stay text until Extract parses them, so that a wrong one is reported in
// the program's own words. Extract asks the subcommand's option counts whether --mark,
// --mark-size, --max-errors or --max-false-alarm was given; --folded is judged by whether its
// string is empty.
struct ExtractArgs {
    std::vector<std::string> files;
    std::string mark;
    std::string markSize;
    std::string maxErrors;
    std::string maxFalseAlarm;
    std::string folded;
    // Has a value from the start, so ParseRegisterPolicy can be called without asking whether the
    // option was given.
    std::string registerWhen = "auto";
    bool json = false;
    bool text = false;
    bool raw = false;  // --raw: the text unescaped on a terminal too
    bool combine = false;
    int scale = 1;
    OutputOptions output;
};

// In the single read this stays 0x0 when neither a mark nor --mark-size gives a size, and goes to
// the detector like that, together with a target of Text or Blind.
struct FoldSize {
    LONG width = 0;
    LONG height = 0;
};

// Splits at the first x and wants a whole number on either side that uses up its part. 64x32 gives
// 64 and 32. 64x32x2 fails because the second part is 32x2 and parsing stops at its x; x32 fails
// on an empty first part, and 0x32 on a value below 1. One wording serves all of these.
FoldSize ParseMarkSize(const std::string& text) {
    const std::string problem = "--mark-size wants WxH, two whole numbers from 1 with at most " +
                                std::to_string(kMaxFoldPixels) + " pixels in all, not " + QuoteAlways(text);
    const std::size_t x = text.find('x');
    if (x == std::string::npos) throw CliUsageError(problem);
    auto number = [&](const char* begin, const char* end) {
        LONG value = 0;
        const auto [ptr, ec] = std::from_chars(begin, end, value);
        // from_chars skips no spaces and takes no plus sign, but it does take a minus, which value
        // < 1 then rejects. ptr != end catches trailing characters, and ec a number too large for
        // LONG.
        if (ec != std::errc() || ptr != end || begin == end || *begin == '+' || value < 1) throw CliUsageError(problem);
        return value;
    };
    const FoldSize size{number(text.data(), text.data() + x), number(text.data() + x + 1, text.data() + text.size())};
    // Widened before multiplying: where LONG has 32 bits, 65536x65536 is 4294967296 and would
    // overflow it, so the comparison with the limit could not be relied on.
    if (std::int64_t{size.width} * size.height > kMaxFoldPixels) throw CliUsageError(problem);
    return size;
}

// Both ends are allowed, so 0 and 1 are valid. from_chars reads a dot whatever the locale, and the
// pointer check refuses leftovers, as in 5%. It also accepts the word nan, which is neither below
// 0 nor above 1; isfinite is what keeps it out, since a limit of that kind would make later
// comparisons with it false.
double ParseRate(const std::string& option, const std::string& what, const std::string& text) {
    double rate = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), rate);
    if (ec != std::errc() || ptr != text.data() + text.size() || text.empty() || !std::isfinite(rate) || rate < 0 ||
        rate > 1) {
        throw CliUsageError(option + " wants " + what + " from 0 to 1, not " + QuoteAlways(text));
    }
    return rate;
}

// These words are output that scripts compare, and the help lists them. The switch has no default,
// so a compiler that warns about unhandled enumerators can point here when MarkDecision grows; the
// return after it covers a value outside the named ones.
const char* DecisionName(MarkDecision decision) {
    switch (decision) {
        case MarkDecision::Found: return "found";
        case MarkDecision::NotFound: return "not found";
        case MarkDecision::Undecided: return "undecided";
    }
    return "undecided";
}

// Shortest text that reads back as the same double.
std::string Number(double value) {
    // 32 characters are enough: a long shortest form such as -2.2250738585072014e-308 has 24.
    // to_chars writes no terminating zero, so the string is built from the two ends. It also uses
    // a dot as the decimal mark in any locale, as JSON needs.
    char text[32];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    return ec == std::errc() ? std::string(text, end) : std::string("null");
}

// A rate for people: four significant digits (JSON keeps the exact value).
std::string Rate(double value) {
    // The g format drops trailing zeros and turns to an exponent for small values: 0.0029296875
    // becomes 0.00293, and 0.0000012 becomes 1.2e-06.
    char text[32];
    std::snprintf(text, sizeof text, "%.4g", value);
    return text;
}

// The false-alarm figure for people: "1.2e-30", or the power of ten when it
// is below what a double holds.
std::string Probability(const MarkStatistic& s) {
    // A chance too small for a double arrives here as 0, and printing 0 would claim certainty. The
    // logarithm still has its size, so a log10FalseAlarm of -412 is shown as 10^-412.
    if (s.falseAlarmProbability > 0) return Rate(s.falseAlarmProbability);
    return "10^" + std::to_string(static_cast<std::int64_t>(std::floor(s.log10FalseAlarm)));
}

// The match is exact and case counts, so Auto is refused. The throw comes before a picture is
// opened, as both ways through Extract parse the policy ahead of their reads.
RegisterPolicy ParseRegisterPolicy(const std::string& text) {
    if (text == "auto") return RegisterPolicy::Auto;
    if (text == "always") return RegisterPolicy::Always;
    if (text == "never") return RegisterPolicy::Never;
    throw CliUsageError("--register wants auto, always or never, not '" + text + "'");
}

// One JSON value for the registration key, shared by the single read and by each copy of both
// combined reads; null stands for a copy that has no registration. Names go between the quotes
// unescaped, so OrientationName and RegistrationModelName must return plain words.
std::string RegistrationJson(const std::optional<DetectRegistration>& report) {
    if (!report) return "null";
    const Registration& r = report->registration;
    const RegistrationFigures f = r.Figures();
    return "{\"scale\": " + Number(f.scale) + ", \"angle\": " + Number(f.angleDegrees) + ", \"anisotropy\": " +
           Number(f.anisotropy) + ", \"shear\": " + Number(f.shear) + ", \"orientation\": \"" +
           OrientationName(f.orientation) + "\", \"translation\": [" + Number(f.translation[0]) + ", " +
           Number(f.translation[1]) + "], \"line_strength_db\": " + Number(r.lineStrengthDb) +
           ", \"residual_px\": " + Number(r.residualPixels) + ", \"candidates\": " +
           std::to_string(report->candidates) + ", \"orientations_searched\": " +
           std::to_string(report->orientationsSearched) + ", \"model\": \"" + RegistrationModelName(r.Model()) +
           "\", \"worst_residual_px\": " + Number(r.worstResidualPixels) + "}";
}

std::string PointJson(const std::array<double, 2>& p) { return "[" + Number(p[0]) + ", " + Number(p[1]) + "]"; }

// The single copy's keys of the print, the model and every candidate judged.
std::string PrintJsonFields(const Detection& found) {
    // Starts with a comma because it continues an object that already has keys. Without a
    // registration the model is the word none, while RegistrationJson writes null for the same
    // case. The print's two keys are written as null when there is no print, so the set of keys
    // stays the same.
    std::string text = ", \"registration_model\": \"" +
                       std::string(found.registration ? RegistrationModelName(found.registration->registration.Model())
                                                      : "none") +
                       "\", \"print_corners\": ";
    if (found.print) {
        text += "[";
        for (std::size_t k = 0; k < 4; ++k) text += (k > 0 ? ", " : "") + PointJson(found.print->corners[k]);
        text += "], \"print_coverage\": " + Number(found.print->coverage);
    } else {
        text += "null, \"print_coverage\": null";
    }
    text += std::string(", \"halftone\": ") + (found.NoHalftone() ? "false" : "true");
    text += ", \"registration_candidates\": [";
    // A candidate's error rate is optional and becomes null when there is none. The comma is put
    // in front of the second and later objects, and its conditional is wrapped in std::string
    // because a literal cannot be added to a const char*.
    for (std::size_t k = 0; k < found.candidates.size(); ++k) {
        const DetectCandidate& c = found.candidates[k];
        const Registration& r = c.registration;
        const RegistrationFigures f = r.Figures();
        text += std::string(k > 0 ? ", " : "") + "{\"model\": \"" + RegistrationModelName(r.Model()) +
                "\", \"scale\": " + Number(f.scale) + ", \"angle\": " + Number(f.angleDegrees) +
                ", \"anisotropy\": " + Number(f.anisotropy) + ", \"shear\": " + Number(f.shear) +
                ", \"orientation\": \"" + OrientationName(f.orientation) + "\", \"refined\": " +
                (r.refined ? "true" : "false") + ", \"residual_px\": " + Number(r.residualPixels) +
                ", \"worst_residual_px\": " + Number(r.worstResidualPixels) + ", \"vote\": " + Number(r.vote) +
                ", \"score\": " + Number(c.score) + ", \"bit_error_rate\": " +
                (c.bitErrorRate ? Number(*c.bitErrorRate) : "null") + ", \"outcome\": \"" +
                CandidateOutcomeName(c.outcome) + "\"}";
    }
    text += "], \"candidates_not_decoded\": " + std::to_string(found.candidatesUndecoded);
    text += ", \"unreadable_scale\": " + (found.unreadableScale ? Number(*found.unreadableScale) : std::string("null"));
    return text;
}

// The star takes the number of decimals at run time: Fixed(1.5, 4) is 1.5000 and Fixed(0.98765, 3)
// is 0.988. snprintf stops at the buffer's end, so a huge value would be cut short, not written
// past it.
std::string Fixed(double value, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

// Figures that RegistrationJson gives exactly are rounded here for reading: four decimals for the
// scale, three for the angle, one for the position. The line brings its own newline, and Extract
// puts it first in the text for people.
std::string RegistrationLine(const DetectRegistration& report) {
    const Registration& r = report.registration;
    const RegistrationFigures f = r.Figures();
    return "registered: scale " + Fixed(f.scale, 4) + ", angle " + Fixed(f.angleDegrees, 3) +
           " degrees, anisotropy " + Fixed(f.anisotropy, 4) + ", shear " + Fixed(f.shear, 4) + ", " +
           OrientationName(f.orientation) + ", at " + Fixed(f.translation[0], 1) + ", " +
           Fixed(f.translation[1], 1) + "; " + RegistrationModelName(r.Model()) + " map, lines " +
           Fixed(r.lineStrengthDb, 1) + " dB, residual " + Fixed(r.residualPixels, 2) + " px mean, " +
           Fixed(r.worstResidualPixels, 2) + " px worst\n";
}

// Where the print lies in the copy, and how much of it.
std::string PrintLine(const PrintRegion& print) {
    // coverage is a fraction and is shown as a percentage: 0.6253 prints as 62.5 %. The four
    // corners follow in their stored order, separated by commas that begin with the second one.
    std::string text = "print: " + Fixed(100 * print.coverage, 1) + " % of the frame, corners";
    for (std::size_t k = 0; k < 4; ++k) {
        text += std::string(k > 0 ? "," : "") + " (" + Fixed(print.corners[k][0], 1) + ", " +
                Fixed(print.corners[k][1], 1) + ")";
    }
    return text + "\n";
}

// The watermark's own bit plane, one cell per pixel; empty on failure (its
// line printed).
std::optional<std::vector<BYTE>> ReadMarkPlane(CliContext& ctx, const std::string& path, FoldSize& size,
                                               const ReadPlan& plan) {
    // size is an output and is set from the picture before its limit is tested, so callers must
    // look at the returned optional before they use it. The cells are returned by value, as the
    // raster they come from is gone when the function ends. The limit is the one ParseMarkSize
    // applies, but here it is a failing file with exit status 1, not a usage error.
    RgbImage mark;
    if (!ReadInputRaster(ctx, path, mark, plan)) return std::nullopt;
    size = FoldSize{mark.width, mark.height};
    if (std::int64_t{size.width} * size.height > kMaxFoldPixels) {
        ctx.Fail(InputName(path), "a watermark of more than " + std::to_string(kMaxFoldPixels) +
                                      " pixels is too large to fold to");
        return std::nullopt;
    }
    return MarkBitPlane(mark.View());
}

// Under this halftone a flip left-right swaps the bit, so these forms of a
// watermark read as the watermark itself.
std::string EquivalentFormsJson() { return ", \"equivalent_forms\": [\"inverse flipped left-right\"]"; }

// Begins with the defaults, and Extract overwrites a rate only when its option was given. The text
// read uses registerPolicy alone. The two rates must stay equal to the fallbacks Extract uses for
// a single copy.
struct CombineSettings {
    double maxErrors = 0.05;
    double maxFalseAlarm = 1e-6;
    RegisterPolicy registerPolicy = RegisterPolicy::Auto;
};

// A decision means something only next to a statistic: without one the enum still has some value,
// and writing it would look like a verdict. So null is written then, and the quoted word
// otherwise.
std::string DecisionJson(const std::optional<MarkStatistic>& statistic, MarkDecision decision) {
    return statistic ? std::string("\"") + DecisionName(decision) + "\"" : "null";
}

// What both combined reads begin with: the count checked, the folded
// plane's output resolved, and every copy's size peeked, so copies too large
// together cost no read at all. False when the output cannot be.
struct CombineStart {
    std::optional<OutputTarget> foldedOutput;
    // The index is shared with args.files: the reading loops pair headers[k] with files[k], and
    // largest is such an index too. It picks the copy to name when the budget does not suffice.
    std::vector<std::optional<ImageHeader>> headers;
    std::size_t largest = 0;
};

// A wrong number of copies throws, as a mistake in the arguments; an output that cannot be
// resolved returns false, and the callers turn that into kExitFailure.
bool StartCombined(CliContext& ctx, const ExtractArgs& args, CombineStart& start) {
    if (args.files.size() < 2 || args.files.size() > kMaxCombinedCopies) {
        throw CliUsageError("--combine wants 2 to " + std::to_string(kMaxCombinedCopies) + " copies, not " +
                            std::to_string(args.files.size()));
    }
    if (!args.folded.empty()) {
        start.foldedOutput = ResolveOutput(ctx, args.folded, args.output);
        if (!start.foldedOutput) return false;
    }
    for (std::size_t k = 0; k < args.files.size(); ++k) {
        start.headers.push_back(PeekInput(ctx, args.files[k]));
        if (PixelBytes(start.headers[k]) > PixelBytes(start.headers[start.largest])) start.largest = k;
    }
    return true;
}

// extract IMAGE... --combine --mark WATERMARK: every copy read, one at a
// time, then their evidence combined.
int ExtractCombined(CliContext& ctx, const ExtractArgs& args, const CombineSettings& settings) {
    CombineStart start;
    if (!StartCombined(ctx, args, start)) return kExitFailure;
    std::optional<OutputTarget>& foldedOutput = start.foldedOutput;
    const std::vector<std::optional<ImageHeader>>& headers = start.headers;
    const std::size_t largest = start.largest;
    const std::optional<ImageHeader> markHeader = PeekInput(ctx, args.mark);
    // The need is reckoned for the copies and the mark together, as each copy's result is kept
    // until the sum is made. The message has room for one file, so the larger of the mark and the
    // largest copy is named.
    const std::int64_t need = CombineNeed(headers, markHeader);
    const bool markLarger = PixelBytes(markHeader) > PixelBytes(headers[largest]);
    if (!WithinBudget(ctx, markLarger ? args.mark : args.files[largest], need)) return kExitFailure;

    // The name an out-of-memory line will carry. It lives outside the try so the handler can see
    // it, and moves on with the work: the mark, then each copy as it is read, then the first copy
    // for the combining step, which belongs to no single file.
    std::string current = InputName(args.mark);
    try {
        FoldSize size;
        const std::optional<std::vector<BYTE>> markPlane = ReadMarkPlane(ctx, args.mark, size, ReadPlan{markHeader, need});
        if (!markPlane) return kExitFailure;
        DetectOptions options;
        options.target = DetectTarget::Mark;
        // A bare pointer into markPlane, which has to stay alive and unchanged until
        // CombineDetections has returned. The width and height next to it come from ReadMarkPlane
        // and describe the same cells.
        options.markPlane = markPlane->data();
        options.markWidth = size.width;
        options.markHeight = size.height;
        options.registerPolicy = settings.registerPolicy;
        options.maxErrors = settings.maxErrors;
        options.maxFalseAlarm = settings.maxFalseAlarm;
        // Registration may use what the budget leaves over: a limit of 3000 MB with a need of 2200
        // MB gives 800 MB. The floor of 0 keeps a negative figure out of the option. When no limit
        // above 0 is set, the option keeps its default.
        if (ctx.memory.limit > 0) options.registrationMemory = std::max<std::int64_t>(ctx.memory.limit - need, 0);
        std::vector<Detection> copies;
        for (std::size_t k = 0; k < args.files.size(); ++k) {
            current = InputName(args.files[k]);
            // Scoped to the loop body, so one copy's pixels are freed before the next copy is
            // read; what is kept is its Detection. A copy that cannot be read ends the whole run,
            // unlike a failing cover in a batch embed, because the sum was asked of all of them.
            RgbImage raster;
            if (!ReadInputRaster(ctx, args.files[k], raster, ReadPlan{headers[k], need})) return kExitFailure;
            copies.push_back(Detect(raster.View(), options));
        }
        current = InputName(args.files[0]);
        // copies is moved from and must not be used after this. The per-copy results are in
        // combined.copies, and the code below reads them, and joined, with the same index as
        // args.files.
        const CombinedDetection combined = CombineDetections(std::move(copies), options);

        // Written before the figures, so a run whose picture fails prints no verdict. view refers
        // to the bytes of picture, which must outlive the write.
        if (foldedOutput && combined.folded) {
            const std::vector<BYTE> picture = FoldPicture(*combined.folded);
            const RgbView view = RgbView::Packed(picture.data(), combined.folded->width, combined.folded->height);
            if (!WriteOutputRgb(ctx, *foldedOutput, args.output, view, args.scale)) return kExitFailure;
        }
        const std::optional<MarkErrors>& errors = combined.errors;
        const std::optional<MarkStatistic>& statistic = combined.statistic;
        std::string text;
        if (args.json) {
            std::string each;
            for (std::size_t k = 0; k < combined.copies.size(); ++k) {
                const Detection& d = combined.copies[k];
                each += std::string(k > 0 ? ", " : "") + "{\"image\": " + JsonString(args.files[k]) +
                        ", \"bit_error_rate\": " + (d.errors ? Number(d.errors->bitErrorRate) : "null") +
                        ", \"false_alarm_probability\": " +
                        (d.statistic ? Number(d.statistic->falseAlarmProbability) : "null") +
                        ", \"decision\": " + DecisionJson(d.statistic, d.decision) +
                        ", \"blocks\": " + std::to_string(d.plane.Blocks()) +
                        ", \"blocks_with_bit\": " + std::to_string(d.plane.BlocksWithBit()) + ", \"offset\": [" +
                        std::to_string(d.plane.offset.dx) + ", " + std::to_string(d.plane.offset.dy) +
                        "], \"registration\": " + RegistrationJson(d.registration) +
                        ", \"alignments\": " + Number(d.alignments) +
                        ", \"combined\": " + (combined.joined[k] ? "true" : "false") + "}";
            }
            // mark_size is the watermark's own size, known even when no fold came out, whereas the
            // single read takes it from the fold. The error figures and the verdict are null when
            // what they come from is absent.
            text = "{\"bit_error_rate\": " + (errors ? Number(errors->bitErrorRate) : "null") +
                   ", \"block_error_rate\": " + (errors ? Number(errors->blockErrorRate) : "null") +
                   ", \"false_alarm_probability\": " + (statistic ? Number(statistic->falseAlarmProbability) : "null") +
                   ", \"decision\": " + DecisionJson(statistic, combined.decision) + ", \"mark_size\": [" +
                   std::to_string(size.width) + ", " + std::to_string(size.height) + "], \"alignments\": " +
                   Number(combined.alignments) + ", \"log10_alignments\": " + Number(combined.log10Alignments) +
                   ", \"copies\": [" + each + "]" + EquivalentFormsJson() + "}\n";
        } else {
            for (std::size_t k = 0; k < combined.copies.size(); ++k) {
                const Detection& d = combined.copies[k];
                // How each copy did alone, counted from 1, for instance: copy 2, b.jpg: folded
                // bit-error rate 0.3125, not found alone, not combined. The last two remarks are
                // independent: a copy may fail alone and still be joined.
                text += "copy " + std::to_string(k + 1) + ", " + InputName(args.files[k]) + ": " +
                        (d.errors ? "folded bit-error rate " + Rate(d.errors->bitErrorRate) : std::string("no fold")) +
                        (d.statistic ? std::string(", ") + DecisionName(d.decision) + " alone" : std::string()) +
                        (d.registration ? ", registered at scale " + Fixed(d.registration->registration.Figures().scale, 4)
                                        : std::string()) +
                        (combined.joined[k] ? "" : ", not combined") + "\n";
            }
            if (errors && statistic) {
                text += "combined " + std::to_string(combined.copies.size()) + " copies: folded bit-error rate " +
                        Rate(errors->bitErrorRate) + " (" + std::to_string(errors->foldedErrors) + " of " +
                        std::to_string(errors->coveredMarkPixels) + " watermark pixels)\n";
                text += "false-alarm probability: at most " + Probability(*statistic) + " (" +
                        std::to_string(statistic->decidedPixels) + " decided watermark pixels, " +
                        Number(combined.alignments) + " alignments tried in all copies)\n";
                // The order of the tests picks the reason given. Undecided comes first, since a
                // rate says little when there was too little to go by. A rate above its limit is
                // named next, and a NotFound that gets past that test can then be put down to the
                // probability.
                if (combined.decision == MarkDecision::Undecided) {
                    text += "no verdict: too little of the pictures carries a bit to decide\n";
                } else if (errors->bitErrorRate > settings.maxErrors) {
                    text += "mark not found: the folded rate is above " + Number(settings.maxErrors) + "\n";
                } else if (combined.decision == MarkDecision::NotFound) {
                    text += "mark not found: the false-alarm probability is above " + Number(settings.maxFalseAlarm) + "\n";
                } else {
                    text += "mark found: the folded rate is at most " + Number(settings.maxErrors) +
                            " and the false-alarm probability at most " + Number(settings.maxFalseAlarm) + "\n";
                }
            } else {
                text += "nothing to combine: no copy has a block of the watermark's fold\n";
            }
        }
        if (PrintFigures(ctx, text, foldedOutput && foldedOutput->toStdout) != kExitOk) return kExitFailure;
        // Not found and undecided share exit status 3; the printed line or the JSON decision tells
        // them apart.
        return combined.Found() ? kExitOk : kExitMarkNotFound;
    } catch (const std::bad_alloc&) {
        return ctx.Fail(current, "not enough memory to decode the image");
    }
}

// extract IMAGE... --combine --text: every copy read, one at a time, then
// the text read from their sum.
int ExtractCombinedText(CliContext& ctx, const ExtractArgs& args, const CombineSettings& settings) {
    CombineStart start;
    if (!StartCombined(ctx, args, start)) return kExitFailure;
    std::optional<OutputTarget>& foldedOutput = start.foldedOutput;
    const std::vector<std::optional<ImageHeader>>& headers = start.headers;
    const std::size_t largest = start.largest;
    const std::int64_t need = CombineNeed(headers, std::nullopt);
    if (!WithinBudget(ctx, args.files[largest], need)) return kExitFailure;

    std::string current = InputName(args.files[0]);
    try {
        // maxErrors and maxFalseAlarm are left at their defaults: Extract refuses both options
        // with --text, as the outcome here is whether a text could be read.
        DetectOptions options;
        options.target = DetectTarget::Text;
        options.registerPolicy = settings.registerPolicy;
        if (ctx.memory.limit > 0) options.registrationMemory = std::max<std::int64_t>(ctx.memory.limit - need, 0);
        std::vector<Detection> copies;
        for (std::size_t k = 0; k < args.files.size(); ++k) {
            current = InputName(args.files[k]);
            RgbImage raster;
            if (!ReadInputRaster(ctx, args.files[k], raster, ReadPlan{headers[k], need})) return kExitFailure;
            // DetectForCombining takes the place Detect has in the mark read. A copy without a
            // text of its own still goes into the list; which copies were joined is known only
            // from CombineDetections.
            copies.push_back(DetectForCombining(raster.View(), options));
        }
        current = InputName(args.files[0]);
        const CombinedDetection combined = CombineDetections(std::move(copies), options);
        const std::optional<TextMarkRead>& read = combined.text;

        if (foldedOutput && combined.folded) {
            const std::vector<BYTE> picture = FoldPicture(*combined.folded);
            const RgbView view = RgbView::Packed(picture.data(), combined.folded->width, combined.folded->height);
            if (!WriteOutputRgb(ctx, *foldedOutput, args.output, view, args.scale)) return kExitFailure;
        }
        std::string text;
        if (args.json) {
            std::string each;
            for (std::size_t k = 0; k < combined.copies.size(); ++k) {
                const Detection& d = combined.copies[k];
                // The text fields are this copy's own reading and combined says whether it went
                // into the sum, so a script can spot a copy that was left out or one that read
                // something else.
                each += std::string(k > 0 ? ", " : "") + "{\"image\": " + JsonString(args.files[k]) +
                        ", \"blocks\": " + std::to_string(d.plane.Blocks()) +
                        ", \"blocks_with_bit\": " + std::to_string(d.plane.BlocksWithBit()) + ", \"offset\": [" +
                        std::to_string(d.plane.offset.dx) + ", " + std::to_string(d.plane.offset.dy) +
                        "], \"registration\": " + RegistrationJson(d.registration) + TextJsonFields(d.text) +
                        ", \"support\": " + Number(combined.support[k]) +
                        ", \"combined\": " + (combined.joined[k] ? "true" : "false") + "}";
            }
            // The mark's keys are kept with null so that a script meets these names in both
            // combined reads. A symbol is square, so its one size is written twice: 25 gives [25,
            // 25].
            text = std::string("{\"bit_error_rate\": null, \"block_error_rate\": null, \"false_alarm_probability\": null, "
                               "\"decision\": null, \"mark_size\": ") +
                   (read ? "[" + std::to_string(read->size) + ", " + std::to_string(read->size) + "]" : "null") +
                   TextJsonFields(read) + ", \"conflict\": " + (combined.textConflict ? "true" : "false") +
                   ", \"alignments\": " + Number(combined.alignments) +
                   ", \"log10_alignments\": " + Number(combined.log10Alignments) + ", \"copies\": [" + each + "]}\n";
        } else if (read) {
            const bool pictureOnStdout = foldedOutput && foldedOutput->toStdout;
            // TextForStream is given the stream the text will really reach, because escaping
            // depends on whether that is a terminal. The test here must agree with the flag passed
            // to PrintFigures below: if the picture has standard output, both have to mean
            // standard error.
            text = TextForStream(read->text, pictureOnStdout ? ctx.Err() : ctx.out, args.raw) + "\n";
        }
        // With no text and no --json the string is empty and nothing is printed, so a script
        // reading standard output gets no stray line. The JSON object is printed in either case.
        if (!text.empty() && PrintFigures(ctx, text, foldedOutput && foldedOutput->toStdout) != kExitOk) return kExitFailure;
        if (!read) {
            if (!args.json) {
                ctx.Say(combined.textConflict ? "the copies disagree: they read different texts alone, or the sum one "
                                                "a copy contradicts, so no text is given"
                                              : "no text found in the " + std::to_string(combined.copies.size()) +
                                                    " copies combined");
            }
            return kExitMarkNotFound;
        }
        return kExitOk;
    } catch (const std::bad_alloc&) {
        return ctx.Fail(current, "not enough memory to decode the image");
    }
}

// The first `copies` files and the mark are read: "-" may stand for one of them only.
void CheckStandardInputOnce(const ExtractArgs& args, std::size_t copies, bool withMark) {
    // Counts among the operands that are read. For a single copy that is the first one, so
    // "extract - -" is allowed, the second dash being the output; "extract - --mark -" counts 2
    // and is refused. min keeps the end of the range inside files when copies is larger than their
    // number.
    const auto end = args.files.begin() + static_cast<std::ptrdiff_t>(std::min(copies, args.files.size()));
    const auto fromStdin = std::count(args.files.begin(), end, std::string("-")) + (withMark && args.mark == "-" ? 1 : 0);
    if (fromStdin > 1) throw CliUsageError("standard input (\"-\") can be read only once");
}

// Settles which options go together before a file is opened, throwing CliUsageError on the first
// contradiction, and then runs one of three reads: ExtractCombinedText, ExtractCombined, or the
// single copy in the rest of the function. --combine is looked at first, because with it the
// operands are copies and without it the second one is OUTPUT.
int Extract(CliContext& ctx, const ExtractArgs& args, const CLI::App& sub) {
    if (args.files.empty()) throw CliUsageError("extract needs IMAGE");
    if (args.combine) {
        for (const std::string& name : args.files) {
            if (name.empty()) throw CliUsageError("empty file name");
        }
        if (sub.count("--mark-size") > 0) throw CliUsageError("--combine takes --mark or --text, not --mark-size");
        if (sub.count("--mark") > 0 && args.text) throw CliUsageError("--text cannot be given with --mark");
        // Blind, the copies' folds could be lined up but not judged: nothing
        // would say whether the sum holds a mark.
        if (sub.count("--mark") == 0 && !args.text) {
            throw CliUsageError("--combine needs --mark or --text: without either, nothing could tell whether the sum holds a mark");
        }
        if (args.raw && !args.text) throw CliUsageError("--raw needs --text");
        if (args.raw && args.json) throw CliUsageError("--raw cannot be given with --json (JSON escapes the text)");
        CheckStandardInputOnce(args, args.files.size(), !args.text);
        CombineSettings settings;
        if (args.text) {
            // Refused and not ignored, so that a limit the text read never looks at is not taken
            // for applied.
            if (sub.count("--max-errors") > 0) throw CliUsageError("--max-errors needs --mark");
            if (sub.count("--max-false-alarm") > 0) throw CliUsageError("--max-false-alarm needs --mark");
            settings.registerPolicy = ParseRegisterPolicy(args.registerWhen);
            return ExtractCombinedText(ctx, args, settings);
        }
        if (sub.count("--max-errors") > 0) settings.maxErrors = ParseRate("--max-errors", "a rate", args.maxErrors);
        if (sub.count("--max-false-alarm") > 0) {
            settings.maxFalseAlarm = ParseRate("--max-false-alarm", "a probability", args.maxFalseAlarm);
        }
        settings.registerPolicy = ParseRegisterPolicy(args.registerWhen);
        return ExtractCombined(ctx, args, settings);
    }
    if (args.files.size() > 2) throw CliUsageError("too many arguments for extract (several copies need --combine)");
    for (const std::string& name : args.files) {
        if (name.empty()) throw CliUsageError("empty file name");
    }
    for (const std::string& name : args.files) {
        if (name.empty()) throw CliUsageError("empty file name");
    }
    // The counts ask whether an option was written at all, whatever its value. After the rules
    // below at most one of mark, size and text is left, which the choice of target further down
    // relies on.
    const bool withMark = sub.count("--mark") > 0;
    const bool withSize = sub.count("--mark-size") > 0;
    if (withMark && withSize) throw CliUsageError("--mark and --mark-size cannot be given together");
    if (sub.count("--max-errors") > 0 && !withMark) throw CliUsageError("--max-errors needs --mark");
    if (sub.count("--max-false-alarm") > 0 && !withMark) throw CliUsageError("--max-false-alarm needs --mark");
    if (args.text && (withMark || withSize)) throw CliUsageError("--text cannot be given with --mark or --mark-size");
    if (args.raw && !args.text) throw CliUsageError("--raw needs --text");
    if (args.raw && args.json) throw CliUsageError("--raw cannot be given with --json (JSON escapes the text)");
    CheckStandardInputOnce(args, 1, withMark);
    const double maxErrors = sub.count("--max-errors") > 0 ? ParseRate("--max-errors", "a rate", args.maxErrors) : 0.05;
    const double maxFalseAlarm = sub.count("--max-false-alarm") > 0
                                     ? ParseRate("--max-false-alarm", "a probability", args.maxFalseAlarm)
                                     : 1e-6;
    const RegisterPolicy registerPolicy = ParseRegisterPolicy(args.registerWhen);
    // Filled from --mark-size here or by ReadMarkPlane further down, never by both, as the two
    // options exclude each other.
    FoldSize size;
    if (withSize) size = ParseMarkSize(args.markSize);

    std::optional<OutputTarget> output;
    if (args.files.size() == 2) {
        output = ResolveOutput(ctx, args.files[1], args.output);
        if (!output) return kExitFailure;
    }
    std::optional<OutputTarget> foldedOutput;
    if (!args.folded.empty()) {
        foldedOutput = ResolveOutput(ctx, args.folded, args.output);
        if (!foldedOutput) return kExitFailure;
        // Runs only when both pictures were asked for, and before the reads, so a clash between
        // them costs no work.
        if (output) CheckDistinctOutputs(ctx, *output, "OUTPUT", *foldedOutput, "--folded");
    }

    // Both sizes first, so a picture too large costs no read at all.
    const std::optional<ImageHeader> imageHeader = PeekInput(ctx, args.files[0]);
    const std::optional<ImageHeader> markHeader = withMark ? PeekInput(ctx, args.mark) : std::nullopt;
    // The scale is part of the reckoning here, since the pictures are enlarged when written. The
    // mark's header is empty without --mark.
    const std::int64_t need = ExtractNeed(imageHeader, markHeader, args.scale);
    const bool markLarger = PixelBytes(markHeader) > PixelBytes(imageHeader);
    if (!WithinBudget(ctx, markLarger ? args.mark : args.files[0], need)) return kExitFailure;

    const std::string inputName = InputName(args.files[0]);
    try {
        RgbImage raster;
        if (!ReadInputRaster(ctx, args.files[0], raster, ReadPlan{imageHeader, need})) return kExitFailure;
        std::optional<std::vector<BYTE>> markPlane;
        if (withMark) {
            markPlane = ReadMarkPlane(ctx, args.mark, size, ReadPlan{markHeader, need});
            if (!markPlane) return kExitFailure;
        }
        DetectOptions options;
        // The checks above leave at most one of these conditions true, so the order of the tests
        // carries no weight. Blind is what remains when none was given, and the tile period is
        // then looked for in the plane itself.
        options.target = markPlane ? DetectTarget::Mark
                         : withSize ? DetectTarget::FoldSize
                         : args.text ? DetectTarget::Text
                                     : DetectTarget::Blind;
        options.markPlane = markPlane ? markPlane->data() : nullptr;
        options.markWidth = size.width;
        options.markHeight = size.height;
        options.registerPolicy = registerPolicy;
        options.maxErrors = maxErrors;
        options.maxFalseAlarm = maxFalseAlarm;
        // What the budget leaves after the plain decode's peak.
        if (ctx.memory.limit > 0) options.registrationMemory = std::max<std::int64_t>(ctx.memory.limit - need, 0);
        const Detection found = Detect(raster.View(), options);
        raster = RgbImage{};  // only the plane is needed from here on
        const DecodedPlane& plane = found.plane;
        const std::optional<FoldedPlane>& folded = found.folded;
        const std::optional<MarkErrors>& errors = found.errors;
        const std::optional<MarkStatistic>& statistic = found.statistic;
        const std::optional<TextMarkRead>& read = found.text;
        const std::optional<MarkPeriod>& period = found.period;
        const MarkDecision decision = found.decision;
        const double alignments = found.alignments;
        const std::optional<DetectRegistration>& registered = found.registration;
        // Without a text there is nothing to fold to either: the one line
        // below says so. Without a period, --folded asked for what is not there.
        if (foldedOutput && !folded && !args.text) {
            // Returned before OUTPUT is written too, so a run that cannot give both pictures
            // leaves neither.
            return ctx.Fail(inputName, "no tile period found, so there is no fold to write "
                                       "(--mark or --mark-size gives one)");
        }

        if (output) {
            // One pixel per block, so a plane of 160 x 120 blocks is a picture of that size, and a
            // scale of 4 makes it 640 x 480 when it is written. The write comes ahead of the
            // verdict and does not depend on it.
            const std::vector<BYTE> picture = PlanePicture(plane);
            const RgbView view = RgbView::Packed(picture.data(), plane.blockColumns, plane.blockRows);
            if (!WriteOutputRgb(ctx, *output, args.output, view, args.scale)) {
                return kExitFailure;
            }
        }
        if (foldedOutput && folded) {
            const std::vector<BYTE> picture = FoldPicture(*folded);
            const RgbView view = RgbView::Packed(picture.data(), folded->width, folded->height);
            if (!WriteOutputRgb(ctx, *foldedOutput, args.output, view, args.scale)) {
                return kExitFailure;
            }
        }

        const std::int64_t blocks = plane.Blocks();
        const std::int64_t withBit = plane.BlocksWithBit();
        std::string text;
        if (args.json) {
            // One object for all targets: figures that do not apply are null, so a script can ask
            // for them without testing the mode. mark_size is the fold's size and thus null
            // without a fold. The text's keys and the equivalent forms are appended only for
            // --text and --mark.
            text = "{\"bit_error_rate\": " + (errors ? Number(errors->bitErrorRate) : "null") +
                   ", \"block_error_rate\": " + (errors ? Number(errors->blockErrorRate) : "null") +
                   ", \"false_alarm_probability\": " +
                   (statistic ? Number(statistic->falseAlarmProbability) : "null") +
                   ", \"decision\": " + (statistic ? std::string("\"") + DecisionName(decision) + "\"" : "null") +
                   ", \"blocks\": " + std::to_string(blocks) + ", \"blocks_with_bit\": " + std::to_string(withBit) +
                   ", \"offset\": [" + std::to_string(plane.offset.dx) + ", " + std::to_string(plane.offset.dy) +
                   "], \"mark_size\": " +
                   (folded ? "[" + std::to_string(folded->width) + ", " + std::to_string(folded->height) + "]"
                           : "null") +
                   ", \"registration\": " + RegistrationJson(registered) + PrintJsonFields(found) +
                   (args.text ? TextJsonFields(read) : std::string()) +
                   (markPlane ? EquivalentFormsJson() : std::string()) + "}\n";
        } else if (found.NoHalftone()) {
            // Nothing to report but the one line below.
        } else if (args.text) {
            // Either picture can occupy standard output, and the text then goes to standard error,
            // so that is the stream whose nature decides the escaping.
            const bool pictureOnStdout = (output && output->toStdout) || (foldedOutput && foldedOutput->toStdout);
            if (read) text = TextForStream(read->text, pictureOnStdout ? ctx.Err() : ctx.out, args.raw) + "\n";
        } else {
            if (registered) text = RegistrationLine(*registered);
            if (found.print) text += PrintLine(*found.print);
            text += "grid offset: " + std::to_string(plane.offset.dx) + ", " + std::to_string(plane.offset.dy) +
                   " (pixel (" + std::to_string(plane.offset.dx) + ", " + std::to_string(plane.offset.dy) +
                   ") starts a block)\n";
            text += "blocks: " + std::to_string(blocks) + ", with a bit: " + std::to_string(withBit) + " (" +
                    Percent(withBit, blocks) + ")\n";
            if (period) {
                text += "tile period found: " + std::to_string(period->width) + "x" + std::to_string(period->height) +
                        " (agreement " + Rate(period->agreementAcross) + " across, " + Rate(period->agreementDown) +
                        " down)\n";
            } else if (!markPlane && !withSize) {
                // Said only of a blind read; with a mark or a size the fold does not depend on a
                // period, so its absence is not news.
                text += "no tile period found\n";
            }
            if (folded) {
                // The shift is shown with a mark only, as it is the move that aligns the fold with
                // the watermark; without one there is nothing to align to.
                text += "folded to " + std::to_string(folded->width) + "x" + std::to_string(folded->height) +
                        (markPlane ? ", aligned at shift " + std::to_string(folded->shiftX) + ", " +
                                         std::to_string(folded->shiftY)
                                   : std::string()) +
                        "\n";
            }
            if (errors) {
                text += "folded bit-error rate: " + Rate(errors->bitErrorRate) + " (" +
                        std::to_string(errors->foldedErrors) + " of " + std::to_string(errors->coveredMarkPixels) +
                        " watermark pixels)\n";
                text += "per-block bit-error rate: " + Rate(errors->blockErrorRate) + " (" +
                        std::to_string(errors->blockErrors) + " of " + std::to_string(withBit) +
                        " blocks with a bit)\n";
                text += "false-alarm probability: at most " + Probability(*statistic) + " (" +
                        std::to_string(statistic->decidedPixels) + " decided watermark pixels, " +
                        Number(alignments) + " alignments tried)\n";
                // The same order as in ExtractCombined, so both reads word a case alike. With a
                // limit of 0.05, a rate of 0.08 is named as the reason even if the probability is
                // over its limit too; a rate of exactly 0.05 is not above the limit and passes on
                // to the next test.
                if (decision == MarkDecision::Undecided) {
                    text += "no verdict: too little of the picture carries a bit to decide\n";
                } else if (errors->bitErrorRate > maxErrors) {
                    text += "mark not found: the folded rate is above " + Number(maxErrors) + "\n";
                } else if (decision == MarkDecision::NotFound) {
                    text += "mark not found: the false-alarm probability is above " + Number(maxFalseAlarm) + "\n";
                } else {
                    text += "mark found: the folded rate is at most " + Number(maxErrors) +
                            " and the false-alarm probability at most " + Number(maxFalseAlarm) + "\n";
                }
            }
        }
        // The picture has standard output: the figures take standard error.
        if (!text.empty() && PrintFigures(ctx, text, (output && output->toStdout) ||
                                                         (foldedOutput && foldedOutput->toStdout)) != kExitOk) {
            return kExitFailure;
        }
        // A remark beside the result, which leaves the exit status alone. Say writes to standard
        // error, so it does not mix with figures on standard output; with --json the object has
        // unreadable_scale instead.
        if (found.unreadableScale && !args.json) {
            ctx.Say(inputName + ": the copy is at " + Fixed(*found.unreadableScale, 3) +
                    " x its marked size; below about 0.6 x the halftone's detail is past the copy's Nyquist "
                    "frequency and cannot be read");
        }
        // Tested before the text and the mark, so a picture without a halftone ends with status 3
        // whatever was asked for, and with one such line, not two. The JSON object, if wanted, has
        // been printed by now.
        if (found.NoHalftone()) {
            if (!args.json) {
                ctx.Say(inputName + ": no halftone found: neither a marked picture nor a photo or scan of a print of one");
            }
            return kExitMarkNotFound;
        }
        if (args.text && !read) {
            if (!args.json) ctx.Say(inputName + ": no text found");
            return kExitMarkNotFound;
        }
        // The condition is the whole of "statistic and not Found". Without a statistic there is no
        // verdict to fail, and the status is 0. An undecided mark gives 3, like one not found.
        return statistic && decision != MarkDecision::Found ? kExitMarkNotFound : kExitOk;
    } catch (const std::bad_alloc&) {
        return ctx.Fail(inputName, "not enough memory to decode the image");
    }
}

}  // namespace

// args is shared between the options, which CLI11 fills during parsing, and the action, which runs
// after this function has returned; a local would be gone by then. sub is captured as well,
// because Extract asks it which options were given.
void AddExtractCommand(CLI::App& app, CliContext& ctx) {
    CLI::App* sub = ctx.AddCommand(app, "extract", "read the hidden bit plane back, without the cover", kUsage, kHelp);
    auto args = std::make_shared<ExtractArgs>();
    sub->add_option("files", args->files);
    AddTextOption(*sub, "--mark", args->mark, "the watermark's file");
    AddTextOption(*sub, "--mark-size", args->markSize, "WxH");
    AddTextOption(*sub, "--max-errors", args->maxErrors, "a rate from 0 to 1");
    AddTextOption(*sub, "--max-false-alarm", args->maxFalseAlarm, "a probability from 0 to 1");
    AddTextOption(*sub, "--folded", args->folded, "a picture to write");
    AddTextOption(*sub, "--register", args->registerWhen, "auto, always or never");
    AddSwitch(*sub, "--json", args->json);
    AddSwitch(*sub, "--text", args->text);
    AddSwitch(*sub, "--raw", args->raw);
    AddSwitch(*sub, "--combine", args->combine);
    AddScaleOption(*sub, args->scale);
    AddOutputOptions(*sub, args->output);
    AddInputOptions(*sub, ctx);
    ctx.OnRun(sub, [&ctx, args, sub] { return Extract(ctx, *args, *sub); });
}
