#pragma once

// Geometric attacks on a marked picture, written down as code: rescaling
// (bilinear or bicubic, without prefiltering, as a plain resize does),
// rotation about the centre onto a canvas that holds the whole turned
// picture (white around it), exact turns and flips, and a print-and-scan
// model: ink spread, a scan at a given density with skew and a slight paper
// warp, the scanner's optics, a tone curve, noise and a JPEG file.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <random>
#include <vector>

#include "tests/watermark/DecodeFixtures.h"

namespace attacktest {

using decodetest::Picture;

enum class Interpolation { Bilinear, Bicubic };

// Planes of floats, one per channel, for the filters below.
struct Planes {
    LONG width = 0;
    LONG height = 0;
    std::vector<float> c[3];
    float& At(int ch, LONG x, LONG y) { return c[ch][static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)]; }
    float At(int ch, LONG x, LONG y) const {
        return c[ch][static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
    }
};

inline Planes ToPlanes(const Picture& p) {
    Planes out{p.width, p.height, {}};
    for (auto& ch : out.c) ch.resize(static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height));
    for (std::size_t k = 0; k < out.c[0].size(); ++k)
        for (int ch = 0; ch < 3; ++ch) out.c[ch][k] = p.rgb[3 * k + static_cast<std::size_t>(ch)];
    return out;
}

inline Picture ToPicture(const Planes& planes) {
    Picture out{planes.width, planes.height, decodetest::Bytes(3 * planes.c[0].size())};
    for (std::size_t k = 0; k < planes.c[0].size(); ++k)
        for (int ch = 0; ch < 3; ++ch) out.rgb[3 * k + static_cast<std::size_t>(ch)] = decodetest::Clamp(planes.c[ch][k]);
    return out;
}

// A separable Gaussian blur, edges repeated.
inline void Blur(Planes& p, double sigma) {
    if (sigma <= 0) return;
    const int radius = static_cast<int>(std::ceil(3 * sigma));
    std::vector<float> kernel;
    double total = 0;
    for (int k = -radius; k <= radius; ++k) {
        kernel.push_back(static_cast<float>(std::exp(-k * k / (2 * sigma * sigma))));
        total += kernel.back();
    }
    for (float& k : kernel) k = static_cast<float>(k / total);
    std::vector<float> tmp(p.c[0].size());
    for (auto& plane : p.c) {
        for (LONG y = 0; y < p.height; ++y)
            for (LONG x = 0; x < p.width; ++x) {
                float s = 0;
                for (int k = -radius; k <= radius; ++k)
                    s += kernel[static_cast<std::size_t>(k + radius)] *
                         plane[static_cast<std::size_t>(y) * static_cast<std::size_t>(p.width) +
                               static_cast<std::size_t>(std::clamp<LONG>(x + k, 0, p.width - 1))];
                tmp[static_cast<std::size_t>(y) * static_cast<std::size_t>(p.width) + static_cast<std::size_t>(x)] = s;
            }
        for (LONG y = 0; y < p.height; ++y)
            for (LONG x = 0; x < p.width; ++x) {
                float s = 0;
                for (int k = -radius; k <= radius; ++k)
                    s += kernel[static_cast<std::size_t>(k + radius)] *
                         tmp[static_cast<std::size_t>(std::clamp<LONG>(y + k, 0, p.height - 1)) * static_cast<std::size_t>(p.width) +
                             static_cast<std::size_t>(x)];
                plane[static_cast<std::size_t>(y) * static_cast<std::size_t>(p.width) + static_cast<std::size_t>(x)] = s;
            }
    }
}

inline void CubicWeights(double f, double w[4]) {
    w[0] = ((-0.5 * f + 1.0) * f - 0.5) * f;
    w[1] = (1.5 * f - 2.5) * f * f + 1.0;
    w[2] = ((-1.5 * f + 2.0) * f + 0.5) * f;
    w[3] = (0.5 * f - 0.5) * f * f;
}

// The picture at (x, y) (pixel centres at whole numbers); `outside` beyond
// half a pixel past its edge, the edge pixels repeated up to there.
inline float Sample(const Planes& p, int ch, double x, double y, Interpolation how, float outside = 255.0f) {
    if (!(x >= -0.5 && y >= -0.5 && x <= p.width - 0.5 && y <= p.height - 0.5)) return outside;
    const double fx = std::floor(x), fy = std::floor(y);
    const auto ix = static_cast<LONG>(fx), iy = static_cast<LONG>(fy);
    auto at = [&](LONG xx, LONG yy) { return p.At(ch, std::clamp<LONG>(xx, 0, p.width - 1), std::clamp<LONG>(yy, 0, p.height - 1)); };
    if (how == Interpolation::Bilinear) {
        const double ax = x - fx, ay = y - fy;
        const double top = at(ix, iy) * (1 - ax) + at(ix + 1, iy) * ax;
        const double bottom = at(ix, iy + 1) * (1 - ax) + at(ix + 1, iy + 1) * ax;
        return static_cast<float>(top * (1 - ay) + bottom * ay);
    }
    double wx[4], wy[4];
    CubicWeights(x - fx, wx);
    CubicWeights(y - fy, wy);
    double s = 0;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) s += wy[r] * wx[c] * at(ix - 1 + c, iy - 1 + r);
    return static_cast<float>(s);
}

// A geometric map from output pixel to picture pixel, applied by sampling.
template <typename Map>
Planes Warp(const Planes& p, LONG width, LONG height, Interpolation how, const Map& map) {
    Planes out{width, height, {}};
    for (auto& ch : out.c) ch.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (LONG y = 0; y < height; ++y)
        for (LONG x = 0; x < width; ++x) {
            double u = 0, v = 0;
            map(x, y, u, v);
            for (int ch = 0; ch < 3; ++ch) out.At(ch, x, y) = Sample(p, ch, u, v, how);
        }
    return out;
}

// Rescaled by `factor` each way, the picture's edges kept at the copy's.
inline Picture Rescaled(const Picture& picture, double factor, Interpolation how) {
    const Planes p = ToPlanes(picture);
    const auto width = static_cast<LONG>(std::lround(p.width * factor));
    const auto height = static_cast<LONG>(std::lround(p.height * factor));
    return ToPicture(Warp(p, width, height, how, [&](LONG x, LONG y, double& u, double& v) {
        u = (x + 0.5) / factor - 0.5;
        v = (y + 0.5) / factor - 0.5;
    }));
}

// Turned clockwise (as seen) by `degrees` about the centre, on a white
// canvas that holds all of it.
inline Picture Rotated(const Picture& picture, double degrees, Interpolation how) {
    const Planes p = ToPlanes(picture);
    const double a = degrees * std::numbers::pi / 180;
    const double c = std::cos(a), s = std::sin(a);
    const auto width = static_cast<LONG>(std::ceil(std::abs(p.width * c) + std::abs(p.height * s)));
    const auto height = static_cast<LONG>(std::ceil(std::abs(p.width * s) + std::abs(p.height * c)));
    const double cx = (p.width - 1) / 2.0, cy = (p.height - 1) / 2.0;
    const double ox = (width - 1) / 2.0, oy = (height - 1) / 2.0;
    return ToPicture(Warp(p, width, height, how, [&](LONG x, LONG y, double& u, double& v) {
        const double dx = x - ox, dy = y - oy;
        u = cx + c * dx + s * dy;
        v = cy - s * dx + c * dy;
    }));
}

// Exact quarter turns (clockwise) and mirrors.
enum class Turn { Rotate90, Rotate180, Rotate270, FlipLeftRight, FlipTopBottom };

inline Picture Turned(const Picture& p, Turn turn) {
    const bool swap = turn == Turn::Rotate90 || turn == Turn::Rotate270;
    Picture out{swap ? p.height : p.width, swap ? p.width : p.height, decodetest::Bytes(p.rgb.size())};
    for (LONG y = 0; y < out.height; ++y)
        for (LONG x = 0; x < out.width; ++x) {
            LONG sx = x, sy = y;
            switch (turn) {
                case Turn::Rotate90: sx = y; sy = p.height - 1 - x; break;
                case Turn::Rotate180: sx = p.width - 1 - x; sy = p.height - 1 - y; break;
                case Turn::Rotate270: sx = p.width - 1 - y; sy = x; break;
                case Turn::FlipLeftRight: sx = p.width - 1 - x; break;
                case Turn::FlipTopBottom: sy = p.height - 1 - y; break;
            }
            std::copy_n(p.At(sx, sy), 3, out.At(x, y));
        }
    return out;
}

struct PrintScan {
    double density = 2;       // scan pixels per picture pixel
    double skewDegrees = 0.7;  // the page on the scanner's glass
    double inkSigma = 0.3;    // ink spread, in picture pixels
    double opticsSigma = 0.5;  // the scanner's blur, in scan pixels
    double warp = 0.3;        // the paper's bend: largest displacement, in picture pixels
    double noise = 3;         // the sensor's, per channel
    int jpegQuality = 75;     // 0: no JPEG
    unsigned seed = 1;
};

// A print and a scan of it. The tone curve lifts the blacks and dims the
// whites (ink and paper are neither), with a slight gamma.
inline std::optional<Picture> PrintedAndScanned(const Picture& picture, const PrintScan& ps) {
    Planes p = ToPlanes(picture);
    Blur(p, ps.inkSigma);
    const double a = ps.skewDegrees * std::numbers::pi / 180;
    const double c = std::cos(a), s = std::sin(a);
    const double r = ps.density;
    // A margin of paper around the print.
    const auto margin = static_cast<LONG>(std::ceil(8 * r));
    const auto width = static_cast<LONG>(std::ceil((std::abs(p.width * c) + std::abs(p.height * s)) * r)) + 2 * margin;
    const auto height = static_cast<LONG>(std::ceil((std::abs(p.width * s) + std::abs(p.height * c)) * r)) + 2 * margin;
    const double cx = (p.width - 1) / 2.0, cy = (p.height - 1) / 2.0;
    const double ox = (width - 1) / 2.0, oy = (height - 1) / 2.0;
    Planes scan = Warp(p, width, height, Interpolation::Bilinear, [&](LONG x, LONG y, double& u, double& v) {
        const double dx = (x - ox) / r, dy = (y - oy) / r;
        u = cx + c * dx + s * dy;
        v = cy - s * dx + c * dy;
        // The bend: one slow wave across the page.
        u += ps.warp * std::sin(std::numbers::pi * v / p.height);
        v += ps.warp * std::sin(std::numbers::pi * u / p.width);
    });
    Blur(scan, ps.opticsSigma);
    std::mt19937 random(ps.seed);
    std::normal_distribution<float> noise(0.0f, static_cast<float>(ps.noise));
    for (auto& plane : scan.c)
        for (float& v : plane) {
            const double t = std::clamp(v / 255.0, 0.0, 1.0);
            v = static_cast<float>(18 + 222 * std::pow(t, 1.15)) + (ps.noise > 0 ? noise(random) : 0.0f);
        }
    Picture out = ToPicture(scan);
    if (ps.jpegQuality > 0) return decodetest::JpegCopy(out, ps.jpegQuality);
    return out;
}

}  // namespace attacktest
