// How dotveil-cli reads its arguments: every mistake is one line of the
// program's own, naming the option and what it wants, then the command's
// hint; the forms GNU tools accept are accepted; and every option that any
// command's help lists keeps to this, found from the help itself.

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli/CliHarness.h"
#include "tests/image/BmpBuilder.h"

namespace {

using namespace clitest;

// Gives the tests a scratch folder with a 13 x 17 cover, a 5 x 7 watermark and an empty output
// folder. The sizes matter: a pixel limit and a --mark-size below are chosen to fit them.
class CliArgs : public ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        Write("cover.bmp", testbmp::Pattern24(13, 17));
        Write("wm.bmp", testbmp::Pattern8(5, 7));
        fs::create_directory(dir_ / "out");
    }
};

// Status 2, nothing on stdout, exactly the problem line and the hint.
void ExpectUsage(const RunResult& r, const std::string& problem, const std::string& command) {
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    // With the command "embed" this reads "Try 'dotveil-cli embed --help' ..."; an empty command
    // leaves out the word and its space. Comparing the whole of stderr also catches any extra
    // line.
    const std::string hint = "Try 'dotveil-cli " + (command.empty() ? "" : command + " ") + "--help' for more information.";
    EXPECT_EQ(r.err, "dotveil-cli: " + problem + "\n" + hint + "\n");
}

TEST_F(CliArgs, MistakesAreOneLineNamingTheOptionAndWhatItWants) {
    const std::string jobs = "--jobs wants a whole number from 0 to 4096 (0: one per core), not ";
    const std::string pixels = "--max-pixels wants a whole number of pixels (0: no limit), not ";
    struct Case {
        std::vector<std::string> args;
        std::string problem;
    };
    const Case cases[] = {
        {{"embed", "-j", "abc", "-o", "out", "cover.bmp", "wm.bmp"}, jobs + "'abc'"},
        {{"embed", "-j", "4097", "-o", "out", "cover.bmp", "wm.bmp"}, jobs + "'4097'"},
        {{"embed", "--jobs=-1", "-o", "out", "cover.bmp", "wm.bmp"}, jobs + "'-1'"},
        {{"embed", "-j", "-o", "out", "cover.bmp", "wm.bmp"}, jobs + "'-o'"},
        {{"embed", "cover.bmp", "wm.bmp", "x.png", "-j"}, "--jobs needs a whole number from 0 to 4096 (0: one per core)"},
        // Decimal digits only: no other base, sign, exponent or space, and nothing wrapped.
        {{"embed", "--max-pixels", "0x10", "cover.bmp", "wm.bmp", "x.png"}, pixels + "'0x10'"},
        {{"embed", "--max-pixels", "1e3", "cover.bmp", "wm.bmp", "x.png"}, pixels + "'1e3'"},
        {{"embed", "--max-pixels", "+5", "cover.bmp", "wm.bmp", "x.png"}, pixels + "'+5'"},
        {{"embed", "--max-pixels", " 5", "cover.bmp", "wm.bmp", "x.png"}, pixels + "' 5'"},
        {{"embed", "--max-pixels=", "cover.bmp", "wm.bmp", "x.png"}, pixels + "''"},
        {{"embed", "--max-pixels", "18446744073709551617", "cover.bmp", "wm.bmp", "x.png"},
         pixels + "'18446744073709551617'"},
        {{"embed", "--format", "gif", "cover.bmp", "wm.bmp", "x.png"}, "--format wants png or bmp, not 'gif'"},
        {{"reveal", "--scale", "0", "cover.bmp", "x.png"}, "--scale wants a whole number from 1 to 64, not '0'"},
        {{"reveal", "--scale", "99999999999999999999", "cover.bmp", "x.png"},
         "--scale wants a whole number from 1 to 64, not '99999999999999999999'"},
        {{"embed", "--fast=yes", "cover.bmp", "wm.bmp", "x.png"}, "--fast takes no value"},
        {{"embed", "-o"}, "--output-dir needs a folder"},
        {{"embed", "-o", "", "cover.bmp", "wm.bmp"}, "--output-dir wants a folder, not ''"},
        {{"extract", "--mark=", "cover.bmp", "x.png"}, "--mark wants the watermark's file, not ''"},
        {{"embed", "--f", "cover.bmp", "wm.bmp", "x.png"}, "'--f' is short for more than one option: --format, --fast or --force"},
        {{"embed", "--quality=9", "cover.bmp", "wm.bmp", "x.png"}, "unknown option '--quality'"},
        {{"embed", "-x", "cover.bmp", "wm.bmp", "x.png"}, "unknown option '-x'"},
        {{"embed", "--scale", "2", "cover.bmp", "wm.bmp", "x.png"}, "unknown option '--scale'"},
        // A mistake wins over help, wherever help stands; help takes no value either.
        {{"reveal", "--help=x", "cover.bmp", "x.png"}, "--help takes no value"},
        {{"embed", "--bogus", "--help"}, "unknown option '--bogus'"},
        {{"embed", "--help", "--jobs=x"}, jobs + "'x'"},
        // An empty name begins every option's name but is none of them.
        {{"embed", "--=x", "cover.bmp", "wm.bmp", "x.png"}, "unknown option '--=x'"},
        // Standard input twice, whichever operands name it.
        {{"embed", "-", "-", "x.png"}, "standard input (\"-\") can be read only once"},
        {{"extract", "-", "--mark", "-"}, "standard input (\"-\") can be read only once"},
        // The batch's own mistakes carry the batch's hint, not the single cover's usage.
        {{"embed", "-o", "out", "wm.bmp"}, "embed --output-dir needs at least one COVER and the WATERMARK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.problem);
        const auto before = Snapshot(dir_);
        ExpectUsage(Run(c.args), c.problem, c.args[0]);
        EXPECT_EQ(Snapshot(dir_), before);
    }
    ExpectUsage(Run({"--version", "--verbose"}), "unknown option '--verbose'", "");
    ExpectUsage(Run({"hide", "cover.bmp"}), "unknown command 'hide'", "");
    ExpectUsage(Run({"--=", "--help"}), "unknown option '--='", "");
    ExpectUsage(Run({"hide", "--help"}), "unknown command 'hide'", "");
}

TEST_F(CliArgs, TheFormsGnuToolsAcceptAreAccepted) {
    struct Case {
        const char* label;
        std::vector<std::string> args;
        const char* written;  // must appear
        bool bitmap;          // ... as a bitmap, else as PNG
    };
    // Names outside "out" differ from case to case, because only that folder is emptied between
    // runs.
    const Case cases[] = {
        {"jobs_zero_is_one_per_core", {"embed", "-j", "0", "-o", "out", "cover.bmp", "wm.bmp"}, "out/cover.png", false},
        {"short_value_joined", {"embed", "-j0", "-oout", "cover.bmp", "wm.bmp"}, "out/cover.png", false},
        {"long_value_joined", {"embed", "--jobs=2", "--output-dir=out", "cover.bmp", "wm.bmp"}, "out/cover.png", false},
        {"unambiguous_prefixes", {"embed", "--jo", "1", "--out", "out", "--form", "bmp", "cover.bmp", "wm.bmp"},
         "out/cover.bmp", true},
        {"the_last_of_a_repeated_option", {"embed", "--format", "png", "--format=bmp", "cover.bmp", "wm.bmp", "a.png"},
         "a.png", true},
        {"options_after_the_operands", {"embed", "cover.bmp", "wm.bmp", "b", "--form", "png", "--fast"}, "b", false},
        {"a_value_that_looks_like_an_option", {"extract", "--folded", "-f.png", "--mark-size=5x7", "cover.bmp", "p.png"},
         "-f.png", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const RunResult r = Run(c.args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const Bytes written = Read(c.written);
        ASSERT_GE(written.size(), 2u);
        // Bitmap files begin with the letters BM. The check works both ways: cases marked as
        // bitmaps must have them and the others must not, so the format is judged by content even
        // for the output "b", which has no extension.
        EXPECT_EQ(written[0] == 'B' && written[1] == 'M', c.bitmap);
        // Several cases write out/cover.png; without a fresh folder, a file left by one could
        // satisfy the next.
        fs::remove_all(dir_ / "out");
        fs::create_directory(dir_ / "out");
    }
    // A prefix counts as the option it stands for: 221 pixels are over 220.
    const RunResult limited = Run({"embed", "--max-pix", "220", "cover.bmp", "wm.bmp", "c.png"});
    // The complaint is about the cover, which shows that the prefix was understood: an unknown or
    // ambiguous option would give the usage error with its hint.
    ExpectOneFailureLine(limited, "cover.bmp");
    // After "--" nothing is an option.
    fs::copy_file(dir_ / "cover.bmp", dir_ / "-j");
    // Here "-j" is the cover's file name. Without the "--" it would be the jobs option and take
    // wm.bmp as its value.
    EXPECT_EQ(Run({"embed", "--", "-j", "wm.bmp", "d.png"}).exitCode, 0);
}

// Every command the program's help lists, and every option each command's help
// lists, found from the help text, so an option added later is held to the
// same wording without a case of its own here.
std::vector<std::string> ListedCommands(const std::string& help) {
    std::vector<std::string> commands;
    const std::size_t start = help.find("\nCommands:\n");
    // The ASSERT_ macros need a function returning void, so a helper that returns a list can only
    // record the failure and go on.
    EXPECT_NE(start, std::string::npos) << help;
    // 11 is the length of the heading with its two line breaks, which puts the position on the
    // first entry.
    std::size_t at = start + 11;
    // The list ends at the first line that is not indented by two spaces.
    while (at < help.size() && help.compare(at, 2, "  ") == 0) {
        const std::size_t end = help.find('\n', at);
        // The name runs from column 2 to the next space: in "  embed  ..." that space is at column
        // 7, giving 5 characters.
        commands.push_back(help.substr(at + 2, help.find(' ', at + 2) - at - 2));
        at = end + 1;
    }
    return commands;
}

struct ListedOption {
    std::string name;
    bool takesValue;
};

std::vector<ListedOption> ListedOptions(const std::string& help) {
    std::vector<ListedOption> options;
    // Group 1 is the long name and group 2 a value word after a single space; two spaces must then
    // set off the description. "  -j, --jobs N  ..." gives --jobs with a value, while "  --fast
    // ..." leaves group 2 unmatched and counts as a flag. Lines of another shape are passed over,
    // so a change in the help's layout shows up here.
    const std::regex line(R"(^ +(?:-[A-Za-z], )?(--[a-z][-a-z]*)( \S+)?  )");
    for (const std::string& text : Lines(help)) {
        std::smatch match;
        if (std::regex_search(text, match, line) && match[1] != "--help") {
            options.push_back(ListedOption{match[1], match[2].matched});
        }
    }
    return options;
}

// Operands for a command's first usage line: the fixtures for its inputs, a
// fresh name for its output.
std::vector<std::string> OperandsFor(const std::string& help, const std::string& command) {
    std::vector<std::string> operands;
    // Relies on the usage being the first line of the help. "Usage: dotveil-cli capacity COVER
    // [OUTPUT]" gives cover.bmp and o.png.
    const std::string usage = Lines(help).at(0);
    std::size_t at = usage.find(" " + command + " ");
    EXPECT_NE(at, std::string::npos) << usage;
    // Steps over the command and the space on either side of it.
    at += command.size() + 2;
    while (at < usage.size()) {
        std::size_t end = usage.find(' ', at);
        if (end == std::string::npos) end = usage.size();
        std::string word = usage.substr(at, end - at);
        at = end + 1;
        // Strips the brackets of an optional operand: "[OUTPUT]" has its closing bracket at 7, so
        // 6 characters are kept. A word without a closing bracket keeps everything after the
        // opening one.
        if (word.front() == '[') word = word.substr(1, word.find(']') - 1);
        // The first option in the usage line ends the operands.
        if (word.empty() || word.front() == '-') break;
        // Any name other than these two is taken to be an input image and gets the cover.
        operands.push_back(word == "WATERMARK" ? "wm.bmp" : word == "OUTPUT" ? "o.png" : "cover.bmp");
    }
    return operands;
}

TEST_F(CliArgs, EveryListedOptionSpeaksTheProgramsWords) {
    // Words of the parsing library, which must never reach the user.
    const std::vector<std::string> foreign = {"Value ", "required", "Could not convert", "not in range", "At Most",
                                              "{", "TEXT", "INT"};
    const std::vector<std::string> commands = ListedCommands(Run({"--help"}).out);
    // Guards against a scan that finds too little, since the loops below would then pass without
    // testing anything. The check for empty options does the same for each command.
    ASSERT_GE(commands.size(), 4u);
    for (const std::string& command : commands) {
        const std::string help = Run({command, "--help"}).out;
        const std::vector<ListedOption> options = ListedOptions(help);
        ASSERT_FALSE(options.empty()) << command;
        const std::vector<std::string> operands = OperandsFor(help, command);
        for (const ListedOption& option : options) {
            // Builds a command line with the option before the operands or, with last, behind
            // them. At the end no word follows, so an option that wants a value cannot take an
            // operand for it.
            const auto with = [&](const std::string& given, bool last) {
                std::vector<std::string> args{command};
                if (!last) args.push_back(given);
                args.insert(args.end(), operands.begin(), operands.end());
                if (last) args.push_back(given);
                return args;
            };
            std::vector<std::vector<std::string>> tries;
            if (option.takesValue) {
                // Covers an empty value, letters, a sign, another base, an exponent and a number
                // past 64 bits. An option that takes free text may accept some of these, which the
                // exit status sorts out below.
                for (const char* bad : {"", "abc", "-1", "0x10", "1e3", "18446744073709551617"}) {
                    tries.push_back(with(option.name + "=" + bad, false));
                }
                tries.push_back(with(option.name, true));  // no value at all
            } else {
                // A flag has no bad value to try, so it is given one where none belongs.
                tries.push_back(with(option.name + "=1", false));
            }
            for (const std::vector<std::string>& args : tries) {
                SCOPED_TRACE(args[0] + " " + args[1] + " ... " + args.back());
                const RunResult r = Run(args);
                // Checked before the exit status, so a run that accepts the value or fails later
                // is held to the program's wording too.
                for (const std::string& word : foreign) EXPECT_EQ(r.err.find(word), std::string::npos) << r.err;
                if (r.exitCode != 2) continue;  // a value the option takes (a file name, say)
                const std::vector<std::string> lines = Lines(r.err);
                // A usage error is the problem line and the hint, nothing more. This must stop the
                // test on failure, because both lines are indexed next.
                ASSERT_EQ(lines.size(), 2u) << r.err;
                EXPECT_EQ(lines[0].rfind("dotveil-cli: ", 0), 0u) << r.err;
                EXPECT_NE(lines[0].find(option.name), std::string::npos) << "names the option: " << r.err;
                EXPECT_EQ(lines[1], "Try 'dotveil-cli " + command + " --help' for more information.");
            }
        }
    }
}

}  // namespace
