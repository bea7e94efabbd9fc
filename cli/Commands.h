#pragma once

// How a subcommand of dotveil-cli plugs into the program (cli/Cli.cpp).
//
// Each subcommand lives in its own file and has one registration function,
// declared below, which Cli.cpp calls once with the program's CLI11 app:
//
//     void AddRevealCommand(CLI::App& app, CliContext& ctx) {
//         CLI::App* sub = ctx.AddCommand(app, "reveal", "show the hidden picture", kUsage, kHelp);
//         AddInputOptions(*sub, ctx);              // --allow-truncated, --max-pixels (cli/CliIo.h)
//         auto files = std::make_shared<std::vector<std::string>>();
//         sub->add_option("files", *files);        // every operand; check the count in the action
//         AddNumberOption(*sub, "--level", *level, 0, 9, "a zlib level from 0 to 9");  // cli/CliOptions.h
//         ctx.OnRun(sub, [&ctx, files] { ...; return kExitOk; });
//     }
//
// Rules the program keeps for every subcommand:
// - Nothing runs while arguments are parsed. The action given to OnRun runs
//   only after the whole command line has been parsed and checked, and only
//   for the subcommand that was given; its result is the exit status.
// - Help is written by hand: the usage line and the text given to
//   AddCommand are what "dotveil-cli COMMAND --help" prints (the usage line
//   first); list every option there, in the "Options:" list.
// - Options are declared through cli/CliOptions.h, never with CLI11's own
//   conversions or checks: the program reads the arguments and checks the
//   values itself, so every mistake is worded as its own.
// - Wrong arguments found by the action itself: throw CliUsageError with
//   the problem ("--mark-size wants WxH ..., not '...'"); the program prints
//   "dotveil-cli: <problem>" and a hint to the command's --help, and exits
//   with kExitUsage.
// - A file that fails: ctx.Fail(file, what) prints the one line
//   "dotveil-cli: <file>: <what>" and returns kExitFailure. Success is quiet
//   (results meant for scripts go to ctx.out). Both are safe to call from
//   several threads at once.
// - A load or save that fails is worded in one place, cli/ErrorText.h
//   (through ReadInputImage and WriteOutputImage, cli/CliIo.h). libpng
//   writes quietly for the command line (OutputOptions::Save), so the
//   failure is the program's one line and nothing of libpng's.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/MemoryBudget.h"

namespace CLI {
class App;
}

// Exit statuses, following the usual Unix meaning.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitMarkNotFound = 3;  // extract --mark: the mark is not found, or too little to decide;
                                             // extract --text: no text found

inline constexpr const char* kProgramName = "dotveil-cli";
// What messages call "-" as an input and as an output.
inline constexpr const char* kStdinName = "standard input";
inline constexpr const char* kStdoutName = "standard output";

// Load limits for files the command line did not make (its defaults), set by
// --allow-truncated and --max-pixels.
struct InputOptions {
    bool allowTruncated = false;            // the window's leniency for short bitmaps
    std::int64_t maxPixels = 1'000'000'000;  // 0: no limit but the 32-bit sizes
};

class CliUsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class CliContext {
public:
    CliContext(std::FILE* out, std::FILE* err, bool errIsTerminal);
    CliContext(const CliContext&) = delete;
    CliContext& operator=(const CliContext&) = delete;

    std::FILE* const out;      // standard output: help, version, results for scripts
    InputOptions input;        // filled by the input options while parsing
    MemoryBudget memory;       // --max-memory, and what the work in progress holds of it
    std::atomic<bool> stdinTaken{false};  // standard input has been read (it can be, once)
    std::vector<BYTE> stdinHead;          // its first bytes, once PeekInput has looked at them

    // Adds a subcommand with its hand-written usage line(s) and help text.
    CLI::App* AddCommand(CLI::App& app, const std::string& name, const std::string& summary,
                         const std::string& usage, const std::string& help);
    void OnRun(CLI::App* command, std::function<int()> action);

    // One line "dotveil-cli: <file>: <what>" on standard error; kExitFailure.
    // The file is a path, shown quoted as `ls` shows it (cli/Quote.h), or
    // kStdinName / kStdoutName.
    int Fail(const std::string& file, const std::string& what);
    // One line "dotveil-cli: <text>" on standard error.
    void Say(const std::string& text);
    // Text on standard output, flushed; a failed write (a closed pipe, a full
    // disk) is reported with its reason and gives kExitFailure, else kExitOk.
    int PrintOut(const std::string& text);
    // "done/total files" on standard error, updated in place, only when it is
    // a terminal; Fail and Say keep it in its place below their lines.
    void Progress(std::size_t done, std::size_t total);
    // Ends the progress line with a newline, when one was shown.
    void EndProgress();

    // For cli/Cli.cpp.
    struct Command {
        std::string usage;
        std::string help;
        std::function<int()> action;
    };
    const Command* Find(const CLI::App* app) const;
    std::FILE* Err() const { return m_err; }

private:
    void WriteLocked(const std::string& line);

    std::FILE* m_err;
    bool m_errIsTerminal;
    std::mutex m_mutex;
    std::string m_progress;  // the line shown now, empty when none
    std::size_t m_progressDone = 0;  // its count: threads may report out of order
    std::map<const CLI::App*, Command> m_commands;
};

void AddEmbedCommand(CLI::App& app, CliContext& ctx);
void AddRevealCommand(CLI::App& app, CliContext& ctx);
void AddExtractCommand(CLI::App& app, CliContext& ctx);
void AddCapacityCommand(CLI::App& app, CliContext& ctx);
