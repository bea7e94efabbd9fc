// The print inside a registered copy: the corners Detect reports against
// where the picture truly lies (a geometric copy on a textured table, and
// the camera model's photos), the blocks around it left out of the fold,
// and copies that hold no halftone at all.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "tests/watermark/AttackFixtures.h"
#include "tools/cameracopy/CameraModel.h"
#include "watermark/Detection.h"
#include "watermark/PrintRegion.h"

namespace {

using attacktest::Interpolation;
using decodetest::Cover;
using decodetest::Embedded;
using decodetest::Mark;
using decodetest::MarkPlane;
using decodetest::Picture;
using decodetest::Scene;
using Corners = std::array<std::array<double, 2>, 4>;

Detection DetectMark(const Picture& copy, const decodetest::Bytes& plane, const Picture& mark) {
    DetectOptions options;
    options.target = DetectTarget::Mark;
    options.markPlane = plane.data();
    options.markWidth = mark.width;
    options.markHeight = mark.height;
    return Detect(RgbView::Packed(copy.rgb.data(), copy.width, copy.height), options);
}

// Each reported corner within `tolerance` copy pixels of the truth. A
// registration that took the mark's equivalent form (mirrored left-right)
// names the picture's corners mirrored too.
void ExpectCorners(const Detection& d, const Corners& truth, double tolerance) {
    ASSERT_TRUE(d.registration);
    ASSERT_TRUE(d.print);
    const Orientation o = d.registration->registration.Figures().orientation;
    ASSERT_TRUE(o == Orientation::Identity || o == Orientation::FlipLeftRight) << OrientationName(o);
    const std::array<int, 4> order = o == Orientation::Identity ? std::array<int, 4>{0, 1, 2, 3} : std::array<int, 4>{1, 0, 3, 2};
    for (std::size_t k = 0; k < 4; ++k) {
        const auto& want = truth[static_cast<std::size_t>(order[k])];
        const auto& got = d.print->corners[k];
        EXPECT_LT(std::hypot(got[0] - want[0], got[1] - want[1]), tolerance)
            << "corner " << k << ": (" << got[0] << ", " << got[1] << ") for (" << want[0] << ", " << want[1] << ")";
    }
}

// The marked picture turned and scaled onto a larger frame, a blurred,
// noisy wood-like texture around it: copy = a p + c for picture pixel p.
struct Placed {
    Picture copy;
    Corners corners;
};

Placed OnTable(const Picture& picture, double scale, double degrees, double fill) {
    const double t = degrees * std::numbers::pi / 180;
    const double a[2][2] = {{scale * std::cos(t), -scale * std::sin(t)}, {scale * std::sin(t), scale * std::cos(t)}};
    const auto width = static_cast<LONG>(std::lround(picture.width * scale / std::sqrt(fill)));
    const auto height = static_cast<LONG>(std::lround(picture.height * scale / std::sqrt(fill)));
    const double px = (picture.width - 1) / 2.0, py = (picture.height - 1) / 2.0;
    const double c[2] = {(width - 1) / 2.0 - a[0][0] * px - a[0][1] * py, (height - 1) / 2.0 - a[1][0] * px - a[1][1] * py};
    const double det = a[0][0] * a[1][1] - a[0][1] * a[1][0];
    const attacktest::Planes planes = attacktest::ToPlanes(picture);
    std::mt19937 random(7);
    std::normal_distribution<double> grain(0.0, 6.0);
    Placed placed{{width, height, decodetest::Bytes(3 * static_cast<std::size_t>(width) * static_cast<std::size_t>(height))}, {}};
    for (LONG y = 0; y < height; ++y)
        for (LONG x = 0; x < width; ++x) {
            const double dx = x - c[0], dy = y - c[1];
            const double u = (a[1][1] * dx - a[0][1] * dy) / det, v = (-a[1][0] * dx + a[0][0] * dy) / det;
            const bool inside = u >= -0.5 && v >= -0.5 && u <= picture.width - 0.5 && v <= picture.height - 0.5;
            const double wood = 120 + 30 * std::sin(0.05 * y + 2 * std::sin(0.01 * x)) + grain(random);
            for (int ch = 0; ch < 3; ++ch) {
                const double value = inside ? attacktest::Sample(planes, ch, u, v, Interpolation::Bicubic) : wood * (1.0 - 0.15 * ch);
                placed.copy.rgb[3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) +
                                static_cast<std::size_t>(ch)] = decodetest::Clamp(value);
            }
        }
    const double edges[4][2] = {{-0.5, -0.5}, {picture.width - 0.5, -0.5}, {picture.width - 0.5, picture.height - 0.5}, {-0.5, picture.height - 0.5}};
    for (std::size_t k = 0; k < 4; ++k)
        placed.corners[k] = {a[0][0] * edges[k][0] + a[0][1] * edges[k][1] + c[0], a[1][0] * edges[k][0] + a[1][1] * edges[k][1] + c[1]};
    return placed;
}

// A geometric copy is registered exactly: the corners come out within a
// pixel, the right and bottom ones within the last block's missing columns
// when the picture's size is no multiple of 4; and the table around the
// print is left out of the fold.
TEST(PrintRegion, GeometricCopyOnATableGivesThePicturesCorners) {
    const Picture mark = Mark(32, 32, 3);
    const decodetest::Bytes plane = MarkPlane(mark);
    struct Case {
        const char* name;
        LONG width, height;
        double scale, degrees, fill;
    };
    const Case cases[] = {
        {"1.5x, 1 degree, half the frame", 400, 300, 1.5, 1.0, 0.5},
        {"2x, -3 degrees, a quarter", 401, 299, 2.0, -3.0, 0.25},
        {"1.2x, 20 degrees, most of it", 360, 360, 1.2, 20.0, 0.55},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Picture marked = Embedded(Cover(Scene::Waves, c.width, c.height, 5), mark);
        const Placed placed = OnTable(marked, c.scale, c.degrees, c.fill);
        const Detection d = DetectMark(placed.copy, plane, mark);
        EXPECT_TRUE(d.Found()) << (d.errors ? d.errors->bitErrorRate : -1.0);
        // The last block of a side the picture's width does not fill may count whole.
        const double slack = (c.width % 4 != 0 || c.height % 4 != 0) ? 3.0 * c.scale : 0.0;
        ExpectCorners(d, placed.corners, 1.0 + slack);
        ASSERT_TRUE(d.print);
        EXPECT_NEAR(d.print->coverage, c.fill, 0.03);
        // Outside the print every block is unknown.
        const PrintRect& rect = d.print->rect;
        for (LONG j = 0; j < d.plane.blockRows; ++j) {
            for (LONG i = 0; i < d.plane.blockColumns; ++i) {
                if (i < rect.firstColumn || i > rect.lastColumn || j < rect.firstRow || j > rect.lastRow) {
                    ASSERT_EQ(d.plane.evidence[static_cast<std::size_t>(j * d.plane.blockColumns + i)], 0);
                }
            }
        }
    }
}

camera::Rgb ToCamera(const Picture& p) {
    return camera::Rgb{p.width, p.height, std::vector<std::uint8_t>(p.rgb.begin(), p.rgb.end())};
}

// The camera model's photos, in focus (the registration reads these): the
// corners where the model put the picture, to the few pixels that a map
// fitted to the halftone's lattice leaves at the print's edges.
TEST(PrintRegion, CameraPhotosGiveThePicturesCorners) {
    const Picture mark = Mark(64, 64, 11);
    const decodetest::Bytes plane = MarkPlane(mark);
    const Picture marked = Embedded(Cover(Scene::Waves, 640, 480, 2), mark);
    const camera::Rgb picture = ToCamera(marked);
    struct Case {
        const char* name;
        double density, roll, tilt;
        int frameWidth, frameHeight;
    };
    const Case cases[] = {
        {"1.7 px per px, flat", 1.7, 0.0, 0.0, 1500, 1100},
        {"2 px per px, turned 2 degrees", 2.0, 2.0, 0.0, 1800, 1350},
        {"2.4 px per px, tilted 3 degrees", 2.4, -1.0, 3.0, 2400, 1800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        camera::Shot shot;
        shot.frameWidth = c.frameWidth;
        shot.frameHeight = c.frameHeight;
        shot.density = c.density;
        shot.rollDegrees = c.roll;
        shot.tiltDegrees = c.tilt;
        shot.tiltAxisDegrees = 30;
        shot.seed = 3;
        camera::Rgb photo;
        ASSERT_TRUE(camera::DecodeJpeg(camera::EncodeJpeg(camera::TakePhoto(picture, shot), shot.jpegQuality), photo));
        const std::vector<double> truth = camera::PictureCorners(picture, shot);
        Corners corners;
        for (std::size_t k = 0; k < 4; ++k) corners[k] = {truth[2 * k], truth[2 * k + 1]};
        Picture copy{photo.width, photo.height, decodetest::Bytes(photo.pixels.begin(), photo.pixels.end())};
        const Detection d = DetectMark(copy, plane, mark);
        // The print's sides are whole blocks of the frame (4 picture pixels):
        // a side may stand one block out, with the map's own miss beside it.
        ExpectCorners(d, corners, 5.0 * c.density);
        ASSERT_TRUE(d.print);
        EXPECT_GT(d.print->coverage, 0.1);
        EXPECT_LT(d.print->coverage, 0.9);
        EXPECT_FALSE(d.NoHalftone());
    }
}

// A photo with no print of a marked picture in it, a blank page, and an
// unmarked picture as it is: no halftone, so the faces can say so.
TEST(PrintRegion, NoHalftoneWithoutAPrint) {
    const Picture mark = Mark(64, 64, 11);
    const decodetest::Bytes plane = MarkPlane(mark);
    const Picture unmarked = Cover(Scene::Waves, 640, 480, 2);
    const Picture blank = decodetest::Make(640, 480, [](LONG, LONG) { return testbmp::Rgb{255, 255, 255}; });
    camera::Shot shot;
    shot.frameWidth = 1800;
    shot.frameHeight = 1350;
    shot.density = 2.0;
    shot.seed = 5;
    struct Case {
        const char* name;
        Picture copy;
    };
    std::vector<Case> cases;
    for (const auto& [name, picture] : {std::pair{"photo of an unmarked print", &unmarked}, std::pair{"photo of a blank page", &blank}}) {
        camera::Rgb photo;
        EXPECT_TRUE(camera::DecodeJpeg(camera::EncodeJpeg(camera::TakePhoto(ToCamera(*picture), shot), 90), photo));
        cases.push_back({name, Picture{photo.width, photo.height, decodetest::Bytes(photo.pixels.begin(), photo.pixels.end())}});
    }
    cases.push_back({"the unmarked picture itself", unmarked});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const DetectTarget target : {DetectTarget::Mark, DetectTarget::Blind, DetectTarget::Text}) {
            DetectOptions options;
            options.target = target;
            options.markPlane = plane.data();
            options.markWidth = mark.width;
            options.markHeight = mark.height;
            const Detection d = Detect(RgbView::Packed(c.copy.rgb.data(), c.copy.width, c.copy.height), options);
            EXPECT_TRUE(d.NoHalftone()) << static_cast<int>(target) << " lines " << d.lineStrengthDb;
            EXPECT_FALSE(d.Found());
            EXPECT_FALSE(d.print);
        }
    }
    // A marked picture read against another mark still holds its halftone.
    const Picture marked = Embedded(Cover(Scene::Waves, 640, 480, 2), Mark(40, 40, 4));
    const Detection other = DetectMark(marked, plane, mark);
    EXPECT_FALSE(other.Found());
    EXPECT_FALSE(other.NoHalftone());
}

// Below about 0.6 x the bits are gone, and with a mark registration can
// tell the copy is there: it says so. Above, or where the scale cannot be
// told, it says nothing.
TEST(PrintRegion, TellsACopyTooSmallToRead) {
    const Picture mark = Mark(64, 64, 11);
    const decodetest::Bytes plane = MarkPlane(mark);
    const Picture marked = Embedded(Cover(Scene::Waves, 640, 480, 2), mark);
    struct Case {
        double factor;
        bool told;
    };
    for (const Case c : {Case{0.55, true}, Case{0.58, true}, Case{0.8, false}, Case{1.5, false}}) {
        SCOPED_TRACE(c.factor);
        const Detection d = DetectMark(attacktest::Rescaled(marked, c.factor, Interpolation::Bilinear), plane, mark);
        ASSERT_EQ(d.unreadableScale.has_value(), c.told) << (d.unreadableScale ? *d.unreadableScale : 0.0);
        if (c.told) {
            EXPECT_FALSE(d.Found());
            EXPECT_NEAR(*d.unreadableScale, c.factor, 0.01);
        }
    }
    // An unmarked picture is not "too small".
    const Picture unmarked = attacktest::Rescaled(Cover(Scene::Waves, 640, 480, 2), 0.55, Interpolation::Bilinear);
    EXPECT_FALSE(DetectMark(unmarked, plane, mark).unreadableScale);
}

}  // namespace
