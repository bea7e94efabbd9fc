// Several copies of one print read together: copies too damaged to be found
// alone are found together, copies of other prints are never found, and the
// bound pays for every copy's search.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "tests/watermark/AttackFixtures.h"
#include "tests/watermark/DecodeFixtures.h"
#include "watermark/Combine.h"
#include "watermark/TextMark.h"

using namespace decodetest;
using namespace attacktest;

namespace {

RgbView ViewOf(const Picture& p) { return RgbView::Packed(p.rgb.data(), p.width, p.height); }

DetectOptions MarkOptions(const Bytes& plane, const Picture& mark) {
    DetectOptions options;
    options.target = DetectTarget::Mark;
    options.markPlane = plane.data();
    options.markWidth = mark.width;
    options.markHeight = mark.height;
    return options;
}

// A mark of independent random pixels: nothing in it repeats, so the bound
// is limited by the evidence, not by the mark.
Picture RandomMark(LONG width, LONG height, unsigned seed) {
    std::mt19937 random(seed);
    return Make(width, height, [&](LONG, LONG) {
        const BYTE v = random() % 2 ? 255 : 0;
        return testbmp::Rgb{v, v, v};
    });
}

// Heavy sensor noise, then JPEG: each seed a different shot of the same print.
std::optional<Picture> Shot(const Picture& print, double sigma, int quality, unsigned seed) {
    return JpegCopy(Noisy(print, sigma, seed), quality);
}

TEST(Combine, DamagedCopiesFoundTogetherOnly) {
    if (!HaveJpegTools()) GTEST_SKIP() << "cjpeg and djpeg are needed";
    const Picture mark = RandomMark(61, 47, 5);
    const Bytes plane = MarkPlane(mark);
    const DetectOptions options = MarkOptions(plane, mark);
    // Each shot alone has a folded bit-error rate of 0.10 to 0.25: lost.
    struct Case {
        const char* name;
        Scene scene;
        LONG width, height;
        double sigma;
        int quality;
        int copies;
        bool cropped;  // each shot framed differently, so its tiles start elsewhere
    };
    const Case cases[] = {
        {"waves, 3 shots", Scene::Waves, 251, 193, 320, 30, 3, false},
        {"edges, 3 shots", Scene::Edges, 251, 193, 300, 30, 3, false},
        {"waves, 3 shots framed apart", Scene::Waves, 263, 205, 300, 30, 3, true},
        {"edges at an odd size, 5 shots", Scene::Edges, 247, 199, 360, 30, 5, false},
    };
    for (const Case& c : cases) {
        const Picture print = Embedded(Cover(c.scene, c.width, c.height, 3), mark);
        std::vector<Picture> shots;
        for (int k = 0; k < c.copies; ++k) {
            std::optional<Picture> shot = Shot(print, c.sigma, c.quality, 100u + static_cast<unsigned>(k));
            ASSERT_TRUE(shot) << c.name;
            const LONG left = c.cropped ? 13 * k + 1 : 0;
            const LONG top = c.cropped ? 7 * k + 2 : 0;
            shots.push_back(c.cropped ? Crop(*shot, left, top, 20 - left / 2, 16 - top) : std::move(*shot));
        }
        std::vector<RgbView> views;
        for (const Picture& s : shots) views.push_back(ViewOf(s));
        const CombinedDetection combined = DetectCombined(views, options);
        ASSERT_EQ(combined.copies.size(), shots.size()) << c.name;
        // The mark's shifts once, then every copy's own grid offsets and
        // registration tries.
        const double shifts = std::log10(static_cast<double>(mark.width) * mark.height);
        double log10Product = shifts;
        for (std::size_t k = 0; k < shots.size(); ++k) {
            const Detection& alone = combined.copies[k];
            ASSERT_TRUE(alone.errors) << c.name;
            EXPECT_FALSE(alone.Found()) << c.name << " copy " << k;
            EXPECT_GE(alone.errors->bitErrorRate, 0.10) << c.name << " copy " << k;
            EXPECT_LE(alone.errors->bitErrorRate, 0.25) << c.name << " copy " << k;
            EXPECT_TRUE(combined.joined[k]) << c.name;
            log10Product += std::log10(alone.alignments) - shifts;
        }
        ASSERT_TRUE(combined.errors && combined.statistic) << c.name;
        EXPECT_TRUE(combined.Found()) << c.name << " " << combined.errors->bitErrorRate << " "
                                      << combined.statistic->log10FalseAlarm;
        EXPECT_NEAR(combined.log10Alignments, log10Product, 1e-9) << c.name;
        EXPECT_NEAR(std::log10(combined.alignments), log10Product, 1e-9) << c.name;
    }
}

// Copies that do not carry the mark, combined in every way that could fool
// a sum: the same unmarked picture many times, other marks, a mix.
TEST(Combine, UnrelatedCopiesNeverFound) {
    const Picture mark = RandomMark(61, 47, 5);
    const Bytes plane = MarkPlane(mark);
    const DetectOptions options = MarkOptions(plane, mark);
    const Picture other = RandomMark(61, 47, 6);
    const Picture otherSize = Mark(31, 41, 7);
    const Picture waves = Cover(Scene::Waves, 301, 233, 4);
    const Picture edges = Cover(Scene::Edges, 187, 263, 5);
    const Picture byOther = Embedded(waves, other);
    const Picture byOtherSize = Embedded(edges, otherSize);
    const Picture inverted = Embedded(waves, [&] {
        Picture p = mark;
        for (BYTE& v : p.rgb) v = static_cast<BYTE>(255 - v);
        return p;
    }());
    struct Case {
        const char* name;
        std::vector<const Picture*> copies;
    };
    const Case cases[] = {
        {"one unmarked cover, 8 times", std::vector<const Picture*>(8, &waves)},
        {"two unmarked covers", {&waves, &edges, &waves}},
        {"another mark of the same size, 3 times", {&byOther, &byOther, &byOther}},
        {"another mark's size", {&byOtherSize, &byOtherSize}},
        {"the inverse mark", {&inverted, &inverted, &inverted}},
        {"a mix", {&byOther, &waves, &byOtherSize, &edges}},
    };
    for (const Case& c : cases) {
        std::vector<Picture> noisy;
        for (std::size_t k = 0; k < c.copies.size(); ++k) noisy.push_back(Noisy(*c.copies[k], 20, 7 + static_cast<unsigned>(k)));
        std::vector<RgbView> views;
        for (const Picture& p : noisy) views.push_back(ViewOf(p));
        const CombinedDetection combined = DetectCombined(views, options);
        ASSERT_TRUE(combined.statistic) << c.name;
        EXPECT_FALSE(combined.Found()) << c.name << " " << combined.errors->bitErrorRate << " "
                                       << combined.statistic->log10FalseAlarm;
        EXPECT_GT(combined.statistic->falseAlarmProbability, 1e-6) << c.name;
    }
}

// One copy combined reads as Detect reads it; the combination needs a mark
// and at most kMaxCombinedCopies copies, else only the copies are read.
TEST(Combine, OneCopyAndWhatIsNotCombined) {
    const Picture mark = RandomMark(61, 47, 5);
    const Bytes plane = MarkPlane(mark);
    const DetectOptions options = MarkOptions(plane, mark);
    const Picture marked = Embedded(Cover(Scene::Gradient, 211, 157, 8), mark);
    const RgbView view = ViewOf(marked);

    const CombinedDetection one = DetectCombined(std::span<const RgbView>(&view, 1), options);
    const Detection alone = Detect(view, options);
    ASSERT_TRUE(one.statistic && alone.statistic);
    EXPECT_TRUE(one.Found());
    EXPECT_EQ(one.errors->bitErrorRate, alone.errors->bitErrorRate);
    EXPECT_EQ(one.alignments, alone.alignments);
    EXPECT_EQ(one.statistic->decidedPixels, alone.statistic->decidedPixels);

    DetectOptions sizeOnly = options;
    sizeOnly.target = DetectTarget::FoldSize;
    const std::vector<RgbView> nine(kMaxCombinedCopies + 1, view);
    struct Case {
        const char* name;
        std::span<const RgbView> copies;
        const DetectOptions* options;
    };
    const Case cases[] = {
        {"no mark", std::span<const RgbView>(nine).first(2), &sizeOnly},
        {"too many copies", nine, &options},
        {"no copies", {}, &options},
    };
    for (const Case& c : cases) {
        const CombinedDetection d = DetectCombined(c.copies, *c.options);
        EXPECT_EQ(d.copies.size(), c.copies.size()) << c.name;
        EXPECT_FALSE(d.statistic || d.folded || d.errors) << c.name;
        EXPECT_FALSE(d.Found()) << c.name;
    }
    // An empty copy joins nothing; the other still decides.
    const RgbView mixed[] = {RgbView{}, view};
    const CombinedDetection withEmpty = DetectCombined(mixed, options);
    EXPECT_EQ(withEmpty.joined, (std::vector<bool>{false, true}));
    EXPECT_TRUE(withEmpty.Found());
    EXPECT_EQ(withEmpty.alignments, alone.alignments);
}

}  // namespace

namespace {

Picture TextPrint(const Picture& cover, const std::string& text, QrLevel level) {
    const std::optional<QrMark> symbol = MakeQrMark(text, level);
    EXPECT_TRUE(symbol) << text;
    return Embedded(cover, Picture{symbol->size, symbol->size, QrMarkRaster(*symbol)});
}

DetectOptions TextOptions() {
    DetectOptions options;
    options.target = DetectTarget::Text;
    return options;
}

const std::string kText = "Several shots of one print, read together";
const std::string kOtherText = "Another print: its own words, same length";

// Shots of a text print each too noisy to read alone (the fold's size is
// not even found on one), read together; a shot mirrored or turned half
// round folds to the symbol mirrored or turned, and is laid right all the same.
TEST(CombineText, ShotsThatFailAloneReadTogether) {
    if (!HaveJpegTools()) GTEST_SKIP() << "cjpeg and djpeg are needed";
    struct Case {
        const char* name;
        Scene scene;
        LONG width, height;
        bool turned;   // the second shot mirrored, the third turned 180 degrees
        bool cropped;  // each shot framed differently
    };
    const Case cases[] = {
        {"waves, 3 shots", Scene::Waves, 320, 240, false, false},
        {"waves, one mirrored, one turned", Scene::Waves, 320, 240, true, false},
        {"edges at an odd size, framed apart", Scene::Edges, 331, 247, false, true},
    };
    for (const Case& c : cases) {
        const Picture print = TextPrint(Cover(c.scene, c.width, c.height, 3), kText, QrLevel::M);
        std::vector<Picture> shots;
        for (int k = 0; k < 3; ++k) {
            std::optional<Picture> shot = JpegCopy(Noisy(print, 420, 50u + static_cast<unsigned>(k)), 30);
            ASSERT_TRUE(shot) << c.name;
            if (c.turned && k == 1) *shot = Turned(*shot, Turn::FlipLeftRight);
            if (c.turned && k == 2) *shot = Turned(*shot, Turn::Rotate180);
            if (c.cropped) *shot = Crop(*shot, 5 * k + 1, 3 * k, 9 - 2 * k, 2 * k + 1);
            shots.push_back(std::move(*shot));
        }
        std::vector<RgbView> views;
        for (const Picture& s : shots) views.push_back(ViewOf(s));
        const CombinedDetection combined = DetectCombined(views, TextOptions());
        ASSERT_EQ(combined.copies.size(), shots.size()) << c.name;
        for (std::size_t k = 0; k < shots.size(); ++k) {
            EXPECT_FALSE(Detect(views[k], TextOptions()).text) << c.name << " copy " << k;
            EXPECT_FALSE(combined.copies[k].text) << c.name << " copy " << k;
            EXPECT_TRUE(combined.joined[k]) << c.name << " copy " << k;
            EXPECT_GT(combined.support[k], kTextSupport) << c.name << " copy " << k;
        }
        ASSERT_TRUE(combined.text) << c.name;
        EXPECT_EQ(combined.text->text, kText) << c.name;
        EXPECT_FALSE(combined.textConflict) << c.name;
        ASSERT_TRUE(combined.folded) << c.name;
        EXPECT_EQ(combined.folded->width, combined.text->size) << c.name;
        // The sizes read, the symbol's shifts and forms, every copy's offsets.
        EXPECT_GE(combined.log10Alignments, std::log10(16.0 * combined.text->size * combined.text->size) + 3 * std::log10(16.0))
            << c.name;
    }
}

// Copies of other prints, or of none, never give a text that any copy in
// the sum does not carry: those that do not carry it are left out, copies
// that read different texts alone give none, and copies of nothing give none.
TEST(CombineText, NeverATextACopyDoesNotCarry) {
    if (!HaveJpegTools()) GTEST_SKIP() << "cjpeg and djpeg are needed";
    const Picture cover = Cover(Scene::Waves, 320, 240, 3);
    const Picture ours = TextPrint(cover, kText, QrLevel::M);
    const Picture theirs = TextPrint(cover, kOtherText, QrLevel::M);
    const Picture pictureMark = Embedded(Cover(Scene::Edges, 320, 240, 4), RandomMark(61, 47, 5));
    const auto shot = [](const Picture& print, unsigned seed) { return *JpegCopy(Noisy(print, 420, seed), 30); };
    const Picture weak[] = {shot(ours, 50), shot(ours, 51), shot(ours, 52)};
    const Picture weakTheirs[] = {shot(theirs, 60), shot(theirs, 61)};
    const Picture clean = Noisy(ours, 10, 70);
    const Picture cleanTheirs = Noisy(theirs, 10, 71);
    const Picture unmarked[] = {Noisy(cover, 10, 80), Noisy(cover, 10, 81), shot(cover, 82)};
    const Picture pictures[] = {Noisy(pictureMark, 10, 90), Noisy(pictureMark, 10, 91)};
    struct Copy {
        const Picture* picture;
        const std::string* carries;  // the text the copy holds, or null
    };
    struct Case {
        const char* name;
        std::vector<Copy> copies;
        const std::string* expected;  // the text, or null for none
        bool conflict;
    };
    const Case cases[] = {
        {"unmarked", {{&unmarked[0], nullptr}, {&unmarked[1], nullptr}, {&unmarked[2], nullptr}}, nullptr, false},
        {"a picture mark", {{&pictures[0], nullptr}, {&pictures[1], nullptr}}, nullptr, false},
        {"three of ours, one of theirs",
         {{&weak[0], &kText}, {&weakTheirs[0], &kOtherText}, {&weak[1], &kText}, {&weak[2], &kText}}, &kText, false},
        {"two of ours, one unmarked", {{&weak[0], &kText}, {&unmarked[2], nullptr}, {&weak[1], &kText}}, &kText, false},
        {"two of ours, two of theirs",
         {{&weak[0], &kText}, {&weakTheirs[0], &kOtherText}, {&weak[1], &kText}, {&weakTheirs[1], &kOtherText}}, nullptr,
         false},
        {"each read alone, different texts", {{&clean, &kText}, {&cleanTheirs, &kOtherText}}, nullptr, true},
        {"one read alone, others of another text",
         {{&clean, &kText}, {&weakTheirs[0], &kOtherText}, {&weakTheirs[1], &kOtherText}}, &kText, false},
    };
    for (const Case& c : cases) {
        std::vector<RgbView> views;
        for (const Copy& copy : c.copies) views.push_back(ViewOf(*copy.picture));
        const CombinedDetection combined = DetectCombined(views, TextOptions());
        EXPECT_EQ(combined.textConflict, c.conflict) << c.name;
        // Whatever the case: a text given is carried by every copy in the sum.
        if (combined.text) {
            for (std::size_t k = 0; k < c.copies.size(); ++k) {
                if (!combined.joined[k]) continue;
                ASSERT_TRUE(c.copies[k].carries) << c.name << " copy " << k;
                EXPECT_EQ(*c.copies[k].carries, combined.text->text) << c.name << " copy " << k;
            }
        }
        if (c.expected == nullptr) {
            EXPECT_FALSE(combined.text) << c.name << ": " << combined.text->text;
            continue;
        }
        ASSERT_TRUE(combined.text) << c.name;
        EXPECT_EQ(combined.text->text, *c.expected) << c.name;
        for (std::size_t k = 0; k < c.copies.size(); ++k) {
            const bool carries = c.copies[k].carries && *c.copies[k].carries == *c.expected;
            EXPECT_EQ(combined.joined[k], carries) << c.name << " copy " << k;
        }
    }
}

// One copy is read as Detect reads it; more than kMaxCombinedCopies are not combined.
TEST(CombineText, OneCopyAndTooMany) {
    const Picture print = Noisy(TextPrint(Cover(Scene::Gradient, 240, 180, 8), kText, QrLevel::M), 10, 3);
    const RgbView view = ViewOf(print);
    const CombinedDetection one = DetectCombined(std::span<const RgbView>(&view, 1), TextOptions());
    const Detection alone = Detect(view, TextOptions());
    ASSERT_TRUE(one.text && alone.text);
    EXPECT_EQ(one.text->text, alone.text->text);
    EXPECT_EQ(one.joined, std::vector<bool>{true});
    const std::vector<RgbView> nine(kMaxCombinedCopies + 1, view);
    const CombinedDetection many = DetectCombined(nine, TextOptions());
    EXPECT_EQ(many.copies.size(), nine.size());
    EXPECT_FALSE(many.text || many.folded);
}

}  // namespace
