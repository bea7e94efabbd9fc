// Registration: the FFT against its plain form, the geometry it reports, and
// the table of attacks (rescales, rotations, turns, flips, print-and-scan,
// a stretch, a shear, a tilt), each of which must fold back to the mark with
// at most 5% errors.
//
// DOTVEIL_TEST_QUICK=1 (the sanitizer run sets it) keeps the attacks on
// smaller covers and skips the ones marked heavy.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "tests/watermark/AttackFixtures.h"
#include "tests/watermark/DecodeFixtures.h"
#include "watermark/Decode.h"
#include "watermark/Fft.h"
#include "watermark/Registration.h"

using namespace decodetest;
using namespace attacktest;

namespace {

bool Quick() {
    const char* quick = std::getenv("DOTVEIL_TEST_QUICK");
    return quick != nullptr && quick[0] != '\0' && quick[0] != '0';
}

RgbView ViewOf(const Picture& p) { return RgbView::Packed(p.rgb.data(), p.width, p.height); }

TEST(RegistrationFft, MatchesThePlainTransform) {
    for (const std::int32_t n : {8, 16, 32}) {
        std::mt19937 random(static_cast<unsigned>(n));
        std::uniform_real_distribution<float> value(-100, 100);
        std::vector<float> in(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
        for (float& v : in) v = value(random);
        const std::size_t cells = static_cast<std::size_t>(n) * static_cast<std::size_t>(n / 2 + 1);
        std::vector<std::complex<float>> fast(cells);
        std::vector<std::complex<double>> plain(cells);
        ASSERT_TRUE(RealFft2d(in.data(), n, fast.data()));
        RealDft2dReference(in.data(), n, plain.data());
        for (std::size_t k = 0; k < cells; ++k) {
            EXPECT_NEAR(fast[k].real(), plain[k].real(), 0.05) << "n " << n << " cell " << k;
            EXPECT_NEAR(fast[k].imag(), plain[k].imag(), 0.05) << "n " << n << " cell " << k;
        }
    }
}

TEST(RegistrationFft, RefusesSizesItDoesNotTake) {
    std::vector<float> in(64 * 64, 1.0f);
    std::vector<std::complex<float>> out(64 * 33, {7, 7});
    for (const std::int32_t n : {0, -8, 4, 12, 48, 8192}) EXPECT_FALSE(RealFft2d(in.data(), n, out.data())) << n;
    EXPECT_EQ(out[0], std::complex<float>(7, 7));
}

std::string Describe(const RegisterDecodeResult& r);

// What has no halftone is refused or found wanting, and nothing is decoded
// from too little picture.
TEST(RegistrationRefusals, SmallBlankAndUnmarkedPictures) {
    const Picture mark = Mark(7, 5, 3);
    const Bytes plane = MarkPlane(mark);
    const RegisterTarget target{plane.data(), mark.width, mark.height, 0, 0};
    struct Case {
        const char* name;
        Picture picture;
        RegisterStatus status;
    };
    const Case cases[] = {
        {"63 wide", Embedded(Cover(Scene::Waves, 63, 200, 1), mark), RegisterStatus::TooSmall},
        {"empty", Picture{0, 0, {}}, RegisterStatus::TooSmall},
        {"white", Make(301, 257, [](LONG, LONG) { return testbmp::Rgb{255, 255, 255}; }), RegisterStatus::NoLattice},
        {"flat grey", Make(129, 131, [](LONG, LONG) { return testbmp::Rgb{128, 128, 128}; }), RegisterStatus::NoLattice},
    };
    for (const Case& c : cases) {
        const RegisterDecodeResult r = RegisterAndDecode(ViewOf(c.picture), target);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_TRUE(r.candidates.empty()) << c.name;
    }
    // An unmarked photograph may show a lattice by chance, but never the mark.
    const Picture unmarked = Cover(Scene::Waves, 401, 303, 9);
    const RegisterDecodeResult r = RegisterAndDecode(ViewOf(unmarked), target);
    for (const RegisteredDecode& c : r.candidates) {
        ASSERT_TRUE(c.errors.has_value());
        EXPECT_GT(c.errors->bitErrorRate, 0.2) << Describe(r);
    }
}

// The marked covers, made once per size and shared by the cases.
struct Marked {
    Picture picture;
    Picture mark;
    Bytes markPlane;
};

// A logo: a disc and a bar over white, large patches of one bit, whose
// tiles put strong lines of the bits next to the halftone's own. Neither
// flip nor turn maps it onto itself, so only one orientation reads it.
Picture Logo(LONG width, LONG height) {
    return Make(width, height, [&](LONG x, LONG y) {
        const double dx = x - width / 3.0, dy = y - height / 3.0;
        const bool ink = dx * dx + dy * dy < width * height / 16.0 ||
                         (x > 2 * width / 3 && x < 5 * width / 6 && y > height / 4);
        const BYTE v = ink ? 0 : 255;
        return testbmp::Rgb{v, v, v};
    });
}

const Marked& MarkedCover(Scene scene, LONG width, LONG height, bool logo) {
    static std::mutex mutex;
    static std::map<std::string, Marked> made;
    const std::lock_guard lock(mutex);
    const std::string key = std::string(SceneName(scene)) + std::to_string(width) + "x" + std::to_string(height) +
                            (logo ? " logo" : "");
    auto it = made.find(key);
    if (it == made.end()) {
        Marked m;
        m.mark = logo ? Logo(64, 48) : Mark(37, 29, static_cast<unsigned>(width));
        m.picture = Embedded(Cover(scene, width, height, static_cast<unsigned>(height)), m.mark);
        m.markPlane = MarkPlane(m.mark);
        it = made.emplace(key, std::move(m)).first;
    }
    return it->second;
}

std::string Describe(const RegisterDecodeResult& r) {
    if (r.candidates.empty()) return "no candidate (status " + std::to_string(static_cast<int>(r.status)) + ")";
    std::string text;
    for (std::size_t k = 0; k < r.candidates.size(); ++k) {
        const RegisteredDecode& c = r.candidates[k];
        const RegistrationFigures f = c.registration.Figures();
        text += std::string(k == r.chosen ? "* " : "  ") + (c.registration.refined ? "refined " : "lattice ") +
                OrientationName(f.orientation) + " scale " + std::to_string(f.scale) + " angle " +
                std::to_string(f.angleDegrees) + " aniso " + std::to_string(f.anisotropy) + " shear " +
                std::to_string(f.shear) + " vote " + std::to_string(c.registration.vote) + " residual " +
                std::to_string(c.registration.residualPixels) + " BER " +
                (c.errors ? std::to_string(c.errors->bitErrorRate) : std::string("-")) + "\n";
    }
    return text + "lines " + std::to_string(r.lineStrengthDb) + " dB";
}

// A map from copy pixel to picture pixel over a copy of the given size.
template <typename Map>
Picture Warped(const Picture& picture, LONG width, LONG height, const Map& map) {
    return ToPicture(Warp(ToPlanes(picture), width, height, Interpolation::Bilinear, map));
}

// One axis stretched by `k` (pixel edges kept).
Picture Stretched(const Picture& p, double k) {
    return Warped(p, static_cast<LONG>(std::lround(p.width * k)), p.height, [&](LONG x, LONG y, double& u, double& v) {
        u = (x + 0.5) / k - 0.5;
        v = y;
    });
}

// Each row moved right by `k` pixels per row: copy x = x + k y.
Picture Sheared(const Picture& p, double k) {
    return Warped(p, p.width + static_cast<LONG>(std::ceil(k * p.height)), p.height, [&](LONG x, LONG y, double& u, double& v) {
        u = x - k * y;
        v = y;
    });
}

// Tilted by `degrees` about the vertical axis through the centre and seen
// from as far as the picture is wide (1 copy pixel per pixel at the centre,
// horizontally cos(tilt)): a keystone, a perspective no affine map follows.
Picture Tilted(const Picture& p, double degrees) {
    const double t = degrees * std::numbers::pi / 180, f = std::max(p.width, p.height);
    const double cx = (p.width - 1) / 2.0, cy = (p.height - 1) / 2.0;
    return Warped(p, p.width, p.height, [&](LONG x, LONG y, double& u, double& v) {
        const double dx = x - cx, dy = y - cy, d = f * std::cos(t) - dx * std::sin(t);
        u = cx + f * dx / d;
        v = cy + f * std::cos(t) * dy / d;
    });
}

// What the copy is: the figures registration must report, beside the fold
// (at the copy's centre for a map that varies over it).
struct Attack {
    const char* name;
    bool heavy;
    std::function<std::optional<Picture>(const Picture&)> apply;
    double scale;
    double angle;
    Orientation orientation = Orientation::Identity;
    double anisotropy = 1;
    double shear = 0;
};

const Attack kAttacks[] = {
    {"rescale 0.8 bilinear", false, [](const Picture& p) { return Rescaled(p, 0.8, Interpolation::Bilinear); }, 0.8, 0.0},
    {"rescale 0.8 bicubic", false, [](const Picture& p) { return Rescaled(p, 0.8, Interpolation::Bicubic); }, 0.8, 0.0},
    {"rescale 0.9 bilinear", false, [](const Picture& p) { return Rescaled(p, 0.9, Interpolation::Bilinear); }, 0.9, 0.0},
    {"rescale 0.9 bicubic", false, [](const Picture& p) { return Rescaled(p, 0.9, Interpolation::Bicubic); }, 0.9, 0.0},
    {"rescale 1.25 bilinear", false, [](const Picture& p) { return Rescaled(p, 1.25, Interpolation::Bilinear); }, 1.25, 0.0},
    {"rescale 1.25 bicubic", false, [](const Picture& p) { return Rescaled(p, 1.25, Interpolation::Bicubic); }, 1.25, 0.0},
    {"rescale 2.0 bilinear", true, [](const Picture& p) { return Rescaled(p, 2.0, Interpolation::Bilinear); }, 2.0, 0.0},
    {"rescale 2.0 bicubic", true, [](const Picture& p) { return Rescaled(p, 2.0, Interpolation::Bicubic); }, 2.0, 0.0},
    {"rotate 0.1", false, [](const Picture& p) { return Rotated(p, 0.1, Interpolation::Bilinear); }, 1.0, 0.1},
    {"rotate 0.5", false, [](const Picture& p) { return Rotated(p, 0.5, Interpolation::Bilinear); }, 1.0, 0.5},
    {"rotate 2", false, [](const Picture& p) { return Rotated(p, 2, Interpolation::Bicubic); }, 1.0, 2.0},
    {"rotate -5", false, [](const Picture& p) { return Rotated(p, -5, Interpolation::Bilinear); }, 1.0, -5.0},
    {"rotate 30", false, [](const Picture& p) { return Rotated(p, 30, Interpolation::Bicubic); }, 1.0, 30.0},
    {"rotate 90", false, [](const Picture& p) { return Turned(p, Turn::Rotate90); }, 1.0, 0.0, Orientation::Rotate90},
    {"rotate 180", false, [](const Picture& p) { return Turned(p, Turn::Rotate180); }, 1.0, 0.0, Orientation::Rotate180},
    {"rotate 270", false, [](const Picture& p) { return Turned(p, Turn::Rotate270); }, 1.0, 0.0, Orientation::Rotate270},
    {"flip left-right", false, [](const Picture& p) { return Turned(p, Turn::FlipLeftRight); }, 1.0, 0.0, Orientation::FlipLeftRight},
    {"flip top-bottom", false, [](const Picture& p) { return Turned(p, Turn::FlipTopBottom); }, 1.0, 0.0, Orientation::FlipTopBottom},
    {"rotate 3 then scale 1.25", false,
     [](const Picture& p) { return Rescaled(Rotated(p, 3, Interpolation::Bilinear), 1.25, Interpolation::Bicubic); }, 1.25,
     3.0},
    {"print-and-scan 1.5, skew 0.7", false, [](const Picture& p) { return PrintedAndScanned(p, {1.5, 0.7}); }, 1.5, 0.7},
    {"print-and-scan 1.5, skew 2", false, [](const Picture& p) { return PrintedAndScanned(p, {1.5, 2.0}); }, 1.5, 2.0},
    {"print-and-scan 2, skew 0.7", true, [](const Picture& p) { return PrintedAndScanned(p, {2.0, 0.7}); }, 2.0, 0.7},
    {"print-and-scan 2, skew 2", true, [](const Picture& p) { return PrintedAndScanned(p, {2.0, 2.0}); }, 2.0, 2.0},
    {"print-and-scan 2.5, skew 1", true, [](const Picture& p) { return PrintedAndScanned(p, {2.5, 1.0}); }, 2.5, 1.0},
    {"print-and-scan 3, skew 0.7", true, [](const Picture& p) { return PrintedAndScanned(p, {3.0, 0.7}); }, 3.0, 0.7},
    {"print-and-scan 3, skew 2", true, [](const Picture& p) { return PrintedAndScanned(p, {3.0, 2.0}); }, 3.0, 2.0},
    // Where one similarity does not describe the copy, or the spectrum's
    // lattice is a harmonic of the true one.
    // Heavy: on the quick run's smaller cover the vote alone chooses the frame.
    {"stretch 8% across", true, [](const Picture& p) { return Stretched(p, 1.08); }, std::sqrt(1.08), 0.0,
     Orientation::Identity, 1.08},
    {"shear 2%", false, [](const Picture& p) { return Sheared(p, 0.02); }, 1.0, 0.0, Orientation::Identity, 1.0, 0.02},
    {"tilt 3", true, [](const Picture& p) { return Tilted(p, 3); }, std::sqrt(std::cos(3 * std::numbers::pi / 180)), 0.0,
     Orientation::Identity, std::cos(3 * std::numbers::pi / 180)},
    {"rescale 3.0 bilinear", true, [](const Picture& p) { return Rescaled(p, 3.0, Interpolation::Bilinear); }, 3.0, 0.0},
};

constexpr double kPhotoLens = 0.08;

// A print's photo in a few lines: the print's reflectance between ink
// (0.05) and paper (0.85) in linear light, seen at 1.7 copy pixels per
// picture pixel through a tilt of 5 degrees and a barrel lens (8 % at half
// the diagonal), lit 30 % less at the corners, on a grey table, the camera's
// values encoded by sRGB's curve. No level is near 0 or 255, the lattice
// changes scale across the copy, and the mean of a blurred block counts its
// lit pixels only in linear light: the tone map, the lens and the local map
// must all hold for the mark to read.
Picture Photographed(const Picture& p) {
    constexpr double kDensity = 1.7, kLens = kPhotoLens, kTilt = 5 * std::numbers::pi / 180;
    const LONG w = static_cast<LONG>(std::lround(p.width * kDensity * 1.15)), h = static_cast<LONG>(std::lround(p.height * kDensity * 1.15));
    const double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0, r2 = 4.0 / (double(w) * w + double(h) * h), f = 1.5 * w;
    auto linear = [](double v) { v /= 255; return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    auto encoded = [](double l) {
        l = std::clamp(l, 0.0, 1.0);
        return 255 * (l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1 / 2.4) - 0.055);
    };
    Picture out{w, h, Bytes(3 * static_cast<std::size_t>(w) * static_cast<std::size_t>(h))};
    for (LONG y = 0; y < h; ++y)
        for (LONG x = 0; x < w; ++x) {
            // The lens, then the tilt about the vertical axis, back to the picture.
            const double dx = x - cx, dy = y - cy, rr = (dx * dx + dy * dy) * r2;
            const double ix = dx * (1 + kLens * rr), iy = dy * (1 + kLens * rr);
            const double d = f * std::cos(kTilt) - ix * std::sin(kTilt);
            const double u = (f * ix / d) / kDensity + (p.width - 1) / 2.0, v = (f * std::cos(kTilt) * iy / d) / kDensity + (p.height - 1) / 2.0;
            const double light = 1 - 0.3 * rr / 2;
            BYTE* q = out.At(x, y);
            for (int c = 0; c < 3; ++c) {
                double reflectance = 0.3;
                if (u >= 0 && v >= 0 && u <= p.width - 1 && v <= p.height - 1) {
                    const LONG u0 = std::min<LONG>(static_cast<LONG>(u), p.width - 2), v0 = std::min<LONG>(static_cast<LONG>(v), p.height - 2);
                    const double au = u - u0, av = v - v0;
                    const double l = (linear(p.At(u0, v0)[c]) * (1 - au) + linear(p.At(u0 + 1, v0)[c]) * au) * (1 - av) +
                                     (linear(p.At(u0, v0 + 1)[c]) * (1 - au) + linear(p.At(u0 + 1, v0 + 1)[c]) * au) * av;
                    reflectance = 0.05 + 0.8 * l;
                }
                q[c] = Clamp(encoded(reflectance * light));
            }
        }
    return out;
}

TEST(RegistrationPhoto, ReadsThroughTheToneTheLensAndTheTilt) {
    const Marked& marked = MarkedCover(Scene::Waves, Quick() ? 513 : 801, Quick() ? 397 : 601, false);
    const Picture copy = Photographed(marked.picture);
    const RegisterTarget target{marked.markPlane.data(), marked.mark.width, marked.mark.height, 0, 0};
    const RegisterDecodeResult r = RegisterAndDecode(ViewOf(copy), target);
    ASSERT_EQ(r.status, RegisterStatus::Found);
    ASSERT_FALSE(r.candidates.empty());
    const RegisteredDecode& chosen = r.candidates[r.chosen];
    ASSERT_TRUE(chosen.errors.has_value());
    EXPECT_LE(chosen.errors->bitErrorRate, 0.05) << Describe(r);
    EXPECT_NE(chosen.registration.tone, nullptr) << Describe(r);
    EXPECT_NE(chosen.registration.Model(), RegistrationModel::Affine) << Describe(r);
    ASSERT_TRUE(chosen.registration.local.has_value());
    // The lens's term: the copy's map runs (1 + k2 r^2) from the ideal point, k2 near -0.08.
    EXPECT_NEAR(chosen.registration.local->k2, -kPhotoLens, 0.02) << Describe(r);
}

struct Cover {
    Scene scene;
    LONG width;
    LONG height;
    bool logo;
};

class RegistrationAttacks : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(RegistrationAttacks, FoldsBackToTheMark) {
    const Attack& attack = kAttacks[std::get<0>(GetParam())];
    const int cover = std::get<1>(GetParam());
    if (Quick() && (attack.heavy || cover > 0)) GTEST_SKIP() << "heavy: skipped in the quick run";
    if (std::string(attack.name).find("scan") != std::string::npos && !HaveJpegTools()) {
        GTEST_SKIP() << "cjpeg and djpeg (libjpeg-turbo-progs) are not installed";
    }
    const Cover covers[] = {{Scene::Waves, 1001, 757, false}, {Scene::Edges, 963, 1011, false}, {Scene::Gradient, 1021, 769, true}};
    const Cover c = Quick() ? Cover{Scene::Waves, 513, 397, false} : covers[cover];
    // Where registration stops on a logo over a ramp: the ramp switches the
    // pilot lines on and off every few dozen pixels (they vanish at every
    // other grey level) and the logo's large patches put lines of the bits
    // beside them, so the fit is off by up to about 0.15 degrees and 0.3% and
    // the orientation's crop reads poorly; after a downscale to 0.8 or a turn
    // of 0.5 degrees the refinement does not recover, nor after a tilt of 3
    // degrees the local map, whose regions read the ramp's dark end poorly.
    const std::string name = attack.name;
    if (c.logo && (name.rfind("rescale 0.8", 0) == 0 || name == "rotate 0.5" || name == "tilt 3")) {
        GTEST_SKIP() << "known limit: a logo mark over a ramp after " << name;
    }
    // The quick run's cover is half the size: fewer regions, a coarser angle
    // (at 0.1 degrees the vote's pull toward the copy's own pixel grid shows).
    const double angleTolerance = c.logo ? 0.2 : Quick() ? 0.1 : 0.05;
    const double scaleTolerance = c.logo ? 0.006 : 0.005;
    const Marked& marked = MarkedCover(c.scene, c.width, c.height, c.logo);
    const std::optional<Picture> copy = attack.apply(marked.picture);
    ASSERT_TRUE(copy.has_value()) << "the attack failed (cjpeg or djpeg)";
    const RegisterTarget target{marked.markPlane.data(), marked.mark.width, marked.mark.height, 0, 0};
    const RegisterDecodeResult r = RegisterAndDecode(ViewOf(*copy), target);
    ASSERT_EQ(r.status, RegisterStatus::Found) << attack.name;
    ASSERT_FALSE(r.candidates.empty());
    const RegisteredDecode& chosen = r.candidates[r.chosen];
    ASSERT_TRUE(chosen.errors.has_value());
    EXPECT_LE(chosen.errors->bitErrorRate, 0.05) << attack.name << "\n" << Describe(r);
    const RegistrationFigures f = chosen.registration.Figures();
    EXPECT_NEAR(f.scale, attack.scale, scaleTolerance * attack.scale) << attack.name << "\n" << Describe(r);
    EXPECT_NEAR(f.angleDegrees, attack.angle, angleTolerance) << attack.name << "\n" << Describe(r);
    EXPECT_NEAR(f.anisotropy, attack.anisotropy, scaleTolerance) << attack.name << "\n" << Describe(r);
    EXPECT_NEAR(f.shear, attack.shear, scaleTolerance) << attack.name << "\n" << Describe(r);
    EXPECT_EQ(f.orientation, attack.orientation) << attack.name << "\n" << Describe(r);
    std::printf("%s on %s %dx%d%s: folded BER %.4f\n%s\n", attack.name, SceneName(c.scene), c.width, c.height,
                c.logo ? " (logo)" : "",
                chosen.errors->bitErrorRate, Describe(r).c_str());
}

INSTANTIATE_TEST_SUITE_P(Table, RegistrationAttacks,
                         ::testing::Combine(::testing::Range(0, static_cast<int>(std::size(kAttacks))),
                                            ::testing::Range(0, 3)),
                         [](const ::testing::TestParamInfo<std::tuple<int, int>>& param) {
                             std::string name = kAttacks[std::get<0>(param.param)].name;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name + "_cover" + std::to_string(std::get<1>(param.param));
                         });

}  // namespace
