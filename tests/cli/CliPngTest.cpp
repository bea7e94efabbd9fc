// The command line's PNG writers: the parallel one by default (a palette of
// the halftone's colours), libpng on request with the window's very bytes,
// --fast, --palette and --truecolour; every form holds the pixels of the
// window's file.

#include <png.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli/CliHarness.h"
#include "tests/cli/WindowSaves.h"
#include "tests/image/BmpBuilder.h"

namespace {

using namespace clitest;

// Any PNG as red-green-blue rows, and its IHDR's depth and colour type.
struct Decoded {
    bool ok = false;
    int depth = 0;
    int colourType = 0;
    Bytes rgb;
};

Decoded DecodeAny(const Bytes& file) {
    Decoded out;
    if (file.size() < 33) return out;
    out.depth = file[24];
    out.colourType = file[25];
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, file.data(), file.size()) == 0) return out;
    image.format = PNG_FORMAT_RGB;
    out.rgb.assign(static_cast<std::size_t>(image.width) * image.height * 3, 0);
    out.ok = png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr) != 0;
    png_image_free(&image);
    return out;
}

class CliPng : public ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        // Large enough for several parts of the parallel writer.
        Write("cover.bmp", testbmp::Pattern24(701, 421));
        Write("wm.bmp", testbmp::Pattern8(23, 19));
        ASSERT_NO_FATAL_FAILURE(SaveAsTheWindow(dir_, "cover.bmp", "wm.bmp"));
        window_ = DecodeAny(Read("window.png"));
        ASSERT_TRUE(window_.ok);
    }

    Decoded window_;
};

TEST_F(CliPng, EveryWriterHoldsTheWindowsPixelsAndLibpngItsBytes) {
    struct Case {
        const char* label;
        std::vector<std::string> options;
        int depth;
        int colourType;
        const char* sameBytesAs;  // the window's file with these bytes, or null
    };
    const Case cases[] = {
        {"parallel by default: 8 colours, 4 bits", {}, 4, 3, nullptr},
        {"parallel by name", {"--png-writer", "parallel"}, 4, 3, nullptr},
        {"parallel, fast", {"--fast"}, 4, 3, nullptr},
        {"palette", {"--palette"}, 4, 3, nullptr},
        {"palette, fast", {"--palette", "--fast"}, 4, 3, nullptr},
        {"truecolour", {"--truecolour"}, 8, 2, nullptr},
        {"truecolour, fast", {"--truecolour", "--fast"}, 8, 2, nullptr},
        {"libpng", {"--png-writer", "libpng"}, 8, 2, "window.png"},
        {"libpng, truecolour", {"--png-writer", "libpng", "--truecolour"}, 8, 2, "window.png"},
        {"libpng, fast", {"--png-writer=libpng", "--fast"}, 8, 2, "window-fast.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> args = {"embed"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"cover.bmp", "wm.bmp", "out.png"});
        const RunResult r = Run(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const Bytes file = Read("out.png");
        const Decoded decoded = DecodeAny(file);
        ASSERT_TRUE(decoded.ok);
        EXPECT_EQ(decoded.depth, c.depth);
        EXPECT_EQ(decoded.colourType, c.colourType);
        EXPECT_EQ(decoded.rgb, window_.rgb);
        if (c.sameBytesAs != nullptr) {
            EXPECT_EQ(file, Read(c.sameBytesAs));
        }
    }
    // Truecolour unfiltered no larger than libpng's, the palette much smaller.
    ASSERT_EQ(Run({"embed", "--truecolour", "cover.bmp", "wm.bmp", "truecolour.png"}).exitCode, 0);
    ASSERT_EQ(Run({"embed", "cover.bmp", "wm.bmp", "palette.png"}).exitCode, 0);
    const double window = static_cast<double>(Read("window.png").size());
    EXPECT_LE(static_cast<double>(Read("truecolour.png").size()), window);
    EXPECT_LE(static_cast<double>(Read("palette.png").size()), 0.8 * window);
}

// The same writers to standard output and into a folder of outputs.
TEST_F(CliPng, StandardOutputAndBatchesUseTheSameWriters) {
    Write("stdout.png", {});  // standard output is opened, not created
    RunOptions toFile;
    toFile.stdoutPath = (dir_ / "stdout.png").string();
    ASSERT_EQ(Run({"embed", "--palette", "cover.bmp", "wm.bmp", "-"}, toFile).exitCode, 0);
    ASSERT_EQ(Run({"embed", "--palette", "cover.bmp", "wm.bmp", "alone.png"}).exitCode, 0);
    EXPECT_EQ(Read("stdout.png"), Read("alone.png"));
    fs::create_directory(dir_ / "out");
    ASSERT_EQ(Run({"embed", "--palette", "--output-dir", "out", "cover.bmp", "wm.bmp"}).exitCode, 0);
    EXPECT_EQ(Read("out/cover.png"), Read("alone.png"));
}

// A picture of more than 16 colours cannot have a palette: one line,
// and any file there stays as it was; the wrong pairs are usage errors.
TEST_F(CliPng, APaletteOfTooManyColoursAndWrongOptionsAreRefused) {
    Write("kept.png", Bytes{'o', 'l', 'd'});
    const RunResult r = Run({"reveal", "--palette", "cover.bmp", "kept.png"});
    ExpectOneFailureLine(r, "kept.png");
    EXPECT_NE(r.err.find("more than 16 colours"), std::string::npos) << r.err;
    EXPECT_EQ(Read("kept.png"), (Bytes{'o', 'l', 'd'}));
    // Without --palette the same picture is written in truecolour.
    ASSERT_EQ(Run({"reveal", "cover.bmp", "many.png"}).exitCode, 0);
    const Decoded many = DecodeAny(Read("many.png"));
    ASSERT_TRUE(many.ok);
    EXPECT_EQ(many.depth, 8);
    EXPECT_EQ(many.colourType, 2);

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"embed", "--palette", "--png-writer", "libpng", "cover.bmp", "wm.bmp", "x.png"},
          std::vector<std::string>{"embed", "--png-writer", "libpng", "--palette", "cover.bmp", "wm.bmp", "x.png"},
          std::vector<std::string>{"embed", "--palette", "--truecolour", "cover.bmp", "wm.bmp", "x.png"},
          std::vector<std::string>{"embed", "--png-writer", "zopfli", "cover.bmp", "wm.bmp", "x.png"}}) {
        const RunResult usage = Run(args);
        EXPECT_EQ(usage.exitCode, 2) << usage.err;
        EXPECT_FALSE(fs::exists(dir_ / "x.png"));
    }
}

}  // namespace
