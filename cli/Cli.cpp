/*
 * Turns an argument list into one exit status. RunCli makes a CliContext and calls Run, which
 * declares the subcommands, has the line read, lets CLI11 store the values and then calls the
 * chosen command's action. The context links these steps: it maps each CLI11 subcommand to its
 * help and action, and carries the streams that messages go to. Its mutex guards the messages and
 * the progress line on standard error, so that worker threads can report without mixing their
 * output.
 */
#include "cli/Cli.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "Version.h"
#include "cli/Cli11.h"
#include "cli/CliOptions.h"
#include "cli/Commands.h"
#include "cli/Quote.h"

namespace {

// Printed directly before kHelpText, whose leading newline makes the blank line between them.
constexpr const char* kUsageLines =
    "Usage: dotveil-cli embed COVER WATERMARK OUTPUT\n"
    "       dotveil-cli embed --output-dir DIR COVER... WATERMARK\n"
    "       dotveil-cli reveal IMAGE OUTPUT\n"
    "       dotveil-cli extract IMAGE OUTPUT\n"
    "       dotveil-cli capacity COVER [OUTPUT]\n"
    "       dotveil-cli COMMAND --help | --help | --version\n";

constexpr const char* kHelpText =
    "\n"
    "Hides one picture inside another by ordered-dither halftoning, shows it\n"
    "again and reads it back.\n"
    "\n"
    "Commands:\n"
    "  embed     hide WATERMARK in COVER and write the halftone\n"
    "  reveal    lay the Detect checkerboard over a whole image\n"
    "  extract   read the hidden bit plane back, without the original cover\n"
    "  capacity  tell how well a cover will carry a mark\n"
    "\n"
    "Inputs are 8- or 24-bit bitmaps or PNG, JPEG, TIFF or WebP files, told\n"
    "apart by their first bytes, not their names; \"-\" reads standard input.\n"
    "An output \"-\" writes standard output. 'dotveil-cli COMMAND --help'\n"
    "describes each command and its options.\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "  --             end of options, for file names that begin with '-'\n"
    "\n"
    "Exit status: 0 on success, 1 when a file cannot be read, embedded or\n"
    "written, 2 when the arguments are wrong; extract gives 3 when the mark\n"
    "is not found.\n";

// Help as written by hand, for the program and for each subcommand.
class HandWrittenHelp final : public CLI::FormatterBase {
public:
    explicit HandWrittenHelp(const CliContext& ctx) : m_ctx(ctx) {}
    // CLI11 calls this from help(). The program itself is not among the context's commands, so
    // Find gives null for it and the general text is returned.
    std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
        if (const CliContext::Command* command = m_ctx.Find(app)) return command->usage + command->help;
        return std::string(kUsageLines) + kHelpText;
    }

private:
    const CliContext& m_ctx;
};

// The problem, then where to read more: one line each, as GNU tools do.
int UsageError(CliContext& ctx, const CLI::App* command, const std::string& problem) {
    // Without a command the hint names the program alone; for embed it reads "Try 'dotveil-cli
    // embed --help' for more information."
    const std::string help =
        std::string(kProgramName) + (command != nullptr ? " " + command->get_name() : std::string()) + " --help";
    ctx.Say(problem);
    std::fputs(("Try '" + help + "' for more information.\n").c_str(), ctx.Err());
    std::fflush(ctx.Err());
    return kExitUsage;
}

int Run(const std::vector<std::string>& args, CliContext& ctx) {
    CLI::App app("", kProgramName);
    // Set before the subcommands are added, because CLI11 copies the parent's formatter into a
    // subcommand when it is created.
    app.formatter(std::make_shared<HandWrittenHelp>(ctx));
    // Words CLI11 cannot place are kept in remaining() instead of being thrown as its own error,
    // so that they can be reported below in this program's wording.
    app.allow_extras();
    bool version = false;
    AddSwitch(app, "--version", version);
    AddEmbedCommand(app, ctx);
    AddRevealCommand(app, ctx);
    AddExtractCommand(app, ctx);
    AddCapacityCommand(app, ctx);

    // The program reads the arguments itself (cli/CliOptions.h); CLI11 only
    // keeps the values of what it hands on.
    // A mistake anywhere on the line wins over help, as an unknown option
    // does for GNU tools: "embed --bogus --help" is a usage error.
    const CommandLine line = ReadCommandLine(app, args);
    if (!line.problem.empty()) return UsageError(ctx, line.command, line.problem);
    std::vector<std::string> reversed(line.normalised.rbegin(), line.normalised.rend());  // CLI11 takes them last first
    try {
        app.parse(reversed);
    } catch (const CliUsageError& e) {
        return UsageError(ctx, line.command, e.what());
    } catch (const CLI::ParseError& e) {
        // Not reached for options declared as cli/CliOptions.h says.
        return UsageError(ctx, line.command, e.what());
    }
    // Help comes before the checks for leftover words, --version and a missing command, and no
    // action runs.
    if (line.help) return ctx.PrintOut(line.command != nullptr ? line.command->help() : app.help());

    const CLI::App* command = line.command;
    // Only the first leftover word is named. This precedes --version, so a stray word beside it is
    // a usage error.
    if (!app.remaining().empty()) {
        return UsageError(ctx, command, "unexpected argument " + QuoteAlways(app.remaining().front()));
    }
    if (version) return ctx.PrintOut(std::string(kProgramName) + " " DOTVEIL_VERSION_STRING "\n");
    if (command == nullptr) return UsageError(ctx, nullptr, "missing command");
    // Every subcommand is added with its action (cli/Commands.h).
    try {
        // Some usage mistakes show only here, such as capacity without COVER; the action throws
        // them and the catch below adds the hint for that command.
        return ctx.Find(command)->action();
    } catch (const CliUsageError& e) {
        return UsageError(ctx, command, e.what());
    }
}

}  // namespace

CliContext::CliContext(std::FILE* outStream, std::FILE* err, bool errIsTerminal)
    : out(outStream), m_err(err), m_errIsTerminal(errIsTerminal) {}

// The entry starts with an empty action, which OnRun fills in. CLI11 gets the summary, but the
// help shown is usage followed by help.
CLI::App* CliContext::AddCommand(CLI::App& app, const std::string& name, const std::string& summary,
                                 const std::string& usage, const std::string& help) {
    CLI::App* sub = app.add_subcommand(name, summary);
    sub->allow_extras();
    m_commands[sub] = Command{usage, help, {}};
    return sub;
}

// Call AddCommand first: indexing with an unknown command would create an entry with no usage or
// help.
void CliContext::OnRun(CLI::App* command, std::function<int()> action) { m_commands[command].action = std::move(action); }

const CliContext::Command* CliContext::Find(const CLI::App* app) const {
    const auto it = m_commands.find(app);
    return it == m_commands.end() ? nullptr : &it->second;
}

// The line must end with its newline: the loop spares the last character and replaces control
// characters before it, so "a\tb\n" becomes "a?b\n". Bytes from 0x80 up pass, which keeps UTF-8
// whole.
void CliContext::WriteLocked(const std::string& line) {
    // Names come quoted (QuoteName); a control character from anywhere else
    // still never splits the line or reaches the terminal.
    std::string text = line;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) text[i] = '?';
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Goes back to column one and erases the progress text, so the message takes its place; the
    // progress is then drawn again below it. The lock keeps the three writes together.
    if (!m_progress.empty()) std::fputs("\r\x1b[K", m_err);
    std::fputs(text.c_str(), m_err);
    if (!m_progress.empty()) std::fputs(m_progress.c_str(), m_err);
    std::fflush(m_err);
}

int CliContext::Fail(const std::string& file, const std::string& what) {
    const bool stream = file == kStdinName || file == kStdoutName;
    WriteLocked(std::string(kProgramName) + ": " + (stream ? file : QuoteName(file)) + ": " + what + "\n");
    return kExitFailure;
}

void CliContext::Say(const std::string& text) { WriteLocked(std::string(kProgramName) + ": " + text + "\n"); }

int CliContext::PrintOut(const std::string& text) {
    // Cleared so that an old error is not blamed for this write. The flush brings out failures
    // that buffering would hide, such as a full disk, and ferror catches one already met by
    // fwrite.
    errno = 0;
    std::fwrite(text.data(), 1, text.size(), out);  // every byte, a NUL too
    if (std::fflush(out) != 0 || std::ferror(out) != 0) {
        const int error = errno;
        Say(std::string("write error") + (error != 0 ? std::string(": ") + std::strerror(error) : std::string()));
        return kExitFailure;
    }
    return kExitOk;
}

void CliContext::Progress(std::size_t done, std::size_t total) {
    // Off a terminal m_progress stays empty, so WriteLocked and EndProgress add nothing to the
    // output.
    if (!m_errIsTerminal) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Threads may report out of order: a 5 that arrives after 6 is dropped, so the count does not
    // run backwards. Once EndProgress has cleared the text, a new count may start low.
    if (!m_progress.empty() && done < m_progressDone) return;
    m_progressDone = done;
    m_progress = std::to_string(done) + "/" + std::to_string(total) + " files";
    std::fputs(("\r" + m_progress).c_str(), m_err);
    std::fflush(m_err);
}

void CliContext::EndProgress() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_progress.empty()) return;
    // Leaves the progress line on the screen and moves below it. Clearing the text makes a second
    // call do nothing.
    std::fputs("\n", m_err);
    std::fflush(m_err);
    m_progress.clear();
}

int RunCli(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    CliContext ctx(out, err, ::isatty(::fileno(err)) != 0);
    int status = kExitFailure;
    try {
        status = Run(args, ctx);
    } catch (const std::exception& e) {
        // Last stop for exceptions that are not usage errors, such as running out of memory
        // outside a command's own handling.
        ctx.Say(e.what());
        status = kExitFailure;
    }
    // Outside the try, so the progress line is ended after a failure too.
    ctx.EndProgress();
    return status;
}
