// Detection: what the one entry point decides on a small fixture, over the
// registration policies and the memory left for registration, and how it
// counts the alignments its bound allows for.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/watermark/AttackFixtures.h"
#include "tests/watermark/DecodeFixtures.h"
#include "watermark/Detection.h"

using namespace decodetest;
using namespace attacktest;

namespace {

RgbView ViewOf(const Picture& p) { return RgbView::Packed(p.rgb.data(), p.width, p.height); }

TEST(Detection, RegistrationPoliciesOnPlainAndRescaledCopies) {
    const Picture mark = Mark(37, 29, 5);
    const Bytes plane = MarkPlane(mark);
    const Picture marked = Embedded(Cover(Scene::Waves, 401, 347, 2), mark);
    const Picture rescaled = Rescaled(marked, 1.5, Interpolation::Bilinear);
    struct Case {
        const char* name;
        const Picture* copy;
        RegisterPolicy policy;
        std::int64_t memory;
        bool tried;
        bool registered;
        bool found;
    };
    const Case cases[] = {
        // A copy that decodes as it is is not registered unless asked; asked,
        // the registered candidate is kept and still finds the mark.
        {"plain auto", &marked, RegisterPolicy::Auto, -1, false, false, true},
        {"plain never", &marked, RegisterPolicy::Never, -1, false, false, true},
        {"plain always", &marked, RegisterPolicy::Always, -1, true, true, true},
        // A rescaled one decodes only once registered.
        {"rescaled auto", &rescaled, RegisterPolicy::Auto, -1, true, true, true},
        {"rescaled never", &rescaled, RegisterPolicy::Never, -1, false, false, false},
        // Too little memory left for even a small frame: not tried at all.
        {"rescaled, no memory", &rescaled, RegisterPolicy::Auto, 1000, false, false, false},
    };
    for (const Case& c : cases) {
        DetectOptions options;
        options.target = DetectTarget::Mark;
        options.markPlane = plane.data();
        options.markWidth = mark.width;
        options.markHeight = mark.height;
        options.registerPolicy = c.policy;
        options.registrationMemory = c.memory;
        const Detection d = Detect(ViewOf(*c.copy), options);
        EXPECT_EQ(d.registrationTried, c.tried) << c.name;
        EXPECT_EQ(d.registration.has_value(), c.registered) << c.name;
        ASSERT_TRUE(d.statistic && d.folded && d.errors) << c.name;
        EXPECT_EQ(d.Found(), c.found) << c.name << " " << d.errors->bitErrorRate << " " << d.statistic->falseAlarmProbability;
        EXPECT_EQ(d.decision == MarkDecision::Found, c.found) << c.name;
        EXPECT_EQ(d.folded->width, mark.width) << c.name;
        const double plain = 16.0 * mark.width * mark.height;
        if (c.tried) {
            EXPECT_GT(d.alignments, plain) << c.name;
        } else {
            EXPECT_EQ(d.alignments, plain) << c.name;
            EXPECT_EQ(d.plane.offset, FindGridOffset(ViewOf(*c.copy))) << c.name;
        }
    }
}

// Without a mark: the period of the tiles, and the fold to it; with a fold
// size: that fold and no period; with neither on an unmarked picture, none.
TEST(Detection, BlindAndFoldSizeTargets) {
    const Picture mark = Mark(24, 20, 5);
    const Picture marked = Embedded(Cover(Scene::Waves, 321, 287, 2), mark);
    DetectOptions blind;
    blind.registerPolicy = RegisterPolicy::Never;
    const Detection found = Detect(ViewOf(marked), blind);
    ASSERT_TRUE(found.period && found.folded);
    EXPECT_EQ(found.period->width, mark.width);
    EXPECT_EQ(found.period->height, mark.height);
    EXPECT_FALSE(found.statistic);

    DetectOptions size = blind;
    size.target = DetectTarget::FoldSize;
    size.markWidth = 7;
    size.markHeight = 9;
    const Detection folded = Detect(ViewOf(marked), size);
    EXPECT_FALSE(folded.period);
    ASSERT_TRUE(folded.folded);
    EXPECT_EQ(folded.folded->width, 7);
    EXPECT_FALSE(folded.errors);

    const Detection none = Detect(ViewOf(Cover(Scene::Waves, 200, 160, 3)), blind);
    EXPECT_FALSE(none.period);
    EXPECT_FALSE(none.folded);
}

// A view with a stride wider than its rows reads as the packed copy does,
// and a mark's bit plane comes out the same from either.
TEST(Detection, StridedViewsReadAsPacked) {
    const Picture mark = Mark(13, 11, 4);
    const Picture marked = Embedded(Cover(Scene::Edges, 103, 97, 6), mark);
    const std::size_t row = 3 * static_cast<std::size_t>(marked.width);
    const std::size_t stride = row + 7;
    Bytes wide(stride * static_cast<std::size_t>(marked.height), 0xAB);
    for (LONG y = 0; y < marked.height; ++y) std::copy_n(marked.At(0, y), row, wide.data() + stride * static_cast<std::size_t>(y));
    const RgbView strided{wide.data(), marked.width, marked.height, static_cast<std::ptrdiff_t>(stride)};

    DetectOptions options;
    options.registerPolicy = RegisterPolicy::Never;
    const Detection packed = Detect(ViewOf(marked), options);
    const Detection other = Detect(strided, options);
    EXPECT_EQ(other.plane.offset, packed.plane.offset);
    EXPECT_TRUE(std::equal(other.plane.evidence.begin(), other.plane.evidence.end(), packed.plane.evidence.begin(),
                           packed.plane.evidence.end()));

    Bytes markWide(stride * static_cast<std::size_t>(mark.height), 0);
    for (LONG y = 0; y < mark.height; ++y) std::copy_n(mark.At(0, y), 3 * static_cast<std::size_t>(mark.width), markWide.data() + stride * static_cast<std::size_t>(y));
    const std::optional<Bytes> a = MarkBitPlane(ViewOf(mark));
    const std::optional<Bytes> b =
        MarkBitPlane(RgbView{markWide.data(), mark.width, mark.height, static_cast<std::ptrdiff_t>(stride)});
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, MarkPlane(mark));
    EXPECT_EQ(*a, *b);
    EXPECT_FALSE(MarkBitPlane(RgbView{}));
}

}  // namespace

// Without a target, registration never replaces an untouched copy's plain
// decode whose tiles agree better at their period: the kept plane repeats at
// least as well as the one read as it is. Ramps under a mark of random
// 2 x 2 cells keep the grid contrast of a large untouched copy below what
// Auto trusts (a fine jitter of 0..15 in every sample too), so it registers.
TEST(Detection, BlindKeepsThePlainDecodeWhenItRepeatsBetter) {
    // Random cells of 2 x 2 pixels.
    std::mt19937 random(3);
    std::vector<bool> cells(32 * 32);
    for (std::size_t k = 0; k < cells.size(); ++k) cells[k] = (random() & 1) != 0;
    const Picture mark = Make(64, 64, [&](LONG x, LONG y) {
        const BYTE v = cells[static_cast<std::size_t>(y / 2 * 32 + x / 2)] ? 255 : 0;
        return testbmp::Rgb{v, v, v};
    });
    struct Case {
        const char* name;
        LONG width, height;
        bool jitter;
    };
    const Case cases[] = {
        {"jittered ramps", 1024, 1024, true},
        {"jittered ramps, odd size", 1031, 997, true},
        {"smooth ramps", 1024, 777, false},
    };
    for (const Case& c : cases) {
        std::uint32_t noise = 12345;
        const Picture cover = Make(c.width, c.height, [&](LONG x, LONG y) {
            noise = noise * 1664525u + 1013904223u;
            const int j = c.jitter ? static_cast<int>(noise >> 28) : 0;
            return testbmp::Rgb{static_cast<BYTE>((x * 255 / c.width + j) & 0xFF),
                                static_cast<BYTE>((y * 255 / c.height + j) & 0xFF),
                                static_cast<BYTE>(((x + y) * 127 / c.width + j) & 0xFF)};
        });
        const Picture marked = Embedded(cover, mark);
        DetectOptions never;
        never.registerPolicy = RegisterPolicy::Never;
        const Detection plain = Detect(ViewOf(marked), never);
        const Detection automatic = Detect(ViewOf(marked), DetectOptions{});
        ASSERT_TRUE(plain.period) << c.name;
        ASSERT_TRUE(automatic.period) << c.name;
        EXPECT_EQ(automatic.period->width, mark.width) << c.name;
        EXPECT_TRUE(automatic.registrationTried) << c.name << " contrast " << plain.gridContrast;
        EXPECT_GE(automatic.period->agreementAcross + automatic.period->agreementDown,
                  plain.period->agreementAcross + plain.period->agreementDown)
            << c.name << (automatic.registration ? " (registered)" : "");
    }
}
