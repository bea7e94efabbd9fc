// embed and reveal of a cover file, which is worked on a band of rows at a
// time (a bitmap, and the same pixels as a PNG and a TIFF; a JPEG of its
// own), against the same file from standard input, which is loaded whole:
// the outputs must be the same bytes, for every output form and layout.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/Dib.h"
#include "image/DibWriters.h"
#include "tests/cli/CliHarness.h"
#include "tests/image/BmpBuilder.h"
#include "tests/image/DibTestUtil.h"
#include "tests/image/ScanBuilders.h"

using namespace clitest;

namespace {

struct BandCase {
    std::string label;
    LONG width;
    LONG height;
    WORD bits;
    bool topDown;
    std::vector<std::string> output;  // options and OUTPUT; "-" is standard output
    // "embed"; "embed text" (a QR symbol); "reveal" of the picture itself
    // (many colours), or of its halftone (few: a PNG by bands too).
    std::string command = "embed";
};

class CliBands : public ScratchTest, public ::testing::WithParamInterface<BandCase> {};

TEST_P(CliBands, CoverFileGivesTheWholeLoadsBytes) {
    const BandCase& c = GetParam();
    testbmp::BmpFields f;
    f.width = c.width;
    f.height = c.topDown ? -c.height : c.height;
    f.bitCount = c.bits;
    if (c.bits == 8) {
        f.colourTable = testbmp::Palette256();
        f.pixels = testbmp::Rows8(c.width, c.height, [](LONG x, LONG y) { return static_cast<BYTE>(x * 5 + y * 9); },
                                  c.topDown);
    } else {
        f.pixels = testbmp::Rows24(c.width, c.height, testbmp::Pattern, c.topDown, 0x77);
    }
    Write("cover.bmp", testbmp::BuildBmp(f));
    testbmp::BmpFields mark;
    mark.width = 3;
    mark.height = 2;
    mark.pixels = testbmp::Rows24(3, 2, [](LONG x, LONG y) {
        return (x + y) % 2 == 0 ? testbmp::Rgb{240, 240, 240} : testbmp::Rgb{10, 10, 10};
    });
    Write("mark.bmp", testbmp::BuildBmp(mark));
    if (c.command == "reveal halftone") {
        ASSERT_EQ(Run({"embed", "cover.bmp", "mark.bmp", "halftone.bmp"}).exitCode, 0);
        fs::rename(dir_ / "halftone.bmp", dir_ / "cover.bmp");
    }
    // The same pixels as a PNG (libpng's truecolour) and a TIFF, and a JPEG of them.
    DibImage cover;
    ASSERT_TRUE(LoadDibFile((dir_ / "cover.bmp").string(), cover).Ok());
    ASSERT_TRUE(SaveDib(SaveTarget{(dir_ / "cover.png").string(), SaveFormat::Png}, cover).Ok());
    testscan::TiffForm tiff;
    tiff.width = static_cast<std::uint32_t>(c.width);
    tiff.height = static_cast<std::uint32_t>(c.height);
    tiff.rowsPerStrip = 5;
    const auto pixel = [&cover](int x, int y) { return testbmp::PixelAt(cover, x, y); };
    Write("cover.tif", testscan::EncodeTiff(tiff, pixel));
    testscan::JpegForm jpeg;
    jpeg.width = c.width;
    jpeg.height = c.height;
    jpeg.quality = 90;
    Write("cover.jpg", testscan::EncodeJpeg(jpeg, pixel));

    // The cover's file, or "-" with standard input from the named file.
    const auto run = [&](const std::string& input, const std::string& from) {
        const bool embed = c.command != "reveal" && c.command != "reveal halftone";
        std::vector<std::string> args = {embed ? "embed" : "reveal"};
        if (c.command == "embed text") args.insert(args.end(), {"--text", "band by band"});
        args.insert(args.end(), c.output.begin(), c.output.end() - 1);
        args.push_back(input);
        if (c.command == "embed") args.push_back("mark.bmp");
        args.push_back(c.output.back());
        RunOptions options;
        if (input == "-") options.stdinPath = (dir_ / from).string();
        if (c.output.back() == "-") {
            Write("stdout", {});  // opened for writing as it is
            options.stdoutPath = (dir_ / "stdout").string();
        }
        const RunResult r = Run(args, options);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return Read(c.output.back() == "-" ? "stdout" : c.output.back());
    };
    const Bytes whole = run("-", "cover.png");
    EXPECT_FALSE(whole.empty());
    for (const char* input : {"cover.bmp", "cover.png", "cover.tif"}) EXPECT_EQ(run(input, ""), whole) << input;
    EXPECT_EQ(run("cover.jpg", ""), run("-", "cover.jpg"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliBands,
    ::testing::Values(BandCase{"OddSizeToBmp", 37, 23, 24, false, {"out.bmp"}},
                      BandCase{"OnePixelToBmp", 1, 1, 24, false, {"out.bmp"}},
                      BandCase{"TopDown8BitToPng", 29, 31, 8, true, {"out.png"}},
                      BandCase{"ToTruecolourPng", 37, 23, 24, false, {"--truecolour", "out.png"}},
                      BandCase{"FastPngToStdout", 37, 23, 24, false, {"--fast", "-"}},
                      BandCase{"BmpToStdout", 37, 23, 24, true, {"--format", "bmp", "-"}},
                      BandCase{"WithDpi", 13, 9, 24, false, {"--dpi", "300", "out.png"}},
                      BandCase{"RevealToBmp", 37, 23, 24, true, {"out.bmp"}, "reveal"},
                      BandCase{"RevealManyColoursToPng", 37, 23, 24, false, {"out.png"}, "reveal"},
                      BandCase{"RevealHalftoneToPng", 37, 23, 24, false, {"out.png"}, "reveal halftone"},
                      BandCase{"RevealHalftoneToStdout", 29, 31, 8, true, {"--fast", "-"}, "reveal halftone"},
                      BandCase{"RevealScaledToBmp", 37, 23, 24, true, {"--scale", "3", "out.bmp"}, "reveal"},
                      BandCase{"RevealHalftoneScaledToPng", 29, 31, 24, false, {"--scale", "2", "out.png"},
                               "reveal halftone"},
                      // Bands that end inside the copies of a row (of 1392 and 172 rows).
                      BandCase{"RevealHalftoneScaledInsideRowsToBmp", 401, 301, 24, false,
                               {"--scale", "5", "out.bmp"}, "reveal halftone"},
                      BandCase{"RevealHalftoneScaledInsideRowsToPng", 401, 301, 24, false,
                               {"--scale", "5", "out.png"}, "reveal halftone"},
                      BandCase{"TextToBmp", 201, 199, 24, false, {"out.bmp"}, "embed text"},
                      BandCase{"TextToPng", 203, 197, 24, false, {"out.png"}, "embed text"}),
    CaseLabel<BandCase>);

}  // namespace
