// --dpi: embed and reveal record the resolution in their output, PNG or
// bitmap, file or stream, and nothing else changes; a bad value is a usage
// error naming the option.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli/CliHarness.h"
#include "tests/image/BmpBuilder.h"
#include "tests/image/PngChunks.h"

namespace {

using namespace clitest;

// Runs each form of embed and reveal output once without --dpi and once per resolution, then takes
// the resolution back out and expects the plain bytes again. In a PNG it sits in a pHYs chunk, in
// a bitmap in two little-endian 32-bit fields at offsets 38 and 42, which Little32 puts together
// byte by byte; its caller must know that four bytes are there. RunFor hides whether the output
// was a file or a stream and clears it away, so runs do not affect one another. The last test
// expects refusals that leave the folder untouched.
std::uint32_t Little32(const Bytes& file, std::size_t at) {
    return std::uint32_t{file[at]} | (std::uint32_t{file[at + 1]} << 8) | (std::uint32_t{file[at + 2]} << 16) |
           (std::uint32_t{file[at + 3]} << 24);
}

class CliDpi : public ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        Write("cover.bmp", testbmp::Pattern24(29, 13));
        Write("wm.bmp", testbmp::Pattern8(5, 7));
        fs::create_directory(dir_ / "out");
        // The harness opens a stdout file for writing without creating it, so it has to exist
        // before the run.
        Write("stdout", {});
    }

    // The run's output: the named file, or standard output when `written` is "stdout".
    Bytes RunFor(std::vector<std::string> args, const std::string& written) {
        RunOptions options;
        if (written == "stdout") options.stdoutPath = (dir_ / "stdout").string();
        const RunResult r = Run(args, options);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        Bytes bytes = Read(written);
        // Without this a run that wrote nothing would be read as the one before. The stdout file
        // is made anew because it is opened without truncation: a shorter output would keep the
        // tail of a longer one.
        fs::remove(dir_ / written);
        Write("stdout", {});
        return bytes;
    }
};

TEST_F(CliDpi, TheResolutionIsRecordedAndNothingElseChanges) {
    struct Case {
        const char* label;
        std::vector<std::string> args;  // --dpi N goes in front of these
        const char* written;
        bool png;
    };
    // The scaled case expects the same numbers as the others: enlarging the picture does not
    // change the resolution recorded.
    const Case cases[] = {
        {"embed_png", {"embed", "cover.bmp", "wm.bmp", "marked.png"}, "marked.png", true},
        {"embed_bmp", {"embed", "cover.bmp", "wm.bmp", "marked.bmp"}, "marked.bmp", false},
        {"embed_fast_png", {"embed", "--fast", "cover.bmp", "wm.bmp", "marked.png"}, "marked.png", true},
        {"embed_libpng", {"embed", "--png-writer", "libpng", "cover.bmp", "wm.bmp", "marked.png"}, "marked.png", true},
        {"embed_palette", {"embed", "--palette", "cover.bmp", "wm.bmp", "marked.png"}, "marked.png", true},
        {"embed_batch", {"embed", "-o", "out", "cover.bmp", "wm.bmp"}, "out/cover.png", true},
        {"embed_batch_bmp", {"embed", "--format", "bmp", "-o", "out", "cover.bmp", "wm.bmp"}, "out/cover.bmp", false},
        {"reveal_png", {"reveal", "cover.bmp", "shown.png"}, "shown.png", true},
        {"reveal_scaled_bmp", {"reveal", "--scale", "3", "cover.bmp", "shown.bmp"}, "shown.bmp", false},
        {"reveal_stdout_png", {"reveal", "cover.bmp", "-"}, "stdout", true},
        {"reveal_stdout_bmp", {"reveal", "--format", "bmp", "cover.bmp", "-"}, "stdout", false},
    };
    // Pixels per inch divided by 0.0254, rounded to nearest: 72 gives 2834.6 and so 2835, where
    // cutting off would give 2834. Leading zeros do not mean octal: 0000000300 is 300 and gives
    // 11811, while octal 300 would be 192 and give 7559.
    const struct {
        const char* dpi;
        std::uint32_t pixelsPerMetre;
    } resolutions[] = {{"72", 2835}, {"150", 5906}, {"300", 11811}, {"600", 23622}, {"1", 39}, {"333", 13110},
                       {"0000000300", 11811}, {"100000", 3937008}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Bytes plain = RunFor(c.args, c.written);
        if (c.png) {
            for (const testpng::PngChunk& chunk : testpng::ReadPngChunks(plain)) EXPECT_NE(chunk.type, "pHYs");
        } else {
            // A 14-byte file header and a 40-byte info header; the fields read next end at byte
            // 45.
            ASSERT_GE(plain.size(), 54u);
            EXPECT_EQ(Little32(plain, 38), 0u);
            EXPECT_EQ(Little32(plain, 42), 0u);
        }
        for (const auto& resolution : resolutions) {
            SCOPED_TRACE(std::string("--dpi ") + resolution.dpi);
            std::vector<std::string> args = c.args;
            // Goes in right after the command name: embed --dpi 300 cover.bmp and so on.
            args.insert(args.begin() + 1, {"--dpi", resolution.dpi});
            Bytes printed = RunFor(args, c.written);
            if (c.png) {
                const std::vector<testpng::PngChunk> chunks = testpng::ReadPngChunks(printed);
                const auto phys = std::find_if(chunks.begin(), chunks.end(),
                                               [](const testpng::PngChunk& chunk) { return chunk.type == "pHYs"; });
                const auto idat = std::find_if(chunks.begin(), chunks.end(),
                                               [](const testpng::PngChunk& chunk) { return chunk.type == "IDAT"; });
                // Fatal, because phys is dereferenced below.
                ASSERT_NE(phys, chunks.end());
                // The PNG standard wants pHYs ahead of the first IDAT, which is the one find_if
                // stops at.
                EXPECT_LT(phys, idat);
                EXPECT_EQ(phys->data, testpng::PhysData(resolution.pixelsPerMetre));
                EXPECT_TRUE(phys->crcOk);
                // Equal down to the byte, so the compressed data and the other chunks must be
                // unchanged too, not just the pixels.
                EXPECT_TRUE(testpng::WithoutPngChunks(printed, "pHYs") == plain);
            } else {
                ASSERT_EQ(printed.size(), plain.size());
                EXPECT_EQ(Little32(printed, 38), resolution.pixelsPerMetre);
                EXPECT_EQ(Little32(printed, 42), resolution.pixelsPerMetre);
                // Clears bytes 38 to 45, both fields, back to the zeros the plain file was found
                // to hold.
                std::fill(printed.begin() + 38, printed.begin() + 46, std::uint8_t{0});
                EXPECT_TRUE(printed == plain);
            }
        }
    }
}

TEST_F(CliDpi, ABadValueIsAUsageErrorNamingTheOption) {
    const std::vector<std::string> commands[] = {{"embed", "cover.bmp", "wm.bmp", "marked.png"},
                                                 {"reveal", "cover.bmp", "marked.png"}};
    for (const std::vector<std::string>& command : commands) {
        // 0 and 100001 lie just outside the range. The signs, fraction, exponent and trailing
        // letters are forms a lenient number parser might take, and the twenty nines overflow 64
        // bits, so they must not wrap round into range.
        for (const char* value : {"0", "100001", "-1", "+5", "1.5", "3e2", "300dpi", "abc", "", "99999999999999999999"}) {
            SCOPED_TRACE(command[0] + " --dpi '" + value + "'");
            std::vector<std::string> args = command;
            args.insert(args.begin() + 1, {"--dpi", value});
            const auto before = Snapshot(dir_);
            const RunResult r = Run(args);
            EXPECT_EQ(r.exitCode, 2);
            EXPECT_EQ(r.out, "");
            const std::vector<std::string> lines = Lines(r.err);
            ASSERT_FALSE(lines.empty());
            // The value is quoted as given, so the empty one ends the line with two quotes, and -1
            // is taken as the option's value, not as another option.
            EXPECT_EQ(lines[0], "dotveil-cli: --dpi wants a whole number of pixels per inch from 1 to 100000, not '" +
                                    std::string(value) + "'");
            EXPECT_NE(r.err.find("dotveil-cli " + command[0] + " --help"), std::string::npos) << r.err;
            EXPECT_EQ(Snapshot(dir_), before);
        }
    }
    // The commands whose output is no print take no resolution.
    const RunResult extract = Run({"extract", "--dpi", "300", "cover.bmp", "plane.png"});
    EXPECT_EQ(extract.exitCode, 2);
    // Only the mention of the option is checked here, not the wording.
    EXPECT_NE(extract.err.find("--dpi"), std::string::npos) << extract.err;
}

}  // namespace
