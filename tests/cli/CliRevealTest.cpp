// reveal: the Detect rule over the whole image, from its top-left pixel, then
// whole-pixel enlargement; the bounds of --scale.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/Dib.h"
#include "image/RgbRaster.h"
#include "tests/cli/CliHarness.h"
#include "tests/image/BmpBuilder.h"
#include "tests/image/PngBuilder.h"

namespace {

using namespace clitest;
using testbmp::Rgb;

// Expected colour of each source pixel whose x + y is even, red first.
constexpr Rgb kBlue{10, 36, 106};

// The pixels of a written PNG or bitmap, top row first.
bool ReadPicture(const fs::path& path, LONG& width, LONG& height, Bytes& rgb) {
    // The comparison is case-sensitive, so only a lower-case .png goes to the PNG decoder; other
    // names are loaded as bitmaps.
    if (path.extension() == ".png") return DecodePng(path, width, height, rgb);
    DibImage image;
    if (LoadDibFile(path.string(), image) != DibLoaded) return false;
    width = image.Width();
    height = image.Height();
    // The sides are widened before multiplying, so the product is not worked out in LONG. The
    // buffer must have its full size before DibToRgb fills it through a bare pointer.
    rgb.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    DibToRgb(image.pBits.get(), width, height, rgb.data());
    return true;
}

class CliReveal : public ScratchTest {};

TEST_F(CliReveal, EvenSquaresTurnBlueOddOnesKeepTheirColourThenWholePixelsGrow) {
    // Both covers are 13 by 17, so one expected size serves every case. The sides differ, so
    // swapped axes would fail the size checks.
    constexpr LONG kWidth = 13;
    constexpr LONG kHeight = 17;
    Write("cover.bmp", testbmp::Pattern24(kWidth, kHeight));
    Write("cover.png", testpng::BuildPng(testpng::PngForm{"rgb", 13, 17, PNG_COLOR_TYPE_RGB, 8}));
    struct Case {
        const char* label;
        std::vector<std::string> args;
        const char* written;
        int scale;
        bool pngInput;
    };
    // The option appears before, between and after the names, and as one argument or two. The name
    // "big" has no extension, so the result is looked for in big.bmp.
    const Case cases[] = {
        {"png", {"reveal", "cover.bmp", "out.png"}, "out.png", 1, false},
        {"bmp", {"reveal", "cover.bmp", "out.bmp"}, "out.bmp", 1, false},
        {"scale_3", {"reveal", "--scale", "3", "cover.bmp", "out.png"}, "out.png", 3, false},
        {"scale_2_bmp", {"reveal", "cover.bmp", "big", "--scale=2"}, "big.bmp", 2, false},
        {"png_input", {"reveal", "cover.png", "out.png", "--scale", "4"}, "out.png", 4, true},
        {"largest_scale", {"reveal", "--scale", "64", "cover.bmp", "out.png", "--fast"}, "out.png", 64, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const RunResult r = Run(c.args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "");
        LONG w = 0;
        LONG h = 0;
        Bytes rgb;
        ASSERT_TRUE(ReadPicture(dir_ / c.written, w, h, rgb));
        ASSERT_EQ(w, kWidth * c.scale);
        ASSERT_EQ(h, kHeight * c.scale);
        // Both loops stop at the fifth wrong pixel, so a broken picture does not flood the log.
        int faults = 0;
        for (LONG y = 0; y < h && faults < 5; ++y) {
            for (LONG x = 0; x < w && faults < 5; ++x) {
                // Integer division leads back to the source pixel: at scale 3, columns 3, 4 and 5
                // all come from source column 1.
                const LONG ix = x / c.scale;
                const LONG iy = y / c.scale;
                const Rgb original =
                    c.pngInput ? testpng::Expected(testpng::PngForm{"rgb", 13, 17, PNG_COLOR_TYPE_RGB, 8},
                                                   static_cast<png_uint_32>(ix), static_cast<png_uint_32>(iy))
                               : testbmp::Pattern(ix, iy);
                // Parity is taken from the source position, not the output one, so a whole
                // enlarged block has one colour. At scale 3, output pixel (4, 2) comes from (1,
                // 0); the sum is odd, so the original colour stays.
                const Rgb expected = (ix + iy) % 2 == 0 ? kBlue : original;
                const std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) +
                                        static_cast<std::size_t>(x)) * 3;
                const Rgb got{rgb[at], rgb[at + 1], rgb[at + 2]};
                if (got != expected) {
                    ++faults;
                    ADD_FAILURE() << "pixel (" << x << ", " << y << ")";
                }
            }
        }
        // Several cases write out.png. Removing it keeps a leftover picture from passing for the
        // next case's output.
        fs::remove(dir_ / c.written);
    }
}

TEST_F(CliReveal, ScaleBounds) {
    Write("cover.bmp", testbmp::Pattern24(5, 3));
    // 0 and 65 lie just outside the accepted range; the largest_scale case above shows that 64
    // still works.
    for (const char* scale : {"0", "65", "-2", "two", ""}) {
        SCOPED_TRACE(scale);
        const RunResult r = Run({"reveal", "--scale", scale, "cover.bmp", "out.png"});
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir_ / "out.png"));
    }
    // 11.2 million pixels wide: 64 times that fits a width, but not the 32-bit size of its row.
    Write("wide.png", testpng::BuildPng(testpng::PngForm{"grey", 11'200'000, 1, PNG_COLOR_TYPE_GRAY, 8}));
    // Taken after the input is written, so a partial or temporary output is the only thing that
    // could change it.
    const auto before = Snapshot(dir_);
    // 64 is a valid scale, so this is a failure blamed on the output and not a usage error. The
    // row would have 716,800,000 pixels, which at three bytes each is 2,150,400,000 bytes, above
    // the signed 32-bit limit of 2,147,483,647.
    const RunResult r = Run({"reveal", "--scale", "64", "wide.png", "out.png"});
    ExpectOneFailureLine(r, "out.png");
    EXPECT_EQ(Snapshot(dir_), before);
}

TEST_F(CliReveal, Arguments) {
    Write("cover.bmp", testbmp::Pattern24(5, 3));
    // Too few names, one too many, an empty name and an unknown format all have to end in the same
    // hint.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"reveal"}, {"reveal", "cover.bmp"}, {"reveal", "cover.bmp", "a.png", "b.png"},
          {"reveal", "", "out.png"}, {"reveal", "--format", "gif", "cover.bmp", "out.png"}}) {
        const RunResult r = Run(args);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find("dotveil-cli reveal --help"), std::string::npos) << r.err;
    }
    const RunResult help = Run({"reveal", "--help"});
    EXPECT_EQ(help.exitCode, 0);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(help.out.rfind("Usage: dotveil-cli reveal IMAGE OUTPUT\n", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("--scale"), std::string::npos);
}

}  // namespace
