// The memory budget against what each command really takes: for a bomb of
// every reader's kind (a file whose reader or library holds far more than
// its pixels), every command, from a file and from standard input, the
// child's peak resident memory stays under --max-memory, and what is over
// it is refused with the budget's one line, never with "not enough memory".
// The bombs are made here, each a few megapixels, with a budget that the
// pixels alone would fit.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli/CliHarness.h"
#include "tests/image/BmpBuilder.h"
#include "tests/image/PngAttacks.h"
#include "tests/image/ScanBuilders.h"

namespace {

using namespace clitest;

constexpr std::int64_t kMiB = std::int64_t{1} << 20;

struct Bomb {
    const char* name;
    Bytes file;
    std::int64_t budget;  // bytes; the pixels alone (their need as counted before) fit under it
    std::int64_t roomy;   // a budget that what the reader holds fits too: the picture is read
};

testscan::Rgb Flat(int, int) { return testscan::Rgb{120, 130, 140}; }

std::vector<Bomb> Bombs() {
    using namespace testscan;
    std::vector<Bomb> bombs;
    // libjpeg's coefficients: two bytes a sample of each of three components.
    JpegForm progressive{"", 3000, 3000, JpegKind::Rgb, true};
    progressive.quality = 50;
    bombs.push_back({"progressive.jpg", EncodeJpeg(progressive, &Flat), 64 * kMiB, 128 * kMiB});
    // Its scans each hold one component: the same buffer, sequential.
    JpegForm separate{"", 3000, 3000};
    separate.quality = 50;
    separate.separateScans = true;
    bombs.push_back({"separate-scans.jpg", EncodeJpeg(separate, &Flat), 64 * kMiB, 128 * kMiB});
    // CMYK, and a picture to be turned: a stored copy besides the image.
    JpegForm cmyk{"", 4000, 4000, JpegKind::Cmyk};
    cmyk.quality = 50;
    bombs.push_back({"cmyk.jpg", EncodeJpeg(cmyk, &Flat), 96 * kMiB, 128 * kMiB});
    JpegForm turned{"", 4000, 4000};
    turned.quality = 50;
    turned.orientation = 6;
    bombs.push_back({"turned.jpg", EncodeJpeg(turned, &Flat), 96 * kMiB, 160 * kMiB});
    // One Deflate strip of 16-bit RGB: the strip decoded whole, twice the image.
    TiffForm strip{"", 3000, 3000};
    strip.bits = 16;
    strip.compression = COMPRESSION_ADOBE_DEFLATE;
    bombs.push_back({"one-strip.tif", EncodeTiff(strip, &Flat), 64 * kMiB, 192 * kMiB});
    // Lossless with alpha: an RGBA buffer and the decoder's own pixels.
    bombs.push_back({"alpha.webp", EncodeWebp(WebpForm{"", 2000, 2000, true, true}, &Flat), 32 * kMiB, 96 * kMiB});
    // Interlaced: every row at once before they are laid out.
    constexpr std::uint32_t kSide = 3000;
    bombs.push_back({"interlaced.png",
                     testpng::AssemblePng(testpng::Ihdr(kSide, kSide, 8, PNG_COLOR_TYPE_RGB, true), {},
                                          testpng::DeflateZeroRows(kSide + 16, 3 * kSide, 9)),
                     48 * kMiB, 128 * kMiB});
    // A small picture after 40 MiB of metadata: read from standard input,
    // every byte before its frame is held.
    Bytes segment(4 + 0xFFFD, 'p');
    segment[0] = 0xFF;
    segment[1] = 0xE2;
    segment[2] = 0xFF;
    segment[3] = 0xFF;
    const Bytes small = EncodeJpeg(JpegForm{"", 16, 16}, &Flat);
    Bytes padded(small.begin(), small.begin() + 2);
    for (int k = 0; k < 640; ++k) padded.insert(padded.end(), segment.begin(), segment.end());
    padded.insert(padded.end(), small.begin() + 2, small.end());
    bombs.push_back({"padded.jpg", padded, 64 * kMiB, 128 * kMiB});
    return bombs;
}

class CliBudget : public ScratchTest {
protected:
    // Runs the command with `input` from standard input when it is "-"; its
    // peak resident memory in peak.
    RunResult Measured(const std::vector<std::string>& args, const std::string& stdinName, std::int64_t& peak) {
        RunOptions options;
        options.cwd = dir_.string();
        if (!stdinName.empty()) options.stdinPath = (dir_ / stdinName).string();
        options.peakPath = (dir_ / "peak").string();
        const RunResult r = Run(args, options);
        const Bytes text = Read("peak");
        peak = std::stoll(std::string(text.begin(), text.end()));
        return r;
    }
};

TEST_F(CliBudget, EveryCommandStaysUnderItsBudgetOnEveryReadersBombs) {
    const std::vector<Bomb> bombs = Bombs();
    for (const Bomb& bomb : bombs) {
        SCOPED_TRACE(bomb.name);
        EXPECT_LT(bomb.file.size(), std::size_t{48} << 20);
    }
    Write("cover.bmp", testbmp::Pattern24(13, 17));
    Write("wm.bmp", testbmp::Pattern8(5, 7));
    for (const Bomb& bomb : bombs) {
        SCOPED_TRACE(bomb.name);
        Write(bomb.name, bomb.file);
        const std::string budget = std::to_string(bomb.budget);
        for (const bool fromStdin : {false, true}) {
            SCOPED_TRACE(fromStdin ? "standard input" : "file");
            const std::string input = fromStdin ? "-" : bomb.name;
            const std::vector<std::vector<std::string>> runs = {
                {"embed", "--max-memory", budget, input, "wm.bmp", "out.png"},
                {"embed", "--max-memory", budget, "cover.bmp", input, "out.png"},
                {"reveal", "--max-memory", budget, input, "out.png"},
                {"extract", "--max-memory", budget, input, "out.png"},
                {"capacity", "--max-memory", budget, input},
            };
            for (const std::vector<std::string>& args : runs) {
                std::string line;
                for (const std::string& arg : args) line += arg + " ";
                SCOPED_TRACE(line);
                std::int64_t peak = 0;
                const RunResult r = Measured(args, fromStdin ? bomb.name : "", peak);
                if (r.exitCode == 3 && args[0] == "extract") {
                    // Read within the budget: an unmarked picture, no halftone in it.
                    ExpectOneFailureLine(r, fromStdin ? "standard input" : bomb.name, 3);
                    EXPECT_NE(r.err.find("no halftone found"), std::string::npos) << r.err;
                } else if (r.exitCode != 0) {
                    ExpectOneFailureLine(r, fromStdin ? "standard input" : bomb.name);
                    EXPECT_NE(r.err.find("over the budget of"), std::string::npos) << r.err;
                }
                if (!kAddressSanitizer) {
                    EXPECT_LE(peak, bomb.budget) << "exit " << r.exitCode << ": " << r.err;
                }
            }
            // With room for what the reader holds, the picture is read, and
            // within that room (not measured under the sanitizer, whose own
            // memory would count, nor worth its slow decoding there).
            if (kAddressSanitizer) continue;
            std::int64_t peak = 0;
            const RunResult r = Measured({"reveal", "--max-memory", std::to_string(bomb.roomy), input, "out.png"},
                                         fromStdin ? bomb.name : "", peak);
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_LE(peak, bomb.roomy);
        }
    }
}

}  // namespace
