// capacity: the share of blocks that carry a bit, the histogram and the heat
// map over a cover of known blocks; wrong arguments and unreadable files.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli/CliHarness.h"
#include "tests/image/BmpBuilder.h"

namespace {

using namespace clitest;
using testbmp::Rgb;

class CliCapacity : public ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        // Three uniform blocks and a partial one: 128 (all 48 samples differ),
        // 5 (none), 64 (24), and at the right a 1-pixel-wide block of 128
        // (its 4 pixels at matrix column 0: all 12 samples differ).
        testbmp::BmpFields s;
        s.width = 13;
        s.height = 4;
        s.pixels = testbmp::Rows24(13, 4, [](LONG x, LONG) {
            const BYTE values[4] = {128, 5, 64, 128};
            const BYTE v = values[x / 4];
            return Rgb{v, v, v};
        });
        Write("cover.bmp", testbmp::BuildBmp(s));
    }
};

TEST_F(CliCapacity, ShareHistogramAndHeatMap) {
    const RunResult r = Run({"capacity", "cover.bmp", "heat.png", "--scale", "3"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = Lines(r.out);
    const std::vector<std::string> expected = {
        "blocks: 4, with a bit: 3 (75.0%)",
        "samples that differ between bit 0 and bit 1, per block (of 48):",
        "   0: 1 block (25.0%)",
        "  12: 1 block (25.0%)",
        "  24: 1 block (25.0%)",
        "  48: 1 block (25.0%)",
        "longest text (bytes of UTF-8; ASCII takes one a character), as a QR symbol tiled at least 2 x 2:",
        "  L: 0 (the cover is too small)",
        "  M: 0 (the cover is too small)",
        "  Q: 0 (the cover is too small)",
        "  H: 0 (the cover is too small)",
    };
    EXPECT_EQ(lines, expected) << r.out;

    LONG width = 0;
    LONG height = 0;
    Bytes rgb;
    ASSERT_TRUE(DecodePng(dir_ / "heat.png", width, height, rgb));
    ASSERT_EQ(width, 12);
    ASSERT_EQ(height, 3);
    auto at = [&](LONG x) { return Rgb{rgb[3 * static_cast<std::size_t>(x)], rgb[3 * static_cast<std::size_t>(x) + 1],
                                       rgb[3 * static_cast<std::size_t>(x) + 2]}; };
    EXPECT_EQ(at(0), (Rgb{255, 255, 255}));  // 48: white
    EXPECT_EQ(at(3), (Rgb{0, 0, 0}));        // nothing: black
    const Rgb half = at(6);
    const Rgb quarter = at(9);
    EXPECT_EQ(half.r, 255);  // 24: past red towards yellow
    EXPECT_GT(half.g, 0);
    EXPECT_EQ(half.b, 0);
    EXPECT_GT(quarter.r, 0);  // 12: a darker red
    EXPECT_EQ(quarter.b, 0);
    EXPECT_LT(quarter.g, half.g);
    for (LONG x = 0; x < width; ++x) EXPECT_EQ(at(x), at(x - x % 3)) << x;  // whole pixels

    // Without OUTPUT only the figures; with "-" the picture takes standard
    // output and the figures standard error.
    const RunResult figures = Run({"capacity", "cover.bmp"});
    EXPECT_EQ(figures.exitCode, 0);
    EXPECT_EQ(figures.out, r.out);
    RunOptions toFile;
    toFile.stdoutPath = (dir_ / "stdout.png").string();
    WriteFile(dir_ / "stdout.png", {});
    const RunResult piped = Run({"capacity", "cover.bmp", "-"}, toFile);
    ASSERT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_EQ(piped.err, r.out);
    ASSERT_TRUE(DecodePng(dir_ / "stdout.png", width, height, rgb));
    EXPECT_EQ(width, 4);
}

TEST_F(CliCapacity, WrongArgumentsAndUnreadableFiles) {
    Write("text.txt", Bytes{'n', 'o'});
    const auto before = Snapshot(dir_);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"capacity"}, {"capacity", "cover.bmp", "a.png", "b.png"}, {"capacity", ""},
          {"capacity", "cover.bmp", ""}, {"capacity", "cover.bmp", "heat.png", "--scale", "65"},
          {"capacity", "cover.bmp", "--mark", "x.bmp"}}) {
        const RunResult r = Run(args);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find("dotveil-cli capacity --help"), std::string::npos) << r.err;
    }
    ExpectOneFailureLine(Run({"capacity", "missing.bmp"}), "missing.bmp");
    ExpectOneFailureLine(Run({"capacity", "text.txt", "heat.png"}), "text.txt");
    EXPECT_EQ(Snapshot(dir_), before);
    const RunResult help = Run({"capacity", "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.rfind("Usage: dotveil-cli capacity COVER [OUTPUT]\n", 0), 0u) << help.out;
}

}  // namespace
