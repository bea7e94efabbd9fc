// embed over many covers: each written as one embed alone would write it, a
// failing cover reported while the others are done, bad batches refused
// before any work, the progress line only on a terminal; and --fast.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli/CliHarness.h"
#include "tests/cli/WindowSaves.h"
#include "tests/image/BmpBuilder.h"
#include "tests/image/PngBuilder.h"

namespace {

using namespace clitest;
using testpng::PngForm;

// Runs embed over several covers at once in a scratch folder and holds the results against
// single-cover runs. The fixture lays down three good covers, a bitmap of zero width that has to
// fail, and a watermark. Alone produces the reference bytes for one cover and OutFolder collects
// what a batch left in out, so the two can be compared as maps from file name to content. Refused
// batches are checked the other way round: a snapshot of the scratch folder must be the same
// before and after. The last test leaves batches aside and compares PNGs from the command line
// with those of the window's save.
class CliBatch : public ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        Write("a.bmp", testbmp::Pattern24(13, 17));
        Write("b.png", testpng::BuildPng(PngForm{"rgba", 11, 9, PNG_COLOR_TYPE_RGB_ALPHA, 8}));
        Write("c.bmp", testbmp::Pattern8(21, 6));
        testbmp::BmpFields zeroWidth;
        zeroWidth.width = 0;
        Write("broken.bmp", testbmp::BuildBmp(zeroWidth));
        Write("wm.bmp", testbmp::Pattern8(5, 7));
        fs::create_directory(dir_ / "out");
    }

    // What embedding the cover alone writes, in the given format.
    Bytes Alone(const std::string& cover, const std::string& ext) {
        // Keeps the cover's full name and adds the output's extension, which selects the format:
        // b.png as a bitmap becomes "alone-b.png.bmp".
        const std::string name = "alone-" + cover + "." + ext;
        const RunResult r = Run({"embed", cover, "wm.bmp", name});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        Bytes bytes = Read(name);
        // Removed once its bytes are in memory, so reference files do not pile up beside the
        // fixtures.
        fs::remove(dir_ / name);
        return bytes;
    }

    std::map<std::string, Bytes> OutFolder() { return Snapshot(dir_ / "out"); }
};

TEST_F(CliBatch, EveryGoodCoverIsWrittenAsAloneAndTheBadOneReported) {
    struct Case {
        const char* label;
        std::vector<std::string> options;
        const char* ext;
    };
    const Case cases[] = {
        {"all_cores", {}, "png"},
        {"one_job", {"-j", "1"}, "png"},
        {"three_jobs", {"--jobs=3"}, "png"},
        {"more_jobs_than_covers", {"-j", "64"}, "png"},
        {"bitmaps", {"--format", "bmp"}, "bmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::map<std::string, Bytes> expected;
        for (const std::string cover : {"a", "b", "c"}) {
            // Keyed by the name the batch should give: for b in the bitmap case, Alone reads b.png
            // and the result is expected as b.bmp.
            expected[cover + "." + c.ext] = Alone(cover + (cover == "b" ? ".png" : ".bmp"), c.ext);
        }
        // Each case starts from an empty folder; otherwise the PNGs of the earlier cases would
        // still be there when the bitmap case compares the whole folder.
        fs::remove_all(dir_ / "out");
        fs::create_directory(dir_ / "out");
        std::vector<std::string> args = {"embed", "--output-dir", "out"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        // The broken cover stands second, so good covers must be written both before and after it.
        // The last operand is the watermark.
        args.insert(args.end(), {"a.bmp", "broken.bmp", "b.png", "c.bmp", "wm.bmp"});
        const RunResult r = Run(args);
        ExpectOneFailureLine(r, "broken.bmp");
        EXPECT_EQ(OutFolder(), expected);  // nothing for the broken one, no temporary file
    }
}

TEST_F(CliBatch, AllGoodIsQuietAndSucceeds) {
    const RunResult r = Run({"embed", "-o", "out/", "a.bmp", "b.png", "c.bmp", "wm.bmp"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "") << "no progress line when stderr is not a terminal";
    EXPECT_EQ(OutFolder().size(), 3u);
}

TEST_F(CliBatch, OnATerminalAProgressLineCountsTheFiles) {
    RunOptions options;
    options.stderrTerminal = true;
    const RunResult r = Run({"embed", "-o", "out", "-j", "2", "a.bmp", "broken.bmp", "c.bmp", "wm.bmp"}, options);
    if (r.noTerminal) GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
    EXPECT_EQ(r.exitCode, 1);
    // Updated in place, the failure on a line of its own, a newline at the end
    // (which the terminal shows as "\r\n").
    EXPECT_NE(r.err.find("\r0/3 files"), std::string::npos) << r.err;
    // The broken cover counts as done too, so the line reaches 3/3 although only two files are
    // written.
    EXPECT_NE(r.err.find("\r3/3 files\r\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("dotveil-cli: broken.bmp: "), std::string::npos) << r.err;
    // The final count with its line end is 11 characters, so nothing may follow it, not even the
    // failure's message.
    EXPECT_EQ(r.err.substr(r.err.size() - 11), "3/3 files\r\n") << r.err;
}

TEST_F(CliBatch, BadBatchesAreRefusedBeforeAnyWork) {
    fs::create_directory(dir_ / "sub");
    // A second cover from another folder whose output would also be out/a.png; the inputs' names
    // differ, but the outputs' names clash.
    fs::copy_file(dir_ / "a.bmp", dir_ / "sub" / "a.png");
    struct Case {
        const char* label;
        std::vector<std::string> args;
        int status;
        const char* blamed;  // for status 1
    };
    // Where broken.bmp comes last it is the watermark, so its failure ends the whole batch instead
    // of costing one cover.
    const Case cases[] = {
        {"same_name_twice", {"embed", "-o", "out", "a.bmp", "sub/a.png", "wm.bmp"}, 2, nullptr},
        {"cover_from_stdin", {"embed", "-o", "out", "-", "wm.bmp"}, 2, nullptr},
        {"watermark_only", {"embed", "-o", "out", "wm.bmp"}, 2, nullptr},
        {"empty_folder_name", {"embed", "-o", "", "a.bmp", "wm.bmp"}, 2, nullptr},
        {"no_such_parent", {"embed", "-o", "nowhere/deeper", "a.bmp", "wm.bmp"}, 1, "nowhere/deeper"},
        // A folder that would be made is not made for a batch that fails first.
        {"new_folder_watermark_fails", {"embed", "-o", "new", "a.bmp", "broken.bmp"}, 1, "broken.bmp"},
        {"folder_is_a_file", {"embed", "-o", "a.bmp", "c.bmp", "wm.bmp"}, 1, "a.bmp"},
        {"watermark_fails", {"embed", "-o", "out", "a.bmp", "broken.bmp"}, 1, "broken.bmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto before = Snapshot(dir_);
        const RunResult r = Run(c.args);
        // Status 2 is a usage mistake and points to the help; status 1 is a failure at run time,
        // whose one line must name the blamed file or folder.
        if (c.status == 2) {
            EXPECT_EQ(r.exitCode, 2);
            EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
        } else {
            ExpectOneFailureLine(r, c.blamed);
        }
        EXPECT_EQ(Snapshot(dir_), before);
    }
    // A missing folder whose parent exists is made, as mkdir makes one.
    const RunResult made = Run({"embed", "-o", "sub/made/", "a.bmp", "wm.bmp"});
    EXPECT_EQ(made.exitCode, 0) << made.err;
    EXPECT_TRUE(fs::is_regular_file(dir_ / "sub" / "made" / "a.png"));
}

TEST_F(CliBatch, FastPngsHoldTheSamePixelsAndLibpngGivesTheWindowsSave) {
    Write("noise.bmp", testbmp::Pattern24(97, 61));
    ASSERT_EQ(Run({"embed", "--png-writer", "libpng", "noise.bmp", "wm.bmp", "slow.png"}).exitCode, 0);
    ASSERT_EQ(Run({"embed", "--png-writer", "libpng", "--fast", "noise.bmp", "wm.bmp", "fast.png"}).exitCode, 0);

    // A fatal failure inside the helper would only return from the helper; this stops the test
    // before it reads window files that may not exist.
    ASSERT_NO_FATAL_FAILURE(SaveAsTheWindow(dir_, "noise.bmp", "wm.bmp"));

    EXPECT_EQ(Read("slow.png"), Read("window.png"));
    EXPECT_EQ(Read("fast.png"), Read("window-fast.png"));
    // Shows that --fast really changes the encoding; without it, the equal pixels below would
    // prove nothing.
    EXPECT_NE(Read("fast.png"), Read("slow.png"));
    LONG w1 = 0, h1 = 0, w2 = 0, h2 = 0;
    Bytes slowRgb, fastRgb;
    ASSERT_TRUE(DecodePng(dir_ / "slow.png", w1, h1, slowRgb));
    ASSERT_TRUE(DecodePng(dir_ / "fast.png", w2, h2, fastRgb));
    EXPECT_EQ(slowRgb, fastRgb);
}

}  // namespace
