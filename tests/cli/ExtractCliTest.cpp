// extract: embed then read the plane back, with a mark (found, not found, a
// cropped copy), with a fold size, the figures as lines and as JSON, the
// picture on standard output; wrong arguments and unreadable files.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli/CliHarness.h"
#include "tests/image/BmpBuilder.h"
#include "tests/image/ScanBuilders.h"

namespace {

using namespace clitest;
using testbmp::Rgb;

constexpr LONG kCoverWidth = 97;  // 25 x 21 blocks, partial ones at the right and bottom
constexpr LONG kCoverHeight = 83;
// 120 bits: enough that a perfect fold is beyond chance after every alignment tried.
constexpr LONG kMarkWidth = 12;
constexpr LONG kMarkHeight = 10;

// Smooth ramps, as a photograph has.
Rgb CoverColour(LONG x, LONG y) {
    return Rgb{static_cast<BYTE>(20 + x * 2), static_cast<BYTE>(30 + y * 2), static_cast<BYTE>(200 - x - y)};
}

// Bits without a pattern of their own, so that only the true alignment agrees.
bool MarkBit(LONG x, LONG y, bool inverted) {
    static const std::vector<bool> bits = [] {
        std::mt19937 random(41);
        std::vector<bool> b(kMarkWidth * kMarkHeight);
        for (std::size_t k = 0; k < b.size(); ++k) b[k] = (random() & 1) != 0;
        return b;
    }();
    return bits[static_cast<std::size_t>(y * kMarkWidth + x)] != inverted;
}

Bytes Bitmap(LONG width, LONG height, const std::function<Rgb(LONG, LONG)>& colour) {
    testbmp::BmpFields s;
    s.width = width;
    s.height = height;
    s.pixels = testbmp::Rows24(width, height, colour);
    return testbmp::BuildBmp(s);
}

Bytes MarkBitmap(bool inverted) {
    return Bitmap(kMarkWidth, kMarkHeight, [inverted](LONG x, LONG y) {
        const BYTE v = MarkBit(x, y, inverted) ? 255 : 0;
        return Rgb{v, v, v};
    });
}

struct Picture {
    LONG width = 0;
    LONG height = 0;
    Bytes rgb;
    Rgb At(LONG x, LONG y) const {
        const std::size_t at = 3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x));
        return Rgb{rgb[at], rgb[at + 1], rgb[at + 2]};
    }
};

class CliExtract : public ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        Write("cover.bmp", Bitmap(kCoverWidth, kCoverHeight, CoverColour));
        Write("mark.bmp", MarkBitmap(false));
        Write("other.bmp", MarkBitmap(true));
        const RunResult r = Run({"embed", "cover.bmp", "mark.bmp", "marked.png"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        ASSERT_TRUE(DecodePng(dir_ / "marked.png", marked_.width, marked_.height, marked_.rgb));
    }

    Picture ReadPng(const std::string& name) {
        Picture p;
        EXPECT_TRUE(DecodePng(dir_ / name, p.width, p.height, p.rgb)) << name;
        return p;
    }

    // The marked picture without `left` columns and `top` rows at the
    // top-left and `right` and `bottom` at the other side, as a bitmap.
    void WriteCrop(const std::string& name, LONG left, LONG top, LONG right, LONG bottom) {
        Write(name, Bitmap(marked_.width - left - right, marked_.height - top - bottom,
                           [&](LONG x, LONG y) { return marked_.At(x + left, y + top); }));
    }

    Picture marked_;
};

// The written plane, block by block, against the mark tiled from the grid
// origin: the per-block figure counts exactly the blocks that differ.
TEST_F(CliExtract, MarkFoundWithHonestFigures) {
    const RunResult r = Run({"extract", "marked.png", "plane.png", "--mark", "mark.bmp", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(Lines(r.out).size(), 1u) << r.out;
    const std::string json = r.out;
    EXPECT_EQ(json.front(), '{');
    EXPECT_EQ(JsonValue(json, "bit_error_rate"), "0");
    EXPECT_EQ(JsonValue(json, "blocks"), "525");
    EXPECT_EQ(JsonValue(json, "offset"), "[0, 0]");
    EXPECT_EQ(JsonValue(json, "mark_size"), "[12, 10]");
    // The copy decodes as it is: no registration.
    EXPECT_EQ(JsonValue(json, "registration"), "null");
    // Not registered: no model, no print; the halftone is there.
    EXPECT_EQ(JsonValue(json, "registration_model"), "\"none\"");
    EXPECT_EQ(JsonValue(json, "print_corners"), "null");
    EXPECT_EQ(JsonValue(json, "halftone"), "true");
    EXPECT_EQ(JsonValue(json, "registration_candidates"), "[]");
    // The mark's equivalent form, last, so the keys before keep their places.
    EXPECT_EQ(JsonValue(json, "equivalent_forms"), "[\"inverse flipped left-right\"]");
    EXPECT_EQ(json.rfind("\"equivalent_forms\": ["), json.rfind("\": ") - std::string("\"equivalent_forms").size());
    std::size_t keys = 0;
    for (std::size_t at = json.find("\": "); at != std::string::npos; at = json.find("\": ", at + 1)) ++keys;
    EXPECT_EQ(keys, 17u) << json;

    const Picture plane = ReadPng("plane.png");
    ASSERT_EQ(plane.width, 25);
    ASSERT_EQ(plane.height, 21);
    int withBit = 0;
    int wrong = 0;
    for (LONG j = 0; j < plane.height; ++j) {
        for (LONG i = 0; i < plane.width; ++i) {
            const Rgb p = plane.At(i, j);
            ASSERT_TRUE(p == (Rgb{255, 255, 255}) || p == (Rgb{0, 0, 0}) || p == (Rgb{128, 128, 128}));
            if (p.r == 128) continue;
            ++withBit;
            if ((p.r == 255) != MarkBit(i % kMarkWidth, j % kMarkHeight, false)) ++wrong;
        }
    }
    EXPECT_EQ(JsonValue(json, "blocks_with_bit"), std::to_string(withBit));
    EXPECT_NEAR(std::stod(JsonValue(json, "block_error_rate")), withBit ? double(wrong) / withBit : 0.0, 1e-12);

    // The same as lines for a person.
    const RunResult human = Run({"extract", "marked.png", "plane.png", "--mark", "mark.bmp"});
    ASSERT_EQ(human.exitCode, 0) << human.err;
    EXPECT_NE(human.out.find("grid offset: 0, 0"), std::string::npos) << human.out;
    EXPECT_NE(human.out.find("folded bit-error rate: 0 (0 of 120 watermark pixels)"), std::string::npos) << human.out;
    EXPECT_NE(human.out.find("mark found"), std::string::npos) << human.out;
}

TEST_F(CliExtract, WrongMarkExitsThreeUnlessTheRateAllowsIt) {
    const RunResult r = Run({"extract", "marked.png", "plane.png", "--mark", "other.bmp", "--json"});
    EXPECT_EQ(r.exitCode, 3) << r.err;
    // The fold is aligned to the wrong mark as well as it goes, and still misses.
    EXPECT_GT(std::stod(JsonValue(r.out, "bit_error_rate")), 0.05) << r.out;
    EXPECT_TRUE(fs::exists(dir_ / "plane.png"));
    const RunResult human = Run({"extract", "marked.png", "plane.png", "--mark", "other.bmp"});
    EXPECT_EQ(human.exitCode, 3);
    EXPECT_NE(human.out.find("mark not found"), std::string::npos) << human.out;
    // Both thresholds are the user's: with neither, anything is found.
    EXPECT_EQ(Run({"extract", "marked.png", "plane.png", "--mark", "other.bmp", "--max-errors", "1"}).exitCode, 3);
    EXPECT_EQ(Run({"extract", "marked.png", "plane.png", "--mark", "other.bmp", "--max-errors", "1",
                   "--max-false-alarm", "1"})
                  .exitCode,
              0);
    // An unmarked cover does not carry the mark either.
    EXPECT_EQ(Run({"extract", "cover.bmp", "plane.png", "--mark", "mark.bmp"}).exitCode, 3);
}

// A marked copy as a scanner or a camera hands it over: TIFF gives exactly
// the figures of the PNG, JPEG (at the quality a camera uses) still finds it.
TEST_F(CliExtract, MarkedCopiesReadFromTiffAndJpeg) {
    const auto pixel = [this](int x, int y) { return marked_.At(x, y); };
    testscan::TiffForm tiff;
    tiff.width = static_cast<std::uint32_t>(marked_.width);
    tiff.height = static_cast<std::uint32_t>(marked_.height);
    tiff.compression = COMPRESSION_LZW;
    tiff.tile = 16;
    Write("marked.tif", testscan::EncodeTiff(tiff, pixel));
    testscan::JpegForm jpeg;
    jpeg.width = marked_.width;
    jpeg.height = marked_.height;
    jpeg.quality = 90;
    jpeg.subsampled = true;
    Write("marked.jpg", testscan::EncodeJpeg(jpeg, pixel));

    const RunResult fromPng = Run({"extract", "marked.png", "plane.png", "--mark", "mark.bmp", "--json"});
    ASSERT_EQ(fromPng.exitCode, 0) << fromPng.err;
    const RunResult fromTiff = Run({"extract", "marked.tif", "plane-tif.png", "--mark", "mark.bmp", "--json"});
    ASSERT_EQ(fromTiff.exitCode, 0) << fromTiff.err;
    EXPECT_EQ(fromTiff.out, fromPng.out);
    EXPECT_EQ(Read("plane-tif.png"), Read("plane.png"));
    const RunResult fromJpeg = Run({"extract", "marked.jpg", "plane-jpg.png", "--mark", "mark.bmp", "--json"});
    EXPECT_EQ(fromJpeg.exitCode, 0) << fromJpeg.err << fromJpeg.out;
    EXPECT_EQ(JsonValue(fromJpeg.out, "offset"), "[0, 0]");
    // A copy turned by its EXIF tag is put upright before it is read.
    testscan::JpegForm turned = jpeg;
    turned.width = marked_.height;
    turned.height = marked_.width;
    turned.orientation = 6;  // to be turned a quarter clockwise: stored a quarter anticlockwise
    Write("turned.jpg", testscan::EncodeJpeg(turned, [this](int x, int y) { return marked_.At(marked_.width - 1 - y, x); }));
    const RunResult fromTurned = Run({"extract", "turned.jpg", "plane-turned.png", "--mark", "mark.bmp", "--json"});
    EXPECT_EQ(fromTurned.exitCode, 0) << fromTurned.err << fromTurned.out;
    EXPECT_EQ(JsonValue(fromTurned.out, "offset"), "[0, 0]");
}

// Cut at the top-left, the grid starts elsewhere and so do the mark's tiles;
// cut at the bottom-right, nothing moves.
TEST_F(CliExtract, CroppedCopiesDecodeAsTheUncut) {
    struct Case {
        LONG left, top, right, bottom;
        const char* offset;
    };
    const Case cases[] = {
        {1, 0, 0, 0, "[3, 0]"}, {2, 3, 0, 0, "[2, 1]"}, {3, 1, 0, 0, "[1, 3]"},
        {0, 0, 5, 2, "[0, 0]"}, {9, 6, 3, 3, "[3, 2]"}, {26, 21, 0, 0, "[2, 3]"},
    };
    for (const Case& c : cases) {
        const std::string name = "crop" + std::to_string(c.left) + "-" + std::to_string(c.top) + ".bmp";
        SCOPED_TRACE(name);
        WriteCrop(name, c.left, c.top, c.right, c.bottom);
        const RunResult r = Run({"extract", name, "plane.png", "--mark", "mark.bmp", "--json"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(JsonValue(r.out, "offset"), c.offset) << r.out;
        EXPECT_EQ(JsonValue(r.out, "bit_error_rate"), "0") << r.out;
    }
}

TEST_F(CliExtract, FoldToASizeAndThePictureOnStandardOutput) {
    const RunResult r = Run({"extract", "marked.png", "plane.bmp", "--mark-size", "12x10", "--folded", "folded.png",
                             "--scale", "2", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(JsonValue(r.out, "bit_error_rate"), "null");
    EXPECT_EQ(JsonValue(r.out, "block_error_rate"), "null");
    EXPECT_EQ(JsonValue(r.out, "mark_size"), "[12, 10]");
    const Picture folded = ReadPng("folded.png");
    ASSERT_EQ(folded.width, 24);
    ASSERT_EQ(folded.height, 20);
    for (LONG y = 0; y < folded.height; ++y) {
        for (LONG x = 0; x < folded.width; ++x) {
            const BYTE v = MarkBit(x / 2, y / 2, false) ? 255 : 0;
            EXPECT_EQ(folded.At(x, y), (Rgb{v, v, v})) << x << "," << y;
        }
    }
    EXPECT_TRUE(fs::exists(dir_ / "plane.bmp"));

    // Without --mark or --mark-size: the tile period, found from the plane
    // itself, and the fold to it (no OUTPUT needed); an unmarked cover has none.
    const RunResult blind = Run({"extract", "marked.png", "--folded", "blind.png", "--json"});
    ASSERT_EQ(blind.exitCode, 0) << blind.err;
    EXPECT_EQ(JsonValue(blind.out, "mark_size"), "[" + std::to_string(kMarkWidth) + ", " + std::to_string(kMarkHeight) + "]");
    EXPECT_EQ(ReadPng("blind.png").width, kMarkWidth);
    const RunResult none = Run({"extract", "cover.bmp", "--json"});
    EXPECT_EQ(none.exitCode, 0) << none.err;
    EXPECT_EQ(JsonValue(none.out, "mark_size"), "null");
    const RunResult noFold = Run({"extract", "cover.bmp", "--folded", "nothing.png"});
    EXPECT_EQ(noFold.exitCode, 1);
    EXPECT_EQ(noFold.err, "dotveil-cli: cover.bmp: no tile period found, so there is no fold to write (--mark or "
                          "--mark-size gives one)\n");
    EXPECT_FALSE(fs::exists(dir_ / "nothing.png"));

    // The picture takes standard output, the figures standard error.
    RunOptions toFile;
    toFile.stdoutPath = (dir_ / "stdout.png").string();
    WriteFile(dir_ / "stdout.png", {});
    const RunResult piped = Run({"extract", "marked.png", "-", "--mark", "mark.bmp", "--json"}, toFile);
    ASSERT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_EQ(JsonValue(piped.err, "bit_error_rate"), "0") << piped.err;
    const Picture plane = ReadPng("stdout.png");
    EXPECT_EQ(plane.width, 25);
    EXPECT_EQ(plane.height, 21);
}

// A print within a larger picture (the marked picture enlarged twice and
// turned a little, on a grainy table): the print's corners, how much of the
// frame it is, the model and every candidate's outcome; a picture with no
// halftone at all says so in one line and exits 3, whatever it is read for.
TEST_F(CliExtract, PrintInsideAPhotoAndPhotosWithoutOne) {
    constexpr LONG kWidth = 301, kHeight = 263, kFrameWidth = 900, kFrameHeight = 760;
    Write("big.bmp", Bitmap(kWidth, kHeight, [](LONG x, LONG y) {
        return Rgb{static_cast<BYTE>(40 + x * 170 / kWidth), static_cast<BYTE>(60 + y * 150 / kHeight),
                   static_cast<BYTE>(200 - (x + y) * 150 / (kWidth + kHeight))};
    }));
    ASSERT_EQ(Run({"embed", "big.bmp", "mark.bmp", "big.png"}).exitCode, 0);
    const Picture big = ReadPng("big.png");
    // copy = 2 R(1 degree) p + c, pixel centres at whole numbers.
    const double t = std::acos(-1.0) / 180, ca = 2 * std::cos(t), sa = 2 * std::sin(t);
    const double cx = (kFrameWidth - 1) / 2.0 - ca * (kWidth - 1) / 2.0 + sa * (kHeight - 1) / 2.0;
    const double cy = (kFrameHeight - 1) / 2.0 - sa * (kWidth - 1) / 2.0 - ca * (kHeight - 1) / 2.0;
    std::mt19937 random(3);
    const auto grain = [&] { return static_cast<int>(random() % 17) - 8; };
    Write("photo.bmp", Bitmap(kFrameWidth, kFrameHeight, [&](LONG x, LONG y) {
        const double dx = x - cx, dy = y - cy;
        const double u = (ca * dx + sa * dy) / 4, v = (-sa * dx + ca * dy) / 4;  // / det = 4
        const auto iu = static_cast<LONG>(std::lround(u)), iv = static_cast<LONG>(std::lround(v));
        if (iu >= 0 && iv >= 0 && iu < kWidth && iv < kHeight) return big.At(iu, iv);
        const auto wood = static_cast<BYTE>(std::clamp(120 + static_cast<int>(25 * std::sin(0.06 * y)) + grain(), 0, 255));
        return Rgb{wood, static_cast<BYTE>(wood * 4 / 5), static_cast<BYTE>(wood * 3 / 5)};
    }));
    const RunResult json = Run({"extract", "photo.bmp", "--mark", "mark.bmp", "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err << json.out;
    EXPECT_NE(JsonValue(json.out, "registration"), "null");
    EXPECT_NE(JsonValue(json.out, "registration_model"), "\"none\"");
    EXPECT_NE(JsonValue(json.out, "worst_residual_px"), "<missing>");
    EXPECT_EQ(JsonValue(json.out, "halftone"), "true");
    EXPECT_NE(json.out.find("\"outcome\": \"kept\""), std::string::npos) << json.out;
    EXPECT_NE(JsonValue(json.out, "candidates_not_decoded"), "<missing>");
    // Top-left, top-right, bottom-right, bottom-left of the picture.
    const std::size_t from = json.out.find("\"print_corners\": [[");
    ASSERT_NE(from, std::string::npos) << json.out;
    const std::string corners = json.out.substr(from + 17, json.out.find("]]", from) - from - 15);
    std::vector<double> values;
    for (std::size_t at = corners.find_first_of("-0123456789"); at != std::string::npos;
         at = corners.find_first_of("-0123456789", at)) {
        std::size_t used = 0;
        values.push_back(std::stod(corners.substr(at), &used));
        at += used;
    }
    ASSERT_EQ(values.size(), 8u) << corners;
    const double edges[4][2] = {{-0.5, -0.5}, {kWidth - 0.5, -0.5}, {kWidth - 0.5, kHeight - 0.5}, {-0.5, kHeight - 0.5}};
    for (std::size_t k = 0; k < 4; ++k) {
        const double x = ca * edges[k][0] - sa * edges[k][1] + cx, y = sa * edges[k][0] + ca * edges[k][1] + cy;
        // The picture's 301 x 263 leaves a last block of one column and three rows.
        EXPECT_LT(std::hypot(values[2 * k] - x, values[2 * k + 1] - y), 8.0) << corners;
    }
    const double coverage = std::stod(JsonValue(json.out, "print_coverage"));
    EXPECT_NEAR(coverage, 4.0 * kWidth * kHeight / (kFrameWidth * kFrameHeight), 0.02);
    const RunResult human = Run({"extract", "photo.bmp", "--mark", "mark.bmp"});
    ASSERT_EQ(human.exitCode, 0) << human.err;
    EXPECT_NE(human.out.find("\nprint: "), std::string::npos) << human.out;
    EXPECT_NE(human.out.find(" % of the frame, corners ("), std::string::npos) << human.out;
    EXPECT_NE(human.out.find(" map, lines "), std::string::npos) << human.out;

    // No halftone: a blank page with paper grain, and an unmarked picture enlarged as a photo would.
    Write("blank.bmp", Bitmap(700, 500, [&](LONG, LONG) {
        const auto v = static_cast<BYTE>(235 + grain());
        return Rgb{v, v, v};
    }));
    Write("plain.bmp", Bitmap(602, 526, [&](LONG x, LONG y) {
        const LONG r = std::clamp<LONG>(40 + x * 170 / 602 + grain(), 0, 255);
        return Rgb{static_cast<BYTE>(r), static_cast<BYTE>(60 + y * 150 / 526), 120};
    }));
    const std::string line = ": no halftone found: neither a marked picture nor a photo or scan of a print of one\n";
    for (const char* name : {"blank.bmp", "plain.bmp"}) {
        SCOPED_TRACE(name);
        for (const std::vector<std::string>& how : {std::vector<std::string>{"--mark", "mark.bmp"},
                                                    std::vector<std::string>{"--text"}, std::vector<std::string>{}}) {
            std::vector<std::string> args = {"extract", name};
            args.insert(args.end(), how.begin(), how.end());
            const RunResult r = Run(args);
            EXPECT_EQ(r.exitCode, 3) << r.out;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, std::string("dotveil-cli: ") + name + line);
            args.push_back("--json");
            const RunResult j = Run(args);
            EXPECT_EQ(j.exitCode, 3);
            EXPECT_EQ(JsonValue(j.out, "halftone"), "false") << j.out;
            EXPECT_EQ(JsonValue(j.out, "print_corners"), "null");
        }
    }
}

// A copy turned a quarter clockwise does not decode as it is; registration
// finds the turn by itself, and --register never keeps the plain decode.
TEST_F(CliExtract, TurnedCopyIsRegisteredByItself) {
    constexpr LONG kWidth = 301, kHeight = 263;
    Write("big.bmp", Bitmap(kWidth, kHeight, [](LONG x, LONG y) {
        return Rgb{static_cast<BYTE>(40 + x * 170 / kWidth), static_cast<BYTE>(60 + y * 150 / kHeight),
                   static_cast<BYTE>(200 - (x + y) * 150 / (kWidth + kHeight))};
    }));
    ASSERT_EQ(Run({"embed", "big.bmp", "mark.bmp", "big.png"}).exitCode, 0);
    const Picture big = ReadPng("big.png");
    Write("turned.bmp", Bitmap(big.height, big.width, [&](LONG x, LONG y) { return big.At(y, big.height - 1 - x); }));

    const RunResult r = Run({"extract", "turned.bmp", "plane.png", "--mark", "mark.bmp", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    EXPECT_EQ(JsonValue(r.out, "bit_error_rate"), "0") << r.out;
    EXPECT_NE(r.out.find("\"orientation\": \"rotate-90\""), std::string::npos) << r.out;
    EXPECT_NE(JsonValue(r.out, "line_strength_db"), "<missing>") << r.out;
    const Picture plane = ReadPng("plane.png");
    EXPECT_EQ(plane.width, (kWidth + 3) / 4);
    EXPECT_EQ(plane.height, (kHeight + 3) / 4);

    const RunResult human = Run({"extract", "turned.bmp", "plane.png", "--mark", "mark.bmp"});
    ASSERT_EQ(human.exitCode, 0) << human.err;
    EXPECT_EQ(human.out.rfind("registered: scale ", 0), 0u) << human.out;
    EXPECT_NE(human.out.find(" px mean, "), std::string::npos) << human.out;
    EXPECT_NE(human.out.find(", rotate-90, at "), std::string::npos) << human.out;
    EXPECT_NE(human.out.find("mark found"), std::string::npos) << human.out;

    const RunResult never = Run({"extract", "turned.bmp", "plane.png", "--mark", "mark.bmp", "--json", "--register", "never"});
    EXPECT_EQ(never.exitCode, 3) << never.out;
    EXPECT_EQ(JsonValue(never.out, "registration"), "null");
    // Without a mark, a missing grid is what sends a copy to registration: an
    // enlarged copy has none at 4 pixels. A quarter turn keeps a grid of its
    // own pixels, so it takes --register always; and a left-right flip on top
    // of the turn reads as well (the bits inverted), so only the axis is sure.
    Write("doubled.bmp", Bitmap(2 * big.width, 2 * big.height, [&](LONG x, LONG y) { return big.At(x / 2, y / 2); }));
    const RunResult doubled = Run({"extract", "doubled.bmp", "plane.png", "--json"});
    ASSERT_EQ(doubled.exitCode, 0) << doubled.err;
    EXPECT_NEAR(std::stod(JsonValue(doubled.out, "scale")), 2.0, 0.01) << doubled.out;
    EXPECT_EQ(JsonValue(doubled.out, "blocks"), std::to_string(((kWidth + 3) / 4) * ((kHeight + 3) / 4))) << doubled.out;
    const RunResult blind = Run({"extract", "turned.bmp", "plane.png", "--json", "--register", "always"});
    ASSERT_EQ(blind.exitCode, 0) << blind.err;
    EXPECT_TRUE(blind.out.find("\"orientation\": \"rotate-90\"") != std::string::npos ||
                blind.out.find("\"orientation\": \"transverse\"") != std::string::npos)
        << blind.out;
    // always registers the upright copy too, and finds it as it is.
    const RunResult always = Run({"extract", "big.png", "plane.png", "--mark", "mark.bmp", "--json", "--register", "always"});
    ASSERT_EQ(always.exitCode, 0) << always.err;
    EXPECT_NE(always.out.find("\"orientation\": \"identity\""), std::string::npos) << always.out;
    EXPECT_EQ(JsonValue(always.out, "bit_error_rate"), "0") << always.out;
}

TEST_F(CliExtract, WrongArgumentsExitTwoAndWriteNothing) {
    const std::vector<std::vector<std::string>> cases = {
        {"extract"},
        {"extract", "marked.png", "a.png", "b.png"},
        {"extract", "", "out.png"},
        {"extract", "marked.png", "out.png", "--mark", "mark.bmp", "--mark-size", "12x10"},
        {"extract", "marked.png", "out.png", "--mark", ""},
        {"extract", "marked.png", "out.png", "--max-errors", "0.1"},
        {"extract", "marked.png", "--text", "--mark", "mark.bmp"},
        {"extract", "marked.png", "--text", "--mark-size", "12x10"},
        {"extract", "marked.png", "--text", "--max-errors", "0.1"},
        {"extract", "marked.png", "out.png", "--mark-size", "12x10", "--folded", ""},
        {"extract", "marked.png", "out.png", "--mark", "mark.bmp", "--max-errors", "1.5"},
        {"extract", "marked.png", "out.png", "--mark", "mark.bmp", "--max-errors", "-0.1"},
        {"extract", "marked.png", "out.png", "--mark", "mark.bmp", "--max-errors", "nan"},
        {"extract", "marked.png", "out.png", "--mark", "mark.bmp", "--max-errors", "0.1x"},
        {"extract", "marked.png", "out.png", "--mark", "mark.bmp", "--max-errors", ""},
        {"extract", "marked.png", "out.png", "--mark-size", "0x5"},
        {"extract", "marked.png", "out.png", "--mark-size", "6"},
        {"extract", "marked.png", "out.png", "--mark-size", "6x"},
        {"extract", "marked.png", "out.png", "--mark-size", "x5"},
        {"extract", "marked.png", "out.png", "--mark-size", "+6x5"},
        {"extract", "marked.png", "out.png", "--mark-size", "6x-5"},
        {"extract", "marked.png", "out.png", "--mark-size", "2049x2048"},
        {"extract", "marked.png", "out.png", "--mark-size", "99999999999x1"},
        {"extract", "marked.png", "-", "--mark-size", "6x5", "--folded", "-"},
        {"extract", "marked.png", "out.png", "--scale", "0"},
        {"extract", "marked.png", "out.png", "--marks", "mark.bmp"},
        {"extract", "marked.png", "out.png", "--register", "sometimes"},
        {"extract", "marked.png", "out.png", "--register", ""},
        {"extract", "marked.png", "--raw"},
        {"extract", "marked.png", "--text", "--raw", "--json"},
        // Several copies are read together only when asked, and only against a
        // mark or as a text.
        {"extract", "marked.png", "a.png", "b.png", "--mark", "mark.bmp"},
        {"extract", "marked.png", "marked.png", "--combine"},
        {"extract", "marked.png", "marked.png", "--combine", "--mark-size", "12x10"},
        {"extract", "marked.png", "marked.png", "--combine", "--text", "--mark", "mark.bmp"},
        {"extract", "marked.png", "marked.png", "--combine", "--text", "--max-errors", "0.1"},
        {"extract", "marked.png", "marked.png", "--combine", "--mark", "mark.bmp", "--raw"},
        {"extract", "marked.png", "marked.png", "--combine", "--text", "--raw", "--json"},
        {"extract", "marked.png", "--combine", "--text"},
        {"extract", "-", "-", "--combine", "--text"},
        {"extract", "marked.png", "--combine", "--mark", "mark.bmp"},
        {"extract", "marked.png", "", "--combine", "--mark", "mark.bmp"},
        {"extract", "marked.png", "marked.png", "marked.png", "marked.png", "marked.png", "marked.png", "marked.png",
         "marked.png", "marked.png", "--combine", "--mark", "mark.bmp"},
        {"extract", "marked.png", "marked.png", "--combine", "--mark", "mark.bmp", "--max-errors", "2"},
        {"extract", "-", "-", "--combine", "--mark", "mark.bmp"},
        {"extract", "marked.png", "-", "--combine", "--mark", "-"},
    };
    const auto before = Snapshot(dir_);
    for (const std::vector<std::string>& args : cases) {
        std::string label;
        for (const std::string& a : args) label += "[" + a + "]";
        SCOPED_TRACE(label);
        const RunResult r = Run(args);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find("dotveil-cli extract --help"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(Snapshot(dir_), before);
    const RunResult help = Run({"extract", "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.rfind("Usage: dotveil-cli extract IMAGE [OUTPUT]", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("--max-errors"), std::string::npos);
}

// Copies of one print read together: each copy's own reading and the
// combined figures, as JSON and as lines; copies of the other mark are not
// found; a copy that cannot be read fails the run with its own line.
TEST_F(CliExtract, CopiesCombined) {
    // Three shots, each framed apart and with its own noise.
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0.0, 40.0);
    for (int k = 0; k < 3; ++k) {
        const LONG left = 3 * k + 1, top = 2 * k;
        Write("shot" + std::to_string(k) + ".bmp",
              Bitmap(marked_.width - left, marked_.height - top, [&](LONG x, LONG y) {
                  const Rgb p = marked_.At(x + left, y + top);
                  auto n = [&](BYTE v) { return static_cast<BYTE>(std::clamp(std::lround(v + noise(random)), 0L, 255L)); };
                  return Rgb{n(p.r), n(p.g), n(p.b)};
              }));
    }
    const std::vector<std::string> shots = {"shot0.bmp", "shot1.bmp", "shot2.bmp"};
    auto args = [&](std::vector<std::string> more) {
        std::vector<std::string> a = {"extract"};
        a.insert(a.end(), shots.begin(), shots.end());
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    // 120 bits pay for three copies' searches: with the default 1e-6 they are
    // too few to decide, each copy found alone notwithstanding.
    const RunResult few = Run(args({"--combine", "--mark", "mark.bmp", "--json"}));
    EXPECT_EQ(few.exitCode, 3) << few.err;
    EXPECT_EQ(JsonValue(few.out, "decision"), "\"undecided\"") << few.out;
    EXPECT_EQ(JsonValue(few.out, "bit_error_rate"), "0") << few.out;

    const RunResult json = Run(args({"--combine", "--mark", "mark.bmp", "--json", "--max-false-alarm", "1e-4"}));
    ASSERT_EQ(json.exitCode, 0) << json.err << json.out;
    EXPECT_EQ(json.err, "");
    ASSERT_EQ(Lines(json.out).size(), 1u) << json.out;
    EXPECT_EQ(JsonValue(json.out, "decision"), "\"found\"") << json.out;
    EXPECT_EQ(JsonValue(json.out, "mark_size"), "[12, 10]");
    EXPECT_EQ(JsonValue(json.out, "equivalent_forms"), "[\"inverse flipped left-right\"]");
    // The same leading keys as one copy's, then every copy in order.
    EXPECT_EQ(json.out.rfind("{\"bit_error_rate\": ", 0), 0u) << json.out;
    std::size_t at = 0;
    for (const std::string& shot : shots) {
        at = json.out.find("{\"image\": \"" + shot + "\"", at);
        ASSERT_NE(at, std::string::npos) << shot << " " << json.out;
        EXPECT_EQ(JsonValue(json.out.substr(at), "combined"), "true");
    }
    // The bound pays for every copy: more alignments than any copy alone.
    EXPECT_GT(std::stod(JsonValue(json.out, "log10_alignments")),
              std::log10(std::stod(JsonValue(json.out.substr(json.out.find("\"copies\"")), "alignments"))));

    const RunResult lines = Run(args({"--combine", "--mark", "mark.bmp", "--max-false-alarm", "1e-4"}));
    ASSERT_EQ(lines.exitCode, 0) << lines.err;
    const std::vector<std::string> out = Lines(lines.out);
    ASSERT_EQ(out.size(), 6u) << lines.out;
    EXPECT_EQ(out[0].rfind("copy 1, shot0.bmp: folded bit-error rate ", 0), 0u) << out[0];
    EXPECT_EQ(out[3].rfind("combined 3 copies: folded bit-error rate ", 0), 0u) << out[3];
    EXPECT_NE(out[4].find("alignments tried in all copies"), std::string::npos) << out[4];
    EXPECT_EQ(out[5].rfind("mark found", 0), 0u) << out[5];

    // The inverse mark (not mirrored) is another mark.
    const RunResult other = Run(args({"--combine", "--mark", "other.bmp", "--json", "--max-false-alarm", "1e-4"}));
    EXPECT_EQ(other.exitCode, 3) << other.err;
    EXPECT_NE(JsonValue(other.out, "decision"), "\"found\"") << other.out;

    // One unreadable copy: its line, nothing combined.
    Write("broken.bmp", Bytes{'B', 'M', 1, 2});
    const RunResult broken = Run({"extract", "shot0.bmp", "broken.bmp", "--combine", "--mark", "mark.bmp"});
    ExpectOneFailureLine(broken, "broken.bmp");

    // Every copy counts towards the budget, refused before any is read.
    const RunResult budget = Run(args({"--combine", "--mark", "mark.bmp", "--max-memory", "1M"}));
    EXPECT_EQ(budget.exitCode, 1);
    EXPECT_EQ(budget.out, "");
    EXPECT_EQ(Lines(budget.err).size(), 1u) << budget.err;
}

TEST_F(CliExtract, UnreadableFilesFailWithOneLine) {
    Write("text.txt", Bytes{'h', 'e', 'l', 'l', 'o'});
    const auto before = Snapshot(dir_);
    struct Case {
        std::vector<std::string> args;
        const char* blamed;
    };
    const Case cases[] = {
        {{"extract", "missing.png", "out.png"}, "missing.png"},
        {{"extract", "text.txt", "out.png"}, "text.txt"},
        {{"extract", "marked.png", "out.png", "--mark", "missing.bmp"}, "missing.bmp"},
        {{"extract", "marked.png", "out.png", "--mark", "text.txt"}, "text.txt"},
        {{"extract", "marked.png", "no-such-folder/out.png"}, "no-such-folder/out.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blamed);
        ExpectOneFailureLine(Run(c.args), c.blamed);
    }
    EXPECT_EQ(Snapshot(dir_), before);
}

}  // namespace
