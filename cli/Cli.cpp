#include "cli/Cli.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <new>

#include "Version.h"
#include "image/Dib.h"
#include "image/DibWriters.h"
#include "image/File.h"
#include "watermark/Embed.h"

namespace {

constexpr const char* kProgram = "dotveil-cli";

constexpr const char* kUsageLine = "Usage: dotveil-cli embed COVER WATERMARK OUTPUT\n";

constexpr const char* kHelpText =
    "Usage: dotveil-cli embed COVER WATERMARK OUTPUT\n"
    "       dotveil-cli --help | --version\n"
    "\n"
    "Hides WATERMARK inside COVER by ordered-dither halftoning and writes the\n"
    "result to OUTPUT. COVER and WATERMARK are 8- or 24-bit bitmap files.\n"
    "\n"
    "OUTPUT is written as a 24-bit bitmap when its extension is \"bmp\" in any\n"
    "case, and as PNG for every other extension. A name without an extension\n"
    "gets \".bmp\" appended. An existing OUTPUT is replaced only once the new\n"
    "file is complete.\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "  --             end of options, for file names that begin with '-'\n"
    "\n"
    "Exit status: 0 on success, 1 when a file cannot be read, embedded or\n"
    "written, 2 when the arguments are wrong.\n";

void PrintLine(std::FILE* stream, const std::string& line) {
    std::fputs(line.c_str(), stream);
    std::fputc('\n', stream);
}

// One line, "dotveil-cli: <file>: <what is wrong>".
int Fail(std::FILE* err, const std::string& file, const std::string& what) {
    PrintLine(err, std::string(kProgram) + ": " + file + ": " + what);
    return kExitFailure;
}

// Writes text to out and reports a failed write (a closed pipe, a full disk),
// as a tool whose output is read by scripts should.
int PrintToStdout(std::FILE* out, std::FILE* err, const char* text) {
    errno = 0;
    std::fputs(text, out);
    if (std::fflush(out) != 0 || std::ferror(out) != 0) {
        const int error = errno;
        PrintLine(err, std::string(kProgram) + ": write error" +
                           (error != 0 ? std::string(": ") + std::strerror(error) : std::string()));
        return kExitFailure;
    }
    return kExitOk;
}

CliRequest UsageError(const std::string& problem) {
    CliRequest request;
    request.kind = CliRequest::UsageError;
    request.problem = problem;
    return request;
}

// Names the window's chooser could never return: an empty one, or one that
// ends in a folder rather than a file (the extension rule would otherwise
// turn "out/" into the hidden file "out/.bmp").
bool NamesNoFile(const std::string& path) {
    if (path.empty() || path.back() == '/') return true;
    const std::size_t slash = path.find_last_of('/');
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    return last == "." || last == "..";
}

// Loads one input; on failure prints its line and returns false.
bool LoadInput(const std::string& path, DibImage& slot, std::FILE* err) {
    try {
        errno = 0;
        const DibLoadResult result = LoadDibFile(path, slot);
        const int openError = errno;
        if (result == DibLoaded) return true;
        std::string what = DibLoadResultText(result);
        if (result == DibOpenFailed) {
            std::error_code ignored;
            const int reason = openError != 0                                  ? openError
                               : std::filesystem::is_directory(path, ignored) ? EISDIR
                                                                              : 0;
            if (reason != 0) what += std::string(": ") + std::strerror(reason);
        }
        Fail(err, path, what);
    } catch (const CFileException& e) {
        // Its text already starts with the file's path.
        PrintLine(err, std::string(kProgram) + ": " + e.what());
    } catch (const std::bad_alloc&) {
        Fail(err, path, "not enough memory to load the image");
    }
    return false;
}

// The writers' messages already begin with the file's path.
int FailSave(std::FILE* err, const std::string& path, const std::string& message) {
    if (message.rfind(path + ": ", 0) == 0) {
        PrintLine(err, std::string(kProgram) + ": " + message);
        return kExitFailure;
    }
    return Fail(err, path, message.empty() ? "cannot save the image" : message);
}

// libpng's default error handler prints "libpng error: ..." on stderr and the
// writer then reports the same failure, with its reason, to us. While a save
// runs, stderr goes to a scratch file; afterwards everything in it is passed
// on except those lines, so a failed save still gives one line. Without a
// scratch file, stderr is simply left alone.
class LibpngErrorFilter {
public:
    explicit LibpngErrorFilter(std::FILE* err) : m_err(err) {
        if (err != stderr) return;
        std::fflush(stderr);
        m_scratch = std::tmpfile();
        if (m_scratch == nullptr) return;
        m_saved = ::dup(STDERR_FILENO);
        if (m_saved < 0 || ::dup2(::fileno(m_scratch), STDERR_FILENO) < 0) Restore();
    }
    ~LibpngErrorFilter() { Restore(); }
    LibpngErrorFilter(const LibpngErrorFilter&) = delete;
    LibpngErrorFilter& operator=(const LibpngErrorFilter&) = delete;

    // Puts stderr back and passes on what was written meanwhile.
    void Restore() {
        if (m_scratch == nullptr) return;
        std::fflush(stderr);
        if (m_saved >= 0) {
            ::dup2(m_saved, STDERR_FILENO);
            ::close(m_saved);
            m_saved = -1;
        }
        std::rewind(m_scratch);
        char line[1024];
        bool dropping = false;
        bool atLineStart = true;
        while (std::fgets(line, sizeof line, m_scratch) != nullptr) {
            if (atLineStart) dropping = std::strncmp(line, "libpng error: ", 14) == 0;
            if (!dropping) std::fputs(line, m_err);
            atLineStart = std::strchr(line, '\n') != nullptr;
        }
        std::fclose(m_scratch);
        m_scratch = nullptr;
    }

private:
    std::FILE* m_err;
    std::FILE* m_scratch = nullptr;
    int m_saved = -1;
};

}  // namespace

CliRequest ParseCliArguments(const std::vector<std::string>& args) {
    bool help = false;
    bool version = false;
    bool optionsEnded = false;
    std::vector<std::string> operands;
    std::string badOption;

    for (const std::string& arg : args) {
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            operands.push_back(arg);  // a lone "-" is an ordinary name
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "--help" || arg == "-h") {
            help = true;
        } else if (arg == "--version") {
            version = true;
        } else if (badOption.empty()) {
            badOption = arg;
        }
    }

    if (help) {
        CliRequest request;
        request.kind = CliRequest::Help;
        return request;
    }
    if (!badOption.empty()) return UsageError("unknown option '" + badOption + "'");
    if (version) {
        CliRequest request;
        request.kind = CliRequest::Version;
        return request;
    }
    if (operands.empty()) return UsageError("missing command");
    if (operands[0] != "embed") return UsageError("unknown command '" + operands[0] + "'");
    if (operands.size() < 4) return UsageError("embed needs COVER, WATERMARK and OUTPUT");
    if (operands.size() > 4) return UsageError("too many arguments for embed");
    for (std::size_t i = 1; i < 4; ++i) {
        if (operands[i].empty()) return UsageError("empty file name");
    }

    CliRequest request;
    request.kind = CliRequest::Embed;
    request.cover = operands[1];
    request.watermark = operands[2];
    request.output = operands[3];
    return request;
}

int RunEmbed(const std::string& cover, const std::string& watermark, const std::string& output, std::FILE* err) {
    // Checked before any work, so a bad name costs no load.
    if (NamesNoFile(output)) return Fail(err, output, "the output must name a file, not a folder");
    const SaveTarget target = ResolveSaveTarget(output, FileExtOf(output));

    DibImage coverImage;
    DibImage watermarkImage;
    if (!LoadInput(cover, coverImage, err)) return kExitFailure;
    if (!LoadInput(watermark, watermarkImage, err)) return kExitFailure;

    try {
        EmbedWatermarkIntoCover(coverImage, watermarkImage);
    } catch (const std::bad_alloc&) {
        return Fail(err, cover, "not enough memory to embed the watermark");
    }

    try {
        BITMAPFILEHEADER saveHeader;
        LibpngErrorFilter filter(err);
        const SaveResult saved = SaveDib(target, coverImage, saveHeader);
        filter.Restore();
        if (!saved) return FailSave(err, target.path, saved.message);
    } catch (const CFileException& e) {
        PrintLine(err, std::string(kProgram) + ": " + e.what());
        return kExitFailure;
    } catch (const std::bad_alloc&) {
        return Fail(err, target.path, "not enough memory to save the image");
    }
    return kExitOk;
}

int RunCli(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    const CliRequest request = ParseCliArguments(args);
    switch (request.kind) {
        case CliRequest::Help:
            return PrintToStdout(out, err, kHelpText);
        case CliRequest::Version:
            return PrintToStdout(out, err, "dotveil-cli " DOTVEIL_VERSION_STRING "\n");
        case CliRequest::UsageError:
            PrintLine(err, std::string(kProgram) + ": " + request.problem);
            std::fputs(kUsageLine, err);
            PrintLine(err, std::string("Try '") + kProgram + " --help' for more information.");
            return kExitUsage;
        case CliRequest::Embed:
            break;
    }
    try {
        return RunEmbed(request.cover, request.watermark, request.output, err);
    } catch (const std::exception& e) {
        PrintLine(err, std::string(kProgram) + ": " + e.what());
        return kExitFailure;
    }
}
