// Runs the real dotveil-cli in a scratch folder and checks its exit status,
// its two streams and the files it leaves.

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Version.h"
#include "image/Dib.h"
#include "image/RgbRaster.h"
#include "tests/cli/CliHarness.h"
#include "tests/image/BmpBuilder.h"
#include "watermark/Embed.h"

namespace {

using namespace clitest;

// ---- bitmap fixtures ------------------------------------------------------

// A bitmap file with the usual 54-byte headers and nothing after them.
Bytes BitmapHeaders(std::int32_t width, std::int32_t height, std::uint16_t bitCount, std::uint32_t offBits,
                    std::uint32_t fileSize) {
    testbmp::BmpFields fields;
    fields.width = width;
    fields.height = height;
    fields.bitCount = bitCount;
    fields.bfOffBits = offBits;
    // The declared size is written as given, so a caller can announce pixel bytes that the file
    // does not contain.
    fields.bfSize = fileSize;
    return testbmp::BuildBmp(fields);
}

// A smooth colour ramp with mid-tones, so the halftone has both values.
std::array<std::uint8_t, 3> RampBgr(int x, int y) {
    // No channel wraps while x is at most 15 and y at most 18. The 13 x 17 cover peaks at blue 200
    // and green 222, and its red stays between 80 and 164. A larger ramp would jump from bright to
    // dark.
    return {static_cast<std::uint8_t>(20 + 15 * x), static_cast<std::uint8_t>(30 + 12 * y),
            static_cast<std::uint8_t>(128 + 3 * (x - y))};
}

// Noise instead of a ramp: its halftone does not compress, so a PNG of it
// outgrows the stream's buffer and write errors surface inside libpng.
std::array<std::uint8_t, 3> NoiseBgr(int x, int y) {
    // Multiplication binds tighter than the xor, and unsigned overflow wraps, so a pixel has the
    // same colour on every run. Pixel (0, 0) gives n = 1013904223, hence the bytes 60, 110 and
    // 243. The lowest eight bits go unused: they depend on nothing but the low bits of x and y and
    // would show a pattern.
    std::uint32_t n = static_cast<std::uint32_t>(x) * 73856093u ^ static_cast<std::uint32_t>(y) * 19349663u;
    n = n * 1664525u + 1013904223u;
    return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8)};
}

// Builds the pixel rows by calling `pixel` for each position. It is a plain function pointer, so a
// lambda passed here must not capture anything.
Bytes Bitmap24(int width, int height, std::array<std::uint8_t, 3> (*pixel)(int, int) = RampBgr) {
    testbmp::BmpFields fields;
    fields.width = width;
    fields.height = height;
    fields.pixels = testbmp::Rows24(width, height, [pixel](LONG x, LONG y) {
        const auto bgr = pixel(x, y);
        // The pixel functions return blue first while Rgb takes red first, hence the reversed
        // indexes.
        return testbmp::Rgb{bgr[2], bgr[1], bgr[0]};
    });
    return testbmp::BuildBmp(fields);
}

// A grey-palette 8-bit picture: a dark diagonal band on white.
Bytes Bitmap8(int width, int height) {
    testbmp::BmpFields fields;
    fields.width = width;
    fields.height = height;
    fields.bitCount = 8;
    fields.clrUsed = 256;
    for (int i = 0; i < 256; ++i) {
        const auto v = static_cast<std::uint8_t>(i);
        // Four bytes per entry, the last one reserved. Entry i is grey level i, so an index in the
        // pixel rows is also its brightness: 0 is black and 255 is white.
        fields.colourTable.insert(fields.colourTable.end(), {v, v, v, 0});
    }
    // The stripes are two pixels wide and move one pixel left per row: row 0 starts 0, 0, 255, 255
    // and row 1 starts 0, 255, 255, 0.
    fields.pixels = testbmp::Rows8(width, height, [](LONG x, LONG y) { return static_cast<BYTE>((x + y) % 4 < 2 ? 0 : 255); });
    return testbmp::BuildBmp(fields);
}

// Gives each test its own scratch folder with the same set of fixtures. GoogleTest builds a new
// fixture object per test and per parameter, so a test may overwrite or add files without
// affecting another.
class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "dotveil-cli-test-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs the string's own writable
        // buffer. dir_ is assigned after it succeeds; TearDown runs even when this assertion ends
        // SetUp, and must not be handed an unfinished pattern.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        dir_ = pattern;
        // Odd widths make the rows need padding: 13 pixels of 24 bits take 39 bytes and are stored
        // as 40.
        WriteFile(dir_ / "cover.bmp", Bitmap24(13, 17));
        WriteFile(dir_ / "cover8.bmp", Bitmap8(11, 9));
        WriteFile(dir_ / "noise.bmp", Bitmap24(301, 203, NoiseBgr));
        WriteFile(dir_ / "wm.bmp", Bitmap8(5, 7));
        // The sizes agree with the dimensions, so the depth is what stands out: 3 x 3 at 32 bits
        // is 36 bytes, and at 4 bits each row of 12 bits pads to 4 bytes, 12 in all.
        WriteFile(dir_ / "depth32.bmp", BitmapHeaders(3, 3, 32, 54, 54 + 36));
        WriteFile(dir_ / "depth4.bmp", BitmapHeaders(3, 3, 4, 54, 54 + 12));
        // The depth is an accepted one here, which leaves the width as the reason for refusal.
        WriteFile(dir_ / "zero-width.bmp", BitmapHeaders(0, 5, 24, 54, 54));
        // Placeholders for outputs that already exist. They are not images; their bytes let a
        // snapshot show whether a failed run touched them.
        WriteFile(dir_ / "existing.png", Bytes{'o', 'l', 'd'});
        WriteFile(dir_ / "existing.bmp", Bytes{'o', 'l', 'd', '!'});
        fs::create_directory(dir_ / "outdir");
    }

    void TearDown() override {
        std::error_code ignored;
        // The error_code overload reports a failure instead of throwing, so a folder that cannot
        // be removed does not fail the test.
        fs::remove_all(dir_, ignored);
    }

    // Runs the program with the scratch folder as its working directory, so tests can pass bare
    // file names and expect the same names back in messages.
    RunResult Run(const std::vector<std::string>& args) {
        RunOptions options;
        options.cwd = dir_.string();
        return RunCli(args, options);
    }

    // What the window would hold after loading both files and "Embedding".
    DibImage ExpectedCover(const std::string& cover, const std::string& watermark) {
        DibImage c;
        DibImage w;
        // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void.
        // After a failed load the embedding is skipped and the caller has to check the result for
        // emptiness.
        EXPECT_EQ(LoadDibFile((dir_ / cover).string(), c), DibLoaded);
        EXPECT_EQ(LoadDibFile((dir_ / watermark).string(), w), DibLoaded);
        if (!c.IsEmpty() && !w.IsEmpty()) EmbedWatermarkIntoCover(c, w);
        return c;
    }

    fs::path dir_;
};

// ---- success --------------------------------------------------------------

enum class Format { Bmp, Png };

// The names in `args` may differ from the other fields: the output "out" must appear as "out.bmp",
// and a copy with a Japanese name is compared with the result for "cover.bmp".
struct SuccessCase {
    const char* label;
    std::vector<std::string> args;
    const char* cover;      // fixture the expected image comes from
    const char* watermark;  // (files with other names are copies of it)
    const char* written;    // the file that must appear
    Format format;
};

// GoogleTest finds this overload by argument-dependent lookup; without it a failing case would be
// shown as a dump of the struct's bytes.
void PrintTo(const SuccessCase& c, std::ostream* os) { *os << c.label; }

class CliSuccess : public CliTest, public ::testing::WithParamInterface<SuccessCase> {};

TEST_P(CliSuccess, WritesTheEmbeddedCoverSilently) {
    const SuccessCase& c = GetParam();
    // Copies under unusual names, for the cases that use them.
    fs::copy_file(dir_ / "cover.bmp", dir_ / "表紙 の cover.bmp");
    fs::copy_file(dir_ / "wm.bmp", dir_ / "透かし wm.bmp");
    fs::copy_file(dir_ / "cover.bmp", dir_ / "-cover.bmp");
    // Taken after the copies are made, otherwise they would count as files the program had added.
    const auto before = Snapshot(dir_);

    const RunResult r = Run(c.args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    // Exactly one new file, under the expected name.
    auto after = Snapshot(dir_);
    ASSERT_EQ(after.count(c.written), 1u) << "missing " << c.written;
    // Erased from both maps, so a replaced file passes just as a new one does, while a leftover
    // temporary file or a changed input still makes the maps differ.
    after.erase(c.written);
    auto unchanged = before;
    unchanged.erase(c.written);
    EXPECT_EQ(after, unchanged);

    // The reference is computed in this process with the library's own functions, so the test
    // shows that the program writes what the library produces, not that the embedding itself is
    // right.
    const DibImage expected = ExpectedCover(c.cover, c.watermark);
    ASSERT_FALSE(expected.IsEmpty());
    const LONG w = expected.Width();
    const LONG h = expected.Height();
    // Both sides are compared as packed RGB, 13 * 17 * 3 = 663 bytes for the usual cover, so that
    // file format, depth and row padding play no part.
    Bytes expectedRgb(static_cast<std::size_t>(w * h * 3));
    DibToRgb(expected.pBits.get(), w, h, expectedRgb.data());

    Bytes gotRgb;
    const fs::path written = dir_ / c.written;
    if (c.format == Format::Bmp) {
        const Bytes file = ReadFile(written);
        // Fatal, since the next two lines index the first bytes. The signature shows that the
        // name's extension really chose the format.
        ASSERT_GE(file.size(), 2u);
        EXPECT_EQ(file[0], 'B');
        EXPECT_EQ(file[1], 'M');
        DibImage got;
        ASSERT_EQ(LoadDibFile(written.string(), got), DibLoaded);
        // The sizes must match before the conversion below, which reads w by h pixels from the
        // loaded image.
        ASSERT_EQ(got.Width(), w);
        ASSERT_EQ(got.Height(), h);
        gotRgb.resize(expectedRgb.size());
        DibToRgb(got.pBits.get(), w, h, gotRgb.data());
    } else {
        LONG pw = 0;
        LONG ph = 0;
        ASSERT_TRUE(DecodePng(written, pw, ph, gotRgb)) << "not an 8-bit RGB PNG: " << written;
        ASSERT_EQ(pw, w);
        ASSERT_EQ(ph, h);
    }
    EXPECT_EQ(gotRgb, expectedRgb);

    // Equality with the reference would also hold if both were blank or not halftoned, so the
    // values are checked on their own: each channel is 0 or 255, and both occur.
    bool sawBlack = false;
    bool sawWhite = false;
    for (std::uint8_t v : gotRgb) {
        ASSERT_TRUE(v == 0 || v == 255) << "not halftoned: " << int{v};
        sawBlack = sawBlack || v == 0;
        sawWhite = sawWhite || v == 255;
    }
    EXPECT_TRUE(sawBlack && sawWhite);
}

// The rows pin how the output name selects the format: ".bmp" in any letter case gives a bitmap,
// no extension gets ".bmp" appended, and anything else, even ".jpg", is written as PNG.
INSTANTIATE_TEST_SUITE_P(
    Outputs, CliSuccess,
    ::testing::Values(
        SuccessCase{"png", {"embed", "cover.bmp", "wm.bmp", "out.png"}, "cover.bmp", "wm.bmp", "out.png", Format::Png},
        SuccessCase{"bmp", {"embed", "cover.bmp", "wm.bmp", "out.bmp"}, "cover.bmp", "wm.bmp", "out.bmp", Format::Bmp},
        SuccessCase{"bmp_any_case", {"embed", "cover.bmp", "wm.bmp", "OUT.Bmp"}, "cover.bmp", "wm.bmp", "OUT.Bmp",
                    Format::Bmp},
        SuccessCase{"no_extension_gets_bmp", {"embed", "cover.bmp", "wm.bmp", "out"}, "cover.bmp", "wm.bmp", "out.bmp",
                    Format::Bmp},
        SuccessCase{"other_extension_is_png", {"embed", "cover.bmp", "wm.bmp", "out.jpg"}, "cover.bmp", "wm.bmp",
                    "out.jpg", Format::Png},
        SuccessCase{"replaces_existing", {"embed", "cover.bmp", "wm.bmp", "existing.png"}, "cover.bmp", "wm.bmp",
                    "existing.png", Format::Png},
        SuccessCase{"eight_bit_cover", {"embed", "cover8.bmp", "wm.bmp", "out.png"}, "cover8.bmp", "wm.bmp", "out.png",
                    Format::Png},
        SuccessCase{"into_subfolder", {"embed", "cover.bmp", "wm.bmp", "outdir/out.bmp"}, "cover.bmp", "wm.bmp",
                    "outdir/out.bmp", Format::Bmp},
        SuccessCase{"spaces_and_japanese",
                    {"embed", "表紙 の cover.bmp", "透かし wm.bmp", "結果 画像.png"},
                    "cover.bmp",
                    "wm.bmp",
                    "結果 画像.png",
                    Format::Png},
        SuccessCase{"names_after_double_dash",
                    {"embed", "--", "-cover.bmp", "wm.bmp", "-out.png"},
                    "cover.bmp",
                    "wm.bmp",
                    "-out.png",
                    Format::Png}),
    CaseLabel<SuccessCase>);

// ---- failures -------------------------------------------------------------

struct FailureCase {
    const char* label;
    std::vector<std::string> args;
    // This is the name as the program reports it, which may not be the one typed:
    // "no-such-dir/out" is blamed as "no-such-dir/out.bmp".
    const char* blamed;  // the file named in the message
    bool noFileWrites;   // make every write fail, as on a full disk
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.label; }

class CliFailure : public CliTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CliFailure, OneLineNamingTheFileAndNothingChanged) {
    const FailureCase& c = GetParam();
    const auto before = Snapshot(dir_);

    RunOptions options;
    options.cwd = dir_.string();
    options.noFileWrites = c.noFileWrites;
    const RunResult r = RunCli(c.args, options);

    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    const std::vector<std::string> lines = Lines(r.err);
    // Fatal, because back() and lines[0] below need a message that is not empty.
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
    const std::string prefix = std::string("dotveil-cli: ") + c.blamed + ": ";
    // rfind with position 0 matches at the very start or not at all. The next check asks for text
    // after the prefix, so naming the file without a reason fails.
    EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
    EXPECT_GT(lines[0].size(), prefix.size()) << "says what is wrong";

    // Neither an output nor a temporary file left, existing files untouched.
    EXPECT_EQ(Snapshot(dir_), before);
}

// Several bad inputs are paired with an output that already exists, which catches a program that
// truncates its target before the inputs have proved readable.
INSTANTIATE_TEST_SUITE_P(
    Errors, CliFailure,
    ::testing::Values(
        FailureCase{"missing_cover", {"embed", "nope.bmp", "wm.bmp", "out.png"}, "nope.bmp", false},
        FailureCase{"missing_watermark", {"embed", "cover.bmp", "nope.bmp", "existing.png"}, "nope.bmp", false},
        FailureCase{"folder_as_cover", {"embed", "outdir", "wm.bmp", "out.png"}, "outdir", false},
        FailureCase{"cover_depth_32", {"embed", "depth32.bmp", "wm.bmp", "existing.png"}, "depth32.bmp", false},
        FailureCase{"watermark_depth_4", {"embed", "cover.bmp", "depth4.bmp", "out.bmp"}, "depth4.bmp", false},
        FailureCase{"cover_zero_width", {"embed", "zero-width.bmp", "wm.bmp", "out.png"}, "zero-width.bmp", false},
        FailureCase{"watermark_zero_width", {"embed", "cover.bmp", "zero-width.bmp", "existing.bmp"},
                    "zero-width.bmp", false},
        FailureCase{"output_folder_missing", {"embed", "cover.bmp", "wm.bmp", "no-such-dir/out.png"},
                    "no-such-dir/out.png", false},
        FailureCase{"output_folder_missing_bmp", {"embed", "cover.bmp", "wm.bmp", "no-such-dir/out"},
                    "no-such-dir/out.bmp", false},
        FailureCase{"output_under_a_file", {"embed", "cover.bmp", "wm.bmp", "cover.bmp/out.png"}, "cover.bmp/out.png",
                    false},
        FailureCase{"output_names_a_folder", {"embed", "cover.bmp", "wm.bmp", "outdir/"}, "outdir/", false},
        FailureCase{"write_fails_png_existing", {"embed", "cover.bmp", "wm.bmp", "existing.png"}, "existing.png",
                    true},
        FailureCase{"write_fails_bmp_existing", {"embed", "cover.bmp", "wm.bmp", "existing.bmp"}, "existing.bmp",
                    true},
        FailureCase{"write_fails_new_file", {"embed", "cover.bmp", "wm.bmp", "fresh.png"}, "fresh.png", true},
        // Large enough that libpng itself meets the error and reports it too.
        FailureCase{"write_fails_inside_libpng", {"embed", "noise.bmp", "wm.bmp", "existing.png"}, "existing.png",
                    true},
        FailureCase{"write_fails_large_bmp", {"embed", "noise.bmp", "wm.bmp", "existing.bmp"}, "existing.bmp", true}),
    CaseLabel<FailureCase>);

TEST_F(CliTest, LoadFailuresSayDifferentThings) {
    // The message must tell a missing file from a refused depth from a bad image.
    const std::string missing = Run({"embed", "nope.bmp", "wm.bmp", "out.png"}).err;
    const std::string depth = Run({"embed", "depth32.bmp", "wm.bmp", "out.png"}).err;
    const std::string invalid = Run({"embed", "zero-width.bmp", "wm.bmp", "out.png"}).err;
    const auto what = [](const std::string& line, const std::string& file) {
        // Drops the program name and the file name, 13 + 8 characters for "nope.bmp". The file
        // names differ between the runs, so whole lines would be unequal even if the reasons were
        // the same.
        return line.substr(std::string("dotveil-cli: ").size() + file.size());
    };
    EXPECT_NE(what(missing, "nope.bmp"), what(depth, "depth32.bmp"));
    EXPECT_NE(what(depth, "depth32.bmp"), what(invalid, "zero-width.bmp"));
    EXPECT_NE(what(missing, "nope.bmp"), what(invalid, "zero-width.bmp"));
    // The system's usual text for ENOENT, so the cause reported by the operating system has to
    // reach the user.
    EXPECT_NE(missing.find("No such file or directory"), std::string::npos) << missing;
}

// ---- usage, help and version ----------------------------------------------

struct UsageCase {
    const char* label;
    std::vector<std::string> args;
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.label; }

class CliUsage : public CliTest, public ::testing::WithParamInterface<UsageCase> {};

// Status 2 separates a wrong command line from a failed run, which gives 1. The snapshot shows
// that nothing was written before the arguments were refused.
TEST_P(CliUsage, HintOnStderrAndStatusTwo) {
    const auto before = Snapshot(dir_);
    const RunResult r = Run(GetParam().args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("dotveil-cli: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
    EXPECT_EQ(Snapshot(dir_), before);
}

// Some rows fix precedence: an unknown option wins over --help and --version wherever it stands,
// and after "--" even "--help" is no longer an option. An empty name counts as wrong usage, not as
// a missing file.
INSTANTIATE_TEST_SUITE_P(
    BadArguments, CliUsage,
    ::testing::Values(UsageCase{"nothing", {}}, UsageCase{"command_alone", {"embed"}},
                      UsageCase{"two_files", {"embed", "cover.bmp", "wm.bmp"}},
                      UsageCase{"four_files", {"embed", "cover.bmp", "wm.bmp", "out.png", "more.png"}},
                      UsageCase{"unknown_command", {"hide", "cover.bmp", "wm.bmp", "out.png"}},
                      UsageCase{"unknown_long_option", {"embed", "--quality=9", "cover.bmp", "wm.bmp", "out.png"}},
                      UsageCase{"unknown_short_option", {"-x", "embed", "cover.bmp", "wm.bmp", "out.png"}},
                      UsageCase{"dash_name_without_double_dash", {"embed", "-cover.bmp", "wm.bmp", "out.png"}},
                      UsageCase{"version_with_unknown_option", {"--version", "--verbose"}},
                      UsageCase{"empty_name", {"embed", "cover.bmp", "", "out.png"}},
                      UsageCase{"options_after_double_dash", {"--", "--help"}},
                      UsageCase{"bad_option_beats_help", {"--bogus", "--help"}},
                      UsageCase{"help_with_a_value", {"--help=yes"}}),
    CaseLabel<UsageCase>);

struct InfoCase {
    const char* label;
    std::vector<std::string> args;
    bool version;
    // Cases that leave this out get the default; it is not looked at when `version` is true.
    const char* mentions = "--version";  // what the help must mention
};

void PrintTo(const InfoCase& c, std::ostream* os) { *os << c.label; }

class CliInfo : public CliTest, public ::testing::WithParamInterface<InfoCase> {};

TEST_P(CliInfo, PrintsToStdoutAndSucceeds) {
    const RunResult r = Run(GetParam().args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    if (GetParam().version) {
        EXPECT_EQ(r.out, std::string("dotveil-cli ") + DOTVEIL_VERSION_STRING + "\n");
        // The line above follows the version header, whereas this one is a fixed text, so a new
        // version number has to be entered here as well.
        EXPECT_EQ(r.out, "dotveil-cli 3.5.0.1\n");
    } else {
        EXPECT_EQ(r.out.rfind("Usage: dotveil-cli embed COVER WATERMARK OUTPUT\n", 0), 0u) << r.out;
        EXPECT_NE(r.out.find(GetParam().mentions), std::string::npos);
    }
}

// In "help_after_command" two operands are absent, yet help is printed with status 0: the request
// is honoured before the file names are counted.
INSTANTIATE_TEST_SUITE_P(
    HelpAndVersion, CliInfo,
    ::testing::Values(InfoCase{"long_help", {"--help"}, false}, InfoCase{"short_help", {"-h"}, false},
                      // A command's own help, which begins with the same line.
                      InfoCase{"help_after_command", {"embed", "cover.bmp", "--help"}, false, "--output-dir"},
                      InfoCase{"version", {"--version"}, true}),
    CaseLabel<InfoCase>);

TEST_F(CliTest, HelpReportsAFailedWrite) {
    RunOptions options;
    // On Linux every write to /dev/full fails with ENOSPC. Buffered output may not meet that error
    // until it is flushed, so the program has to check the stream at the end to return 1 here.
    options.stdoutPath = "/dev/full";
    const RunResult r = RunCli({"--help"}, options);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.rfind("dotveil-cli: write error", 0), 0u) << r.err;
}

}  // namespace
