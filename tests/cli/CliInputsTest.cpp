// The command line's inputs: PNG files of every form give what bitmaps of the
// same pixels give, bad and hostile files are refused with one line and leave
// nothing behind, the load limits and their options, and standard input and
// output in pipelines.

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli/CliHarness.h"
#include "tests/image/BmpBuilder.h"
#include "tests/image/PngBuilder.h"
#include "tests/image/ScanBuilders.h"

namespace {

using namespace clitest;
using testpng::PngForm;

// Each test starts from three small pictures in its own scratch folder. Their sizes matter to the
// tests: both covers are 13 x 17, and LimitsAndTheirOptions sets its limits one below and exactly
// at that pixel count.
class CliInputs : public ScratchTest {
protected:
    void SetUp() override {
        // An override replaces the base SetUp, and gtest calls just the final one, so the base has
        // to be called here, before the first Write.
        ScratchTest::SetUp();
        Write("cover.bmp", testbmp::Pattern24(13, 17));
        Write("wm.bmp", testbmp::Pattern8(5, 7));
        Write("cover.png", testpng::BuildPng(PngForm{"rgb", 13, 17, PNG_COLOR_TYPE_RGB, 8}));
    }
};

// ---- PNG forms ------------------------------------------------------------

class CliPngForms : public ScratchTest, public ::testing::WithParamInterface<PngForm> {};

// Each form is embedded twice as the cover and twice as the watermark, once as the PNG and once as
// its equivalent bitmap. All else in a pair of runs is the same, so a difference between the
// outputs can come only from how the form was loaded.
TEST_P(CliPngForms, EmbedLikeA24BitBitmapOfTheSamePixels) {
    const PngForm& s = GetParam();
    Write("form.png", testpng::BuildPng(s));
    Write("form.bmp", testpng::EquivalentBitmap(s));
    Write("other.bmp", testbmp::Pattern24(23, 19));
    // As the cover and as the watermark.
    const std::vector<std::vector<std::string>> pairs = {
        {"embed", "form.png", "other.bmp", "from-png.png"}, {"embed", "form.bmp", "other.bmp", "from-bmp.png"},
        {"embed", "other.bmp", "form.png", "mark-png.bmp"}, {"embed", "other.bmp", "form.bmp", "mark-bmp.bmp"}};
    // The ASSERT on the exit code ends the test before the comparisons below, so they run only
    // when all four outputs have been written.
    for (const auto& args : pairs) {
        const RunResult r = Run(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }
    // Whole files are compared, not decoded pixels, so the two outputs of a pair share an
    // extension and the writers must give the same bytes for the same picture.
    EXPECT_EQ(Read("from-png.png"), Read("from-bmp.png"));
    EXPECT_EQ(Read("mark-png.bmp"), Read("mark-bmp.bmp"));
}

// The two flags that may end an entry are interlacing, then transparency. A width of 13 makes the
// rows of shallow depths end inside a byte: at 1 bit a row is 13 bits in 2 bytes, at 4 bits it is
// 52 bits in 7. The labels become the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    EveryColourTypeAndDepth, CliPngForms,
    ::testing::Values(PngForm{"grey1", 13, 11, PNG_COLOR_TYPE_GRAY, 1},
                      PngForm{"grey2_key", 13, 11, PNG_COLOR_TYPE_GRAY, 2, false, true},
                      PngForm{"grey4", 13, 11, PNG_COLOR_TYPE_GRAY, 4},
                      PngForm{"grey8", 13, 11, PNG_COLOR_TYPE_GRAY, 8},
                      PngForm{"grey16", 13, 11, PNG_COLOR_TYPE_GRAY, 16},
                      PngForm{"rgb8_key", 13, 11, PNG_COLOR_TYPE_RGB, 8, false, true},
                      PngForm{"rgb16", 13, 11, PNG_COLOR_TYPE_RGB, 16},
                      PngForm{"palette1", 13, 11, PNG_COLOR_TYPE_PALETTE, 1},
                      PngForm{"palette2", 13, 11, PNG_COLOR_TYPE_PALETTE, 2},
                      PngForm{"palette4_alpha", 13, 11, PNG_COLOR_TYPE_PALETTE, 4, false, true},
                      PngForm{"palette8_alpha", 13, 11, PNG_COLOR_TYPE_PALETTE, 8, false, true},
                      PngForm{"grey_alpha8", 13, 11, PNG_COLOR_TYPE_GRAY_ALPHA, 8},
                      PngForm{"grey_alpha16", 13, 11, PNG_COLOR_TYPE_GRAY_ALPHA, 16},
                      PngForm{"rgba8", 13, 11, PNG_COLOR_TYPE_RGB_ALPHA, 8},
                      PngForm{"rgba16", 13, 11, PNG_COLOR_TYPE_RGB_ALPHA, 16},
                      PngForm{"interlaced_palette4_alpha", 13, 11, PNG_COLOR_TYPE_PALETTE, 4, true, true},
                      PngForm{"interlaced_rgb8", 13, 11, PNG_COLOR_TYPE_RGB, 8, true},
                      PngForm{"interlaced_rgba16", 13, 11, PNG_COLOR_TYPE_RGB_ALPHA, 16, true}),
    [](const ::testing::TestParamInfo<PngForm>& param) { return std::string(param.param.label); });

// ---- scan and photo formats ------------------------------------------------

// Lossless TIFF and WebP covers embed exactly as bitmaps of the same pixels; a
// JPEG watermark of black and white blocks gives the bitmap's bit plane.
TEST_F(CliInputs, TiffWebpAndJpegInputsEmbedLikeBitmaps) {
    // One function paints the TIFF, the WebP and the bitmap, so their pixels agree by
    // construction. The lambda also lets the bitmap builder, which passes LONG coordinates, share
    // it.
    const auto cover = [](int x, int y) { return testscan::Busy(x, y); };
    testscan::TiffForm tiff;
    tiff.width = 23;
    tiff.height = 19;
    // The compression has to be lossless, or the output could not match the bitmap's byte for
    // byte.
    tiff.compression = COMPRESSION_ADOBE_DEFLATE;
    Write("cover.tif", testscan::EncodeTiff(tiff, cover));
    Write("cover.webp", testscan::EncodeWebp(testscan::WebpForm{"", 23, 19}, cover));
    testbmp::BmpFields bmp;
    bmp.width = 23;
    bmp.height = 19;
    bmp.pixels = testbmp::Rows24(23, 19, [&](LONG x, LONG y) { return cover(static_cast<int>(x), static_cast<int>(y)); });
    Write("same.bmp", testbmp::BuildBmp(bmp));

    // The squares are 8 x 8 and start at multiples of 8, like JPEG's own blocks, so each coded
    // block is one flat colour and hardly suffers from the lossy step. At (8, 0) the sum is 1,
    // giving black; at (8, 8) it is 2, giving white.
    const auto blocks = [](int x, int y) {
        const BYTE v = ((x / 8) + (y / 8)) % 2 == 0 ? 255 : 0;
        return testbmp::Rgb{v, v, v};
    };
    testscan::JpegForm jpeg;
    jpeg.width = 24;
    jpeg.height = 16;
    // A grey JPEG has a single component, so no colour conversion or subsampling can blur the
    // edges between the squares.
    jpeg.kind = testscan::JpegKind::Grey;
    Write("mark.jpg", testscan::EncodeJpeg(jpeg, blocks));
    testbmp::BmpFields markBmp;
    markBmp.width = 24;
    markBmp.height = 16;
    markBmp.pixels = testbmp::Rows24(24, 16, [&](LONG x, LONG y) { return blocks(static_cast<int>(x), static_cast<int>(y)); });
    Write("mark.bmp", testbmp::BuildBmp(markBmp));

    // The last run uses bitmaps alone and is the reference for the other two. Only the first list
    // names its type: the loop deduces the element type from it, and a bare braced list would give
    // it none.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"embed", "cover.tif", "mark.jpg", "from-tif.png"},
          {"embed", "cover.webp", "mark.jpg", "from-webp.png"},
          {"embed", "same.bmp", "mark.bmp", "from-bmp.png"}}) {
        const RunResult r = Run(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(Read("from-tif.png"), Read("from-bmp.png"));
    EXPECT_EQ(Read("from-webp.png"), Read("from-bmp.png"));
}

// From standard input too, where the size has to be found first: a JPEG's
// frame past a large metadata segment, a TIFF's directory after megabytes
// of pixels. The bytes held for that count: under a budget the picture's
// work fits but not with them, the budget says so.
TEST_F(CliInputs, ScanInputsFromStandardInputGiveWhatFilesGive) {
    testscan::TiffForm large;
    large.width = 1200;
    large.height = 1000;
    const Bytes tiff = testscan::EncodeTiff(large, testscan::Busy);
    // Bytes 4 to 7 of a TIFF header hold the offset of the first directory. At three bytes a pixel
    // the picture is 3,600,000 bytes, and the floor here is 3,145,728, so the check fails if the
    // encoder ever puts the directory first or packs the pixels smaller.
    ASSERT_GT(testscan::Le32At(tiff, 4), std::size_t{3} << 20) << "the directory after the pixels";
    Write("cover.tif", tiff);
    Write("cover.webp", testscan::EncodeWebp(testscan::WebpForm{"", 23, 19}, testscan::Busy));
    testscan::JpegForm form;
    form.width = 24;
    form.height = 16;
    // The 60000 bytes are the metadata in front of the frame. They still fit in one JPEG segment,
    // whose two-byte length leaves room for at most 65533 bytes of content.
    Write("mark.jpg", testscan::EncodeJpeg(form, testscan::Gradient, Bytes(60000, 'x')));
    struct Case {
        const char* label;
        std::vector<std::string> fromFile;
        std::vector<std::string> fromStdin;
        const char* stdinFile;
    };
    const Case cases[] = {
        {"tiff_cover", {"embed", "cover.tif", "wm.bmp", "a.png"}, {"embed", "-", "wm.bmp", "b.png"}, "cover.tif"},
        {"webp_cover", {"embed", "cover.webp", "wm.bmp", "a.png"}, {"embed", "-", "wm.bmp", "b.png"}, "cover.webp"},
        {"jpeg_watermark", {"embed", "cover.bmp", "mark.jpg", "a.png"}, {"embed", "cover.bmp", "-", "b.png"},
         "mark.jpg"},
        {"jpeg_reveal", {"reveal", "mark.jpg", "a.png"}, {"reveal", "-", "b.png"}, "mark.jpg"},
    };
    // Every case writes the same a.png and b.png. Both exit codes must therefore be asserted
    // before the comparison, or two files left by the previous case could match and hide a
    // failure.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const RunResult file = Run(c.fromFile);
        ASSERT_EQ(file.exitCode, 0) << file.err;
        RunOptions options;
        options.stdinPath = (dir_ / c.stdinFile).string();
        const RunResult piped = Run(c.fromStdin, options);
        ASSERT_EQ(piped.exitCode, 0) << piped.err;
        EXPECT_EQ(piped.err, "");
        EXPECT_EQ(Read("b.png"), Read("a.png"));
    }
    RunOptions options;
    options.stdinPath = (dir_ / "cover.tif").string();
    // The budget is 14 x 1,048,576 = 14,680,064 bytes, the second figure accepted below. It is
    // chosen for this picture's size: too small with the piped bytes held, large enough without
    // them. A change to the picture or to the program's memory use may need a new figure.
    const RunResult tight = Run({"reveal", "--max-memory", "14M", "-", "out.png"}, options);
    ExpectOneFailureLine(tight, "standard input");
    // In MiB, or in bytes where the need rounds to the budget itself.
    EXPECT_TRUE(tight.err.find("over the budget of 14 MiB") != std::string::npos ||
                tight.err.find("over the budget of 14680064 bytes") != std::string::npos)
        << tight.err;
    EXPECT_FALSE(fs::exists(dir_ / "out.png"));
    // The same picture under the same budget, read from a file, must succeed. This shows that the
    // held input, not the picture's own work, caused the refusal above. It comes after the check
    // that out.png is absent, because it creates that file.
    EXPECT_EQ(Run({"reveal", "--max-memory", "14M", "cover.tif", "out.png"}).exitCode, 0);
}

// ---- refused inputs -------------------------------------------------------

Bytes Cut(Bytes bytes, std::size_t keep) {
    // The bytes are taken by value, so the caller's copy stays whole for the next case. Keep must
    // not exceed the size, since resize would then pad with zeros instead of cutting.
    bytes.resize(keep);
    return bytes;
}

// The label also names the file, with ".img" added, so it must be usable as a file name. That
// extension fits none of the formats, which leaves the content to tell what the file is.
struct BadInput {
    const char* label;
    Bytes file;
    const char* says;  // part of the line
};

// Each file is tried as cover, as watermark and as the input of reveal, and all three must refuse
// it with the same words.
TEST_F(CliInputs, BadFilesAsCoverOrWatermarkGiveOneLineAndNoOutput) {
    const Bytes png = Read("cover.png");
    // Where the pixel data chunk begins. Keeping 30 bytes from there leaves the header intact and
    // the compressed data cut short.
    const std::size_t idat = testpng::FindChunk(png, "IDAT");
    testscan::JpegForm jpegForm;
    jpegForm.width = 13;
    jpegForm.height = 17;
    const Bytes jpeg = testscan::EncodeJpeg(jpegForm, &testscan::Gradient);
    testscan::TiffForm tiffForm;
    tiffForm.width = 13;
    tiffForm.height = 17;
    const Bytes tiff = testscan::EncodeTiff(tiffForm, &testscan::Busy);
    const Bytes webp = testscan::EncodeWebp(testscan::WebpForm{"", 13, 17}, &testscan::Busy);
    testbmp::BmpFields shortBitmap;
    shortBitmap.width = 40000;
    // At three bytes a pixel this is 40000 x 17000 x 3 = 2,040,000,000 bytes, just under 2^31, so
    // the size itself is still a valid signed 32-bit number.
    shortBitmap.height = 17000;  // 60 bytes that declare 2 GB
    // The declared sizes pick which check answers. 100000 x 100000 is 10^10 pixels and meets the
    // pixel limit; 20000 x 20000 is 4 x 10^8, which passes that limit and is refused because so
    // few bytes cannot hold it. The largest sides multiply to nearly 2^62, so a count kept in 32
    // bits would wrap. A PNG's closing chunk is 12 bytes, hence the cut in the second case.
    const BadInput cases[] = {
        {"truncated_png", Cut(png, idat + 30), "not a usable PNG file"},
        {"png_without_end", Cut(png, png.size() - 12), "not a usable PNG file"},
        {"png_bad_crc", testpng::WithBadChecksum(png, "IDAT"), "not a usable PNG file"},
        {"png_gigapixels", testpng::WithDeclaredSize(png, 100000, 100000), "pixel limit"},
        {"png_tiny_but_huge", testpng::WithDeclaredSize(png, 20000, 20000), "cannot hold"},
        {"png_size_overflows", testpng::WithDeclaredSize(png, 0x7FFFFFFF, 0x7FFFFFFF), "pixel limit"},
        {"bitmap_tiny_but_huge", testbmp::BuildBmp(shortBitmap), "--allow-truncated"},
        {"truncated_jpeg", Cut(jpeg, jpeg.size() - 30), "the file ends before the image does"},
        {"damaged_jpeg", Cut(jpeg, 40), "not a usable JPEG file"},
        {"jpeg_tiny_but_huge", testscan::WithJpegSize(jpeg, 20000, 20000), "cannot hold"},
        {"tiff_gigapixels", testscan::WithTiffValue(testscan::WithTiffValue(tiff, TIFFTAG_IMAGEWIDTH, 100000),
                                                    TIFFTAG_IMAGELENGTH, 100000), "pixel limit"},
        {"tiff_unknown_compression", testscan::WithTiffValue(tiff, TIFFTAG_COMPRESSION, 12345), "not a usable TIFF file"},
        {"truncated_webp", Cut(webp, webp.size() / 2), "the file ends before the image does"},
        {"text", Bytes{'h', 'e', 'l', 'l', 'o', '\n'}, "not a bitmap, PNG, JPEG, TIFF or WebP file"},
        {"gif", Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "not a bitmap, PNG, JPEG, TIFF or WebP file"},
        {"empty", Bytes{}, "not a bitmap, PNG, JPEG, TIFF or WebP file"},
    };
    for (const BadInput& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = std::string(c.label) + ".img";
        Write(name, c.file);
        // Taken after the bad file is written, so that file belongs to the expected state.
        const auto before = Snapshot(dir_);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"embed", name, "wm.bmp", "out.png"}, {"embed", "cover.bmp", name, "out.bmp"},
              {"reveal", name, "out.png"}}) {
            const RunResult r = Run(args);
            ExpectOneFailureLine(r, name);
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            // Damage must be reported as such, not as a picture of an unsupported colour depth.
            EXPECT_EQ(r.err.find("colour depth"), std::string::npos) << r.err;
            // Comparing the whole folder also catches a temporary file left under some other name,
            // which a look for out.png would miss.
            EXPECT_EQ(Snapshot(dir_), before);
        }
    }
}

TEST_F(CliInputs, ANamedPipeIsRefusedWithoutWaitingForAWriter) {
    // No process ever opens this pipe for writing. A plain blocking open for reading would wait
    // for one, and the test would hang instead of failing.
    ASSERT_EQ(mkfifo((dir_ / "pipe.png").c_str(), 0600), 0) << std::strerror(errno);
    const RunResult r = Run({"embed", "pipe.png", "wm.bmp", "out.png"});
    ExpectOneFailureLine(r, "pipe.png");
    EXPECT_FALSE(fs::exists(dir_ / "out.png"));
}

TEST_F(CliInputs, LimitsAndTheirOptions) {
    // 13 x 17 = 221 pixels; the 5 x 7 watermark is under every limit here.
    testbmp::BmpFields cut;
    cut.width = 13;
    cut.height = 17;
    cut.pixels = testbmp::Rows24(13, 17, testbmp::Pattern);
    // A row of 13 pixels is 39 bytes, padded to 40 in a bitmap, so 17 rows take 680. Half of that
    // is 340, which ends in the middle of the ninth row.
    cut.pixels.resize(cut.pixels.size() / 2);
    Write("short.bmp", testbmp::BuildBmp(cut));
    // The last 20 bytes are the 12 of the closing chunk and 8 from the chunk before it: its
    // checksum and the last four bytes of its data.
    Write("short.png", Cut(Read("cover.png"), Read("cover.png").size() - 20));
    struct Case {
        const char* label;
        std::vector<std::string> args;
        // The expected exit code: 0 when the picture is written, 1 when the input is refused, 2
        // when the command line itself is wrong.
        int status;
    };
    // The cases at 220 and 221 show that the limit is inclusive, and 0 switches it off. The value
    // is accepted both as a separate word and after an equals sign. Allowing truncated input helps
    // a bitmap but not a PNG.
    const Case cases[] = {
        {"short_bitmap_refused", {"embed", "short.bmp", "wm.bmp", "out.png"}, 1},
        {"short_bitmap_allowed", {"embed", "--allow-truncated", "short.bmp", "wm.bmp", "out.png"}, 0},
        {"short_png_always_refused", {"embed", "--allow-truncated", "short.png", "wm.bmp", "out.png"}, 1},
        {"over_the_limit", {"embed", "--max-pixels", "220", "cover.bmp", "wm.bmp", "out.png"}, 1},
        {"png_over_the_limit", {"embed", "--max-pixels=220", "cover.png", "wm.bmp", "out.png"}, 1},
        {"at_the_limit", {"embed", "--max-pixels", "221", "cover.png", "wm.bmp", "out.png"}, 0},
        {"no_limit", {"embed", "--max-pixels", "0", "cover.bmp", "wm.bmp", "out.png"}, 0},
        {"reveal_over_the_limit", {"reveal", "--max-pixels", "220", "cover.png", "out.png"}, 1},
        {"negative_limit", {"embed", "--max-pixels", "-1", "cover.bmp", "wm.bmp", "out.png"}, 2},
        {"limit_not_a_number", {"embed", "--max-pixels", "lots", "cover.bmp", "wm.bmp", "out.png"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::error_code ignored;
        // A successful case leaves out.png behind, and the next refused case would then seem to
        // have written it.
        fs::remove(dir_ / "out.png", ignored);
        const RunResult r = Run(c.args);
        EXPECT_EQ(r.exitCode, c.status) << r.err;
        EXPECT_EQ(fs::exists(dir_ / "out.png"), c.status == 0);
        // The input at fault is counted from the end, since the options before it vary in number.
        // Embed ends in cover, watermark and output, so it is third from last; reveal ends in
        // input and output, so it is second from last.
        if (c.status == 1) ExpectOneFailureLine(r, c.args[c.args.size() - (c.args[0] == "reveal" ? 2 : 3)]);
        if (c.status == 0) {
            EXPECT_EQ(r.err, "");
        }
    }
}

// ---- pipelines ------------------------------------------------------------

TEST_F(CliInputs, StandardInputAndOutputGiveWhatFilesGive) {
    ASSERT_EQ(Run({"embed", "cover.png", "wm.bmp", "file.png"}).exitCode, 0);
    ASSERT_EQ(Run({"embed", "cover.png", "wm.bmp", "file.bmp"}).exitCode, 0);
    ASSERT_EQ(Run({"reveal", "cover.png", "reveal.png"}).exitCode, 0);
    struct Case {
        const char* label;
        std::vector<std::string> args;
        const char* stdinFile;
        const char* same;  // the file stdout must equal
    };
    // Standard output has no extension to choose a format by: the result is a PNG unless --format
    // says otherwise. After a double dash, a single dash still means the standard streams.
    const Case cases[] = {
        {"cover_in_png_out", {"embed", "-", "wm.bmp", "-"}, "cover.png", "file.png"},
        {"watermark_in", {"embed", "cover.png", "-", "-"}, "wm.bmp", "file.png"},
        {"bmp_out", {"embed", "--format", "bmp", "cover.png", "wm.bmp", "-"}, nullptr, "file.bmp"},
        {"after_double_dash", {"embed", "--", "-", "wm.bmp", "-"}, "cover.png", "file.png"},
        {"reveal", {"reveal", "-", "-"}, "cover.png", "reveal.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        RunOptions options;
        if (c.stdinFile != nullptr) options.stdinPath = (dir_ / c.stdinFile).string();
        options.stdoutPath = (dir_ / "stdout").string();
        // The file has to exist because the harness opens it without creating it. Emptying it also
        // removes the previous case's output.
        Write("stdout", {});
        const auto before = Snapshot(dir_);
        const RunResult r = Run(c.args, options);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(Read("stdout"), Read(c.same));
        auto after = Snapshot(dir_);
        // The captured output is the one file meant to change, so it is taken out of both
        // snapshots before they are compared.
        after.erase("stdout");
        auto unchanged = before;
        unchanged.erase("stdout");
        EXPECT_EQ(after, unchanged) << "no file written";
    }
}

TEST_F(CliInputs, StandardInputProblems) {
    Write("text", Bytes{'h', 'i', '\n'});
    RunOptions fromText;
    fromText.stdinPath = (dir_ / "text").string();
    ExpectOneFailureLine(Run({"embed", "-", "wm.bmp", "out.png"}, fromText), "standard input");
    // An empty input is no image either.
    ExpectOneFailureLine(Run({"embed", "cover.bmp", "-", "out.png"}), "standard input");
    // Read once only.
    const RunResult twice = Run({"embed", "-", "-", "out.png"});
    // Naming standard input for both pictures is an error of usage, with exit code 2 and a pointer
    // to --help, unlike the unreadable inputs above.
    EXPECT_EQ(twice.exitCode, 2);
    EXPECT_NE(twice.err.find("--help"), std::string::npos) << twice.err;
    // One check at the end serves all three runs, since nothing in between removes the file.
    EXPECT_FALSE(fs::exists(dir_ / "out.png"));
}

// Picture data onto a terminal would garble it: refused before any work, as
// compressors refuse it, unless --force.
TEST_F(CliInputs, StandardOutputOnATerminalIsRefusedUnlessForced) {
    RunOptions onTerminal;
    onTerminal.stdoutTerminal = true;
    const std::vector<std::vector<std::string>> commands = {
        {"embed", "cover.bmp", "wm.bmp", "-"}, {"reveal", "cover.bmp", "-"}, {"capacity", "cover.bmp", "-"}};
    for (const std::vector<std::string>& args : commands) {
        SCOPED_TRACE(args[0]);
        const RunResult refused = Run(args, onTerminal);
        // The skip returns from the whole test, so the check after the loop is not made either.
        if (refused.noTerminal) GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
        ExpectOneFailureLine(refused, "standard output");
        EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;

        std::vector<std::string> forced = args;
        // The option goes right after the command word, giving for example embed --force cover.bmp
        // wm.bmp -. The commands are const, hence the copy.
        forced.insert(forced.begin() + 1, "--force");
        const RunResult written = Run(forced, onTerminal);
        EXPECT_EQ(written.exitCode, 0) << written.err;
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix. These four bytes hold no line ending, which a terminal may rewrite on the way
        // through.
        EXPECT_EQ(written.out.rfind("\x89PNG", 0), 0u);
    }
    // Not a terminal: written as ever.
    const RunResult piped = Run({"embed", "cover.bmp", "wm.bmp", "-"});
    EXPECT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_EQ(piped.out.rfind("\x89PNG", 0), 0u);
}

// ".bmp" goes only onto a name that is not there yet: what exists under the
// very name is written (as a bitmap), a folder refused with the system's reason.
TEST_F(CliInputs, AnOutputWithoutExtensionThatExistsIsWrittenAsNamed) {
    // /dev/null takes the picture; nothing appears beside it.
    ASSERT_FALSE(fs::exists("/dev/null.bmp"));
    const RunResult devNull = Run({"embed", "cover.bmp", "wm.bmp", "/dev/null"});
    EXPECT_EQ(devNull.exitCode, 0) << devNull.err;
    EXPECT_FALSE(fs::exists("/dev/null.bmp"));
    std::error_code ignored;
    fs::remove("/dev/null.bmp", ignored);  // not there before, so ours if there now
    // /dev/stdout: the reader of standard output gets it.
    const RunResult devStdout = Run({"embed", "cover.bmp", "wm.bmp", "/dev/stdout"});
    EXPECT_EQ(devStdout.exitCode, 0) << devStdout.err;
    // Given by its device name, standard output counts as a named file without an extension and
    // receives a bitmap, whereas a single dash gives a PNG.
    EXPECT_EQ(devStdout.out.rfind("BM", 0), 0u);
    // A named pipe with a reader.
    ASSERT_EQ(mkfifo((dir_ / "pipe").c_str(), 0600), 0) << std::strerror(errno);
    // The reader has to be open before the program runs, or the program would find a pipe that
    // nobody reads. Without O_NONBLOCK this open would itself wait for a writer.
    const int reader = open((dir_ / "pipe").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    const RunResult piped = Run({"reveal", "cover.bmp", "pipe"});
    EXPECT_EQ(piped.exitCode, 0) << piped.err;
    char head[2] = {};
    // Nothing is read until the program has ended, so the whole picture must fit in the pipe's
    // buffer. Keep the cover small here.
    EXPECT_EQ(read(reader, head, 2), 2);
    close(reader);
    EXPECT_EQ(std::string(head, 2), "BM");
    EXPECT_FALSE(fs::exists(dir_ / "pipe.bmp"));
    // An existing file of that name is replaced, as a bitmap.
    Write("plain", Bytes{'o', 'l', 'd'});
    EXPECT_EQ(Run({"embed", "cover.bmp", "wm.bmp", "plain"}).exitCode, 0);
    // An empty file makes at() throw, which gtest reports as a failure, where plain indexing would
    // be undefined.
    EXPECT_EQ(Read("plain").at(0), 'B');
    EXPECT_FALSE(fs::exists(dir_ / "plain.bmp"));
    // A folder is refused, before any work, with the system's reason.
    fs::create_directory(dir_ / "d");
    const auto before = Snapshot(dir_);
    const RunResult folder = Run({"capacity", "cover.bmp", "d"});
    ExpectOneFailureLine(folder, "d");
    // The wording is taken from the system instead of being spelled out, so the test holds
    // wherever the C library phrases it differently.
    EXPECT_NE(folder.err.find(std::strerror(EISDIR)), std::string::npos) << folder.err;
    EXPECT_EQ(Snapshot(dir_), before);
    // A name that is not there yet still gets ".bmp".
    EXPECT_EQ(Run({"embed", "cover.bmp", "wm.bmp", "fresh"}).exitCode, 0);
    EXPECT_TRUE(fs::exists(dir_ / "fresh.bmp"));
    EXPECT_FALSE(fs::exists(dir_ / "fresh"));
}

// ---- names in messages ----------------------------------------------------

// What bash makes of a word: the text `printf %s WORD` prints.
std::string ShellWord(const std::string& word) {
    // Bash runs as a child with its standard output on this pipe; the text is read until the pipe
    // closes, and then the child is reaped.
    int out[2];
    if (pipe(out) != 0) return "(no pipe)";
    // The double quotes put the word into the command as text, and eval then parses that text as
    // shell source, quotes and escapes included. So 'a b.bmp' gives a b.bmp, while the same name
    // without quotes would be split in two and printed as ab.bmp.
    const std::string script = "eval \"printf %s $1\"";
    std::vector<std::string> argvStrings{"bash", "-c", script, "bash", word};
    std::vector<char*> argv;
    // The pointers refer to the strings' own storage, so argvStrings must not grow or change until
    // the child has been started.
    for (std::string& s : argvStrings) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "bash", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's writing end must be closed before reading. While it is open the pipe never
    // reports its end, and the loop below would wait for ever.
    close(out[1]);
    std::string text;
    char buffer[256];
    // Reading the raw bytes keeps a trailing newline, which a shell's command substitution would
    // drop; the name ending in one depends on this. If bash could not be started the text stays
    // empty and matches no name in the table.
    for (ssize_t got; spawned == 0 && (got = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
    close(out[0]);
    int status = 0;
    // Without a started child pid may still be 0, and waitpid would then wait for any child of
    // this process group.
    if (spawned == 0) waitpid(pid, &status, 0);
    return text;
}

// Names are shown as `ls` shows them (the forms below are what it prints),
// so a failure stays one line and no escape sequence reaches the terminal;
// pasted into a shell, the form shown is the name again.
TEST_F(CliInputs, HostileNamesAreShownAsLsShowsThem) {
    struct Case {
        std::string name;
        std::string shown;
    };
    // Control bytes and invalid UTF-8 go into $'...' pieces between single-quoted ones: a,
    // newline, b.bmp becomes 'a', $'\n' and 'b.bmp' joined. A lone apostrophe calls for double
    // quotes, but beside a dollar sign these would expand it, so the form with \' is used. A hash
    // needs quotes only at the start. The C1 literal is split in two because the digit 2 would
    // otherwise extend the hex escape.
    const Case cases[] = {
        {"plain.bmp", "plain.bmp"},
        {"a b.bmp", "'a b.bmp'"},
        {"a\nb.bmp", "'a'$'\\n''b.bmp'"},
        {"\nb", "''$'\\n''b'"},
        {"b\n", "'b'$'\\n'"},
        {"a\tb", "'a'$'\\t''b'"},
        {"\x1b[31mred", "''$'\\033''[31mred'"},
        {"\x7f", "''$'\\177'"},
        {"\xc2\x9b" "2J", "''$'\\302\\233''2J'"},  // the C1 control CSI, in UTF-8
        {"\xff.png", "''$'\\377''.png'"},          // not UTF-8
        {"it's", "\"it's\""},
        {"it's $HOME", "'it'\\''s $HOME'"},
        {"#a", "'#a'"},
        {"a#b", "a#b"},
        {"~a", "'~a'"},
        {"a=b", "'a=b'"},
        {"a{b}", "a{b}"},
        {"日本.png", "日本.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        // None of these names exists in the folder, so each run fails on a missing input and has
        // to print the name.
        ExpectOneFailureLine(Run({"embed", "--", c.name, "wm.bmp", "out.png"}), c.shown);
        // The round trip proves the table itself: the form shown must turn back into exactly the
        // name it stands for.
        EXPECT_EQ(ShellWord(c.shown), c.name);
        // As an output too, and inside a usage line.
        const RunResult output = Run({"embed", "cover.bmp", "wm.bmp", "nowhere/" + c.name + ".png"});
        EXPECT_EQ(output.exitCode, 1);
        EXPECT_EQ(Lines(output.err).size(), 1u) << output.err;
        const RunResult usage = Run({"embed", "--format", c.name, "cover.bmp", "wm.bmp", "out.png"});
        EXPECT_EQ(usage.exitCode, 2);
        // A usage error takes two lines, so a raw newline from the name would show up as a third.
        EXPECT_EQ(Lines(usage.err).size(), 2u) << usage.err;
        for (const std::string& err : {output.err, usage.err}) {
            EXPECT_EQ(err.find_first_of("\x1b\x7f\t"), std::string::npos) << err;
            // The two bytes are searched for as a pair, because either alone can belong to an
            // ordinary UTF-8 character.
            EXPECT_EQ(err.find("\xc2\x9b"), std::string::npos) << err;
        }
    }
}

}  // namespace
