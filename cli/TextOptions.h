#pragma once

// Texts as marks on the command line (embed --text, extract --text, the
// longest texts of capacity): the options' parsing, the per-copy text
// templates, and the sentences, kept out of the commands' own files.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/CliIo.h"
#include "cli/Commands.h"
#include "image/Dib.h"
#include "watermark/TextMark.h"
#include "watermark/TextRead.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

// embed's --text, --text-file, --ecc and --mark-out.
struct TextArgs {
    std::string text;
    std::string textFile;
    std::string ecc;
    std::string markOut;
    CLI::Option* textOption = nullptr;
    CLI::Option* textFileOption = nullptr;
    CLI::Option* eccOption = nullptr;
    CLI::Option* markOutOption = nullptr;

    bool Given() const;                   // --text or --text-file
    std::optional<QrLevel> Level() const;  // --ecc, when given (checked by CheckTextArgs)
};
void AddTextOptions(CLI::App& command, TextArgs& args);
// The combinations that make no sense, as CliUsageError: both --text and
// --text-file, --ecc or --mark-out without a text, --mark-out with
// --output-dir, an empty text or one that is not UTF-8 without NUL, a
// template with a stray brace, a bad --ecc.
void CheckTextArgs(const TextArgs& args, bool batch);

// embed --text COVER OUTPUT.
int EmbedTextSingle(CliContext& ctx, const std::vector<std::string>& files, const TextArgs& args,
                    const OutputOptions& output);
// Each cover's text, from the template (with the cover's name as `stem`
// gives it) or the text file, whose line count must match (else
// CliUsageError). Empty when the file cannot be read (its line printed).
std::optional<std::vector<std::string>> BatchTexts(CliContext& ctx, const TextArgs& args,
                                                   const std::vector<std::string>& covers,
                                                   const std::function<std::string(const std::string&)>& stem);

// --ecc L|M|Q|H (any case); CliUsageError otherwise.
QrLevel ParseEccLevel(const std::string& text);

// A per-copy text: {n} is the cover's 1-based position, {n:0W} the same
// zero-padded to W digits (1 to 9), {name} the cover's file name without
// its folder and extension, {{ and }} are braces. Any other brace is a
// CliUsageError, so a pattern is checked once before any work.
std::string ExpandTextTemplate(const std::string& pattern, std::size_t position, const std::string& name);
void CheckTextTemplate(const std::string& pattern);

// --text-file: one text per line (a final newline ends the last line, a
// carriage return before a newline is dropped); "-" is standard input. It is
// read no further than mostLines lines of the longest text a symbol holds,
// and within --max-memory, so /dev/zero or an endless pipe costs nothing. A
// file that cannot be read, a line too long for any symbol, one that is not
// UTF-8 or holds a NUL, and a file over the budget fail with their line
// (empty result); an empty line, or more lines than mostLines, is a
// CliUsageError.
std::optional<std::vector<std::string>> ReadTextLines(CliContext& ctx, const std::string& path,
                                                      std::size_t mostLines);

// Loads the cover, embeds the text's symbol, writes the output (and the
// symbol picture to markOut when given); every failure printed.
bool EmbedTextOne(CliContext& ctx, const std::string& coverPath, const std::string& text,
                  std::optional<QrLevel> level, const OutputTarget& output, const OutputOptions& options,
                  const OutputTarget* markOut);

// The text as a JSON string (quotes, backslashes, control characters and
// the bidirectional controls escaped; a byte XX that is not UTF-8 as the lone surrogate \udcXX, which
// no character is, so it cannot be taken for one).
std::string JsonString(const std::string& text);

// For extract --json: `, "text": ..., "version": ..., "ecc": ...` (nulls
// when nothing was read).
std::string TextJsonFields(const std::optional<TextMarkRead>& read);

// For capacity: the longest text at each level, lines for people.
std::string TextCapacityLines(LONG coverWidth, LONG coverHeight);
