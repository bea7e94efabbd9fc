// The verdict on a fold: the hypergeometric tail against a direct sum, the
// marks and planes that must never count as found (uniform marks, biased
// planes), and the false alarms measured over many small pictures.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "tests/watermark/DecodeFixtures.h"
#include "watermark/Decode.h"
#include "watermark/Detection.h"
#include "watermark/Verdict.h"

using namespace decodetest;

namespace {

// log10 of P(X >= x) by summing every term with exact binomials in doubles.
double DirectTail(int n, int successes, int draws, int x) {
    auto choose = [](int a, int b) {
        if (b < 0 || b > a) return 0.0;
        double c = 1;
        for (int k = 1; k <= b; ++k) c = c * (a - b + k) / k;
        return c;
    };
    double tail = 0;
    for (int k = x; k <= std::min(successes, draws); ++k) tail += choose(successes, k) * choose(n - successes, draws - k);
    return std::log10(tail / choose(n, draws));
}

TEST(Verdict, TailAgreesWithTheDirectSum) {
    struct Case {
        int n, successes, draws, x;
    };
    const Case cases[] = {
        {10, 5, 5, 3}, {10, 5, 5, 5}, {30, 12, 17, 12}, {30, 12, 17, 6}, {64, 32, 32, 32},
        {64, 32, 32, 20}, {101, 3, 90, 3}, {101, 50, 1, 1}, {200, 100, 100, 75}, {500, 250, 240, 200},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(Log10HypergeometricTail(c.n, c.successes, c.draws, c.x), DirectTail(c.n, c.successes, c.draws, c.x),
                    1e-9)
            << c.n << " " << c.successes << " " << c.draws << " " << c.x;
    }
    // At or below the least X can be the tail is certain; above the most, impossible.
    EXPECT_EQ(Log10HypergeometricTail(10, 8, 8, 6), 0.0);
    EXPECT_LT(Log10HypergeometricTail(10, 5, 5, 6), -300.0);
    // Far tails stay finite as logarithms: 2^-4096 is below any double.
    EXPECT_NEAR(Log10HypergeometricTail(8192, 4096, 4096, 4096), -std::log10(2.0) * 8192 + 0.5 * std::log10(3.14159 * 4096),
                0.01);
}

FoldedPlane Fold(LONG width, LONG height, const std::vector<std::int64_t>& evidence) {
    FoldedPlane f;
    f.width = width;
    f.height = height;
    f.evidence = evidence;
    f.tiles.assign(evidence.size(), 1);
    return f;
}

// A mark whose bits are all alike, or a plane that says 1 everywhere, proves
// nothing however well they agree.
TEST(Verdict, UniformMarksAndBiasedPlanesAreNeverFound) {
    const LONG w = 32;
    const LONG h = 32;
    const std::vector<BYTE> allWhite(w * h, 1);
    const std::vector<BYTE> allBlack(w * h, 0);
    std::vector<BYTE> random(w * h);
    std::mt19937 rng(7);
    for (BYTE& b : random) b = rng() & 1;
    const std::vector<std::int64_t> ones(w * h, 5);
    std::vector<std::int64_t> matching(w * h);
    for (std::size_t k = 0; k < matching.size(); ++k) matching[k] = random[k] ? 9 : -9;

    struct Case {
        const char* name;
        const std::vector<BYTE>& mark;
        const std::vector<std::int64_t>& plane;
        MarkDecision expected;
    };
    const Case cases[] = {
        {"white mark, plane of ones", allWhite, ones, MarkDecision::Undecided},
        {"black mark, matching plane", allBlack, matching, MarkDecision::Undecided},
        {"random mark, plane of ones", random, ones, MarkDecision::NotFound},
        {"random mark, its own plane", random, matching, MarkDecision::Found},
    };
    for (const Case& c : cases) {
        const FoldedPlane f = Fold(w, h, c.plane);
        const MarkStatistic s = MarkFalseAlarm(f, c.mark.data(), 16.0 * w * h);
        const MarkErrors e = [&] {
            MarkErrors errors;
            std::int64_t wrong = 0;
            for (std::size_t k = 0; k < c.mark.size(); ++k) wrong += (c.plane[k] > 0) != (c.mark[k] != 0);
            errors.bitErrorRate = static_cast<double>(wrong) / static_cast<double>(c.mark.size());
            return errors;
        }();
        EXPECT_EQ(DecideMark(s, e.bitErrorRate, 0.05, 1e-6), c.expected) << c.name << " p=" << s.falseAlarmProbability;
    }
}

// Unknown pixels and pixels no tile reached are not counted: a fold that
// knows too few of its pixels cannot be decided.
TEST(Verdict, OnlyDecidedPixelsCount) {
    std::vector<BYTE> mark(256);
    std::mt19937 rng(3);
    for (BYTE& b : mark) b = rng() & 1;
    std::vector<std::int64_t> evidence(256, 0);
    for (std::size_t k = 0; k < 12; ++k) evidence[k] = mark[k] ? 3 : -3;
    FoldedPlane f = Fold(16, 16, evidence);
    MarkStatistic s = MarkFalseAlarm(f, mark.data(), 16.0 * 256);
    EXPECT_EQ(s.decidedPixels, 12);
    EXPECT_EQ(DecideMark(s, 0.0, 0.05, 1e-6), MarkDecision::Undecided);
    for (std::size_t k = 0; k < 256; ++k) f.evidence[k] = mark[k] ? 3 : -3;
    f.tiles[0] = 0;
    s = MarkFalseAlarm(f, mark.data(), 16.0 * 256);
    EXPECT_EQ(s.decidedPixels, 255);
    EXPECT_EQ(DecideMark(s, 0.0, 0.05, 1e-6), MarkDecision::Found) << s.falseAlarmProbability;
}

struct Extracted {
    MarkDecision decision = MarkDecision::Undecided;
    double bitErrorRate = 1;
    double falseAlarm = 1;
};

// What extract decides on a copy as it is: the grid, the best shift, the bound.
Extracted Decide(const Picture& picture, const Picture& mark) {
    const Bytes markPlane = MarkPlane(mark);
    DetectOptions options;
    options.target = DetectTarget::Mark;
    options.markPlane = markPlane.data();
    options.markWidth = mark.width;
    options.markHeight = mark.height;
    options.registerPolicy = RegisterPolicy::Never;
    const Detection d = Detect(RgbView::Packed(picture.rgb.data(), picture.width, picture.height), options);
    if (!d.statistic) return {};
    return {d.decision, d.errors->bitErrorRate, d.statistic->falseAlarmProbability};
}

// A few thousand cases in a plain build; the unoptimised sanitizer build
// checks a quarter of them.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kRounds = 2;
#else
constexpr int kRounds = 8;
#endif

// Unmarked pictures and pictures that carry another mark, from 16 x 16 up,
// checked against marks of several sizes, one of them uniform: none is found.
TEST(Verdict, NoFalseAlarmOnUnmarkedOrOtherwiseMarkedPictures) {
    const Scene scenes[] = {Scene::Gradient, Scene::Waves, Scene::Dark, Scene::Bright, Scene::Saturated, Scene::Edges};
    const LONG sides[] = {16, 24, 32, 48, 64, 96, 160};
    const LONG markSides[] = {4, 8, 16, 32};
    std::mt19937 rng(2026);
    auto seed = [&rng] { return static_cast<unsigned>(rng()); };
    int cases = 0;
    int found = 0;
    int undecided = 0;
    int byRateAlone = 0;  // what the folded rate alone would have called found
    int belowOnePercent = 0;  // cases whose stated bound is 0.01 or less
    for (int round = 0; round < kRounds; ++round) {
        for (const Scene scene : scenes) {
            for (const LONG side : sides) {
                const LONG width = side + static_cast<LONG>(rng() % 7);
                const LONG height = side + static_cast<LONG>(rng() % 5);
                const Picture cover = Cover(scene, width, height, seed());
                const LONG otherSide = markSides[rng() % 4];
                const Picture other = Mark(otherSide, otherSide, seed());
                const Picture marked = Embedded(cover, other);
                for (const LONG markSide : markSides) {
                    Picture mark = Mark(markSide, markSide, seed());
                    if (markSide == 4) {  // uniform: all white
                        for (BYTE& b : mark.rgb) b = 255;
                    }
                    for (const Picture* p : {&cover, &marked}) {
                        const Extracted e = Decide(*p, mark);
                        ++cases;
                        found += e.decision == MarkDecision::Found;
                        undecided += e.decision == MarkDecision::Undecided;
                        byRateAlone += e.bitErrorRate <= 0.05;
                        belowOnePercent += e.falseAlarm <= 0.01;
                        EXPECT_NE(e.decision, MarkDecision::Found)
                            << SceneName(scene) << " " << width << "x" << height << " mark " << markSide
                            << (p == &marked ? " (marked with another)" : " (unmarked)") << " BER " << e.bitErrorRate
                            << " p " << e.falseAlarm;
                    }
                }
            }
        }
    }
    // The bound is honest: no more than its share of unmarked cases fall under it.
    EXPECT_LE(belowOnePercent, cases / 100) << belowOnePercent << " of " << cases;
    RecordProperty("cases", cases);
    RecordProperty("undecided", undecided);
    std::printf("false alarms: %d found of %d cases (%d undecided; %d within the folded rate alone; %d stated at 0.01 "
                "or less)\n",
                found, cases, undecided, byRateAlone, belowOnePercent);
}

// The real mark is still found in a small cut of a marked photograph, and in
// a JPEG copy of it.
TEST(Verdict, TheRealMarkIsFoundInASmallCrop) {
    const Picture mark = Mark(64, 64, 11);
    for (const Scene scene : {Scene::Waves, Scene::Edges, Scene::Gradient}) {
        const Picture marked = Embedded(Cover(scene, 640, 480, 5), mark);
        const Picture crop = Crop(marked, 201, 117, 640 - 201 - 160, 480 - 117 - 160);
        ASSERT_EQ(crop.width, 160);
        ASSERT_EQ(crop.height, 160);
        const Extracted e = Decide(crop, mark);
        EXPECT_EQ(e.decision, MarkDecision::Found) << SceneName(scene) << " BER " << e.bitErrorRate << " p " << e.falseAlarm;
        EXPECT_LT(e.falseAlarm, 1e-9) << SceneName(scene);
    }
}

}  // namespace
