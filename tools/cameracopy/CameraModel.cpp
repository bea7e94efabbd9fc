// The camera model (see CameraModel.h): geometry and optics in linear light,
// then the sensor, then the phone's processing in its encoded values.

#include "tools/cameracopy/CameraModel.h"

#include <jpeglib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <numbers>

#include "image/Parallel.h"

namespace camera {

// Each call takes two numbers from Uniform, so adding or dropping a Normal call shifts every later
// draw of the same generator. The floor under u keeps the logarithm finite when Uniform returns
// exactly 0.
double Random::Normal() {
    // Box-Muller, one of the pair.
    const double u = std::max(Uniform(), 1e-300);
    const double v = Uniform();
    return std::sqrt(-2 * std::log(u)) * std::cos(2 * std::numbers::pi * v);
}

namespace {

using Plane = std::vector<float>;

// Takes an sRGB value on the 0 to 255 scale and returns linear light from 0 to 1: 255 gives 1, and
// 128 gives about 0.216.
double ToLinear(double v) {
    v /= 255.0;
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

// The inverse of ToLinear, clipping light outside 0 to 1. The result stays fractional, because the
// later processing works on floats and rounds once at the very end.
double ToEncoded(double l) {
    l = std::clamp(l, 0.0, 1.0);
    return 255.0 * (l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1 / 2.4) - 0.055);
}

// Both factors are widened before the multiplication, so a large plane cannot overflow int.
// Coordinates must already be inside the plane, as a negative one would wrap to a huge index.
std::size_t At(int x, int y, int width) { return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x); }

// Blurs in place with two one-dimensional passes, rows into tmp and then columns back into p.
// Samples beyond an edge repeat the edge pixel.
void GaussianBlur(Plane& p, int width, int height, double sigma) {
    // Written as a negated comparison so that a NaN sigma also leaves the plane untouched. A sigma
    // of 0.3 passes and gives a radius of 1, three taps.
    if (!(sigma > 0.05)) return;
    const int radius = static_cast<int>(std::ceil(3 * sigma));
    std::vector<float> k;
    float total = 0;
    for (int i = -radius; i <= radius; ++i) total += k.emplace_back(static_cast<float>(std::exp(-i * i / (2 * sigma * sigma))));
    // The weights must sum to 1, or a flat area would change brightness.
    for (float& v : k) v /= total;
    Plane tmp(p.size());
    ParallelFor(height, 16, [&](std::int64_t begin, std::int64_t end) {
        for (auto y = static_cast<int>(begin); y < end; ++y)
            for (int x = 0; x < width; ++x) {
                float s = 0;
                for (int i = -radius; i <= radius; ++i) s += k[static_cast<std::size_t>(i + radius)] * p[At(std::clamp(x + i, 0, width - 1), y, width)];
                tmp[At(x, y, width)] = s;
            }
    });
    // This pass reads rows above and below its own, also across the bounds of its range, so tmp
    // has to be complete before it starts.
    ParallelFor(height, 16, [&](std::int64_t begin, std::int64_t end) {
        for (auto y = static_cast<int>(begin); y < end; ++y)
            for (int x = 0; x < width; ++x) {
                float s = 0;
                for (int i = -radius; i <= radius; ++i) s += k[static_cast<std::size_t>(i + radius)] * tmp[At(x, std::clamp(y + i, 0, height - 1), width)];
                p[At(x, y, width)] = s;
            }
    });
}

// The pose as the map from a frame's ideal (undistorted) point to the page.
struct Pose {
    // The third column is the page's normal in camera axes. The matrix is a rotation, so its
    // transpose takes camera vectors back to the page, which ToPage uses.
    double r[3][3];  // page to camera
    double t[3];
    double f;
    double cx, cy;

    // Casts the ray through the frame point and intersects it with the page's plane. It returns
    // false, leaving px and py unset, when the ray runs parallel to the plane or meets it behind
    // the camera.
    bool ToPage(double x, double y, double& px, double& py) const {
        const double d[3] = {(x - cx) / f, (y - cy) / f, 1};
        const double n[3] = {r[0][2], r[1][2], r[2][2]};
        const double dn = d[0] * n[0] + d[1] * n[1] + d[2] * n[2];
        if (!(std::abs(dn) > 1e-12)) return false;
        // Points of the plane satisfy n·q = n·t. Putting q = lambda d into this gives lambda, the
        // depth along the ray, since d has a z of 1.
        const double lambda = (t[0] * n[0] + t[1] * n[1] + t[2] * n[2]) / dn;
        if (!(lambda > 0)) return false;
        const double q[3] = {lambda * d[0] - t[0], lambda * d[1] - t[1], lambda * d[2] - t[2]};
        px = r[0][0] * q[0] + r[1][0] * q[1] + r[2][0] * q[2];
        py = r[0][1] * q[0] + r[1][1] * q[1] + r[2][1] * q[2];
        return true;
    }
    // The forward projection, which undoes ToPage. The page point has to lie in front of the
    // camera, because q[2] is divided by without a test.
    void ToFrame(double px, double py, double& x, double& y) const {
        const double q[3] = {r[0][0] * px + r[0][1] * py + t[0], r[1][0] * px + r[1][1] * py + t[1],
                             r[2][0] * px + r[2][1] * py + t[2]};
        x = cx + f * q[0] / q[2];
        y = cy + f * q[1] / q[2];
    }
};

Pose MakePose(const Shot& shot) {
    Pose pose{};
    const double roll = shot.rollDegrees * std::numbers::pi / 180;
    const double tilt = shot.tiltDegrees * std::numbers::pi / 180;
    const double axis = shot.tiltAxisDegrees * std::numbers::pi / 180;
    const double rz[3][3] = {{std::cos(roll), -std::sin(roll), 0}, {std::sin(roll), std::cos(roll), 0}, {0, 0, 1}};
    // Rodrigues about (cos axis, sin axis, 0).
    const double ax = std::cos(axis), ay = std::sin(axis), c = std::cos(tilt), s = std::sin(tilt);
    const double rt[3][3] = {{c + ax * ax * (1 - c), ax * ay * (1 - c), ay * s},
                             {ax * ay * (1 - c), c + ay * ay * (1 - c), -ax * s},
                             {-ay * s, ax * s, c}};
    // The product rt * rz applies the roll first and the tilt second, so the tilt axis keeps its
    // direction in the frame whatever the roll is.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            pose.r[i][j] = 0;
            for (int k = 0; k < 3; ++k) pose.r[i][j] += rt[i][k] * rz[k][j];
        }
    pose.f = shot.focalOverWidth * shot.frameWidth;
    pose.cx = shot.frameWidth / 2.0;
    pose.cy = shot.frameHeight / 2.0;
    // At depth z one page unit covers f / z camera pixels, so this depth gives the wanted density.
    // With f = 1600 and density 2 the distance is 800.
    const double distance = pose.f / shot.density;
    // Chosen so that ToFrame puts page point (0, 0) at the asked fraction of the frame. With
    // centreX 0.6, width 2000, distance 800 and f 1600, t[0] is 100, which projects to 200 pixels
    // right of the middle.
    pose.t[0] = (shot.centreX - 0.5) * shot.frameWidth * distance / pose.f;
    pose.t[1] = (shot.centreY - 0.5) * shot.frameHeight * distance / pose.f;
    pose.t[2] = distance;
    return pose;
}

// The lens: a sensor point to the ideal point it sees.
struct Lens {
    // The inverse square of half the diagonal turns a squared pixel distance into r squared, which
    // is 1 at the frame's corners.
    double cx, cy, inverseHalfDiagonal2, k1;
    void Ideal(double x, double y, double& ix, double& iy) const {
        const double dx = x - cx, dy = y - cy;
        const double g = 1 + k1 * (dx * dx + dy * dy) * inverseHalfDiagonal2;
        ix = cx + dx * g;
        iy = cy + dy * g;
    }
};

// Smooth value noise for the table's grain, in [0, 1].
double Hash(std::int64_t x, std::int64_t y, std::uint64_t seed) {
    // Negative lattice coordinates are fine: the conversion to unsigned and the multiplication
    // both wrap in a defined way.
    std::uint64_t h = static_cast<std::uint64_t>(x) * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(y) * 0xC2B2AE3D27D4EB4Full ^ seed;
    h = (h ^ (h >> 31)) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
    // Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53, so the result
    // is below 1.
    return static_cast<double>(h >> 11) * (1.0 / 9007199254740992.0);
}
double ValueNoise(double x, double y, std::uint64_t seed) {
    // Floor, not a plain cast, because page coordinates are negative left of and above the centre.
    // A cast would round toward 0 and make the two cells around it share a lattice point.
    const double fx = std::floor(x), fy = std::floor(y);
    const auto ix = static_cast<std::int64_t>(fx), iy = static_cast<std::int64_t>(fy);
    double u = x - fx, v = y - fy;
    // Eases the fraction so that the slope is 0 at the lattice lines and no creases show there. A
    // fraction of 0.25 becomes 0.156.
    u = u * u * (3 - 2 * u);
    v = v * v * (3 - 2 * v);
    const double a = Hash(ix, iy, seed), b = Hash(ix + 1, iy, seed), c = Hash(ix, iy + 1, seed), d = Hash(ix + 1, iy + 1, seed);
    return (a * (1 - u) + b * u) * (1 - v) + (c * (1 - u) + d * u) * v;
}

// A wooden table's reflectance at a point of the page's plane (picture pixels).
std::array<double, 3> Wood(double x, double y, std::uint64_t seed) {
    // Shifts the rings by 0 to 34 picture pixels so that they waver. Each noise layer takes its
    // own seed, or the layers would repeat the same lattice values.
    const double warp = 30 * ValueNoise(x / 300, y / 300, seed) + 4 * ValueNoise(x / 40, y / 40, seed + 1);
    const double ring = 0.5 + 0.5 * std::sin((y + warp) / 9.0);
    const double grain = ValueNoise(x / 3, y / 60, seed + 2);
    // The weights add up to 1, so shade runs from 0.55 to 1 and the channel factors below are the
    // brightest reflectances.
    const double shade = 0.55 + 0.3 * ring + 0.15 * grain;
    return {0.32 * shade, 0.19 * shade, 0.09 * shade};
}

// The motion, defocus and lens blur as one kernel, (2 radius + 1)^2 taps.
struct Kernel {
    int radius = 0;
    std::vector<float> taps;
};

Kernel MakeKernel(const Shot& shot) {
    // How far the combined blur can spread, plus a pixel to spare. The default shot gives 3 * 0.45
    // + 1 = 2.35, so radius 3 and a 7 x 7 kernel. The cap of 12 bounds the cost and cuts off
    // longer blurs.
    const double reach = shot.defocusRadius + shot.motionLength / 2 + 3 * shot.opticsSigma + 1;
    Kernel k;
    k.radius = std::clamp(static_cast<int>(std::ceil(reach)), 1, 12);
    const int side = 2 * k.radius + 1;
    k.taps.assign(static_cast<std::size_t>(side * side), 0.0f);
    // Points of the line (motion), each spread by the disk and the Gaussian,
    // integrated over each tap's area.
    const int linePoints = std::max(1, static_cast<int>(std::ceil(shot.motionLength * 8)));
    const double ma = shot.motionDegrees * std::numbers::pi / 180;
    constexpr int kSub = 5;
    double total = 0;
    for (int ty = -k.radius; ty <= k.radius; ++ty)
        for (int tx = -k.radius; tx <= k.radius; ++tx) {
            double w = 0;
            for (int sy = 0; sy < kSub; ++sy)
                for (int sx = 0; sx < kSub; ++sx) {
                    // Five sample positions across the tap, at -0.4, -0.2, 0, 0.2 and 0.4 of a
                    // pixel from its centre.
                    const double px = tx + (sx + 0.5) / kSub - 0.5, py = ty + (sy + 0.5) / kSub - 0.5;
                    for (int l = 0; l < linePoints; ++l) {
                        // Runs from minus half to plus half the motion length, so the blur does
                        // not shift the image. The single-point case is apart because it would
                        // divide 0 by 0.
                        const double along = linePoints == 1 ? 0 : shot.motionLength * (static_cast<double>(l) / (linePoints - 1) - 0.5);
                        const double dx = px - along * std::cos(ma), dy = py - along * std::sin(ma);
                        const double r = std::hypot(dx, dy);
                        // A disk with a soft edge of the lens blur's width.
                        const double edge = std::max(shot.opticsSigma, 0.3);
                        // The ramp passes 0.5 exactly at the defocus radius and is one edge width
                        // wide, so the disk's rim is not jagged on the pixel grid.
                        const double disk = shot.defocusRadius > 0 ? std::clamp((shot.defocusRadius - r) / edge + 0.5, 0.0, 1.0) : 0.0;
                        const double gauss = std::exp(-r * r / (2 * edge * edge));
                        // One shape is chosen, not both multiplied. A defocus radius of 0.5 or
                        // less widens the reach above but keeps the Gaussian.
                        w += shot.defocusRadius > 0.5 ? disk : gauss;
                    }
                }
            k.taps[static_cast<std::size_t>((ty + k.radius) * side + tx + k.radius)] = static_cast<float>(w);
            total += w;
        }
    for (float& t : k.taps) t = static_cast<float>(t / total);
    return k;
}

// The taps are added without mirroring the kernel, which is still a convolution because
// MakeKernel's taps are symmetric about the centre.
void Convolve(Plane& p, int width, int height, const Kernel& k) {
    const int side = 2 * k.radius + 1;
    struct Tap {
        int dx, dy;
        float w;
    };
    // Only taps that matter are listed, since this list is walked for every pixel. A thin motion
    // line leaves most of the square near 0.
    std::vector<Tap> taps;
    float kept = 0;
    for (int ty = -k.radius; ty <= k.radius; ++ty)
        for (int tx = -k.radius; tx <= k.radius; ++tx) {
            const float w = k.taps[static_cast<std::size_t>((ty + k.radius) * side + tx + k.radius)];
            if (w > 1e-4f) {
                taps.push_back({tx, ty, w});
                kept += w;
            }
        }
    // Makes up for the dropped taps, so the overall brightness is kept.
    for (Tap& t : taps) t.w /= kept;
    // A separate plane is needed: writing into p would feed blurred values to pixels not yet done.
    Plane out(p.size());
    ParallelFor(height, 8, [&](std::int64_t begin, std::int64_t end) {
        for (auto y = static_cast<int>(begin); y < end; ++y)
            for (int x = 0; x < width; ++x) {
                float s = 0;
                for (const Tap& t : taps) s += t.w * p[At(std::clamp(x + t.dx, 0, width - 1), std::clamp(y + t.dy, 0, height - 1), width)];
                out[At(x, y, width)] = s;
            }
    });
    p.swap(out);
}

}  // namespace

namespace {

// The third value is 1 over the squared half diagonal. For 2000 x 1500 the half diagonal is 1250,
// and 4 / 6250000 equals 1 / 1250^2. The conversion to double comes before the squares, so they
// cannot overflow.
Lens LensOf(const Shot& shot) {
    return {shot.frameWidth / 2.0, shot.frameHeight / 2.0,
            4.0 / (double(shot.frameWidth) * shot.frameWidth + double(shot.frameHeight) * shot.frameHeight), shot.k1};
}

// The sensor point that sees page point (u, v) (picture pixels from the page's centre).
void SensorPoint(const Pose& pose, const Lens& lens, double u, double v, double& x, double& y) {
    double ix, iy;
    pose.ToFrame(u, v, ix, iy);
    // The sensor point whose ideal point this is: fixed-point steps.
    x = ix;
    y = iy;
    // Lens::Ideal is cubic in the radius, so it is inverted by moving the guess by the remaining
    // error. The error shrinks by roughly 3 k1 r^2 a step, about 0.15 at the corner for k1 = 0.05,
    // so 30 steps are ample for small k1. A strong distortion may not converge.
    for (int k = 0; k < 30; ++k) {
        double gx, gy;
        lens.Ideal(x, y, gx, gy);
        x += ix - gx;
        y += iy - gy;
    }
}

}  // namespace

// Returns eight numbers, x and y in turn for each corner. Half the width and height reach the
// outer edges because the page's origin is the picture's middle.
std::vector<double> PictureCorners(const Rgb& picture, const Shot& shot) {
    const Pose pose = MakePose(shot);
    const Lens lens = LensOf(shot);
    const double hw = picture.width / 2.0, hh = picture.height / 2.0;
    const double corners[4][2] = {{-hw, -hh}, {hw, -hh}, {hw, hh}, {-hw, hh}};
    std::vector<double> out;
    for (const auto& c : corners) {
        double x, y;
        SensorPoint(pose, lens, c[0], c[1], x, y);
        out.push_back(x);
        out.push_back(y);
    }
    return out;
}

// The half pixel converts from pixel centres at whole numbers to distances from the picture's
// middle: in a picture 100 wide, pixel 0 lies at -49.5.
void FramePointOf(const Shot& shot, int pictureWidth, int pictureHeight, double px, double py, double& fx, double& fy) {
    SensorPoint(MakePose(shot), LensOf(shot), px - pictureWidth / 2.0 + 0.5, py - pictureHeight / 2.0 + 0.5, fx, fy);
}

// Runs the chain of FramePointOf backwards, lens first and then pose, and needs no iteration. The
// result is not limited to the picture, so a point on the margin or the table also returns true
// with coordinates outside it.
bool PicturePointOf(const Shot& shot, int pictureWidth, int pictureHeight, double fx, double fy, double& px, double& py) {
    double ix, iy, u, v;
    LensOf(shot).Ideal(fx, fy, ix, iy);
    if (!MakePose(shot).ToPage(ix, iy, u, v)) return false;
    px = u + pictureWidth / 2.0 - 0.5;
    py = v + pictureHeight / 2.0 - 0.5;
    return true;
}

// The order matters. Reflectance is resampled and blurred in linear light, the light and noise
// come after the blur so that noise stays sharp per pixel, and denoising and sharpening work on
// encoded values from 0 to 255.
Rgb TakePhoto(const Rgb& picture, const Shot& shot, const Rgb* background) {
    const int pw = picture.width, ph = picture.height;
    const int W = shot.frameWidth, H = shot.frameHeight;
    // The print's reflectance, ink spread included.
    Plane print[3];
    for (int c = 0; c < 3; ++c) {
        print[c].resize(static_cast<std::size_t>(pw) * static_cast<std::size_t>(ph));
        for (std::size_t i = 0; i < print[c].size(); ++i) {
            // Squeezes the picture into the range paper and ink can show. With the defaults white
            // becomes 0.86, black 0.04 and a value of 128 about 0.217.
            print[c][i] = static_cast<float>(shot.inkBlack + (shot.paperWhite - shot.inkBlack) * ToLinear(picture.pixels[3 * i + static_cast<std::size_t>(c)]));
        }
        GaussianBlur(print[c], pw, ph, shot.inkSpread);
    }
    const double margin = shot.marginFraction * std::max(pw, ph);
    const Pose pose = MakePose(shot);
    const Lens lens = LensOf(shot);

    // The scene, integrated over each sensor pixel's area.
    Plane scene[3];
    for (Plane& p : scene) p.assign(static_cast<std::size_t>(W) * static_cast<std::size_t>(H), 0.0f);
    // At low density a camera pixel covers more of the picture, so it takes 9 samples instead of 4
    // to hold down aliasing.
    const int sub = shot.density < 1.6 ? 3 : 2;
    ParallelFor(H, 8, [&](std::int64_t begin, std::int64_t end) {
        for (auto y = static_cast<int>(begin); y < end; ++y)
            for (int x = 0; x < W; ++x) {
                double sum[3] = {0, 0, 0};
                for (int sy = 0; sy < sub; ++sy)
                    for (int sx = 0; sx < sub; ++sx) {
                        const double fx = x + (sx + 0.5) / sub - 0.5, fy = y + (sy + 0.5) / sub - 0.5;
                        double ix, iy, u, v;
                        lens.Ideal(fx, fy, ix, iy);
                        // The grey that stays when the ray misses the page's plane, so such pixels
                        // are still defined.
                        std::array<double, 3> r{0.1, 0.1, 0.1};
                        if (pose.ToPage(ix, iy, u, v)) {
                            const double px = u + pw / 2.0 - 0.5, py = v + ph / 2.0 - 0.5;
                            // Accepts half a pixel beyond the outer pixel centres, which is the
                            // picture's true edge. The clamps below then repeat the border pixel:
                            // px = -0.3 gives x0 = 0 and ax = 0.
                            if (px >= -0.5 && py >= -0.5 && px <= pw - 0.5 && py <= ph - 0.5) {
                                const int x0 = std::clamp(static_cast<int>(std::floor(px)), 0, pw - 1), y0 = std::clamp(static_cast<int>(std::floor(py)), 0, ph - 1);
                                const int x1 = std::min(x0 + 1, pw - 1), y1 = std::min(y0 + 1, ph - 1);
                                const double ax = std::clamp(px - x0, 0.0, 1.0), ay = std::clamp(py - y0, 0.0, 1.0);
                                for (int c = 0; c < 3; ++c) {
                                    const Plane& q = print[c];
                                    r[static_cast<std::size_t>(c)] = (q[At(x0, y0, pw)] * (1 - ax) + q[At(x1, y0, pw)] * ax) * (1 - ay) +
                                                                     (q[At(x0, y1, pw)] * (1 - ax) + q[At(x1, y1, pw)] * ax) * ay;
                                }
                            } else if (std::abs(u) <= pw / 2.0 + margin && std::abs(v) <= ph / 2.0 + margin) {
                                r = {shot.paperWhite, shot.paperWhite, shot.paperWhite};
                            } else if (shot.backgroundKind == 1 && background != nullptr && background->width > 0) {
                                // Looked up by frame position, not page position, so the
                                // background is stretched over the frame and takes no perspective
                                // or lens distortion.
                                const int bx = std::clamp(static_cast<int>(fx * background->width / W), 0, background->width - 1);
                                const int by = std::clamp(static_cast<int>(fy * background->height / H), 0, background->height - 1);
                                for (std::size_t c = 0; c < 3; ++c) r[c] = 0.8 * ToLinear(background->pixels[3 * At(bx, by, background->width) + c]);
                            } else {
                                // The table uses page coordinates, so it lies in the page's plane
                                // and follows the same tilt and roll.
                                r = Wood(u, v, shot.seed);
                            }
                        }
                        for (std::size_t c = 0; c < 3; ++c) sum[c] += r[c];
                    }
                for (std::size_t c = 0; c < 3; ++c) scene[c][At(x, y, W)] = static_cast<float>(sum[c] / (sub * sub));
            }
    });
    const Kernel kernel = MakeKernel(shot);
    for (Plane& p : scene) Convolve(p, W, H, kernel);

    // The light and the sensor: the paper's white at `exposure` of full
    // scale in the frame's centre, then the mosaic, noise and 12 bits.
    const double la = shot.lightDegrees * std::numbers::pi / 180, sa = shot.shadowDegrees * std::numbers::pi / 180;
    Plane raw(static_cast<std::size_t>(W) * static_cast<std::size_t>(H));
    ParallelFor(H, 8, [&](std::int64_t begin, std::int64_t end) {
        for (auto y = static_cast<int>(begin); y < end; ++y) {
            // A fresh generator for each row makes the noise independent of how rows are shared
            // among threads. The factor keeps the row seeds of neighbouring shot seeds from
            // meeting in frames of up to 1000003 rows.
            Random random(shot.seed * std::uint64_t{1000003} + static_cast<std::uint64_t>(static_cast<unsigned>(y)));
            for (int x = 0; x < W; ++x) {
                const double nx = (x - W / 2.0) / (W / 2.0), ny = (y - H / 2.0) / (H / 2.0);
                // Scaled to be 0 at the centre and 1 at the corners.
                const double r2 = (nx * nx + ny * ny) / 2;
                // The corner loses the full vignetting and the curve flattens out there; half way
                // in r2 the loss is already three quarters of it.
                double light = 1 - shot.vignetting * r2 * (2 - r2);
                // The projection reaches 1.414 toward a corner, so the factor 0.7071 keeps the
                // bracket within 0 to 2. The loss runs from nothing to the full gradient, with
                // half of it at the centre.
                light *= 1 - shot.lightGradient * 0.5 * (1 + 0.7071 * (nx * std::cos(la) + ny * std::sin(la)));
                // Signed distance past the shadow's edge, positive on the dark side. The logistic
                // below gives half the depth at the edge, and its floor on the softness prevents a
                // division by 0.
                const double along = 0.5 * (nx * std::cos(sa) + ny * std::sin(sa)) - shot.shadowOffset;
                light *= 1 - shot.shadowDepth / (1 + std::exp(-along / std::max(shot.shadowSoftness, 1e-3)));
                // Red sits on even rows and columns, blue on odd ones, green elsewhere. The
                // demosaicing below tests the same parities, so the two must change together.
                const int c = (y % 2 == 0) ? (x % 2 == 0 ? 0 : 1) : (x % 2 == 0 ? 1 : 2);
                // Dividing by the paper's reflectance makes fully lit paper land at the exposure:
                // 5000 * 0.9 = 4500 electrons by default. The noise then adds a spread of the
                // square root, about 67 electrons, besides the read noise.
                const double electrons = shot.fullWell * shot.exposure * light * scene[static_cast<std::size_t>(c)][At(x, y, W)] / shot.paperWhite;
                double e = electrons + std::sqrt(std::max(electrons, 0.0)) * random.Normal() + shot.readNoise * random.Normal();
                // Rounds to one of 4096 levels and clips at both ends, so overexposed light
                // saturates and noise cannot go below black. 4500 of 5000 electrons become level
                // 3686.
                e = std::clamp(std::round(e * 4095 / shot.fullWell), 0.0, 4095.0) / 4095.0;
                raw[At(x, y, W)] = static_cast<float>(e);
            }
        }
    });
    // Swapping with an empty plane gives the memory back, which clearing would not. At 4032 x 3024
    // the three planes hold about 146 MB.
    for (Plane& p : scene) Plane().swap(p);

    // Bilinear demosaicing, then white at the paper, then the tone curve.
    Plane rgb[3];
    for (Plane& p : rgb) p.resize(raw.size());
    // Column -1 reads column 1 and column W reads W - 2, both of the same parity as the one asked
    // for. Repeating the edge pixel would mix in a wrong colour.
    auto rawAt = [&](int x, int y) {
        // Mirrored at the edges, which keeps the mosaic's colour phase.
        if (x < 0) x = -x;
        if (y < 0) y = -y;
        if (x >= W) x = 2 * W - 2 - x;
        if (y >= H) y = 2 * H - 2 - y;
        return raw[At(std::clamp(x, 0, W - 1), std::clamp(y, 0, H - 1), W)];
    };
    ParallelFor(H, 16, [&](std::int64_t begin, std::int64_t end) {
        for (auto y = static_cast<int>(begin); y < end; ++y)
            for (int x = 0; x < W; ++x) {
                const float centre = rawAt(x, y);
                // What these averages hold depends on the site. On red, cross is green and
                // diagonal is blue; on green, across and down are red and blue in an order set by
                // the row.
                const float cross = (rawAt(x - 1, y) + rawAt(x + 1, y) + rawAt(x, y - 1) + rawAt(x, y + 1)) / 4;
                const float diagonal = (rawAt(x - 1, y - 1) + rawAt(x + 1, y - 1) + rawAt(x - 1, y + 1) + rawAt(x + 1, y + 1)) / 4;
                const float across = (rawAt(x - 1, y) + rawAt(x + 1, y)) / 2;
                const float down = (rawAt(x, y - 1) + rawAt(x, y + 1)) / 2;
                float r, g, b;
                if (y % 2 == 0 && x % 2 == 0) {
                    r = centre, g = cross, b = diagonal;
                } else if (y % 2 == 1 && x % 2 == 1) {
                    b = centre, g = cross, r = diagonal;
                } else if (y % 2 == 0) {  // green on a red row
                    g = centre, r = across, b = down;
                } else {  // green on a blue row
                    g = centre, b = across, r = down;
                }
                const std::size_t i = At(x, y, W);
                // Brings fully lit paper to 0.93 in linear light whatever the exposure, about 247
                // once encoded, which leaves some room before ToEncoded clips.
                const double white = 0.93 / shot.exposure;
                rgb[0][i] = static_cast<float>(ToEncoded(r * white));
                rgb[1][i] = static_cast<float>(ToEncoded(g * white));
                rgb[2][i] = static_cast<float>(ToEncoded(b * white));
            }
    });
    Plane().swap(raw);

    // The phone's denoising: an edge-keeping 3 x 3 smoothing of each
    // channel, then the colour differences blurred.
    if (shot.denoise > 0) {
        for (Plane& p : rgb) {
            Plane out(p.size());
            ParallelFor(H, 16, [&](std::int64_t begin, std::int64_t end) {
                for (auto y = static_cast<int>(begin); y < end; ++y)
                    for (int x = 0; x < W; ++x) {
                        const float c = p[At(x, y, W)];
                        float sum = 0, weights = 0;
                        for (int dy = -1; dy <= 1; ++dy)
                            for (int dx = -1; dx <= 1; ++dx) {
                                const float v = p[At(std::clamp(x + dx, 0, W - 1), std::clamp(y + dy, 0, H - 1), W)];
                                // Neighbours count less the more they differ: 14 levels apart
                                // leaves a weight of 0.37, 42 apart almost none, so strong edges
                                // are not smeared.
                                const float d = (v - c) / 14.0f;
                                const float w = std::exp(-d * d) * (dx == 0 && dy == 0 ? 1.0f : (dx == 0 || dy == 0 ? 0.6f : 0.35f));
                                sum += w * v;
                                weights += w;
                            }
                        // The centre pixel always adds a weight of 1, so the division is defined.
                        // The denoise value blends between the original and the smoothed pixel.
                        out[At(x, y, W)] = static_cast<float>(c + shot.denoise * (sum / weights - c));
                    }
            });
            p.swap(out);
        }
    }
    // The value serves as the Gaussian's sigma. Detail in the luma is kept, and only colour noise
    // is spread out.
    if (shot.chromaBlur > 0) {
        Plane luma(rgb[0].size());
        for (std::size_t i = 0; i < luma.size(); ++i) luma[i] = (rgb[0][i] + 2 * rgb[1][i] + rgb[2][i]) / 4;
        for (int c : {0, 2}) {
            Plane d(luma.size());
            for (std::size_t i = 0; i < d.size(); ++i) d[i] = rgb[c][i] - luma[i];
            GaussianBlur(d, W, H, shot.chromaBlur);
            for (std::size_t i = 0; i < d.size(); ++i) rgb[c][i] = luma[i] + d[i];
        }
        // Solves luma = (r + 2g + b) / 4 for green, so the luma comes out unchanged. With luma
        // 100, red 120 and blue 90, green is 95.
        for (std::size_t i = 0; i < luma.size(); ++i) rgb[1][i] = (4 * luma[i] - rgb[0][i] - rgb[2][i]) / 2;
    }
    // Sharpening: an unsharp mask of the luminance.
    if (shot.sharpenAmount > 0) {
        Plane luma(rgb[0].size());
        for (std::size_t i = 0; i < luma.size(); ++i) luma[i] = (rgb[0][i] + 2 * rgb[1][i] + rgb[2][i]) / 4;
        Plane soft = luma;
        GaussianBlur(soft, W, H, shot.sharpenSigma);
        for (std::size_t i = 0; i < luma.size(); ++i) {
            // The same lift goes to all three channels, which leaves their differences alone. A
            // pixel 10 above its surroundings gains 6 at an amount of 0.6.
            const float lift = static_cast<float>(shot.sharpenAmount) * (luma[i] - soft[i]);
            for (Plane& p : rgb) p[i] += lift;
        }
    }
    Rgb out;
    out.width = W;
    out.height = H;
    out.pixels.resize(3 * static_cast<std::size_t>(W) * static_cast<std::size_t>(H));
    // Sharpening can push values outside 0 to 255, so they are clamped here before the narrowing,
    // which would otherwise wrap.
    for (std::size_t i = 0; i < rgb[0].size(); ++i)
        for (std::size_t c = 0; c < 3; ++c) out.pixels[3 * i + c] = static_cast<std::uint8_t>(std::clamp(std::lround(rgb[c][i]), 0L, 255L));
    return out;
}

// The shot depends on the order of the draws. Adding, removing or moving one changes the later
// values for every seed, and the branches already use different numbers of draws.
Shot DrawShot(Preset preset, int pictureWidth, int pictureHeight, std::uint64_t seed) {
    Random random(seed);
    Shot s;
    s.seed = seed;
    // Any shares the blur and uneven light of Phone; the two sharp presets keep the defaults of no
    // defocus, motion or shadow.
    const bool phone = preset == Preset::Phone || preset == Preset::Any;
    switch (preset) {
        case Preset::Phone: s.density = random.Uniform(1.5, 2.5); s.tiltDegrees = random.Uniform(0, 5); break;
        case Preset::FlatSharp: s.density = random.Uniform(1.5, 2.5); s.tiltDegrees = random.Uniform(0, 0.5); break;
        case Preset::TiltedSharp: s.density = random.Uniform(1.2, 3.0); s.tiltDegrees = random.Uniform(5, 10); break;
        case Preset::Any: s.density = random.Uniform(1.2, 3.0); s.tiltDegrees = random.Uniform(0, 10); break;
    }
    s.tiltAxisDegrees = random.Uniform(0, 360);
    s.rollDegrees = random.Uniform(-4, 4);
    s.focalOverWidth = random.Uniform(0.7, 1.0);
    s.k1 = random.Uniform(-0.03, 0.05);
    s.opticsSigma = random.Uniform(0.35, 0.55);
    if (phone) {
        // Defocus or motion, up to about one picture pixel.
        if (random.Uniform() < 0.5) {
            // Drawn in picture pixels and multiplied by the density, since Shot holds blur sizes
            // in camera pixels.
            s.defocusRadius = random.Uniform(0.3, 1.0) * s.density;
        } else {
            s.motionLength = random.Uniform(0.3, 1.0) * s.density;
            s.motionDegrees = random.Uniform(0, 180);
        }
        s.vignetting = random.Uniform(0.1, 0.3);
        s.lightGradient = random.Uniform(0, 0.3);
        s.shadowDepth = random.Uniform() < 0.4 ? random.Uniform(0.1, 0.3) : 0;
    } else {
        s.vignetting = random.Uniform(0.05, 0.15);
        s.lightGradient = random.Uniform(0, 0.1);
    }
    s.lightDegrees = random.Uniform(0, 360);
    s.shadowDegrees = random.Uniform(0, 360);
    s.shadowOffset = random.Uniform(-0.3, 0.3);
    s.exposure = random.Uniform(0.75, 0.95);
    s.readNoise = random.Uniform(2, 5);
    s.denoise = random.Uniform(0.3, 0.9);
    s.chromaBlur = random.Uniform(0.5, 1.5);
    s.sharpenAmount = random.Uniform(0.2, 1.0);
    s.sharpenSigma = random.Uniform(0.8, 1.4);
    s.jpegQuality = static_cast<int>(std::lround(random.Uniform(85, 95)));
    s.backgroundKind = random.Uniform() < 0.3 ? 1 : 0;
    // The frame: the print covering 25-90 % of it (100 % once in a while,
    // cropped by the frame), 4:3 the page's way, at most 4032 x 3024.
    const double margin = s.marginFraction * std::max(pictureWidth, pictureHeight);
    const double pageW = pictureWidth + 2 * margin, pageH = pictureHeight + 2 * margin;
    const double cover = random.Uniform() < 0.1 ? 1.0 : random.Uniform(0.25, 0.9);
    const bool landscape = pageW >= pageH;
    double fw = 0, fh = 0;
    for (int round = 0; round < 8; ++round) {
        // Frame area is the page's area in camera pixels over the covered part. A 1120 x 870 page
        // at density 2 and cover 0.5 needs 7795200 pixels, which at 4:3 is about 3224 x 2418.
        const double area = pageW * pageH * s.density * s.density / cover;
        fw = std::sqrt(area * (landscape ? 4.0 / 3 : 3.0 / 4));
        fh = area / fw;
        // The page must fit the frame each way.
        const double grow = std::max({1.0, pageW * s.density * 1.05 / fw, pageH * s.density * 1.05 / fh});
        fw *= grow;
        fh *= grow;
        const double over = std::max((landscape ? fw : fh) / 4032, (landscape ? fh : fw) / 3024);
        if (over <= 1) break;
        // The frame's sides scale with the density, so dividing by the excess brings the next
        // round to about the limit.
        s.density = std::max(1.2, s.density / over);
        // The exact comparison works because std::max hands back the literal itself. At this floor
        // the density can drop no further, so the frame is cut to the limit and a larger page runs
        // out of it.
        if (s.density == 1.2) {
            fw = std::min(fw, landscape ? 4032.0 : 3024.0);
            fh = std::min(fh, landscape ? 3024.0 : 4032.0);
            break;
        }
    }
    // Rounds down to even sizes, so the frame holds whole 2 x 2 mosaic cells.
    s.frameWidth = static_cast<int>(std::lround(fw)) / 2 * 2;
    s.frameHeight = static_cast<int>(std::lround(fh)) / 2 * 2;
    // The free part on each side as a frame fraction, less a tenth. In the example above 1120 * 2
    // / 3224 is 0.695, so the centre may move by about 0.137. A page that fills the frame stays
    // centred.
    const double slackX = std::max(0.0, (1 - pageW * s.density / s.frameWidth) / 2) * 0.9;
    const double slackY = std::max(0.0, (1 - pageH * s.density / s.frameHeight) / 2) * 0.9;
    s.centreX = 0.5 + random.Uniform(-slackX, slackX);
    s.centreY = 0.5 + random.Uniform(-slackY, slackY);
    return s;
}

namespace {

struct JpegError {
    // Must stay the first member: libjpeg hands back a pointer to the manager, and OnJpegError
    // casts it to the whole struct.
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// The library requires that error_exit does not return, so this jumps back to the setjmp of the
// running EncodeJpeg or DecodeJpeg call.
void OnJpegError(j_common_ptr info) {
    auto* error = reinterpret_cast<JpegError*>(info->err);
    std::longjmp(error->jump, 1);
}

}  // namespace

// Returns an empty vector on failure, which WriteJpeg tests for. The pixels must hold 3 * width *
// height bytes, since rows are read without a check.
std::vector<std::uint8_t> EncodeJpeg(const Rgb& photo, int quality) {
    jpeg_compress_struct info{};
    JpegError error{};
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = OnJpegError;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // Has to come before the first library call that can raise an error, or the jump would have no
    // target.
    if (setjmp(error.jump)) {
        jpeg_destroy_compress(&info);
        std::free(buffer);
        return {};
    }
    jpeg_create_compress(&info);
    // The library allocates the buffer and enlarges it as needed, but the caller owns it, hence
    // the std::free on both ways out.
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(photo.width);
    info.image_height = static_cast<JDIMENSION>(photo.height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // Relies on in_color_space being set already, and would overwrite a quality set earlier.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        auto* row = const_cast<JSAMPLE*>(photo.pixels.data() + 3 * static_cast<std::size_t>(info.next_scanline) * static_cast<std::size_t>(photo.width));
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    // Copied only after jpeg_finish_compress, which flushes the last bytes and sets the final
    // buffer and size.
    std::vector<std::uint8_t> out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

// The input must outlive the call, as the library reads it in place. After a failure out may
// already hold a new size and some of the rows.
bool DecodeJpeg(const std::vector<std::uint8_t>& bytes, Rgb& out) {
    jpeg_decompress_struct info{};
    JpegError error{};
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = OnJpegError;
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    // Set between reading the header, which picks a default, and starting the decompression, which
    // fixes it. The row arithmetic below counts on 3 bytes a pixel.
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    out.width = static_cast<int>(info.output_width);
    out.height = static_cast<int>(info.output_height);
    out.pixels.resize(3 * static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height));
    while (info.output_scanline < info.output_height) {
        JSAMPLE* row = out.pixels.data() + 3 * static_cast<std::size_t>(info.output_scanline) * static_cast<std::size_t>(out.width);
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

bool WriteJpeg(const std::string& path, const Rgb& photo, int quality) {
    const std::vector<std::uint8_t> bytes = EncodeJpeg(photo, quality);
    if (bytes.empty()) return false;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // The file is closed first, so it is closed even after a short write. A failing close also
    // counts as failure, because buffered bytes may only reach the disk then.
    return std::fclose(file) == 0 && ok;
}

}  // namespace camera
