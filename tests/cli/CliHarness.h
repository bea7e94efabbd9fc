#pragma once

// Runs the real dotveil-cli (its path comes in as DOTVEIL_CLI_PATH) and
// reads back its exit status, its two streams and the files it leaves.

#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/BitmapRecords.h"

extern char** environ;

namespace clitest {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// ---- running the program --------------------------------------------------

struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
    bool noTerminal = false;  // a terminal was asked for, but no pseudo-terminal could be had
};

struct RunOptions {
    std::string cwd;
    bool noFileWrites = false;    // the child may create files but not write a byte to them
    std::string stdoutPath;       // send stdout to this file instead of a pipe
    std::string stdinPath;        // read stdin from this file (default: an empty pipe)
    bool stderrTerminal = false;  // stderr on a pseudo-terminal instead of a pipe
    bool stdoutTerminal = false;  // stdout likewise
    // Address space the child may map, 0 for no limit: a test of a memory
    // attack then fails fast instead of taking the machine's memory. Not
    // under AddressSanitizer, whose shadow memory alone maps more.
    std::size_t addressSpaceLimit = 0;
    // Where to write the child's peak resident memory, in bytes (through
    // tests/cli/PeakRss.cpp), or empty.
    std::string peakPath;
};

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// Both streams go to pipes (never files) so that the write limit of
// noFileWrites does not hit the messages we want to read; stderr goes to a
// pseudo-terminal when asked. Standard input is an empty pipe unless a file
// is named.
inline RunResult RunCli(const std::vector<std::string>& args, const RunOptions& options) {
    std::vector<std::string> argvStrings;
    std::string limits;
    if (options.noFileWrites) {
        // An ignored SIGXFSZ survives exec, so writes fail with EFBIG, as on a
        // full disk, even for root (who can write into read-only folders).
        limits += "trap '' XFSZ; ulimit -f 0; ";
    }
    if (options.addressSpaceLimit != 0 && !kAddressSanitizer) {
        limits += "ulimit -v " + std::to_string(options.addressSpaceLimit / 1024) + "; ";
    }
    if (!limits.empty()) {
        argvStrings = {"/bin/sh", "-c", limits + "exec \"$0\" \"$@\"", DOTVEIL_CLI_PATH};
    } else {
        argvStrings = {DOTVEIL_CLI_PATH};
    }
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
#ifdef DOTVEIL_PEAK_RSS_PATH
    if (!options.peakPath.empty()) argvStrings.insert(argvStrings.begin(), {DOTVEIL_PEAK_RSS_PATH, options.peakPath});
#endif
    std::vector<char*> argv;
    for (std::string& s : argvStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    int outPipe[2];
    int errPipe[2];
    int inPipe[2];
    if (pipe(inPipe) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return {};
    }
    if (options.stdoutTerminal) {
        // As for stderr below: outPipe[0] the master side, outPipe[1] the child's terminal.
        if (openpty(&outPipe[0], &outPipe[1], nullptr, nullptr, nullptr) != 0) {
            for (int fd : {inPipe[0], inPipe[1]}) close(fd);
            RunResult none;
            none.noTerminal = true;
            return none;
        }
    } else if (pipe(outPipe) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return {};
    }
    if (options.stderrTerminal) {
        // errPipe[0] is the master side we read, errPipe[1] the terminal the child gets.
        if (openpty(&errPipe[0], &errPipe[1], nullptr, nullptr, nullptr) != 0) {
            for (int fd : {outPipe[0], outPipe[1], inPipe[0], inPipe[1]}) close(fd);
            RunResult none;
            none.noTerminal = true;
            return none;
        }
    } else if (pipe(errPipe) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return {};
    }
    close(inPipe[1]);  // nothing is ever written: the child reads an empty input
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    if (options.stdoutPath.empty()) {
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.stdoutPath.c_str(), O_WRONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    if (options.stdinPath.empty()) {
        posix_spawn_file_actions_adddup2(&actions, inPipe[0], STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, options.stdinPath.c_str(), O_RDONLY, 0);
    }
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1], inPipe[0]}) {
        posix_spawn_file_actions_addclose(&actions, fd);
    }

    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(outPipe[1]);
    close(errPipe[1]);
    close(inPipe[0]);
    RunResult result;
    if (spawned != 0) {
        ADD_FAILURE() << "posix_spawn: " << std::strerror(spawned);
        close(outPipe[0]);
        close(errPipe[0]);
        return result;
    }

    std::array<pollfd, 2> fds{{{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}}};
    std::array<std::string*, 2> sinks{&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// ---- files ----------------------------------------------------------------

inline Bytes ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

// Every entry under a folder with its contents; a change anywhere shows.
inline std::map<std::string, Bytes> Snapshot(const fs::path& dir) {
    std::map<std::string, Bytes> entries;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = fs::relative(entry.path(), dir).string();
        entries[name] = entry.is_regular_file() ? ReadFile(entry.path()) : Bytes{'/'};
    }
    return entries;
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The RGB raster of a PNG file, after checking it is 8-bit truecolour or
// indexed at 1, 2 or 4 bits (the command line's default for few colours).
inline bool DecodePng(const fs::path& path, LONG& width, LONG& height, Bytes& rgb) {
    const Bytes file = ReadFile(path);
    static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (file.size() < 33 || std::memcmp(file.data(), kSignature, 8) != 0) return false;
    const bool truecolour = file[24] == 8 && file[25] == 2;  // depth, colour type
    const bool indexed = (file[24] == 1 || file[24] == 2 || file[24] == 4) && file[25] == 3;
    if (!(truecolour || indexed) || file[28] != 0) return false;  // and no interlace

    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, file.data(), file.size()) == 0) return false;
    image.format = PNG_FORMAT_RGB;
    rgb.assign(static_cast<std::size_t>(image.width) * image.height * 3, 0);
    const int ok = png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr);
    width = static_cast<LONG>(image.width);
    height = static_cast<LONG>(image.height);
    png_image_free(&image);
    return ok != 0;
}

// Test names from the table's labels.
template <class Case>
inline std::string CaseLabel(const ::testing::TestParamInfo<Case>& param) {
    return param.param.label;
}

// A private scratch folder for each test, where the program runs.
class ScratchTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "dotveil-cli-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    RunResult Run(const std::vector<std::string>& args, RunOptions options = {}) {
        options.cwd = dir_.string();
        return RunCli(args, options);
    }
    void Write(const std::string& name, const Bytes& bytes) { WriteFile(dir_ / name, bytes); }
    Bytes Read(const std::string& name) { return ReadFile(dir_ / name); }

    fs::path dir_;
};

// Checks the usual failure: the status, nothing on stdout, exactly one line
// on stderr that begins "dotveil-cli: <blamed>: " and says something after it.
inline void ExpectOneFailureLine(const RunResult& r, const std::string& blamed, int status = 1) {
    EXPECT_EQ(r.exitCode, status);
    EXPECT_EQ(r.out, "");
    const std::vector<std::string> lines = Lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    const std::string prefix = "dotveil-cli: " + blamed + ": ";
    EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
    EXPECT_GT(lines[0].size(), prefix.size()) << "says what is wrong";
}

// The value after "key": in a one-line JSON object (a string with its quotes).
inline std::string JsonValue(const std::string& json, const std::string& key) {
    const std::string tag = "\"" + key + "\": ";
    const std::size_t at = json.find(tag);
    if (at == std::string::npos) return "<missing>";
    const std::size_t begin = at + tag.size();
    std::size_t end = 0;
    if (json[begin] == '"') {
        end = begin + 1;
        while (end < json.size() && json[end] != '"') end += json[end] == '\\' ? 2u : 1u;
        ++end;
    } else if (json[begin] == '[') {
        end = json.find(']', begin) + 1;
    } else {
        end = json.find_first_of(",}", begin);
    }
    return json.substr(begin, end - begin);
}

}  // namespace clitest
