// Small inputs that would cost gigabytes: decompression bombs under the
// memory budget, PNG text chunks that inflate to far more than the picture,
// and standard input that never ends. Each attack is generated here; each
// run is held to an address-space limit (but under AddressSanitizer), so a
// program that gave in would fail fast rather than take the machine.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli/CliHarness.h"
#include "tests/image/BmpBuilder.h"
#include "tests/image/PngAttacks.h"
#include "tests/image/PngBuilder.h"
#include "tests/image/ScanBuilders.h"

namespace {

using namespace clitest;
using testpng::PngForm;

constexpr std::size_t kGiB = std::size_t{1} << 30;

// 85 KB that declare 26000 x 27000 one-bit grey pixels: 702 million, whose
// raster alone is 2 GB.
const Bytes& GreyBomb() {
    static const Bytes bomb = testpng::AssemblePng(testpng::Ihdr(26000, 27000, 1, PNG_COLOR_TYPE_GRAY), {},
                                                   testpng::DeflateZeroRows(27000, 3250, 9));
    return bomb;
}

class CliHostile : public ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        Write("cover.bmp", testbmp::Pattern24(13, 17));
        Write("wm.bmp", testbmp::Pattern8(5, 7));
        Write("bomb.png", GreyBomb());
        fs::create_directory(dir_ / "out");
    }

    RunResult Limited(const std::vector<std::string>& args, RunOptions options = {}) {
        options.addressSpaceLimit = kGiB;
        return Run(args, options);
    }
};

// The one line of a budget refusal: the need, the budget and the switch.
void ExpectOverBudget(const RunResult& r, const std::string& blamed, const std::string& budget) {
    ExpectOneFailureLine(r, blamed);
    EXPECT_NE(r.err.find(": needs about "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" of memory, over the budget of " + budget + " (--max-memory SIZE raises it; 0 for none)"),
              std::string::npos)
        << r.err;
}

TEST_F(CliHostile, ABombIsRefusedUnderTheDefaultBudgetBeforeItIsInflated) {
    EXPECT_LT(GreyBomb().size(), 100'000u);
    // A cover embedded or revealed a band at a time needs a few bands, far
    // under the default budget: a smaller one shows it refused all the same.
    const std::vector<std::vector<std::string>> runs = {
        {"embed", "--max-memory", "64M", "bomb.png", "wm.bmp", "out.png"},
        {"embed", "cover.bmp", "bomb.png", "out.png"},
        {"reveal", "--max-memory", "64M", "bomb.png", "out.png"},
        {"extract", "bomb.png", "out.png"},
        {"extract", "cover.bmp", "out.png", "--mark", "bomb.png"},
        {"capacity", "bomb.png"},
    };
    for (const std::vector<std::string>& args : runs) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const auto before = Snapshot(dir_);
        ExpectOverBudget(Limited(args), "bomb.png", args[1] == "--max-memory" ? "64 MiB" : "2 GiB");
        EXPECT_EQ(Snapshot(dir_), before);
    }
    RunOptions fromStdin;
    fromStdin.stdinPath = (dir_ / "bomb.png").string();
    ExpectOverBudget(Limited({"embed", "-", "wm.bmp", "out.png"}, fromStdin), "standard input", "2 GiB");
    EXPECT_FALSE(fs::exists(dir_ / "out.png"));
    // In a batch the others are still done.
    const RunResult batch = Limited({"embed", "--max-memory", "64M", "-o", "out", "bomb.png", "cover.bmp", "wm.bmp"});
    ExpectOverBudget(batch, "bomb.png", "64 MiB");
    EXPECT_TRUE(fs::exists(dir_ / "out" / "cover.png"));
    EXPECT_FALSE(fs::exists(dir_ / "out" / "bomb.png"));
}

TEST_F(CliHostile, TheSwitchSetsTheBudget) {
    // 1000 x 1000: 3 MB of pixels, a few times that at the peak.
    Write("big.bmp", testbmp::Pattern24(1000, 1000));
    struct Case {
        const char* label;
        std::vector<std::string> args;
        const char* budget;  // nullptr: it runs
    };
    const Case cases[] = {
        {"under_it", {"embed", "--max-memory", "4M", "big.bmp", "wm.bmp", "out.png"}, "4 MiB"},
        {"in_bytes", {"embed", "--max-memory=4194304", "big.bmp", "wm.bmp", "out.png"}, "4 MiB"},
        {"room", {"embed", "--max-memory", "64m", "big.bmp", "wm.bmp", "out.png"}, nullptr},
        {"none", {"embed", "--max-memory", "0", "big.bmp", "wm.bmp", "out.png"}, nullptr},
        {"the_enlarged_picture_counts", {"reveal", "--max-memory", "64M", "--scale", "8", "big.bmp", "out.png"},
         "64 MiB"},
        {"unenlarged", {"reveal", "--max-memory", "64M", "big.bmp", "out.png"}, nullptr},
        {"capacity", {"capacity", "--max-memory", "1M", "big.bmp"}, "1 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::error_code ignored;
        fs::remove(dir_ / "out.png", ignored);
        const RunResult r = Limited(c.args);
        if (c.budget != nullptr) {
            ExpectOverBudget(r, "big.bmp", c.budget);
            EXPECT_FALSE(fs::exists(dir_ / "out.png"));
        } else {
            EXPECT_EQ(r.exitCode, 0) << r.err;
        }
    }
    // Covers in parallel share the budget: with room for one at a time they take turns.
    fs::copy_file(dir_ / "big.bmp", dir_ / "big2.bmp");
    fs::copy_file(dir_ / "big.bmp", dir_ / "big3.bmp");
    const RunResult turns =
        Limited({"embed", "-j", "3", "--max-memory", "16M", "-o", "out", "big.bmp", "big2.bmp", "big3.bmp", "wm.bmp"});
    EXPECT_EQ(turns.exitCode, 0) << turns.err;
    for (const char* name : {"big.png", "big2.png", "big3.png"}) EXPECT_TRUE(fs::exists(dir_ / "out" / name)) << name;

    const RunResult wrong = Run({"embed", "--max-memory", "2T", "big.bmp", "wm.bmp", "out.png"});
    EXPECT_EQ(wrong.exitCode, 2);
    EXPECT_EQ(Lines(wrong.err).at(0),
              "dotveil-cli: --max-memory wants a size in bytes, with K, M or G for KiB, MiB or GiB (0: no budget), not "
              "'2T'");
}

// 26000 x 27000 declared by small files of the scan formats: 702 million
// pixels, under --max-pixels and the 32-bit sizes, but 4 GiB of work. A JPEG's frame lies past
// a large metadata segment, a TIFF's directory after its pixels, a WebP's
// canvas in its extended header.
struct ScanBomb {
    const char* name;
    Bytes file;
    const char* reason;  // the reader's own refusal, with no budget
};
std::vector<ScanBomb> ScanBombs() {
    using namespace testscan;
    constexpr int kWidth = 26000;
    constexpr int kHeight = 27000;
    std::vector<ScanBomb> bombs;
    // Two metadata segments, as a profile and an XMP packet would be: more
    // than a JPEG's least data for that size, which alone its reader refuses.
    Bytes jpeg = WithJpegSize(EncodeJpeg(JpegForm{"", 16, 16}, Gradient, Bytes(60000, 'x')), kWidth, kHeight);
    Bytes app2 = {0xFF, 0xE2, 60002 >> 8, 60002 & 0xFF};
    app2.resize(4 + 60000, 'y');
    jpeg.insert(jpeg.begin() + 2, app2.begin(), app2.end());
    bombs.push_back({"bomb.jpg", jpeg, "a scan of "});
    const Bytes tiff = EncodeTiff(TiffForm{"", 16, 16}, Busy);
    EXPECT_GT(Le32At(tiff, 4), std::size_t{54}) << "the directory after the pixels";
    bombs.push_back({"bomb.tif", WithTiffValue(WithTiffValue(tiff, TIFFTAG_IMAGEWIDTH, kWidth), TIFFTAG_IMAGELENGTH,
                                               kHeight),
                     "strips of "});
    Bytes webp = EncodeWebp(WebpForm{"", 16, 16, false, true}, Gradient);
    EXPECT_EQ(std::string(webp.begin() + 12, webp.begin() + 16), "VP8X");
    for (int k = 0; k < 3; ++k) {
        webp[24 + static_cast<std::size_t>(k)] = static_cast<BYTE>((kWidth - 1) >> (8 * k));
        webp[27 + static_cast<std::size_t>(k)] = static_cast<BYTE>((kHeight - 1) >> (8 * k));
    }
    bombs.push_back({"bomb.webp", webp, "damaged WebP data"});  // a canvas its frame does not fill
    return bombs;
}

TEST_F(CliHostile, ScanFormatBombsAreRefusedUnderTheBudgetAsPngOnesAre) {
    for (const ScanBomb& bomb : ScanBombs()) {
        SCOPED_TRACE(bomb.name);
        EXPECT_LT(bomb.file.size(), 200'000u);
        Write(bomb.name, bomb.file);
        // Embedded or revealed a band at a time, under a budget smaller than the default.
        const std::vector<std::vector<std::string>> runs = {
            {"embed", "--max-memory", "64M", bomb.name, "wm.bmp", "out.png"},
            {"embed", "cover.bmp", bomb.name, "out.png"},
            {"reveal", "--max-memory", "64M", bomb.name, "out.png"},
            {"extract", bomb.name, "out.png"},
            {"capacity", bomb.name},
        };
        for (const std::vector<std::string>& args : runs) {
            SCOPED_TRACE(args[0] + " " + args[1]);
            ExpectOverBudget(Limited(args), bomb.name, args[1] == "--max-memory" ? "64 MiB" : "2 GiB");
            EXPECT_FALSE(fs::exists(dir_ / "out.png"));
        }
        RunOptions fromStdin;
        fromStdin.stdinPath = (dir_ / bomb.name).string();
        ExpectOverBudget(Limited({"embed", "-", "wm.bmp", "out.png"}, fromStdin), "standard input", "2 GiB");
        ExpectOverBudget(Limited({"reveal", "-", "out.png"}, fromStdin), "standard input", "2 GiB");
        EXPECT_FALSE(fs::exists(dir_ / "out.png"));

        // Without a budget the reader refuses the file for what it lacks, before allocating for it.
        for (const std::string& input : {std::string(bomb.name), std::string("-")}) {
            SCOPED_TRACE(input);
            const RunResult r = Limited({"embed", "--max-memory", "0", input, "wm.bmp", "out.png"}, fromStdin);
            ExpectOneFailureLine(r, input == "-" ? "standard input" : bomb.name);
            EXPECT_EQ(r.err.find("budget"), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("memory"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(bomb.reason), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(dir_ / "out.png"));
        }
    }
}

// A PNG of 64 x 48 pixels with chunks that inflate to far more: the reader
// skips every chunk it does not need without inflating it, so the picture
// reads as it does without them.
TEST_F(CliHostile, ChunksThePictureDoesNotNeedAreSkippedUninflated) {
    const Bytes plain = testpng::BuildPng(PngForm{"rgb8", 64, 48, PNG_COLOR_TYPE_RGB, 8});
    Write("plain.png", plain);
    ASSERT_EQ(Run({"reveal", "plain.png", "plain-out.png"}).exitCode, 0);
    const Bytes expected = Read("plain-out.png");

    // Just under libpng's own cap per chunk, 250 times: 2 GB of text.
    const Bytes ztxt = testpng::CompressedText("Comment", 7'900'000);
    Bytes itxtData = {'X', 'M', 'L', 0, 1, 0, 0, 0};  // keyword, compressed, deflate, no language, no keyword
    const Bytes itxtText = testpng::DeflateFill(' ', 7'900'000, 9);
    itxtData.insert(itxtData.end(), itxtText.begin(), itxtText.end());
    const Bytes itxt = testpng::Chunk("iTXt", itxtData);
    Bytes iccpData = {'i', 'c', 'c', 0, 0};
    const Bytes profile = testpng::DeflateFill(0, 7'900'000, 9);
    iccpData.insert(iccpData.end(), profile.begin(), profile.end());
    const Bytes tEXt = testpng::Chunk("tEXt", Bytes(1 << 20, 'a'));
    const Bytes unknown = testpng::Chunk("zzZz", Bytes(1 << 20, 7));

    const auto withChunks = [&plain](const Bytes& chunk, int count) {
        const std::size_t afterHeader = 8 + 25;
        Bytes file(plain.begin(), plain.begin() + afterHeader);
        for (int i = 0; i < count; ++i) file.insert(file.end(), chunk.begin(), chunk.end());
        file.insert(file.end(), plain.begin() + afterHeader, plain.end());
        return file;
    };
    struct Case {
        const char* label;
        Bytes file;
    };
    const Case cases[] = {
        {"compressed_text", withChunks(ztxt, 250)},
        {"international_text", withChunks(itxt, 250)},
        {"colour_profile", withChunks(testpng::Chunk("iCCP", iccpData), 1)},
        {"plain_text", withChunks(tEXt, 4)},
        {"unknown_chunks", withChunks(unknown, 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Write("chunky.png", c.file);
        const RunResult r = Limited({"reveal", "chunky.png", "out.png"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(Read("out.png"), expected);
    }
}

// Standard input is looked at as files are: what is neither kind is refused
// at its first bytes, and no more is read than the declared picture can need.
TEST_F(CliHostile, StandardInputIsReadNoFurtherThanThePictureNeeds) {
    RunOptions zeros;
    zeros.stdinPath = "/dev/zero";
    const RunResult refused = Limited({"embed", "-", "wm.bmp", "out.png"}, zeros);
    ExpectOneFailureLine(refused, "standard input");
    EXPECT_NE(refused.err.find("not a bitmap, PNG, JPEG, TIFF or WebP file"), std::string::npos) << refused.err;

    // A picture, then zeros without end (64 MiB here), through a pipe.
    const Bytes png = testpng::BuildPng(PngForm{"rgb8", 64, 48, PNG_COLOR_TYPE_RGB, 8});
    Write("picture.png", png);
    ASSERT_EQ(Run({"reveal", "picture.png", "expected.png"}).exitCode, 0);
    const std::string fifo = (dir_ / "stdin").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    std::atomic<std::size_t> written{0};
    std::thread writer([&] {
        const int fd = open(fifo.c_str(), O_WRONLY);
        if (fd < 0) return;
        const Bytes zero(1 << 16, 0);
        for (std::size_t at = 0; at < png.size() + (std::size_t{64} << 20);) {
            const bool head = at < png.size();
            const BYTE* data = head ? png.data() + at : zero.data();
            const std::size_t size = head ? png.size() - at : zero.size();
            const ssize_t got = write(fd, data, size);
            if (got <= 0) break;  // EPIPE: the reader is gone
            at += static_cast<std::size_t>(got);
            written = at;
        }
        close(fd);
    });
    RunOptions piped;
    piped.stdinPath = fifo;
    const RunResult r = Limited({"reveal", "-", "out.png"}, piped);
    writer.join();
    sigaction(SIGPIPE, &previous, nullptr);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Read("out.png"), Read("expected.png"));
    // The declared picture can need its pixels stored uncompressed and some
    // room for other chunks: a few MiB, not 64, with the pipe's buffer.
    EXPECT_LT(written.load(), std::size_t{8} << 20);
}

}  // namespace
