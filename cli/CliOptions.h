#pragma once

// The options of dotveil-cli and how its command line is read.
//
// Options are declared to CLI11, which keeps their values, but the program
// reads the command line itself first (ReadCommandLine) and checks every
// value itself, so each mistake is worded by the program, in one line that
// names the option and what it wants, followed by the command's hint:
//
//     dotveil-cli: --jobs wants a whole number from 0 to 4096 (0: one per core), not 'abc'
//     Try 'dotveil-cli embed --help' for more information.
//
// Declare every option through the helpers below, never through CLI11's own
// conversions or checks (add_option on a number, ->check(...)), whose wording
// would show through:
//
//     AddSwitch(*sub, "--json", args->json);
//     AddNumberOption(*sub, "--level", args->level, 0, 9, "a zlib level from 0 to 9");
//     AddTextOption(*sub, "--mark", args->mark, "a file name (the original watermark)");
//     AddChoiceOption(*sub, "--format", {"png", "bmp"}, [&](const std::string& v) { ... });
//
// A value that needs more than a range (a size "WxH", a rate) is kept as
// text and parsed in the command's action, which throws CliUsageError with a
// line of the same form: "--mark-size wants WxH ..., not '...'".
//
// The command line is read as GNU tools read theirs: options before, between
// or after the operands, until "--"; "--name=value" or "--name value"; long
// names by any unambiguous prefix ("--max-pix" for "--max-pixels"); short
// ones as "-j4", "-j 4", several switches as one "-ab"; a repeated option
// counts by its last value; numbers in decimal digits only, and a number
// too large for its option is refused, never wrapped.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace CLI {
class App;
class Option;
}  // namespace CLI

// An option without a value ("--fast"); "--fast=yes" is refused.
CLI::Option* AddSwitch(CLI::App& command, const std::string& names, bool& value);

// A whole number from min to max, in decimal digits.
CLI::Option* AddNumberOption(CLI::App& command, const std::string& names, int& value, int min, int max,
                             const std::string& wants);
CLI::Option* AddNumberOption(CLI::App& command, const std::string& names, std::int64_t& value, std::int64_t min,
                             std::int64_t max, const std::string& wants);

// A size in bytes with an optional K, M or G (binary multiples, any case),
// up to max bytes.
CLI::Option* AddSizeOption(CLI::App& command, const std::string& names, std::int64_t& value, std::int64_t max,
                           const std::string& wants);

// Any text but an empty one, a file name for example (its other checks are
// the command's).
CLI::Option* AddTextOption(CLI::App& command, const std::string& names, std::string& value, const std::string& wants);

// One of a few words; `chosen` gets the one given.
CLI::Option* AddChoiceOption(CLI::App& command, const std::string& names, const std::vector<std::string>& choices,
                             std::function<void(const std::string&)> chosen);

// The number that text holds in decimal digits alone, if it is one and at
// most max (no sign, no spaces, no other base, nothing wrapped).
bool ParseDecimal(const std::string& text, std::int64_t max, std::int64_t& value);

// What ReadCommandLine found.
struct CommandLine {
    CLI::App* command = nullptr;  // the subcommand named, if any
    bool help = false;            // -h or --help anywhere before "--"
    // The first mistake, empty when none; a line with a mistake gets no
    // help, whatever the order ("--bogus --help", "--help=x").
    std::string problem;
    // The same arguments as CLI11 reads them without surprise: the program's
    // options, the command, its options each as "--name=value" or "--name",
    // the last of a repeated one only, then "--" and the operands.
    std::vector<std::string> normalised;
};

// Reads args (without the program's name) against the options declared on
// app and its subcommands.
CommandLine ReadCommandLine(CLI::App& app, const std::vector<std::string>& args);
