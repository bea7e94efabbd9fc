// The Detect overlay: the checkerboard fixed to the cover pane, its removal,
// what it reveals on an embedded cover, and what it never touches.

#include <QAbstractButton>
#include <cstdlib>

#include "image/Dib.h"
#include "image/RgbRaster.h"
#include "tests/gui/GuiFixture.h"

namespace {

constexpr Rgb kBlue{10, 36, 106};
constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kWhite{255, 255, 255};

struct Scroll {
    int x0, y0;
};

std::string Describe(int width, int height, Scroll at) {
    return std::to_string(width) + " x " + std::to_string(height) + " at (" + std::to_string(at.x0) + ", " +
           std::to_string(at.y0) + ")";
}

}  // namespace

class DetectOverlayTest : public DialogTest {
protected:
    void SetDetect(bool ticked) {
        if (Button(IDC_DETECT)->isChecked() != ticked) Click(IDC_DETECT);
        ASSERT_EQ(Button(IDC_DETECT)->isChecked(), ticked);
    }

    void ScrollTo(Scroll at) {
        if (at.x0 != CoverHScroll().GetScrollPos()) SendScroll(CoverHScroll(), SB_THUMBPOSITION, static_cast<unsigned>(at.x0));
        if (at.y0 != CoverVScroll().GetScrollPos()) SendScroll(CoverVScroll(), SB_THUMBPOSITION, static_cast<unsigned>(at.y0));
        Flush();
        ASSERT_EQ(CoverHScroll().GetScrollPos(), at.x0);
        ASSERT_EQ(CoverVScroll().GetScrollPos(), at.y0);
    }

    // The whole client area of the cover frame: the black line, then for
    // pane pixel (i, j) the blue where the overlay is on and i + j is even,
    // else image pixel (x0 + i, y0 + j) or the background outside the image.
    void ExpectCoverPane(int width, int height, Scroll at, bool overlay, const PixelFn& pixel, const std::string& what) {
        const QImage shown = ShownClient(CoverView());
        ASSERT_EQ(shown.size(), QSize(258, 258)) << what;
        const Rgb background = Background();
        int faults = 0;
        for (int cy = 0; cy < 258 && faults < 5; ++cy) {
            for (int cx = 0; cx < 258 && faults < 5; ++cx) {
                const int i = cx - 1;
                const int j = cy - 1;
                Rgb expected;
                if (cx == 0 || cy == 0 || cx == 257 || cy == 257)
                    expected = kBlack;
                else if (overlay && (i + j) % 2 == 0)
                    expected = kBlue;
                else if (i < std::min(width, 256) && j < std::min(height, 256))
                    expected = pixel(at.x0 + i, at.y0 + j);
                else
                    expected = background;
                const Rgb got = ToRgb(shown.pixel(cx, cy));
                if (got != expected) {
                    ++faults;
                    ADD_FAILURE() << what << ": client pixel (" << cx << ", " << cy << ") is " << got << ", expected "
                                  << expected;
                }
            }
        }
    }
};

TEST_F(DetectOverlayTest, TheCheckerboardIsFixedToThePaneWhateverTheScrollAndTheSize) {
    struct Case {
        int width, height;
        Scroll at;
    };
    const Case cases[] = {
        {100, 50, {0, 0}},    // small: over the background outside the image as well
        {13, 17, {0, 0}},     //
        {301, 283, {0, 0}},   // large, x0 + y0 even
        {301, 283, {1, 0}},   // odd
        {301, 283, {0, 27}},  // odd
        {301, 283, {45, 27}}, // even, both bars at their ends
        {300, 100, {7, 0}},   // wide and short: background below the image
    };
    for (const Case& c : cases) {
        const std::string what = Describe(c.width, c.height, c.at);
        LoadCover(Bmp("cover.bmp", c.width, c.height));
        SetDetect(true);
        ScrollTo(c.at);
        ExpectCoverPane(c.width, c.height, c.at, true, Gradient, what + ", ticked");
        // Clearing the tick restores the plain cover and the background at once.
        SetDetect(false);
        ExpectCoverPane(c.width, c.height, c.at, false, Gradient, what + ", cleared");
        SetDetect(true);
        ExpectCoverPane(c.width, c.height, c.at, true, Gradient, what + ", ticked again");
        SetDetect(false);
    }
}

TEST_F(DetectOverlayTest, OnAUniformGreyTheTopLeftPixelIsBlue) {
    LoadCover(Bmp("grey.bmp", 257, 259, 24, [](int, int) { return Rgb{128, 128, 128}; }));
    SetDetect(true);
    EXPECT_EQ(ShownPixel(CoverView(), 1, 1), kBlue);
    EXPECT_EQ(ShownPixel(CoverView(), 2, 1), (Rgb{128, 128, 128}));
    EXPECT_EQ(ShownPixel(CoverView(), 256, 256), kBlue);
}

TEST_F(DetectOverlayTest, AnEmbeddedGreyCoverShowsBrightOneBlocksAndDarkZeroBlocksSwappingAfterAOnePixelScroll) {
    // A mid-grey cover and a watermark whose left half is black (bit 0) and
    // right half white (bit 1); tiled, block column bx carries bit (bx % 8 >= 4).
    constexpr int kWidth = 301;
    constexpr int kHeight = 263;
    LoadCover(Bmp("grey.bmp", kWidth, kHeight, 24, [](int, int) { return Rgb{128, 128, 128}; }));
    LoadWatermark(Bmp("halves.bmp", 8, 8, 24, [](int x, int) { return x < 4 ? kBlack : kWhite; }));
    Embed();
    SetDetect(true);

    struct Case {
        Scroll at;
        bool oneBlocksBright;
    };
    const Case cases[] = {
        {{0, 0}, true}, {{1, 0}, false}, {{0, 1}, false}, {{1, 1}, true}, {{4, 0}, true}, {{5, 6}, false}, {{5, 7}, true},
    };
    for (const Case& c : cases) {
        ScrollTo(c.at);
        const QImage shown = ShownClient(CoverView());
        int checked[2] = {0, 0};
        // Every image block wholly in the pane: count its white pixels on screen.
        for (int by = 0; 4 * by + 3 < kHeight; ++by) {
            for (int bx = 0; 4 * bx + 3 < kWidth; ++bx) {
                const int left = 4 * bx - c.at.x0;
                const int top = 4 * by - c.at.y0;
                if (left < 0 || top < 0 || left + 3 > 255 || top + 3 > 255) continue;
                int white = 0;
                for (int j = 0; j < 4; ++j)
                    for (int i = 0; i < 4; ++i)
                        if (ToRgb(shown.pixel(1 + left + i, 1 + top + j)) == kWhite) ++white;
                const int bit = bx % 8 >= 4 ? 1 : 0;
                const bool bright = (bit == 1) == c.oneBlocksBright;
                // Bright: all eight lit pixels show between the blue ones; dark: all are covered.
                ASSERT_EQ(white, bright ? 8 : 0) << "block (" << bx << ", " << by << ") bit " << bit << " at ("
                                                 << c.at.x0 << ", " << c.at.y0 << ")";
                ++checked[bit];
            }
        }
        EXPECT_GT(checked[0], 1000);
        EXPECT_GT(checked[1], 1000);
    }
}

TEST_F(DetectOverlayTest, TheWatermarkPaneSlotsAndSavedFilesNeverGetIt) {
    const PixelFn mark = [](int x, int y) { return Rgb{(x * 7) % 256, (y * 11) % 256, 200}; };
    LoadCover(Bmp("cover.bmp", 131, 97));
    LoadWatermark(Bmp("mark.bmp", 61, 67, 24, mark));
    Embed();
    const std::size_t bytes = static_cast<std::size_t>(DibRowStride(131)) * 97;
    const std::vector<BYTE> before(dlg->Cover().pBits.get(), dlg->Cover().pBits.get() + bytes);

    Answer(Path("plain.bmp"));
    Click(IDC_SAVE_AS);
    SetDetect(true);
    SendScroll(MarkVScroll(), SB_LINEDOWN);
    Flush();
    Answer(Path("ticked.bmp"));
    Click(IDC_SAVE_AS);

    // The watermark pane shows the watermark alone, from its scroll position.
    const QImage shown = ShownClient(MarkView());
    for (int j = 0; j < 64; ++j)
        for (int i = 0; i < 61; ++i)
            ASSERT_EQ(ToRgb(shown.pixel(1 + i, 1 + j)), mark(i, j + 1)) << i << ", " << j;
    EXPECT_EQ(std::vector<BYTE>(dlg->Cover().pBits.get(), dlg->Cover().pBits.get() + bytes), before);
    EXPECT_EQ(ReadFile(Path("ticked.bmp")), ReadFile(Path("plain.bmp")));
    EXPECT_FALSE(ReadFile(Path("plain.bmp")).empty());
    EXPECT_TRUE(boxes.empty());
}

// The command line's reveal, run on what the window saved, shows over the
// visible window what the pane shows with Detect ticked. The pane counts its
// squares from its own top-left pixel, reveal from the image's: where the
// scroll positions add up to an even number the two agree on the whole
// image, elsewhere the pane agrees with a reveal of the image cut at the
// scroll position.
TEST_F(DetectOverlayTest, RevealOnTheCommandLineShowsWhatThePaneShows) {
    constexpr int kWidth = 301;
    constexpr int kHeight = 283;
    const PixelFn mark = [](int x, int y) { return (x / 3 + y / 2) % 2 == 0 ? kBlack : kWhite; };
    LoadCover(Bmp("cover.bmp", kWidth, kHeight));
    LoadWatermark(Bmp("mark.bmp", 11, 7, 24, mark));
    Embed();
    Answer(Path("embedded.bmp"));
    Click(IDC_SAVE_AS);

    const auto reveal = [this](const std::string& input, const std::string& output) {
        const std::string command = std::string("'") + DOTVEIL_CLI_PATH + "' reveal '" + Path(input) + "' '" +
                                    Path(output) + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        DibImage image;
        EXPECT_EQ(LoadDibFile(Path(output), image), DibLoaded) << output;
        std::vector<BYTE> rgb(static_cast<std::size_t>(image.Width()) * static_cast<std::size_t>(image.Height()) * 3);
        if (!image.IsEmpty()) DibToRgb(image.pBits.get(), image.Width(), image.Height(), rgb.data());
        return std::make_pair(image.Width(), rgb);
    };
    const auto [fullWidth, full] = reveal("embedded.bmp", "revealed.bmp");
    ASSERT_EQ(fullWidth, kWidth);
    std::vector<BYTE> embedded(static_cast<std::size_t>(kWidth) * kHeight * 3);
    DibToRgb(dlg->Cover().pBits.get(), kWidth, kHeight, embedded.data());

    SetDetect(true);
    for (const Scroll at : {Scroll{0, 0}, Scroll{1, 0}, Scroll{0, 27}, Scroll{45, 27}, Scroll{7, 3}, Scroll{2, 4}}) {
        const std::string what = Describe(kWidth, kHeight, at);
        std::vector<BYTE> expected = full;
        int expectedWidth = kWidth;
        int left = at.x0;
        int top = at.y0;
        if ((at.x0 + at.y0) % 2 != 0) {
            const auto embeddedAt = [&](int x, int y) {
                const std::size_t k = (static_cast<std::size_t>(at.y0 + y) * kWidth + static_cast<std::size_t>(at.x0 + x)) * 3;
                return Rgb{embedded[k], embedded[k + 1], embedded[k + 2]};
            };
            Bmp("cut.bmp", kWidth - at.x0, kHeight - at.y0, 24, embeddedAt);
            const auto [cutWidth, cut] = reveal("cut.bmp", "cut-revealed.bmp");
            ASSERT_EQ(cutWidth, kWidth - at.x0) << what;
            expected = cut;
            expectedWidth = cutWidth;
            left = 0;
            top = 0;
        }
        ScrollTo(at);
        const QImage shown = ShownClient(CoverView());
        int faults = 0;
        for (int j = 0; j < std::min(256, kHeight - at.y0) && faults < 5; ++j) {
            for (int i = 0; i < std::min(256, kWidth - at.x0) && faults < 5; ++i) {
                const std::size_t k = (static_cast<std::size_t>(top + j) * static_cast<std::size_t>(expectedWidth) +
                                       static_cast<std::size_t>(left + i)) * 3;
                const Rgb want{expected[k], expected[k + 1], expected[k + 2]};
                const Rgb got = ToRgb(shown.pixel(1 + i, 1 + j));
                if (got != want) {
                    ++faults;
                    ADD_FAILURE() << what << ": pane pixel (" << i << ", " << j << ") is " << got << ", reveal has "
                                  << want;
                }
            }
        }
    }
}
