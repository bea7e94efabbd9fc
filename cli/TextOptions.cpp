/*
 * Turns the text options of a command line into one text per cover, and a text into a QR symbol
 * embedded in the cover's pixels. CheckTextArgs belongs between parsing and the rest, so that a
 * bad level or template is refused before a file is opened. EmbedTextSingle resolves the outputs,
 * gets its text from BatchTexts and hands it to EmbedTextOne, which reads the cover by bands or
 * whole, as the memory budget allows. Wrong usage is thrown as CliUsageError, while a failure with
 * a text file or a cover is reported through the context and comes back as an empty or false
 * result.
 */
#include "cli/TextOptions.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <memory>
#include <new>

#include "cli/BandedInput.h"
#include "cli/Cli11.h"
#include "cli/ErrorText.h"
#include "cli/CliOptions.h"
#include "cli/MemoryBudget.h"
#include "cli/Quote.h"
#include "cli/TerminalText.h"
#include "image/RgbRaster.h"
#include "watermark/BitPlane.h"
#include "watermark/TextEmbed.h"

namespace {

// The file name without its folder and its extension (the last dot's).
std::string FileStem(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.find_last_of('.');
    // A dot in first place belongs to the name: "a/.hidden" gives ".hidden", while "a/b.tar.gz"
    // gives "b.tar".
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return name;
}

std::string Decimal(std::size_t value, int digits) {
    std::string text = std::to_string(value);
    // Pads but does not cut: 7 with 3 digits is "007", and 1234 stays "1234". The comparison also
    // keeps the unsigned subtraction from wrapping.
    if (static_cast<int>(text.size()) < digits) text.insert(0, static_cast<std::size_t>(digits) - text.size(), '0');
    return text;
}

// One pass over the pattern; `out` is null when only checking.
void Expand(const std::string& pattern, std::size_t position, const std::string& name, std::string* out) {
    // Throws, so the scan does not go on after a call: with a missing '}' the position below is
    // npos and could not be used to cut out a field.
    const auto bad = [&](const std::string& why) {
        throw CliUsageError("--text '" + pattern + "': " + why + " (placeholders: {n}, {n:04}, {name}, {{, }})");
    };
    // Checking and expanding share this scan, so a pattern that passed the check is not refused
    // for its syntax later. "{{{n}}}" at position 5 gives "{5}": a doubled brace, the field, then
    // a doubled closing brace.
    for (std::size_t k = 0; k < pattern.size(); ++k) {
        const char c = pattern[k];
        if (c == '}') {
            if (k + 1 < pattern.size() && pattern[k + 1] == '}') {
                if (out) *out += '}';
                ++k;
                continue;
            }
            bad("a lone '}'");
        }
        if (c != '{') {
            if (out) *out += c;
            continue;
        }
        if (k + 1 < pattern.size() && pattern[k + 1] == '{') {
            if (out) *out += '{';
            ++k;
            continue;
        }
        const std::size_t close = pattern.find('}', k);
        if (close == std::string::npos) bad("a '{' without its '}'");
        const std::string field = pattern.substr(k + 1, close - k - 1);
        if (field == "n") {
            if (out) *out += std::to_string(position);
        } else if (field == "name") {
            // The name goes straight to the output and is not scanned again, so braces in a file
            // name stay as they are.
            if (out) *out += name;
        } else if (field.size() == 4 && field.compare(0, 3, "n:0") == 0 && field[3] >= '1' && field[3] <= '9') {
            // The width is the single digit after "n:0": "{n:03}" at position 12 writes "012",
            // while "{n:0}", "{n:00}" and "{n:010}" are refused as unknown.
            if (out) *out += Decimal(position, field[3] - '0');
        } else {
            bad("unknown placeholder '{" + field + "}'");
        }
        // Leaves k on the closing brace; the loop's own step moves past it, so that brace is not
        // taken for a lone one.
        k = close;
    }
}

// The bytes of the longest text, and the level, for a one-line refusal.
std::string TooLong(const std::string& text, std::optional<QrLevel> level, LONG columns, LONG rows) {
    // Of the four levels L holds the most data, so without a chosen level the sentence names the
    // largest limit there is.
    const QrLevel at = level.value_or(QrLevel::L);
    const int longest = LongestQrText(at, columns, rows);
    std::string line = "the text (" + std::to_string(text.size()) + " bytes) is too long for this cover: ";
    if (longest == 0) return line + "it is too small for any text (at least 197 x 197 pixels are needed)";
    return line + "at most " + std::to_string(longest) + " characters fit at level " + QrLevelLetter(at) +
           " (ASCII; a character of another script takes 2 to 4 bytes)";
}

}  // namespace

bool TextArgs::Given() const {
    // The option pointers are null until AddTextOptions has run, and a command without these
    // options counts as not given.
    return (textOption && textOption->count() > 0) || (textFileOption && textFileOption->count() > 0);
}

std::optional<QrLevel> TextArgs::Level() const {
    // No level is kept apart from L: the empty result is passed on to the making of the symbol.
    if (!eccOption || eccOption->count() == 0) return std::nullopt;
    return ParseEccLevel(ecc);
}

void AddTextOptions(CLI::App& command, TextArgs& args) {
    // The options are kept beside the strings because their counts tell a flag given with an empty
    // value from one not given at all; the string is empty in both cases.
    args.textOption = AddTextOption(command, "--text", args.text, "a text to hide");
    args.textFileOption = AddTextOption(command, "--text-file", args.textFile, "a file of texts, one a line");
    args.eccOption = AddTextOption(command, "--ecc", args.ecc, "L, M, Q or H");
    args.markOutOption = AddTextOption(command, "--mark-out", args.markOut, "a picture to write");
}

void CheckTextArgs(const TextArgs& args, bool batch) {
    // AddTextOptions must have run on args, as the option pointers are used here without a null
    // test.
    const bool text = args.textOption->count() > 0;
    const bool file = args.textFileOption->count() > 0;
    if (text && file) throw CliUsageError("--text and --text-file cannot be given together");
    if (!text && !file) {
        if (args.eccOption->count() > 0) throw CliUsageError("--ecc needs --text or --text-file");
        if (args.markOutOption->count() > 0) throw CliUsageError("--mark-out needs --text or --text-file");
        return;
    }
    if (text && args.text.empty()) throw CliUsageError("empty text for --text");
    if (file && args.textFile.empty()) throw CliUsageError("empty file name");
    if (text) {
        const std::string problem = TextProblem(args.text);
        if (!problem.empty()) throw CliUsageError("--text wants UTF-8 text without NUL, not " + QuoteAlways(args.text) + ": " + problem);
        // Follows the UTF-8 test because the error for a bad template repeats the pattern as it
        // stands, without QuoteAlways.
        CheckTextTemplate(args.text);
    }
    // Called for its exception; the level itself is dropped here and parsed again by Level.
    if (args.eccOption->count() > 0) ParseEccLevel(args.ecc);
    if (args.markOutOption->count() > 0) {
        if (batch) throw CliUsageError("--mark-out cannot be used with --output-dir");
        if (args.markOut.empty()) throw CliUsageError("empty file name");
    }
}

int EmbedTextSingle(CliContext& ctx, const std::vector<std::string>& files, const TextArgs& args,
                    const OutputOptions& output) {
    // CheckTextArgs refuses both options together and Given tells whether there is one, so without
    // --text it must be --text-file.
    const std::string given = args.textOption->count() > 0 ? "--text" : "--text-file";
    if (files.size() < 2) throw CliUsageError("embed " + given + " needs COVER and OUTPUT");
    if (files.size() > 2) throw CliUsageError("too many arguments for embed " + given + " (it takes no WATERMARK)");
    for (const std::string& name : files) {
        if (name.empty()) throw CliUsageError("empty file name");
    }
    // Cover and text file would draw on the same stream, and whichever came second would find it
    // already read.
    if (files[0] == "-" && args.textFileOption->count() > 0 && args.textFile == "-") {
        throw CliUsageError("standard input (\"-\") can be read only once");
    }
    // Both outputs are resolved, and compared with each other, before the texts or the cover are
    // read, so a refused output name costs no embedding.
    const std::optional<OutputTarget> target = ResolveOutput(ctx, files[1], output);
    if (!target) return kExitFailure;
    std::optional<OutputTarget> markOut;
    if (args.markOutOption->count() > 0) {
        markOut = ResolveOutput(ctx, args.markOut, output);
        if (!markOut) return kExitFailure;
        CheckDistinctOutputs(ctx, *target, "OUTPUT", *markOut, "--mark-out");
    }
    // The one cover passes through the batch code as a list of one: {n} is 1, a text file must
    // have exactly one line, and the result, when there is one, has a front element.
    const std::optional<std::vector<std::string>> texts =
        BatchTexts(ctx, args, {files[0]}, [](const std::string& path) { return path == "-" ? std::string("-") : FileStem(path); });
    if (!texts) return kExitFailure;
    return EmbedTextOne(ctx, files[0], texts->front(), args.Level(), *target, output, markOut ? &*markOut : nullptr)
               ? kExitOk
               : kExitFailure;
}

std::optional<std::vector<std::string>> BatchTexts(CliContext& ctx, const TextArgs& args,
                                                   const std::vector<std::string>& covers,
                                                   const std::function<std::string(const std::string&)>& stem) {
    if (args.textFileOption->count() > 0) {
        // The number of covers caps the reading, so a surplus line throws inside ReadTextLines.
        // What remains to be caught below is a file with too few, such as 2 lines for 3 covers.
        std::optional<std::vector<std::string>> lines = ReadTextLines(ctx, args.textFile, covers.size());
        if (lines && lines->size() != covers.size()) {
            throw CliUsageError(args.textFile + " has " + std::to_string(lines->size()) + " line" +
                                (lines->size() == 1 ? "" : "s") + " for " + std::to_string(covers.size()) + " cover" +
                                (covers.size() == 1 ? "" : "s"));
        }
        return lines;
    }
    std::vector<std::string> texts;
    for (std::size_t k = 0; k < covers.size(); ++k) {
        texts.push_back(ExpandTextTemplate(args.text, k + 1, stem(covers[k])));
        // {name} brings in the bytes of a file name, which need not be UTF-8.
        const std::string problem = TextProblem(texts.back());
        // Throwing here gives up the whole list, so no cover receives its text when another's is
        // refused.
        if (!problem.empty()) {
            throw CliUsageError("the text for " + QuoteAlways(covers[k]) + " is not UTF-8 without NUL: " + problem);
        }
    }
    return texts;
}

QrLevel ParseEccLevel(const std::string& text) {
    if (text == "L" || text == "l") return QrLevel::L;
    if (text == "M" || text == "m") return QrLevel::M;
    if (text == "Q" || text == "q") return QrLevel::Q;
    if (text == "H" || text == "h") return QrLevel::H;
    throw CliUsageError("--ecc wants L, M, Q or H, not '" + text + "'");
}

std::string ExpandTextTemplate(const std::string& pattern, std::size_t position, const std::string& name) {
    std::string out;
    Expand(pattern, position, name, &out);
    return out;
}

// With a null output Expand touches neither the position nor the name, so the values given here
// have no effect.
void CheckTextTemplate(const std::string& pattern) { Expand(pattern, 1, std::string(), nullptr); }

std::optional<std::vector<std::string>> ReadTextLines(CliContext& ctx, const std::string& path,
                                                      std::size_t mostLines) {
    const bool fromStdin = path == "-";
    const std::string name = InputName(path);
    std::FILE* file = fromStdin ? stdin : std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        ctx.Fail(path, std::string("cannot be read: ") + std::strerror(errno));
        return std::nullopt;
    }
    if (fromStdin) ctx.stdinTaken = true;
    // For standard input the pointer is null and no fclose is called, which leaves the stream
    // open. A file opened here is closed on return and also when endLine throws.
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(fromStdin ? nullptr : file, &std::fclose);
    // Read no further than the texts can go: mostLines lines of the longest
    // text a symbol holds (and a carriage return), within the budget.
    const std::size_t longest = static_cast<std::size_t>(QrTextCapacity(kQrMaxVersion, QrLevel::L));
    std::vector<std::string> lines;
    std::string line;
    // Adds up the bytes read on top of the baseline and is not lowered when a line ends, since
    // finished lines stay in memory until the return.
    std::int64_t held = kBaselineMemory;
    // Set for a fault in the content, the budget or the reading, and it stops both loops so that
    // one message is printed at the end. An empty line or a surplus one throws instead.
    std::optional<std::string> failure;
    const auto endLine = [&](bool newline) {
        // Comes before the empty test, so a line of just "\r\n" counts as empty. A last line
        // without a newline keeps its carriage return.
        if (newline && !line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) throw CliUsageError("line " + std::to_string(lines.size() + 1) + " of " + path + " is empty");
        // The reading loop lets a line grow to longest + 1 bytes; this catches the extra byte when
        // it was not a carriage return dropped above.
        if (line.size() > longest) {
            failure = "line " + std::to_string(lines.size() + 1) + " is longer than any text can be (at most " +
                      std::to_string(longest) + " bytes)";
            return;
        }
        const std::string problem = TextProblem(line);
        if (!problem.empty()) {
            failure = "line " + std::to_string(lines.size() + 1) + ": " + problem + " (a text is UTF-8 without NUL)";
            return;
        }
        // With mostLines 2, a newline after the second line begins no third one, but the end of a
        // third line throws here before it is stored.
        if (lines.size() == mostLines) {
            throw CliUsageError(path + " has more than " + std::to_string(mostLines) + " line" +
                                (mostLines == 1 ? "" : "s") + " for " + std::to_string(mostLines) + " cover" +
                                (mostLines == 1 ? "" : "s"));
        }
        lines.push_back(std::move(line));
        // A moved-from string has an unspecified value, so it must be emptied before the next line
        // is gathered in it.
        line.clear();
    };
    char buffer[1 << 16];
    bool failed = false;
    int error = 0;
    while (!failure) {
        errno = 0;
        const std::size_t got = std::fread(buffer, 1, sizeof buffer, file);
        // A short read still delivers bytes, which are used first; the end of the file and an
        // error are told apart once a read gives nothing.
        if (got == 0) {
            failed = std::ferror(file) != 0;
            // Copied at once, as later library calls may change errno before the message is built.
            error = errno;
            break;
        }
        for (std::size_t k = 0; k < got && !failure; ++k) {
            if (buffer[k] == '\n') {
                endLine(true);
            } else if (buffer[k] == '\0') {
                failure = "line " + std::to_string(lines.size() + 1) + " holds a NUL byte (a text is UTF-8 without NUL)";
            } else if (line.size() > longest) {  // one byte more may be the carriage return
                failure = "line " + std::to_string(lines.size() + 1) + " is longer than any text can be (at most " +
                          std::to_string(longest) + " bytes)";
            } else {
                line += buffer[k];
            }
        }
        // Counted after each block of up to 65536 bytes, so the budget can be passed by no more
        // than one block before reading stops. A failure found inside the block keeps its own
        // message.
        held += static_cast<std::int64_t>(got);
        if (!failure && !ctx.memory.Fits(held)) failure = OverBudgetText(held, ctx.memory.limit);
    }
    if (!failure && failed) failure = std::string("cannot be read: ") + std::strerror(error);
    // Ends a last line that has no newline; after a final newline the line is empty and nothing is
    // added. It is skipped after a read error, so a line cut off by the error is not taken for a
    // text.
    if (!failure && !line.empty()) endLine(false);
    if (failure) {
        ctx.Fail(name, *failure);
        return std::nullopt;
    }
    return lines;
}

// Both ways through fit the symbol to the cover's size, write the marked cover and then the symbol
// picture. A failure with the picture therefore returns false although the output has already been
// written.
bool EmbedTextOne(CliContext& ctx, const std::string& coverPath, const std::string& text,
                  std::optional<QrLevel> level, const OutputTarget& output, const OutputOptions& options,
                  const OutputTarget* markOut) {
    // The symbol is a few kilobytes: the cover's work is the whole need. In a
    // batch it waits for room while other covers hold the budget. Over the
    // budget whichever way the cover is read, it is refused before a reader
    // opens it.
    const std::optional<ImageHeader> header = PeekInput(ctx, coverPath);
    const std::int64_t bandedNeed = BandedEmbedNeed(header, std::nullopt);
    // This test takes the smaller need, and the way chosen tests its own below. With needs of 40
    // by bands and 90 whole and a limit of 60, it passes here, but a cover that cannot be read by
    // bands is then refused at 90.
    if (!WithinBudget(ctx, coverPath, std::min(bandedNeed, EmbedNeed(header, std::nullopt)))) return false;
    BandedInput banded;
    LoadError refused;
    // By bands when their need fits, else whole when that fits.
    if (ctx.memory.Fits(bandedNeed) && banded.Open(ctx, coverPath, output, options, header, refused)) {
        // The cover a band of rows at a time, its symbol chosen for its size.
        if (!WithinBudget(ctx, coverPath, bandedNeed)) return false;
        // Lives to the end of this block, so the amount stays reserved until both outputs are
        // written.
        const MemoryHold hold(ctx.memory, BandedCoverWork(header, std::nullopt));
        const LONG width = banded.Reader().Width();
        const LONG height = banded.Reader().Height();
        const std::string coverName = InputName(coverPath);
        TextSymbol made;
        DibImage watermark;
        try {
            made = MakeTextSymbol(text, level, width, height);
            if (made.status == TextEmbedStatus::Embedded) {
                watermark = MakeDib24(made.mark.size, made.mark.size);
                // An image without pixels is turned into a failed status here, ahead of the tests
                // below, so the raster is not copied into it.
                if (watermark.IsEmpty()) made.status = TextEmbedStatus::NotEncodable;
            }
            // Tested before the general case because it has a sentence of its own, with the limit
            // for this cover; the other failures share the next one.
            if (made.status == TextEmbedStatus::TooLong) {
                ctx.Fail(coverName, TooLong(text, level, BlockColumnsFor(width), BlockRowsFor(height)));
                return false;
            }
            if (made.status != TextEmbedStatus::Embedded) {
                ctx.Fail(coverName, "the text cannot be made into a QR symbol");
                return false;
            }
            const std::vector<BYTE> rgb = QrMarkRaster(made.mark);
            RgbToDib(rgb.data(), made.mark.size, made.mark.size, watermark.pBits.get());
        } catch (const std::bad_alloc&) {
            ctx.Fail(coverName, "not enough memory to embed the text");
            return false;
        }
        if (!EmbedBanded(ctx, banded, coverPath, watermark, output, options)) return false;
        if (markOut) {
            // The first raster ended with the try block, so it is drawn again from the symbol,
            // which outlives that block.
            const std::vector<BYTE> rgb = QrMarkRaster(made.mark);
            if (!WriteOutputRgb(ctx, *markOut, options, RgbView::Packed(rgb.data(), made.mark.size, made.mark.size),
                                1)) {
                return false;
            }
        }
        return true;
    }
    // When Open has filled in an error, the cover is rejected and not tried again. When the error
    // is still Ok, reading by bands did not fit the budget or did not apply, and the cover is
    // loaded whole.
    if (!refused.Ok()) return ctx.Fail(InputName(coverPath), LoadErrorText(refused)), false;
    const std::int64_t need = EmbedNeed(header, std::nullopt);
    if (!WithinBudget(ctx, coverPath, need)) return false;
    const MemoryHold hold(ctx.memory, CoverWork(header, std::nullopt));
    DibImage cover;
    if (!ReadInputImage(ctx, coverPath, cover, ReadPlan{header, need})) return false;
    const std::string coverName = InputName(coverPath);
    QrMark symbol;
    try {
        // Changes the cover's pixels in place and hands back the symbol, so the picture for
        // --mark-out is drawn from the very symbol that was embedded.
        const TextEmbedStatus status = EmbedTextIntoCover(cover, text, level, &symbol);
        if (status == TextEmbedStatus::TooLong) {
            ctx.Fail(coverName, TooLong(text, level, BlockColumnsFor(cover.Width()), BlockRowsFor(cover.Height())));
            return false;
        }
        if (status != TextEmbedStatus::Embedded) {
            ctx.Fail(coverName, "the text cannot be made into a QR symbol");
            return false;
        }
    } catch (const std::bad_alloc&) {
        ctx.Fail(coverName, "not enough memory to embed the text");
        return false;
    }
    if (!WriteOutputImage(ctx, output, options, cover)) return false;
    if (markOut) {
        const std::vector<BYTE> rgb = QrMarkRaster(symbol);
        if (!WriteOutputRgb(ctx, *markOut, options, RgbView::Packed(rgb.data(), symbol.size, symbol.size), 1)) {
            return false;
        }
    }
    return true;
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    const auto hex = [&](unsigned value) {
        // Six characters and the closing zero fit: the largest value passed is 0xdcff, for the
        // byte 0xff, so four digits are enough.
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", value);
        out += escaped;
    };
    for (std::size_t k = 0; k < text.size();) {
        const auto c = static_cast<unsigned char>(text[k]);
        const std::size_t length = Utf8SequenceAt(text, k);
        if (length == 0) {
            // A byte that is not UTF-8 as a lone low surrogate, U+DC80 to
            // U+DCFF: no real character is one, so it is never read as one
            // (as \u00ff would be, the real "ÿ"), and the bytes come back.
            hex(0xdc00u + c);
            ++k;
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++k;
        } else if (IsTerminalControl(Utf8CodePoint(text, k, length))) {
            // C1 and the bidirectional controls too, so the JSON is safe on a terminal.
            hex(static_cast<unsigned>(Utf8CodePoint(text, k, length)));
            k += length;
        } else {
            out.append(text, k, length);
            k += length;
        }
    }
    return out + "\"";
}

std::string TextJsonFields(const std::optional<TextMarkRead>& read) {
    // Both results begin with a comma, so they continue a JSON object that already has a field.
    if (!read) return ", \"text\": null, \"version\": null, \"ecc\": null";
    return ", \"text\": " + JsonString(read->text) + ", \"version\": " + std::to_string(read->version) +
           ", \"ecc\": \"" + QrLevelLetter(read->level) + "\"";
}

std::string TextCapacityLines(LONG coverWidth, LONG coverHeight) {
    std::string text = "longest text (bytes of UTF-8; ASCII takes one a character), as a QR symbol tiled at least 2 x 2:\n";
    for (const TextCapacity& c : TextCapacities(coverWidth, coverHeight)) {
        // A level with a longest text of 0 still gets its line, with the reason in place of a
        // version.
        text += std::string("  ") + QrLevelLetter(c.level) + ": " + std::to_string(c.longest) +
                (c.longest > 0 ? " (version " + std::to_string(c.version) + ")" : std::string(" (the cover is too small)")) +
                "\n";
    }
    return text;
}
