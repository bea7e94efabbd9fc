// Texts as marks through the real program: embed --text then extract
// --text (plain and JSON), per-copy texts in a batch (templates and a text
// file), the longest texts of capacity, no text where there is none, and
// the wrong arguments.

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli/CliHarness.h"
#include "tests/image/BmpBuilder.h"
#include "tests/watermark/AttackFixtures.h"
#include "watermark/TextMark.h"

namespace {

using namespace clitest;
using testbmp::Rgb;

// Slow waves with a little dither of their own, as a photograph has.
Bytes CoverBitmap(LONG width, LONG height, int seed) {
    // The picture depends only on size and seed, so a test can build the same cover again and rely
    // on exact capacities and texts.
    testbmp::BmpFields s;
    s.width = width;
    s.height = height;
    s.pixels = testbmp::Rows24(width, height, [&](LONG x, LONG y) {
        const double u = x / static_cast<double>(width);
        const double v = y / static_cast<double>(height);
        // For coordinates and seeds that are not negative, the remainder 0..8 becomes an offset of
        // -4..4. With x = 1, y = 1 and seed = 1 the sum is 25, 25 % 9 is 7, and the offset is 3.
        const int jitter = static_cast<int>((x * 7 + y * 13 + seed * 5) % 9) - 4;
        // The offset is added before clamping to 5..250, so the rounded value fits a BYTE. One
        // jitter is shared by the three channels of a pixel, which makes the dither a change of
        // brightness, not of hue.
        auto channel = [&](double value) { return static_cast<BYTE>(std::lround(std::fmin(250.0, std::fmax(5.0, value + jitter)))); };
        // The seed shifts the phase of the red wave and the dither pattern; the green and blue
        // waves are the same for every seed at a given size.
        return Rgb{channel(128 + 90 * std::sin(6 * u + 2 * v + seed)), channel(120 + 80 * std::cos(5 * v - 3 * u)),
                   channel(135 + 70 * std::sin(4 * (u + v)))};
    });
    return testbmp::BuildBmp(s);
}

// Fixture for the tests below: each starts with a cover.bmp of its own in the scratch folder and
// runs the program with names relative to it.
class CliText : public ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        // The size is part of what the tests expect: the limits of 230, 180, 130 and 98 bytes, and
        // the symbol versions in the tables, hold for 640 x 480. Changing it means working those
        // numbers out again.
        Write("cover.bmp", CoverBitmap(640, 480, 1));
    }
};

// Each text makes a full round trip: embed writes the marked picture and the symbol it used, then
// extract has to give back the text, the symbol's properties and the same symbol image.
TEST_F(CliText, TextsComeBackThroughEmbedAndExtract) {
    struct Case {
        std::string text;
        std::vector<std::string> options;
        std::string printed;  // after the template
        std::string json;     // as JSON writes it
        int version;
        const char* ecc;
    };
    // The expected version and level follow the byte capacities of QR symbols. "ID 0042" is 7
    // bytes, all that version 1 holds at level H. The Japanese text is 11 characters of 3 bytes;
    // version 3 holds 32 bytes at Q and 42 at M, so its 33 bytes need M. In the last case {{ and
    // }} stand for plain braces, {n:03} gives 001 and {name} gives the cover's name without its
    // extension.
    const Case cases[] = {
        {"ID 0042", {}, "ID 0042", "\"ID 0042\"", 1, "H"},
        {"複製番号四十二・山田様", {}, "複製番号四十二・山田様", "\"複製番号四十二・山田様\"", 3, "M"},  // 33 bytes
        {"say \"hi\" \\ back", {"--ecc", "l"}, "say \"hi\" \\ back", "\"say \\\"hi\\\" \\\\ back\"", 1, "L"},
        {std::string(60, 'x'), {}, std::string(60, 'x'), "\"" + std::string(60, 'x') + "\"", 4, "M"},
        {"tab\there", {}, "tab\there", "\"tab\\u0009here\"", 2, "H"},
        // Control characters are a text's own: written as they are to a pipe.
        {"esc \x1b[31m nl\n c1 \xc2\x9b", {}, "esc \x1b[31m nl\n c1 \xc2\x9b", "\"esc \\u001b[31m nl\\u000a c1 \\u009b\"", 2, "Q"},
        {"braces {{n}} are {n:03} and {name}", {"--ecc", "Q"}, "braces {n} are 001 and cover",
         "\"braces {n} are 001 and cover\"", 3, "Q"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> embed = {"embed", "--text", c.text, "--mark-out", "symbol.png"};
        // The options of a case go in before the file names, so the two positional arguments stay
        // last: the cover, then the output.
        embed.insert(embed.end(), c.options.begin(), c.options.end());
        embed.insert(embed.end(), {"cover.bmp", "marked.png"});
        const RunResult made = Run(embed);
        ASSERT_EQ(made.exitCode, 0) << made.err;
        // A successful embed prints nothing on either stream; joining the two checks both at once.
        EXPECT_EQ(made.out + made.err, "");

        const RunResult read = Run({"extract", "--text", "marked.png"});
        ASSERT_EQ(read.exitCode, 0) << read.err;
        // Extract adds one newline of its own, which is not part of the text.
        EXPECT_EQ(read.out, c.printed + "\n");
        EXPECT_EQ(read.err, "");

        // One run asks for the JSON, the plane and the folded symbol together, so the JSON is also
        // checked while two pictures are being written to files.
        const RunResult json = Run({"extract", "--text", "--json", "marked.png", "plane.png", "--folded", "folded.png"});
        ASSERT_EQ(json.exitCode, 0) << json.err;
        EXPECT_EQ(JsonValue(json.out, "text"), c.json) << json.out;
        EXPECT_EQ(JsonValue(json.out, "version"), std::to_string(c.version)) << json.out;
        EXPECT_EQ(JsonValue(json.out, "ecc"), std::string("\"") + c.ecc + "\"") << json.out;
        // A QR symbol has 17 + 4 x version modules a side, and the mark is 4 larger than that: 25
        // for version 1 and 37 for version 4.
        const std::string side = std::to_string(21 + 4 * c.version);
        EXPECT_EQ(JsonValue(json.out, "mark_size"), "[" + side + ", " + side + "]") << json.out;
        // The fold, rolled upright, is the symbol itself.
        EXPECT_EQ(Read("folded.png"), Read("symbol.png"));

        // The symbol is an ordinary mark too.
        const RunResult mark = Run({"extract", "marked.png", "--mark", "symbol.png", "--json"});
        EXPECT_EQ(mark.exitCode, 0) << mark.err;
        // Compared with the symbol that embed wrote, the extracted mark must match in every bit,
        // not merely well enough for error correction to read the text.
        EXPECT_EQ(JsonValue(mark.out, "bit_error_rate"), "0");
    }
}

// A copy turned by 2 degrees has no block grid of its own: extract
// registers it, and reads the text from the registered plane.
TEST_F(CliText, ARotatedCopyIsRegisteredAndRead) {
    ASSERT_EQ(Run({"embed", "--text", "copy 0007 for L. Okafor", "cover.bmp", "marked.png"}).exitCode, 0);
    decodetest::Picture marked;
    ASSERT_TRUE(DecodePng(dir_ / "marked.png", marked.width, marked.height, marked.rgb));
    const decodetest::Picture turned = attacktest::Rotated(marked, 2.0, attacktest::Interpolation::Bilinear);
    testbmp::BmpFields s;
    s.width = turned.width;
    s.height = turned.height;
    // The turned picture exists only as RGB in memory, so it is written out as a 24-bit BMP for
    // the program to open.
    s.pixels = testbmp::Rows24(turned.width, turned.height, [&](LONG x, LONG y) {
        const BYTE* p = turned.At(x, y);
        return Rgb{p[0], p[1], p[2]};
    });
    Write("turned.bmp", testbmp::BuildBmp(s));
    // With registration switched off the same file gives status 3, which shows that the success
    // below comes from registering the picture and not from a plain read.
    EXPECT_EQ(Run({"extract", "--text", "turned.bmp", "--register", "never"}).exitCode, 3);
    const RunResult read = Run({"extract", "--text", "turned.bmp"});
    ASSERT_EQ(read.exitCode, 0) << read.err;
    EXPECT_EQ(read.out, "copy 0007 for L. Okafor\n");
    const RunResult json = Run({"extract", "--text", "--json", "turned.bmp"});
    EXPECT_EQ(JsonValue(json.out, "text"), "\"copy 0007 for L. Okafor\"");
    // A registration that is not null confirms which way the text was found; the text alone would
    // not tell.
    EXPECT_NE(JsonValue(json.out, "registration"), "null") << json.out;
}

// Copies of one print read together (the weak shots that need it are the
// core's tests): the text printed as for one copy, each copy in the JSON;
// copies that read different texts alone give none, and copies of no text none.
TEST_F(CliText, CopiesCombined) {
    // Only the first copy needs its symbol saved: the combined folds below are compared with it,
    // while b.png serves just as a copy that disagrees.
    ASSERT_EQ(Run({"embed", "--text", "copy 0007 for L. Okafor", "--mark-out", "symbol.png", "cover.bmp", "a.png"}).exitCode, 0);
    ASSERT_EQ(Run({"embed", "--text", "copy 0008 for M. Rossi", "cover.bmp", "b.png"}).exitCode, 0);
    decodetest::Picture a;
    ASSERT_TRUE(DecodePng(dir_ / "a.png", a.width, a.height, a.rgb));
    // Framed apart, and mirrored: it folds to the symbol mirrored and inverted.
    const decodetest::Picture framed = attacktest::Turned(decodetest::Crop(a, 13, 9, 5, 2), attacktest::Turn::FlipLeftRight);
    testbmp::BmpFields s;
    s.width = framed.width;
    s.height = framed.height;
    s.pixels = testbmp::Rows24(framed.width, framed.height, [&](LONG x, LONG y) {
        const BYTE* p = framed.At(x, y);
        return Rgb{p[0], p[1], p[2]};
    });
    Write("a2.bmp", testbmp::BuildBmp(s));

    // The sum is the symbol upright, whichever copy it was laid out from.
    for (const char* first : {"a.png", "a2.bmp"}) {
        // The comparison goes through std::string so that contents are compared, not the addresses
        // of two literals. Each pass puts the other file second, so both orders are tried.
        const std::string second = first == std::string("a.png") ? "a2.bmp" : "a.png";
        const RunResult read = Run({"extract", first, second, "--combine", "--text", "--folded", "folded.png"});
        ASSERT_EQ(read.exitCode, 0) << read.err;
        EXPECT_EQ(read.out, "copy 0007 for L. Okafor\n");
        EXPECT_EQ(read.err, "");
        // The fold has to equal the saved symbol even when the mirrored copy comes first, so the
        // result may not take its orientation from the first argument.
        EXPECT_EQ(Read("folded.png"), Read("symbol.png")) << first;
    }

    const RunResult json = Run({"extract", "a.png", "a2.bmp", "--combine", "--text", "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    // No --mark was given, so there is nothing to count errors against and the rate is null. The
    // rfind from position 0 tests that the output starts with this field.
    EXPECT_EQ(json.out.rfind("{\"bit_error_rate\": null, ", 0), 0u) << json.out;
    EXPECT_EQ(JsonValue(json.out, "text"), "\"copy 0007 for L. Okafor\"") << json.out;
    EXPECT_EQ(JsonValue(json.out, "conflict"), "false");
    // The same keys occur more than once in the output. Cutting it at the entry of the second
    // image makes the lookups below read that image's own fields.
    const std::size_t second = json.out.find("{\"image\": \"a2.bmp\"");
    ASSERT_NE(second, std::string::npos) << json.out;
    EXPECT_EQ(JsonValue(json.out.substr(second), "text"), "\"copy 0007 for L. Okafor\"");
    EXPECT_EQ(JsonValue(json.out.substr(second), "combined"), "true");

    // These two copies carry 0007 and 0008, so each reads well alone but no single text fits both.
    // The program must report that, with status 3 and a single line, and not choose one of them.
    const RunResult disagree = Run({"extract", "a.png", "b.png", "--combine", "--text"});
    EXPECT_EQ(disagree.exitCode, 3);
    EXPECT_EQ(disagree.out, "");
    EXPECT_EQ(disagree.err.rfind("dotveil-cli: the copies disagree", 0), 0u) << disagree.err;
    EXPECT_EQ(Lines(disagree.err).size(), 1u);
    // In JSON the text is null here as it is when nothing is found; the conflict field is what
    // tells the two apart.
    const RunResult disagreeJson = Run({"extract", "a.png", "b.png", "--combine", "--text", "--json"});
    EXPECT_EQ(disagreeJson.exitCode, 3);
    EXPECT_EQ(JsonValue(disagreeJson.out, "text"), "null");
    EXPECT_EQ(JsonValue(disagreeJson.out, "conflict"), "true");

    // The same file given twice still counts as two copies, as the message says. A folded picture
    // was asked for, but without a text none may be written.
    const RunResult none = Run({"extract", "cover.bmp", "cover.bmp", "--combine", "--text", "--folded", "nothing.png"});
    EXPECT_EQ(none.exitCode, 3);
    EXPECT_EQ(none.err, "dotveil-cli: no text found in the 2 copies combined\n");
    EXPECT_FALSE(fs::exists(dir_ / "nothing.png"));
}

TEST_F(CliText, NoTextExitsThreeWithOneLine) {
    Write("mark.bmp", CoverBitmap(64, 64, 3));
    // This embeds an ordinary picture as the mark, which gives a file that holds a halftone but no
    // symbol.
    ASSERT_EQ(Run({"embed", "cover.bmp", "mark.bmp", "picture.png"}).exitCode, 0);
    for (const char* name : {"cover.bmp", "picture.png"}) {
        SCOPED_TRACE(name);
        const RunResult plain = Run({"extract", "--text", name});
        EXPECT_EQ(plain.exitCode, 3);
        EXPECT_EQ(plain.out, "");
        // An unmarked picture holds no halftone at all; a picture mark's copy
        // holds one, but no text.
        const std::string line = std::string("dotveil-cli: ") + name +
                                 (name == std::string("cover.bmp")
                                      ? ": no halftone found: neither a marked picture nor a photo or scan of a print of one\n"
                                      : ": no text found\n");
        EXPECT_EQ(plain.err, line);
        // Asking for the folded symbol changes neither the status nor the message, and leaves no
        // file behind when there is no text.
        const RunResult folded = Run({"extract", "--text", name, "--folded", "nothing.png"});
        EXPECT_EQ(folded.exitCode, 3);
        EXPECT_EQ(folded.err, line);
        EXPECT_FALSE(fs::exists(dir_ / "nothing.png"));
        const RunResult json = Run({"extract", "--text", "--json", name});
        EXPECT_EQ(json.exitCode, 3);
        // In JSON mode the lack of a text is told by the null fields and status 3, so standard
        // error stays empty.
        EXPECT_EQ(json.err, "");
        EXPECT_EQ(JsonValue(json.out, "text"), "null");
        EXPECT_EQ(JsonValue(json.out, "version"), "null");
        EXPECT_EQ(JsonValue(json.out, "ecc"), "null");
    }
}

TEST_F(CliText, PerCopyTextsInABatch) {
    const std::vector<std::string> names = {"alpha.bmp", "beta.v2.bmp", "gamma.bmp"};
    // The covers differ in width (640, 644 and 648) and in seed, so each file of the batch is a
    // picture of its own.
    for (std::size_t k = 0; k < names.size(); ++k) Write(names[k], CoverBitmap(640 + 4 * static_cast<LONG>(k), 480, static_cast<int>(k)));
    fs::create_directory(dir_ / "out");
    // The numbers must follow the order of the arguments even with two jobs at work, whichever
    // cover is finished first. The name beta.v2 shows that only the last extension is taken off
    // for {name}.
    const RunResult r = Run({"embed", "--output-dir", "out", "--text", "copy {n:04} for {name}", "-j", "2", "alpha.bmp",
                             "beta.v2.bmp", "gamma.bmp"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const char* expected[] = {"copy 0001 for alpha", "copy 0002 for beta.v2", "copy 0003 for gamma"};
    const char* outputs[] = {"out/alpha.png", "out/beta.v2.png", "out/gamma.png"};
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(Run({"extract", "--text", outputs[k]}).out, std::string(expected[k]) + "\n");

    // One text a line; a carriage return before the newline is not the text's.
    Write("texts.txt", Bytes{'o', 'n', 'e', '\r', '\n', 't', 'w', 'o', '\n', '{', 'n', '}', '\n'});
    // The same output names are used again, so this run must replace the pictures of the one
    // before; otherwise the reads below would still give the template's texts.
    ASSERT_EQ(Run({"embed", "--output-dir", "out", "--text-file", "texts.txt", "alpha.bmp", "beta.v2.bmp", "gamma.bmp"}).exitCode, 0);
    const char* lines[] = {"one", "two", "{n}"};  // the file's texts are taken as they are
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(Run({"extract", "--text", outputs[k]}).out, std::string(lines[k]) + "\n");

    // A count that does not match is a usage error, before anything is written
    // (and read no further than the lines the covers take).
    const auto before = Snapshot(dir_);
    // The file has three lines for two covers. The message says "more than 2" and gives no total,
    // since the reading stops once a line too many is seen.
    const RunResult mismatch = Run({"embed", "--output-dir", "out", "--text-file", "texts.txt", "alpha.bmp", "beta.v2.bmp"});
    EXPECT_EQ(mismatch.exitCode, 2);
    EXPECT_NE(mismatch.err.find("texts.txt has more than 2 lines for 2 covers"), std::string::npos) << mismatch.err;
    EXPECT_EQ(Snapshot(dir_), before);

    // A text too long for one cover fails that cover only.
    Write("small.bmp", CoverBitmap(240, 240, 5));
    // The fixed part of the template is 39 bytes and both names have 5, so each cover gets a text
    // of 44 bytes. The 240 x 240 cover takes at most 32, the 640 x 480 one up to 230.
    const RunResult mixed = Run({"embed", "--output-dir", "out", "--text", "{name} is a cover with a text of 40-odd bytes",
                                 "small.bmp", "alpha.bmp"});
    // One failed cover makes the status of the whole batch 1, although the other cover was written
    // and is read back below.
    EXPECT_EQ(mixed.exitCode, 1);
    EXPECT_EQ(mixed.err, "dotveil-cli: small.bmp: the text (44 bytes) is too long for this cover: at most 32 "
                         "characters fit at level L (ASCII; a character of another script takes 2 to 4 bytes)\n");
    EXPECT_EQ(Run({"extract", "--text", "out/alpha.png"}).out, "alpha is a cover with a text of 40-odd bytes\n");
}

TEST_F(CliText, TooLongForTheCoverSaysHowManyFit) {
    const auto before = Snapshot(dir_);
    struct Case {
        std::vector<std::string> extra;
        std::string line;
    };
    // One byte above the limit of 230 at level L. Without --ecc the message gives the limit of
    // level L, the level that holds the most; with --ecc H it gives that level's own limit, 98.
    const Case cases[] = {
        {{}, "the text (231 bytes) is too long for this cover: at most 230 characters fit at level L"},
        {{"--ecc", "H"}, "the text (231 bytes) is too long for this cover: at most 98 characters fit at level H"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"embed", "--text", std::string(231, 'a')};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.insert(args.end(), {"cover.bmp", "marked.png"});
        const RunResult r = Run(args);
        ExpectOneFailureLine(r, "cover.bmp");
        EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    }
    // Exactly 230 bytes must still fit, so the limit named in the message is the true one and not
    // one off.
    EXPECT_EQ(Run({"embed", "--text", std::string(230, 'a'), "cover.bmp", "marked.png"}).exitCode, 0);
    EXPECT_EQ(Run({"extract", "--text", "marked.png"}).out, std::string(230, 'a') + "\n");
    // The height of 400 would do, but the width of 150 is under the 197 pixels needed, so not even
    // one byte fits and the message gives the size needed in place of a count.
    Write("tiny.bmp", CoverBitmap(150, 400, 2));
    const RunResult tiny = Run({"embed", "--text", "a", "tiny.bmp", "t.png"});
    EXPECT_EQ(tiny.err, "dotveil-cli: tiny.bmp: the text (1 bytes) is too long for this cover: it is too small for "
                        "any text (at least 197 x 197 pixels are needed)\n");
    (void)before;
}

// The limits listed here are the ones that embed enforces: 230 at level L and 98 at level H also
// appear in its messages for this cover.
TEST_F(CliText, CapacityTellsTheLongestTextPerLevel) {
    const RunResult r = Run({"capacity", "cover.bmp"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    // This has to be an ASSERT: with fewer than five lines, the iterator lines.end() - 5 below
    // would point before the start of the vector.
    ASSERT_GE(lines.size(), 5u);
    // Only the last five lines concern texts, so the test leaves whatever is printed before them
    // open.
    const std::vector<std::string> tail(lines.end() - 5, lines.end());
    const std::vector<std::string> expected = {
        "longest text (bytes of UTF-8; ASCII takes one a character), as a QR symbol tiled at least 2 x 2:",
        "  L: 230 (version 9)",
        "  M: 180 (version 9)",
        "  Q: 130 (version 9)",
        "  H: 98 (version 9)",
    };
    EXPECT_EQ(tail, expected) << r.out;
}

TEST_F(CliText, WrongArgumentsExitTwoAndWriteNothing) {
    // The mark, the text file and the folder are all there, so a refusal below comes from the
    // arguments and not from a missing file.
    Write("mark.bmp", CoverBitmap(8, 8, 1));
    Write("texts.txt", Bytes{'a', '\n', '\n', 'b', '\n'});
    fs::create_directory(dir_ / "out");
    // The groups are: an empty text; the wrong number of files; options that exclude each other or
    // that need a text; values that are wrong or empty; one standard output for two results;
    // broken templates; and a batch without covers or with an empty line. Among the templates,
    // {n:4} lacks the leading zero and {n:00} asks for a width of zero.
    const std::vector<std::vector<std::string>> cases = {
        {"embed", "--text", "", "cover.bmp", "m.png"},
        {"embed", "--text", "x", "cover.bmp", "mark.bmp", "m.png"},
        {"embed", "--text", "x", "cover.bmp"},
        {"embed", "--text", "x", "--text-file", "texts.txt", "cover.bmp", "m.png"},
        {"embed", "--ecc", "M", "cover.bmp", "mark.bmp", "m.png"},
        {"embed", "--mark-out", "s.png", "cover.bmp", "mark.bmp", "m.png"},
        {"embed", "--text", "x", "--ecc", "X", "cover.bmp", "m.png"},
        {"embed", "--text", "x", "--ecc", "", "cover.bmp", "m.png"},
        {"embed", "--text", "x", "--mark-out", "", "cover.bmp", "m.png"},
        {"embed", "--text", "x", "--mark-out", "-", "cover.bmp", "-"},
        {"embed", "--text", "x", "--mark-out", "s.png", "--output-dir", "out", "cover.bmp"},
        {"embed", "--text", "{n", "cover.bmp", "m.png"},
        {"embed", "--text", "n}", "cover.bmp", "m.png"},
        {"embed", "--text", "{number}", "cover.bmp", "m.png"},
        {"embed", "--text", "{n:4}", "cover.bmp", "m.png"},
        {"embed", "--text", "{n:00}", "cover.bmp", "m.png"},
        {"embed", "--output-dir", "out", "--text", "x"},
        {"embed", "--output-dir", "out", "--text-file", "texts.txt", "cover.bmp", "cover.bmp"},  // line 2 is empty
    };
    const auto before = Snapshot(dir_);
    for (const std::vector<std::string>& args : cases) {
        std::string label;
        // The brackets keep empty arguments visible in the trace, where "" shows up as [].
        for (const std::string& a : args) label += "[" + a + "]";
        SCOPED_TRACE(label);
        const RunResult r = Run(args);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find("dotveil-cli embed --help"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // One comparison after the loop covers all the cases: had any of them left or changed a file,
    // the folder would differ here.
    EXPECT_EQ(Snapshot(dir_), before);
    // A text file that does not exist is a failure to read that file, so it is expected as one
    // failure line naming none.txt, without the pointer to the help.
    const RunResult missing = Run({"embed", "--output-dir", "out", "--text-file", "none.txt", "cover.bmp"});
    ExpectOneFailureLine(missing, "none.txt");
}

// Texts are UTF-8 without NUL, or refused before anything is written: from
// --text (a usage mistake), from a template's {name}, and from --text-file,
// which is read no further than its texts can go (/dev/zero included).
TEST_F(CliText, TextsThatAreNotUtf8OrHoldANulAreRefused) {
    // The NUL stands in the second line, so the error has to give that line's number; the first
    // line is a good text.
    Write("nul.txt", Bytes{'o', 'k', '\n', 'a', 0, 'b', '\n'});
    Write("two.txt", Bytes{'o', 'n', 'e', '\n', 't', 'w', 'o', '\n'});
    // 0xe9 is "é" in Latin-1. In UTF-8 it opens a sequence of three bytes, and no continuation
    // follows here, so the fourth byte is the one reported.
    Write("latin1.txt", Bytes{'c', 'a', 'f', 0xe9, '\n'});
    // 2953 bytes is the most that the largest QR symbol, version 40 at level L, can hold. This
    // line is one byte longer and has no newline at its end.
    Write("long.txt", Bytes(2954, 'x'));
    // The carriage return and the newline do not count towards the length, so this line holds
    // exactly 2953 bytes and must pass the reader.
    Write("longcr.txt", [] { Bytes b(2953, 'x'); b.push_back('\r'); b.push_back('\n'); return b; }());
    // The file name itself is not UTF-8. Such a cover can be opened, but {name} would bring the
    // byte 0xff into the text, and that is what must be refused.
    Write("\xff.bmp", Read("cover.bmp"));
    fs::create_directory(dir_ / "out");
    struct Case {
        const char* label;
        std::vector<std::string> args;
        int status;
        std::string line;  // the first line on stderr
    };
    // Mistakes in the arguments, among them a count of lines that does not match the covers, give
    // status 2; bad contents in a file give status 1. Byte positions count from 1, so "caf" puts
    // the bad byte at 4. Bytes that cannot be printed are quoted in octal: 0xe9 is \351 and 0xff
    // is \377. The bytes ED A0 80 would decode to U+D800, a surrogate, which UTF-8 does not allow.
    const Case cases[] = {
        {"not_utf8_text", {"embed", "--text", "caf\xe9", "cover.bmp", "m.png"}, 2,
         "dotveil-cli: --text wants UTF-8 text without NUL, not 'caf'$'\\351': byte 4 is not UTF-8"},
        {"a_surrogate", {"embed", "--text", "\xed\xa0\x80", "cover.bmp", "m.png"}, 2,
         "dotveil-cli: --text wants UTF-8 text without NUL, not ''$'\\355\\240\\200': byte 1 is not UTF-8"},
        {"a_name_that_is_not_utf8", {"embed", "-o", "out", "--text", "{name}", "\xff.bmp"}, 2,
         "dotveil-cli: the text for ''$'\\377''.bmp' is not UTF-8 without NUL: byte 1 is not UTF-8"},
        {"a_nul_in_a_line", {"embed", "-o", "out", "--text-file", "nul.txt", "cover.bmp", "\xff.bmp"}, 1,
         "dotveil-cli: nul.txt: line 2 holds a NUL byte (a text is UTF-8 without NUL)"},
        {"a_line_not_utf8", {"embed", "--text-file", "latin1.txt", "cover.bmp", "m.png"}, 1,
         "dotveil-cli: latin1.txt: line 1: byte 4 is not UTF-8 (a text is UTF-8 without NUL)"},
        {"dev_zero", {"embed", "--text-file", "/dev/zero", "cover.bmp", "m.png"}, 1,
         "dotveil-cli: /dev/zero: line 1 holds a NUL byte (a text is UTF-8 without NUL)"},
        {"longer_than_any_symbol", {"embed", "--text-file", "long.txt", "cover.bmp", "m.png"}, 1,
         "dotveil-cli: long.txt: line 1 is longer than any text can be (at most 2953 bytes)"},
        // The longest a symbol holds, and its carriage return: read, then too long for this cover.
        {"the_longest_with_cr", {"embed", "--text-file", "longcr.txt", "cover.bmp", "m.png"}, 1,
         "dotveil-cli: cover.bmp: the text (2953 bytes) is too long for this cover: at most 230 characters fit at "
         "level L (ASCII; a character of another script takes 2 to 4 bytes)"},
        {"more_lines_than_covers", {"embed", "--text-file", "two.txt", "cover.bmp", "m.png"}, 2,
         "dotveil-cli: two.txt has more than 1 line for 1 cover"},
        // What the file holds counts towards the budget.
        {"over_the_budget", {"embed", "--max-memory", "8M", "--text-file", "longcr.txt", "cover.bmp", "m.png"}, 1,
         "dotveil-cli: longcr.txt: needs about 8.002 MiB of memory, over the budget of 8 MiB (--max-memory SIZE "
         "raises it; 0 for none)"},
    };
    const auto before = Snapshot(dir_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        RunOptions options;
        // The limit is 1 GiB of address space, which matters for /dev/zero: it never ends and has
        // no newline.
        options.addressSpaceLimit = std::size_t{1} << 30;  // an unbounded read fails fast
        const RunResult r = Run(c.args, options);
        EXPECT_EQ(r.exitCode, c.status) << r.err;
        EXPECT_EQ(r.out, "");
        const std::vector<std::string> lines = Lines(r.err);
        // A usage error prints the message and then a second line, the pointer to the help; other
        // failures print the message alone. The ASSERT also protects the lines[0] below.
        ASSERT_EQ(lines.size(), c.status == 2 ? 2u : 1u) << r.err;
        EXPECT_EQ(lines[0], c.line);
    }
    EXPECT_EQ(Snapshot(dir_), before);
}

// "-" as --text-file is standard input, which then cannot be the cover too.
TEST_F(CliText, TheTextFileFromStandardInput) {
    Write("texts.txt", Bytes{'f', 'r', 'o', 'm', ' ', 's', 't', 'd', 'i', 'n', '\n'});
    RunOptions fromFile;
    fromFile.stdinPath = (dir_ / "texts.txt").string();
    const RunResult made = Run({"embed", "--text-file", "-", "cover.bmp", "marked.png"}, fromFile);
    ASSERT_EQ(made.exitCode, 0) << made.err;
    EXPECT_EQ(Run({"extract", "--text", "marked.png"}).out, "from stdin\n");
    // Both the text file and the cover ask for standard input here. One stream cannot serve two
    // readers, so this is refused as a usage error before an output is made.
    const RunResult twice = Run({"embed", "--text-file", "-", "-", "twice.png"}, fromFile);
    EXPECT_EQ(twice.exitCode, 2);
    EXPECT_EQ(Lines(twice.err).at(0), "dotveil-cli: standard input (\"-\") can be read only once");
    EXPECT_FALSE(fs::exists(dir_ / "twice.png"));
}

// A text read out of a picture goes onto a terminal with its control
// characters escaped, so the picture cannot drive the terminal; --raw, a
// pipe or a file get the bytes as they are.
TEST_F(CliText, ControlCharactersAreEscapedOnATerminalOnly) {
    // The literal is split after \x9b because a hex escape takes every hex digit that follows, and
    // the 2 of "2J" would be read as part of it. C2 9B is U+009B, a control character of two
    // bytes, and E2 80 AE is U+202E, which turns the direction of writing round.
    const std::string text = "red \x1b[31m bell\x07 csi \xc2\x9b" "2J back\\slash \xe2\x80\xae" "rtl 日本";
    const std::string escaped = "red \\x1b[31m bell\\x07 csi \\u009b2J back\\\\slash \\u202ertl 日本";
    ASSERT_EQ(Run({"embed", "--text", text, "cover.bmp", "marked.png"}).exitCode, 0);
    RunOptions terminal;
    terminal.stdoutTerminal = true;
    RunOptions errTerminal;
    errTerminal.stderrTerminal = true;
    struct Case {
        const char* label;
        std::vector<std::string> args;
        RunOptions options;
        std::string out;
        std::string err;
    };
    // The same picture is read each time; only the kind of stream and --raw change. The last case
    // shows that the choice depends on the stream the text really goes to, here standard error.
    const Case cases[] = {
        {"terminal", {"extract", "--text", "marked.png"}, terminal, escaped + "\r\n", ""},  // the terminal adds \r
        {"terminal_raw", {"extract", "--text", "--raw", "marked.png"}, terminal, text + "\r\n", ""},
        {"pipe", {"extract", "--text", "marked.png"}, {}, text + "\n", ""},
        // The plane on standard output: the text goes to standard error, a terminal here.
        {"stderr_terminal", {"extract", "--text", "marked.png", "-"}, errTerminal, "", escaped + "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const RunResult r = Run(c.args, c.options);
        // Where no pseudo-terminal can be had, the skip leaves the whole test, including the check
        // of a plain file after the loop.
        if (r.noTerminal) GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // An empty expected output marks the case where the plane goes to standard output. Its
        // pixels are not known here, so only the start of the PNG signature is checked.
        if (c.out.empty()) {
            EXPECT_EQ(r.out.rfind("\x89PNG", 0), 0u);
        } else {
            EXPECT_EQ(r.out, c.out);
        }
        EXPECT_EQ(r.err, c.err);
    }
    RunOptions toFile;
    // Standard output redirected to a regular file is no terminal either, so the text must arrive
    // there without escapes.
    toFile.stdoutPath = (dir_ / "text.out").string();
    Write("text.out", {});
    ASSERT_EQ(Run({"extract", "--text", "marked.png"}, toFile).exitCode, 0);
    const Bytes written = Read("text.out");
    EXPECT_EQ(std::string(written.begin(), written.end()), text + "\n");
}

// A picture made by other means may hold a symbol whose bytes are not UTF-8
// or hold a NUL: every byte still comes out (NUL and newline included), and
// JSON gives a byte that is not UTF-8 as a lone surrogate, which no real
// character (such as "ÿ") is.
TEST_F(CliText, BytesThatNoEmbedMakesComeBackWhole) {
    // The length is given because the constructor without it would stop at the NUL after "nul".
    // The 14 bytes are 3 + 1 + 1 + 1 for "nul", the NUL, a space and 0xff, then 6 for " then " and
    // 2 for "ÿ".
    const std::string bytes("nul\0 \xff then \xc3\xbf", 14);
    // The symbol is made with the library directly, since embed --text refuses such bytes.
    const std::optional<QrMark> symbol = MakeQrMark(bytes, QrLevel::M);
    ASSERT_TRUE(symbol);
    const std::vector<BYTE> rgb = QrMarkRaster(*symbol);
    testbmp::BmpFields s;
    s.width = symbol->size;
    s.height = symbol->size;
    s.pixels = testbmp::Rows24(s.width, s.height, [&](LONG x, LONG y) {
        // The raster holds three bytes a pixel, row after row without padding, so pixel (x, y)
        // starts at 3 * (y * width + x).
        const BYTE* p = rgb.data() + 3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(s.width) + static_cast<std::size_t>(x));
        return Rgb{p[0], p[1], p[2]};
    });
    Write("symbol.bmp", testbmp::BuildBmp(s));
    // Embedded as a picture mark, the symbol is not checked as a text, yet extract --text reads it
    // like one that --text made.
    ASSERT_EQ(Run({"embed", "cover.bmp", "symbol.bmp", "marked.png"}).exitCode, 0);
    const RunResult plain = Run({"extract", "--text", "marked.png"});
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    EXPECT_EQ(plain.out, bytes + "\n");
    const RunResult json = Run({"extract", "--text", "--json", "marked.png"});
    // The lone byte 0xff becomes U+DCFF, that is 0xDC00 + 0xFF, while C3 BF is valid UTF-8 and
    // stays "ÿ". The two remain distinct, although "ÿ" is itself U+00FF.
    EXPECT_EQ(JsonValue(json.out, "text"), "\"nul\\u0000 \\udcff then \xc3\xbf\"") << json.out;
}

// Two outputs of one command on one file would lose one of them: refused
// before any work, however the two names reach that file.
TEST_F(CliText, TwoOutputsOnOneFileAreAUsageError) {
    // The extract cases need a marked picture that can be read, so that the clash of the outputs
    // is the only thing wrong with them.
    ASSERT_EQ(Run({"embed", "--text", "hi", "cover.bmp", "marked.png"}).exitCode, 0);
    fs::create_directory(dir_ / "sub");
    Write("old.png", Bytes{'o', 'l', 'd'});
    fs::create_symlink("old.png", dir_ / "link.png");
    // A hard link is a second name for the same file and leaves no trace in the path, so following
    // links and comparing paths would not find it; the files themselves have to be compared.
    fs::create_hard_link(dir_ / "old.png", dir_ / "hard.png");
    struct Case {
        const char* label;
        std::vector<std::string> args;
        std::string problem;
    };
    // The cases go from equal names to names that merely lead to the same file. OUTPUT "same"
    // collides with same.bmp because the missing extension is filled in before the comparison. The
    // message quotes the path of the second option as it was typed, which is why sub/../same.png
    // appears unresolved.
    const Case cases[] = {
        {"embed_same_name", {"embed", "--text", "hi", "--mark-out", "same.png", "cover.bmp", "same.png"},
         "OUTPUT and --mark-out would both be written to 'same.png'"},
        {"embed_by_the_naming_rule", {"embed", "--text", "hi", "--mark-out", "same.bmp", "cover.bmp", "same"},
         "OUTPUT and --mark-out would both be written to 'same.bmp'"},
        {"embed_through_a_folder", {"embed", "--text", "hi", "--mark-out", "sub/../same.png", "cover.bmp", "./same.png"},
         "OUTPUT and --mark-out would both be written to 'sub/../same.png'"},
        {"embed_stdout_twice", {"embed", "--text", "hi", "--mark-out", "-", "cover.bmp", "-"},
         "OUTPUT and --mark-out cannot both be '-'"},
        {"extract_same_name", {"extract", "--text", "marked.png", "s.png", "--folded", "s.png"},
         "OUTPUT and --folded would both be written to 's.png'"},
        {"extract_a_link", {"extract", "--text", "marked.png", "old.png", "--folded", "link.png"},
         "OUTPUT and --folded would both be written to 'link.png'"},
        {"extract_a_hard_link", {"extract", "--text", "marked.png", "hard.png", "--folded", "old.png"},
         "OUTPUT and --folded would both be written to 'old.png'"},
        {"extract_stdout_twice", {"extract", "--text", "marked.png", "-", "--folded", "-"},
         "OUTPUT and --folded cannot both be '-'"},
    };
    const auto before = Snapshot(dir_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const RunResult r = Run(c.args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(Lines(r.err).at(0), "dotveil-cli: " + c.problem);
        // This is checked after every case, inside the loop, so a file that was touched is blamed
        // on the command that touched it.
        EXPECT_EQ(Snapshot(dir_), before);
    }
    // Standard output redirected into the other output's file is that file too.
    RunOptions intoFile;
    // Here "-" names no file, yet standard output is old.png and hard.png is another name for it,
    // so the clash shows only when the open stream itself is compared with the other output.
    intoFile.stdoutPath = (dir_ / "old.png").string();
    const RunResult redirected = Run({"extract", "--text", "marked.png", "-", "--folded", "hard.png"}, intoFile);
    EXPECT_EQ(redirected.exitCode, 2);
    EXPECT_EQ(Lines(redirected.err).at(0), "dotveil-cli: OUTPUT and --folded would both be written to 'hard.png'");
    // Two files, or a device that takes both, are fine.
    EXPECT_EQ(Run({"extract", "--text", "marked.png", "/dev/null", "--folded", "/dev/null"}).exitCode, 0);
    const RunResult two = Run({"embed", "--text", "hi", "--mark-out", "a.png", "cover.bmp", "b.png"});
    EXPECT_EQ(two.exitCode, 0) << two.err;
    EXPECT_TRUE(fs::exists(dir_ / "a.png") && fs::exists(dir_ / "b.png"));
}

}  // namespace
