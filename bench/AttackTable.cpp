// dotveil_attack_table CLI PHOTOS WORK [--jobs N] [--classes A,B,...] [--covers N]
//
// The attack table: marked copies of natural photographs (PHOTOS: a folder
// of them; see attack_table.sh) and of generated scenes, attacked by the
// models written below and by the camera model (tools/cameracopy), then read
// by the command line CLI as a user would: `extract --mark M --json` for
// the three picture marks, `extract --text --json` for the three texts.
// Per class it prints found / total for marks, exact / total for texts, and
// the false alarms: unmarked copies called found or giving a text, copies of
// another mark called found, wrong texts. Files go under WORK.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "image/Dib.h"
#include "image/DibWriters.h"
#include "image/ImageInput.h"
#include "image/Parallel.h"
#include "image/RgbRaster.h"
#include "tools/cameracopy/CameraModel.h"

namespace fs = std::filesystem;
using camera::Random;
using camera::Rgb;

namespace {

// ---------------------------------------------------------------- pictures

bool Load(const std::string& path, Rgb& out) {
    RgbImage image;
    // On failure this returns before out is touched, so the caller's picture keeps what it held.
    if (!LoadImageFile(path, image, DibLoadLimits{}).Ok()) return false;
    out.width = image.width;
    out.height = image.height;
    // Pixels are three interleaved bytes with no row padding. The casts come before the
    // multiplication, so the product is formed in size_t and not in int.
    out.pixels.assign(image.pixels.get(), image.pixels.get() + 3 * static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height));
    return true;
}

bool SavePng(const std::string& path, const Rgb& p) {
    return SaveDib(SaveTarget{path, SaveFormat::Png}, RgbView::Packed(p.pixels.data(), p.width, p.height)).Ok();
}

// No bounds check: callers clamp x and y first. The index is 3 * (y * width + x) + c, so in a
// picture 10 wide, channel 1 of pixel (2, 1) is byte 37.
float Px(const Rgb& p, int x, int y, int c) {
    return p.pixels[3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(p.width) + static_cast<std::size_t>(x)) + static_cast<std::size_t>(c)];
}

// Nearest reads one pixel; the others weigh a square of 2, 4 or 6 pixels a side in Sample.
enum class Filter { Nearest, Bilinear, Bicubic, Lanczos };

// Weight of a pixel at signed distance t. It is 1 at 0 and 0 at 1 and 2, so a sample on a pixel
// centre returns that pixel. Half way between two pixels the four weights are -0.0625, 0.5625,
// 0.5625 and -0.0625, which add up to 1.
double CubicWeight(double t) {
    // Keys, a = -0.5.
    t = std::abs(t);
    if (t < 1) return (1.5 * t - 2.5) * t * t + 1;
    if (t < 2) return ((-0.5 * t + 2.5) * t - 4) * t + 2;
    return 0;
}
// The product of sinc(t) and sinc(t / 3), cut off at 3. Near zero the formula would become 0 / 0,
// so its limit 1 is returned instead. These weights don't add up to exactly 1, which is one reason
// why Sample divides by their total.
double LanczosWeight(double t) {
    t = std::abs(t);
    if (t < 1e-9) return 1;
    if (t >= 3) return 0;
    const double a = std::numbers::pi * t;
    return 3 * std::sin(a) * std::sin(a / 3) / (a * a);
}

// One sample of the picture at (u, v) (pixel centres at whole numbers);
// white outside.
void Sample(const Rgb& p, double u, double v, Filter filter, float out[3]) {
    // The picture reaches half a pixel beyond its outermost centres. The test is written as a
    // negated "inside", so a NaN coordinate also ends up white and never reaches the conversions
    // to int below.
    if (!(u >= -0.5 && v >= -0.5 && u <= p.width - 0.5 && v <= p.height - 0.5)) {
        out[0] = out[1] = out[2] = 255;
        return;
    }
    // A kernel near the border reaches past the picture; those taps repeat the edge pixel.
    auto cx = [&](int x) { return std::clamp(x, 0, p.width - 1); };
    auto cy = [&](int y) { return std::clamp(y, 0, p.height - 1); };
    if (filter == Filter::Nearest) {
        // The clamp matters even for points inside: lround takes -0.5 to -1 and width - 0.5 to
        // width, both one step outside.
        for (int c = 0; c < 3; ++c) out[c] = Px(p, cx(static_cast<int>(std::lround(u))), cy(static_cast<int>(std::lround(v))), c);
        return;
    }
    const int reach = filter == Filter::Bilinear ? 1 : filter == Filter::Bicubic ? 2 : 3;
    const int x0 = static_cast<int>(std::floor(u)), y0 = static_cast<int>(std::floor(v));
    double sum[3] = {0, 0, 0}, total = 0;
    // The window holds 2 * reach rows around v: for bicubic at v = 10.3 these are rows 9 to 12.
    for (int y = y0 - reach + 1; y <= y0 + reach; ++y) {
        const double wy = filter == Filter::Bilinear ? std::max(0.0, 1 - std::abs(v - y)) : filter == Filter::Bicubic ? CubicWeight(v - y) : LanczosWeight(v - y);
        // A zero weight is common, for example the second bilinear row when v is a whole number,
        // and skipping it saves the inner loop.
        if (wy == 0) continue;
        for (int x = x0 - reach + 1; x <= x0 + reach; ++x) {
            const double wx = filter == Filter::Bilinear ? std::max(0.0, 1 - std::abs(u - x)) : filter == Filter::Bicubic ? CubicWeight(u - x) : LanczosWeight(u - x);
            const double w = wx * wy;
            if (w == 0) continue;
            for (int c = 0; c < 3; ++c) sum[c] += w * Px(p, cx(x), cy(y), c);
            total += w;
        }
    }
    // Dividing by the total keeps flat areas flat. Bicubic and Lanczos have negative weights and
    // can overshoot at edges, so the clamp is needed before Warp rounds the result to a byte.
    for (int c = 0; c < 3; ++c) out[c] = static_cast<float>(std::clamp(sum[c] / total, 0.0, 255.0));
}

// The copy as out(x, y) = picture(source(x, y)).
Rgb Warp(const Rgb& p, int width, int height, Filter filter, const std::function<void(double, double, double&, double&)>& source) {
    Rgb out;
    out.width = width;
    out.height = height;
    out.pixels.resize(3 * static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    // Works backwards from output to source, so no output pixel is left unfilled. A pixel depends
    // on nothing but its own coordinates, so the split into row ranges doesn't change the result.
    // source may be called from several threads at once and must not change shared state.
    ParallelFor(height, 16, [&](std::int64_t begin, std::int64_t end) {
        for (auto y = static_cast<int>(begin); y < end; ++y)
            for (int x = 0; x < width; ++x) {
                double u, v;
                source(x, y, u, v);
                float s[3];
                Sample(p, u, v, filter, s);
                for (int c = 0; c < 3; ++c)
                    out.pixels[3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) + static_cast<std::size_t>(c)] =
                        static_cast<std::uint8_t>(std::lround(s[c]));
            }
    });
    return out;
}

// Rescaled by s about the top-left corner (pixel edges kept), as a resize does.
Rgb Resize(const Rgb& p, double s, Filter filter) {
    // A tiny picture still keeps one pixel a side, so the divisions below are by at least 1.
    const int w = std::max(1, static_cast<int>(std::lround(p.width * s))), h = std::max(1, static_cast<int>(std::lround(p.height * s)));
    // The step is taken from the rounded size, not from s, so the whole picture fits the output
    // exactly: 999 px at 0.7 become 699, a step of 1.4292 rather than 1.4286.
    const double sx = static_cast<double>(p.width) / w, sy = static_cast<double>(p.height) / h;
    return Warp(p, w, h, filter, [&](double x, double y, double& u, double& v) {
        // The half-pixel shifts line up edges instead of centres: at half size, output pixel 0
        // reads u = 0.5, midway between source pixels 0 and 1. The kernel isn't widened when
        // shrinking, so fine detail aliases; ResizeArea is the averaging counterpart.
        u = (x + 0.5) * sx - 0.5;
        v = (y + 0.5) * sy - 0.5;
    });
}

// Downscaled by averaging each output pixel's footprint (area).
Rgb ResizeArea(const Rgb& p, double s) {
    const int w = std::max(1, static_cast<int>(std::lround(p.width * s))), h = std::max(1, static_cast<int>(std::lround(p.height * s)));
    const double sx = static_cast<double>(p.width) / w, sy = static_cast<double>(p.height) / h;
    Rgb out;
    out.width = w;
    out.height = h;
    out.pixels.resize(3 * static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The footprint in source pixels, with pixel i covering i to i + 1. At a step of 4/3,
            // output pixel 1 covers 1.33 to 2.67 and so takes two thirds each of source pixels 1
            // and 2.
            const double u0 = x * sx, u1 = (x + 1) * sx, v0 = y * sy, v1 = (y + 1) * sy;
            double sum[3] = {0, 0, 0}, total = 0;
            // The min with the picture size stops a last footprint whose end was rounded slightly
            // past the edge from reading outside.
            for (int j = static_cast<int>(v0); j < std::min(p.height, static_cast<int>(std::ceil(v1))); ++j) {
                const double wy = std::min<double>(j + 1, v1) - std::max<double>(j, v0);
                for (int i = static_cast<int>(u0); i < std::min(p.width, static_cast<int>(std::ceil(u1))); ++i) {
                    const double wx = std::min<double>(i + 1, u1) - std::max<double>(i, u0);
                    for (int c = 0; c < 3; ++c) sum[c] += wx * wy * Px(p, i, j, c);
                    // The total is the covered area, which turns the sum into a mean.
                    total += wx * wy;
                }
            }
            for (int c = 0; c < 3; ++c)
                out.pixels[3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) + static_cast<std::size_t>(c)] =
                    static_cast<std::uint8_t>(std::lround(sum[c] / total));
        }
    return out;
}

Rgb Median3(const Rgb& p) {
    Rgb out = p;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            for (int c = 0; c < 3; ++c) {
                // Channels are sorted separately, so the result can be a colour that none of the
                // nine pixels had. At the border the edge pixels count more than once.
                std::array<float, 9> v{};
                int k = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) v[static_cast<std::size_t>(k++)] = Px(p, std::clamp(x + dx, 0, p.width - 1), std::clamp(y + dy, 0, p.height - 1), c);
                // Only the fifth smallest of the nine has to be in place, so a full sort isn't
                // needed.
                std::nth_element(v.begin(), v.begin() + 4, v.end());
                out.pixels[3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(p.width) + static_cast<std::size_t>(x)) + static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(v[4]);
            }
    return out;
}

// Every `every`th row and column (from a seeded start) left out.
Rgb DropLines(const Rgb& p, int every, int start) {
    // First the surviving columns and rows are listed, then the copy is gathered from them. The
    // rows use twice the start so that both directions are usually cut at different offsets: with
    // every 50 and start 7, columns 43, 93 and so on go, and rows 36, 86 and so on.
    std::vector<int> xs, ys;
    for (int x = 0; x < p.width; ++x)
        if ((x + start) % every != 0) xs.push_back(x);
    for (int y = 0; y < p.height; ++y)
        if ((y + 2 * start) % every != 0) ys.push_back(y);
    Rgb out;
    out.width = static_cast<int>(xs.size());
    out.height = static_cast<int>(ys.size());
    out.pixels.resize(3 * xs.size() * ys.size());
    for (std::size_t j = 0; j < ys.size(); ++j)
        for (std::size_t i = 0; i < xs.size(); ++i)
            for (int c = 0; c < 3; ++c) out.pixels[3 * (j * xs.size() + i) + static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(Px(p, xs[i], ys[j], c));
    return out;
}

double Smooth(double x, double y, std::uint64_t seed) {
    // Value noise in [-1, 1].
    auto hash = [&](std::int64_t i, std::int64_t j) {
        // Each lattice point gets a generator of its own, seeded from its coordinates. Its value
        // therefore doesn't depend on the order of calls, and Smooth can be used from the parallel
        // rows of Warp. Negative coordinates wrap in the unsigned cast, which is well defined.
        Random r(seed ^ (static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull) ^ (static_cast<std::uint64_t>(j) * 0xC2B2AE3D27D4EB4Full));
        return 2 * r.Uniform() - 1;
    };
    const double fx = std::floor(x), fy = std::floor(y);
    const auto i = static_cast<std::int64_t>(fx), j = static_cast<std::int64_t>(fy);
    double a = x - fx, b = y - fy;
    // Smoothstep: the blend starts and ends with slope 0, so no creases show along the lattice
    // lines. A fraction of 0.25 becomes 0.156, while 0.5 stays 0.5.
    a = a * a * (3 - 2 * a);
    b = b * b * (3 - 2 * b);
    // A weighted mean of the four corners, so the result never leaves the range of the corner
    // values.
    return (hash(i, j) * (1 - a) + hash(i + 1, j) * a) * (1 - b) + (hash(i, j + 1) * (1 - a) + hash(i + 1, j + 1) * a) * b;
}

// A print and a flatbed scan of our own, different from the camera: ink
// spread 0.35 px, a scan at `density` with skew, optics 0.5 scan px, a tone
// curve, noise of 2.5 levels.
Rgb PrintScan(const Rgb& p, double density, double skewDegrees, std::uint64_t seed) {
    const double a = skewDegrees * std::numbers::pi / 180, cs = std::cos(a), sn = std::sin(a);
    // A border of about six picture pixels around the page; Sample fills it with white.
    const int margin = static_cast<int>(std::ceil(6 * density));
    // The bounding box of the rotated page, so the skew cuts off no corner.
    const int W = static_cast<int>(std::ceil((p.width * std::abs(cs) + p.height * std::abs(sn)) * density)) + 2 * margin;
    const int H = static_cast<int>(std::ceil((p.width * std::abs(sn) + p.height * std::abs(cs)) * density)) + 2 * margin;
    const double cx = (p.width - 1) / 2.0, cy = (p.height - 1) / 2.0, ox = (W - 1) / 2.0, oy = (H - 1) / 2.0;
    // Ink spread first (a 3 x 3 Gaussian of 0.35 px), then the scan's sampling.
    Rgb spread = p;
    // g1 is the weight of a neighbour relative to the centre, about 0.017. g0 scales the
    // horizontal weights to a sum of 1; the vertical ones keep the sum 1 + 2 * g1, which is
    // divided out when the pixel is stored.
    const double g1 = std::exp(-1 / (2 * 0.35 * 0.35)), g0 = 1 / (1 + 2 * g1);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            for (int c = 0; c < 3; ++c) {
                double s = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx)
                        s += (dx == 0 ? g0 : g0 * g1) * (dy == 0 ? 1 : g1) * Px(p, std::clamp(x + dx, 0, p.width - 1), std::clamp(y + dy, 0, p.height - 1), c);
                spread.pixels[3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(p.width) + static_cast<std::size_t>(x)) + static_cast<std::size_t>(c)] =
                    static_cast<std::uint8_t>(std::lround(std::clamp(s / (1 + 2 * g1), 0.0, 255.0)));
            }
    Rgb scan = Warp(spread, W, H, Filter::Bilinear, [&](double x, double y, double& u, double& v) {
        // From scan pixels back to picture pixels: centre, undo the density, then undo the skew.
        const double dx = (x - ox) / density, dy = (y - oy) / density;
        u = cx + cs * dx + sn * dy;
        v = cy - sn * dx + cs * dy;
    });
    // Optics (a 3 x 3 blur of 0.5 px), tone and noise.
    const double o1 = std::exp(-1 / (2 * 0.5 * 0.5));
    // The blur reads from scan and writes to out, so it never picks up pixels that are already
    // blurred.
    Rgb out = scan;
    for (int y = 0; y < H; ++y) {
        // One generator per row makes the noise a function of seed and row. The factor keeps
        // neighbouring seeds 7919 rows apart, so two passes with seeds s and s + 1 share no row
        // seed while the scan is less than 7920 rows high.
        Random r(seed * 7919 + static_cast<std::uint64_t>(y));
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < 3; ++c) {
                double s = 0, t = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const double w = (dx == 0 ? 1 : o1) * (dy == 0 ? 1 : o1);
                        s += w * Px(scan, std::clamp(x + dx, 0, W - 1), std::clamp(y + dy, 0, H - 1), c);
                        t += w;
                    }
                // The tone curve squeezes 0 to 255 into 16 to 240 and darkens the middle slightly:
                // white paper becomes 240 and a mid grey of 127.5 about 119. The noise is drawn
                // anew for every channel, so it is coloured.
                const double v = 16 + 224 * std::pow(std::clamp(s / t / 255, 0.0, 1.0), 1.12) + 2.5 * r.Normal();
                out.pixels[3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(W) + static_cast<std::size_t>(x)) + static_cast<std::size_t>(c)] =
                    static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
            }
    }
    return out;
}

// A picture tilted by `degrees` about an axis through its centre at
// `axisDegrees` in its plane, seen from a distance of its width (1 copy px
// per picture px at the centre), on a canvas of the same size.
Rgb Tilt(const Rgb& p, double degrees, double axisDegrees) {
    const double t = degrees * std::numbers::pi / 180, ax = axisDegrees * std::numbers::pi / 180;
    // f is both the viewing distance and the scale of the projection, which gives the scale of 1
    // at the centre.
    const double f = std::max(p.width, p.height);
    const double cx = (p.width - 1) / 2.0, cy = (p.height - 1) / 2.0;
    const double ca = std::cos(ax), sa = std::sin(ax);
    return Warp(p, p.width, p.height, Filter::Bilinear, [&](double x, double y, double& u, double& v) {
        // In axes where the tilt axis is the second one.
        const double X = (x - cx) * ca + (y - cy) * sa, Y = -(x - cx) * sa + (y - cy) * ca;
        // Inverts the projection X = f * pu * cos t / (f + pu * sin t). With f = 1000 and 5
        // degrees, X = 400 comes from pu = 416 and X = -400 from pu = -388: one side recedes and
        // the other comes closer. The denominator stays positive as long as tan t is below f / X,
        // which holds amply for the 1 to 5 degrees used here.
        const double pu = X * f / (f * std::cos(t) - X * std::sin(t));
        // Must follow pu, because the depth of the point, f + pu * sin t, sets the scale across
        // the axis as well.
        const double pv = Y * (f + pu * std::sin(t)) / f;
        // Turns the axes back into those of the picture. Points that fall outside it become white
        // in Sample.
        u = cx + pu * ca - pv * sa;
        v = cy + pu * sa + pv * ca;
    });
}

// ---------------------------------------------------------------- covers and marks

Rgb Scene(int kind, int width, int height, std::uint64_t seed) {
    Rgb p;
    p.width = width;
    p.height = height;
    p.pixels.resize(3 * static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    Random r(seed);
    struct Disk {
        double x, y, radius, colour[3];
    };
    std::vector<Disk> disks;
    // The values in a braced list are evaluated from left to right, so a seed always yields the
    // same disks. As arguments of a function call the draws could come in another order with
    // another compiler.
    for (int k = 0; k < 14; ++k)
        disks.push_back({r.Uniform(0, width), r.Uniform(0, height), r.Uniform(30, 160), {r.Uniform(0, 255), r.Uniform(0, 255), r.Uniform(0, 255)}});
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            double c[3];
            if (kind == 0) {
                // A ramp with shapes over it.
                for (int i = 0; i < 3; ++i) c[i] = 40 + 180.0 * (x + (i + 1) * y) / (width + 3.0 * height);
                // There is no early exit: where disks overlap, the last one in the list shows.
                for (const Disk& d : disks)
                    if (std::hypot(x - d.x, y - d.y) < d.radius)
                        for (int i = 0; i < 3; ++i) c[i] = d.colour[i];
            } else if (kind == 1) {
                // A poster of few flat colours.
                const int band = static_cast<int>((x * 0.8 + y * 0.6) / 110) % 4;
                // (0.8, 0.6) is a unit vector, so the stripes are diagonal and 110 px wide. Pixel
                // (200, 150) lies at 250 along it, in band 2, the dark blue.
                const double colours[4][3] = {{230, 60, 40}, {250, 230, 200}, {30, 60, 120}, {120, 180, 90}};
                for (int i = 0; i < 3; ++i) c[i] = colours[band][i];
            } else {
                // A texture of smooth noise at several scales.
                for (int i = 0; i < 3; ++i)
                    c[i] = 128 + 70 * Smooth(x / 90.0, y / 90.0, seed + static_cast<std::uint64_t>(i)) + 40 * Smooth(x / 17.0, y / 17.0, seed + 10 + static_cast<std::uint64_t>(i)) +
                           15 * Smooth(x / 3.0, y / 3.0, seed + 20);
            }
            // The noise amplitudes add up to 125 around 128, so a texture stays within 3 to 253.
            // Its finest layer has the same seed for the three channels and is therefore grey
            // grain, while the coarser layers are coloured.
            for (int i = 0; i < 3; ++i)
                p.pixels[3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) + static_cast<std::size_t>(i)] =
                    static_cast<std::uint8_t>(std::clamp(std::lround(c[i]), 0L, 255L));
        }
    return p;
}

Rgb Mark(int kind) {
    // Three different shapes and proportions, because each mark also serves as the wrong mark for
    // copies that carry another one.
    const int w = kind == 0 ? 64 : kind == 1 ? 96 : 40, h = kind == 0 ? 64 : kind == 1 ? 48 : 40;
    Rgb m;
    m.width = w;
    m.height = h;
    m.pixels.assign(3 * static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 255);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            bool dark = false;
            if (kind == 0) {
                // A ring with a bar: a logo.
                const double r = std::hypot(x - 31.5, y - 31.5);
                dark = (r > 14 && r < 26) || (std::abs(x - 31.5) < 4 && y > 12 && y < 52);
            } else if (kind == 1) {
                // Letter-like strokes.
                const int cell = x / 16;
                // Six cells of 16 px, with the strokes in the middle 32 of the 48 rows.
                const int lx = x % 16, ly = y - 8;
                // Every cell has a stem 3 px wide; the cell number adds a top bar (even cells), a
                // diagonal (1 and 4) or a foot (2 and 5). That makes the six glyphs differ: cell 3
                // is a bare stem, while cell 4 has stem, bar and diagonal.
                dark = ly >= 0 && ly < 32 && ((lx < 3) || (cell % 2 == 0 && ly < 3) || (cell % 3 == 1 && std::abs(lx - ly / 2) < 2) || (cell % 3 == 2 && ly > 28));
            } else {
                // Blobs.
                dark = Smooth(x / 6.0, y / 6.0, 77) > 0.1;
            }
            if (dark)
                for (int c = 0; c < 3; ++c) m.pixels[3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) + static_cast<std::size_t>(c)] = 0;
        }
    return m;
}

// Indexed by the same number as the marks. They hold no quotes or backslashes, so they pass
// through the shell and the JSON output unchanged and can be compared byte for byte.
const char* const kTexts[] = {"https://example.org/p/4821", "Dotveil 2027-01-04 #17", "PRINT 00042 OF 00100"};

// ---------------------------------------------------------------- classes

struct Copy {
    Rgb picture;
    bool jpeg = false;
    // Read only when jpeg is true; Png passes 0.
    int quality = 90;
};

struct Class {
    std::string name;
    // Called by several workers at once, so an attack takes its randomness from the seed alone and
    // keeps no state between calls.
    std::function<Copy(const Rgb&, std::uint64_t)> attack;
};

Copy Png(Rgb p) { return {std::move(p), false, 0}; }

Copy Photo(const Rgb& p, camera::Preset preset, std::uint64_t seed, const std::vector<Rgb>& backgrounds) {
    const camera::Shot shot = camera::DrawShot(preset, p.width, p.height, seed);
    // The background follows from the seed, so a repeated run puts the same picture behind the
    // copy. The pointer refers into backgrounds, which has to outlive the call.
    const Rgb* background = backgrounds.empty() ? nullptr : &backgrounds[seed % backgrounds.size()];
    return {camera::TakePhoto(p, shot, background), true, shot.jpegQuality};
}

// The photo classes hold a reference to backgrounds, so it must live as long as the returned list.
// A class's position is its number for --classes and part of its seeds; a new class belongs at the
// end, or the later ones change number and results.
std::vector<Class> Classes(const std::vector<Rgb>& backgrounds) {
    std::vector<Class> c;
    c.push_back({"none", [](const Rgb& p, std::uint64_t) { return Png(p); }});
    c.push_back({"phone photo (1.5-2.5, tilt <= 5, blur, light, table)",
                 [&backgrounds](const Rgb& p, std::uint64_t s) { return Photo(p, camera::Preset::Phone, s, backgrounds); }});
    c.push_back({"phone photo, flat-on, no blur", [&backgrounds](const Rgb& p, std::uint64_t s) { return Photo(p, camera::Preset::FlatSharp, s, backgrounds); }});
    c.push_back({"phone photo, tilt 5-10, in focus", [&backgrounds](const Rgb& p, std::uint64_t s) { return Photo(p, camera::Preset::TiltedSharp, s, backgrounds); }});
    // The angle is fixed per class and the direction of the tilt axis comes from the seed. t is
    // captured by value because the loop variable is gone when the attack runs.
    for (const double t : {1.0, 3.0, 5.0}) {
        c.push_back({"perspective tilt " + std::to_string(static_cast<int>(t)) + " deg", [t](const Rgb& p, std::uint64_t s) {
                         return Png(Tilt(p, t, Random(s).Uniform(0, 360)));
                     }});
    }
    c.push_back({"one axis stretched 8 %", [](const Rgb& p, std::uint64_t s) {
                     // The seeds of neighbouring cover and mark pairs differ by 7, so for one kind
                     // of task the stretched axis alternates.
                     const bool across = s % 2 == 0;
                     const double k = 1.08;
                     return Png(Warp(p, across ? static_cast<int>(p.width * k) : p.width, across ? p.height : static_cast<int>(p.height * k), Filter::Bilinear,
                                     [&](double x, double y, double& u, double& v) {
                                         u = across ? (x + 0.5) / k - 0.5 : x;
                                         v = across ? y : (y + 0.5) / k - 0.5;
                                     }));
                 }});
    c.push_back({"shear 2 %", [](const Rgb& p, std::uint64_t) {
                     // The bottom row moves right by 2 % of the height, so the canvas is widened
                     // to hold it: at height 750 by 16 columns, for a shift of 14.98 px.
                     return Png(Warp(p, p.width + p.height / 50 + 1, p.height, Filter::Bilinear, [&](double x, double y, double& u, double& v) {
                         u = x - 0.02 * y;
                         v = y;
                     }));
                 }});
    c.push_back({"enlarged 3x bilinear", [](const Rgb& p, std::uint64_t) { return Png(Resize(p, 3, Filter::Bilinear)); }});
    c.push_back({"enlarged 3x Lanczos", [](const Rgb& p, std::uint64_t) { return Png(Resize(p, 3, Filter::Lanczos)); }});
    for (const double s : {0.7, 0.8, 0.85, 0.9}) {
        char name[64];
        // Formatted by hand, as std::to_string would print six decimals. The buffer is copied into
        // the class's std::string before it goes out of scope.
        std::snprintf(name, sizeof name, "downscaled %.2f bilinear", s);
        c.push_back({name, [s](const Rgb& p, std::uint64_t) { return Png(Resize(p, s, Filter::Bilinear)); }});
    }
    c.push_back({"downscaled 0.75 area", [](const Rgb& p, std::uint64_t) { return Png(ResizeArea(p, 0.75)); }});
    c.push_back({"print-and-scan, twice", [](const Rgb& p, std::uint64_t s) {
                     Random r(s);
                     const Rgb once = PrintScan(p, r.Uniform(1.2, 1.6), r.Uniform(-3, 3), s);
                     // The second pass prints the whole first scan, border and tone included:
                     // paper that was 255 is 240 after one pass and about 225 after two. Its seed
                     // s + 1 gives it different noise.
                     return Png(PrintScan(once, r.Uniform(1.2, 1.6), r.Uniform(-3, 3), s + 1));
                 }});
    c.push_back({"random bending 2 px", [](const Rgb& p, std::uint64_t s) {
                     return Png(Warp(p, p.width, p.height, Filter::Bilinear, [&](double x, double y, double& u, double& v) {
                         // Displaces each point by at most 2 px, varying slowly over a lattice of
                         // 180 px. The offset 99 gives the vertical shift a noise field of its
                         // own.
                         u = x + 2 * Smooth(x / 180, y / 180, s);
                         v = y + 2 * Smooth(x / 180, y / 180, s + 99);
                     }));
                 }});
    c.push_back({"median 3x3", [](const Rgb& p, std::uint64_t) { return Png(Median3(p)); }});
    for (const double a : {0.05, 0.1, 0.15}) {
        char name[64];
        std::snprintf(name, sizeof name, "rotation %.2f deg", a);
        c.push_back({name, [a](const Rgb& p, std::uint64_t) {
                         // The turn is tiny but adds up with distance: 0.15 degrees moves a point
                         // 500 px from the centre by 1.3 px. The canvas keeps its size, so the
                         // corners that turn in are white.
                         const double t = a * std::numbers::pi / 180, cs = std::cos(t), sn = std::sin(t);
                         const double cx = (p.width - 1) / 2.0, cy = (p.height - 1) / 2.0;
                         return Png(Warp(p, p.width, p.height, Filter::Bilinear, [&](double x, double y, double& u, double& v) {
                             u = cx + cs * (x - cx) + sn * (y - cy);
                             v = cy - sn * (x - cx) + cs * (y - cy);
                         }));
                     }});
    }
    c.push_back({"a row and a column dropped in every 50", [](const Rgb& p, std::uint64_t s) { return Png(DropLines(p, 50, static_cast<int>(s % 50))); }});
    return c;
}

// ---------------------------------------------------------------- running

std::string Run(const std::string& command) {
    std::string out;
    // popen goes through the shell, which is why callers wrap paths and texts in Quote. Only
    // standard output is collected.
    std::FILE* pipe = popen(command.c_str(), "r");
    // An empty string also stands for a command that couldn't be started; Found and TextOf read it
    // as nothing found.
    if (pipe == nullptr) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // Waits for the command to end, so a file written by embed is complete when Run returns.
    pclose(pipe);
    return out;
}

std::string Quote(const std::string& s) { return "'" + s + "'"; }

// Matches the output literally, including the single space after the colon; another JSON layout
// would count as not found.
bool Found(const std::string& json) { return json.find("\"decision\": \"found\"") != std::string::npos; }

// The text of extract --text --json, or "" when null.
std::string TextOf(const std::string& json) {
    // The key includes the opening quote of the value, so a null doesn't match it.
    const std::string key = "\"text\": \"";
    const std::size_t at = json.find(key);
    if (at == std::string::npos) return "";
    const std::size_t end = json.find('"', at + key.size());
    // In {"text": "abc"} the key is found at 1 and is 9 long, and the closing quote is at 13,
    // which leaves 13 - 1 - 9 = 3 characters.
    return json.substr(at + key.size(), end - at - key.size());
}

// Used twice: each task counts into one of its own, then adds it to the total of the class under
// the mutex. A new counter also needs its line in that merge.
struct Tally {
    int marks = 0, marksFound = 0;
    int texts = 0, textsExact = 0, textsWrong = 0;
    int unrelated = 0, unrelatedFound = 0;  // unmarked or other-marked, checked against a mark
    int unmarkedTexts = 0, unmarkedTextsGiven = 0;
    double seconds = 0;
};

// For camera_speed.sh: in DIR, cover.png (COVER with its long side at 1600),
// mark.png, cover4032.png (COVER at 4032 x 3024), and, once CLI has marked
// them (marked.png), photo.jpg: a flat-on phone photo of marked.png that
// fills a 4032 x 3024 frame.
int MakeSpeedFiles(const std::string& coverPath, const fs::path& dir, const std::string& cli) {
    Rgb cover;
    if (!Load(coverPath, cover)) return 1;
    fs::create_directories(dir);
    // Also enlarges a cover whose long side is below 1600.
    const Rgb small = Resize(cover, 1600.0 / std::max(cover.width, cover.height), Filter::Bicubic);
    SavePng((dir / "cover.png").string(), small);
    SavePng((dir / "mark.png").string(), Mark(0));
    // Width and height are scaled separately, so a cover that isn't 4:3 is stretched to fit.
    const double sx = 4032.0 / cover.width, sy = 3024.0 / cover.height;
    SavePng((dir / "cover4032.png").string(), Warp(cover, 4032, 3024, Filter::Bicubic, [&](double x, double y, double& u, double& v) {
                u = (x + 0.5) / sx - 0.5;
                v = (y + 0.5) / sy - 0.5;
            }));
    // Needs cover.png and mark.png on disk, and must finish before marked.png is loaded below.
    Run(Quote(cli) + " embed " + Quote((dir / "cover.png").string()) + " " + Quote((dir / "mark.png").string()) + " " + Quote((dir / "marked.png").string()));
    Rgb marked;
    if (!Load((dir / "marked.png").string(), marked)) return 1;
    // The fixed seed makes the same photograph on every run.
    camera::Shot shot = camera::DrawShot(camera::Preset::FlatSharp, marked.width, marked.height, 2);
    shot.frameWidth = 4032;
    shot.frameHeight = 3024;
    shot.centreX = shot.centreY = 0.5;
    const double page = 1 + 2 * shot.marginFraction;
    // The page with its margins on both sides may fill at most 90 % of the frame either way, and
    // the density is capped at 2. For a marked picture of 1600 x 1200, a marginFraction of 0.1
    // would give 0.9 * 4032 / (1600 * 1.2) = 1.89.
    shot.density = std::min({2.0, 0.9 * 4032 / (marked.width * page), 0.9 * 3024 / (marked.height * page)});
    return camera::WriteJpeg((dir / "photo.jpg").string(), camera::TakePhoto(marked, shot), shot.jpegQuality) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Checked first, because five arguments would also pass as a normal run.
    if (argc == 5 && std::string(argv[1]) == "--make-speed-files") return MakeSpeedFiles(argv[2], argv[3], argv[4]);
    if (argc < 4) {
        std::fprintf(stderr, "usage: dotveil_attack_table CLI PHOTOS WORK [--jobs N] [--classes A,B] [--covers N]\n");
        return 2;
    }
    const std::string cli = argv[1];
    const fs::path photos = argv[2], work = argv[3];
    int jobs = 3;
    // Nine is the full set: six photographs and three scenes.
    int coverCount = 9;
    std::vector<std::string> only;
    // Options come in pairs of name and value. An unknown name is skipped together with its value,
    // and a last name without a value is ignored.
    for (int i = 4; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--jobs") jobs = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--covers") coverCount = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--classes") {
            std::string list = argv[i + 1];
            // Splits at the commas: for "0,12" the first round takes "0" and sets p to 2, the
            // second finds no comma, takes the rest "12" and ends the loop by setting p to npos.
            for (std::size_t p = 0; p != std::string::npos;) {
                const std::size_t q = list.find(',', p);
                only.push_back(list.substr(p, q == std::string::npos ? q : q - p));
                p = q == std::string::npos ? q : q + 1;
            }
        }
    }
    // Must come before the first SavePng, which writes into this folder.
    fs::create_directories(work);

    // Covers: the photographs with the long side brought to 1000 (bicubic),
    // and three generated scenes; the photographs also serve as backgrounds.
    std::vector<Rgb> covers, backgrounds;
    const char* const kPhotos[] = {"astronaut.png", "coffee.png", "chelsea.png", "motorcycle_left.png", "rocket.jpg", "retina.jpg"};
    // All six photographs are required, even when --covers selects fewer. Their order fixes the
    // cover numbers.
    for (const char* name : kPhotos) {
        Rgb p;
        if (!Load((photos / name).string(), p)) {
            std::fprintf(stderr, "dotveil_attack_table: cannot read %s\n", (photos / name).c_str());
            return 1;
        }
        // Backgrounds keep their original size, and --covers doesn't reduce them.
        backgrounds.push_back(p);
        covers.push_back(Resize(p, 1000.0 / std::max(p.width, p.height), Filter::Bicubic));
    }
    for (int k = 0; k < 3; ++k) covers.push_back(Scene(k, k == 1 ? 800 : 1000, k == 2 ? 1000 : 750, 1000 + static_cast<std::uint64_t>(k)));
    // Spread the selection over both kinds.
    if (coverCount < static_cast<int>(covers.size())) {
        std::vector<Rgb> kept;
        // Takes evenly spaced covers: with 3 of 9 these are 0, 3 and 6, two photographs and the
        // first scene. Cover numbers, and with them the seeds, are then counted within this
        // selection.
        for (int k = 0; k < coverCount; ++k) kept.push_back(covers[static_cast<std::size_t>(k * static_cast<int>(covers.size()) / coverCount)]);
        covers = std::move(kept);
    }
    // markedFiles and textFiles are filled cover by cover with three entries each, so the file for
    // cover k and mark m is at k * 3 + m. The workers rely on this order.
    std::vector<std::string> coverFiles, markFiles, markedFiles, textFiles;
    for (std::size_t k = 0; k < covers.size(); ++k) {
        coverFiles.push_back((work / ("cover" + std::to_string(k) + ".png")).string());
        SavePng(coverFiles.back(), covers[k]);
    }
    for (int m = 0; m < 3; ++m) {
        markFiles.push_back((work / ("mark" + std::to_string(m) + ".png")).string());
        SavePng(markFiles.back(), Mark(m));
    }
    for (std::size_t k = 0; k < covers.size(); ++k) {
        for (int m = 0; m < 3; ++m) {
            markedFiles.push_back((work / ("marked" + std::to_string(k) + "_" + std::to_string(m) + ".png")).string());
            Run(Quote(cli) + " embed " + Quote(coverFiles[k]) + " " + Quote(markFiles[static_cast<std::size_t>(m)]) + " " + Quote(markedFiles.back()));
            textFiles.push_back((work / ("text" + std::to_string(k) + "_" + std::to_string(m) + ".png")).string());
            Run(Quote(cli) + " embed --text " + Quote(kTexts[m]) + " " + Quote(coverFiles[k]) + " " + Quote(textFiles.back()));
        }
    }
    auto loadAll = [](const std::vector<std::string>& files) {
        // Sized in advance so that an unreadable file doesn't shift the ones after it.
        std::vector<Rgb> out(files.size());
        for (std::size_t k = 0; k < files.size(); ++k)
            if (!Load(files[k], out[k])) std::fprintf(stderr, "dotveil_attack_table: cannot read %s\n", files[k].c_str());
        return out;
    };
    // Loaded once, before the workers start, which then share them read-only.
    const std::vector<Rgb> marked = loadAll(markedFiles), texted = loadAll(textFiles);

    const std::vector<Class> classes = Classes(backgrounds);
    std::printf("| copy | marks found | texts exact | wrong texts | unrelated found | unmarked texts | s per copy |\n|---|---|---|---|---|---|---|\n");
    std::fflush(stdout);
    for (std::size_t ci = 0; ci < classes.size(); ++ci) {
        const Class& cls = classes[ci];
        // Compares numbers as text, so "01" selects nothing. A class run alone keeps its number
        // and therefore its seeds.
        if (!only.empty() && std::find(only.begin(), only.end(), std::to_string(ci)) == only.end()) continue;
        // Tasks: (kind, cover, mark): 0 marked, 1 texted, 2 unmarked.
        struct Task {
            int kind;
            std::size_t cover;
            int mark;
        };
        // Seven tasks per cover: three marked, three with a text, one unmarked. Nine covers make
        // 63 copies per class.
        std::vector<Task> tasks;
        for (std::size_t k = 0; k < covers.size(); ++k) {
            for (int m = 0; m < 3; ++m) {
                tasks.push_back({0, k, m});
                tasks.push_back({1, k, m});
            }
            // The mark 0 is only a filler here that enters the index and the seed; this copy is
            // checked against all three marks.
            tasks.push_back({2, k, 0});
        }
        Tally tally;
        std::mutex mutex;
        std::atomic<std::size_t> next{0};
        auto worker = [&] {
            const ScopedThreadLimit limit(2);
            // The atomic increment hands each task to exactly one worker, and a worker stops at
            // the first number past the end.
            for (std::size_t t; (t = next++) < tasks.size();) {
                const Task& task = tasks[t];
                const std::size_t index = task.cover * 3 + static_cast<std::size_t>(task.mark);
                const Rgb& source = task.kind == 0 ? marked[index] : task.kind == 1 ? texted[index] : covers[task.cover];
                // Built from class, cover, mark and kind, not from the thread, so --jobs doesn't
                // change the attacks. Kind is below 7 and index * 7 far below 100003, so no two
                // tasks share a seed. Class 2, cover 1, mark 0, kind 1 gives 200006 + 21 + 1 + 1 =
                // 200029.
                const std::uint64_t seed = ci * 100003 + index * 7 + static_cast<std::uint64_t>(task.kind) + 1;
                const Copy copy = cls.attack(source, seed);
                // The task number keeps the files of parallel workers apart.
                const std::string file = (work / ("copy" + std::to_string(t) + (copy.jpeg ? ".jpg" : ".png"))).string();
                if (copy.jpeg) camera::WriteJpeg(file, copy.picture, copy.quality);
                else SavePng(file, copy.picture);
                // The clock starts after the attack and the writing of the copy, so only the
                // extract commands are timed, including their start-up.
                const auto start = std::chrono::steady_clock::now();
                int checks = 0;
                Tally mine;
                auto extract = [&](const std::string& options) {
                    ++checks;
                    return Run(Quote(cli) + " extract " + Quote(file) + " " + options + " --json 2>/dev/null");
                };
                if (task.kind == 0) {
                    ++mine.marks;
                    mine.marksFound += Found(extract("--mark " + Quote(markFiles[static_cast<std::size_t>(task.mark)])));
                    // Another mark on the same copy must not be found.
                    ++mine.unrelated;
                    // Mark 2 wraps round to mark 0.
                    mine.unrelatedFound += Found(extract("--mark " + Quote(markFiles[static_cast<std::size_t>((task.mark + 1) % 3)])));
                } else if (task.kind == 1) {
                    ++mine.texts;
                    const std::string text = TextOf(extract("--text"));
                    mine.textsExact += text == kTexts[task.mark];
                    // An empty text is neither exact nor wrong, so the two counts can add up to
                    // less than texts.
                    mine.textsWrong += !text.empty() && text != kTexts[task.mark];
                } else {
                    // With the single check per marked copy, this makes 27 + 27 = 54 unrelated
                    // checks per class for nine covers.
                    for (int m = 0; m < 3; ++m) {
                        ++mine.unrelated;
                        mine.unrelatedFound += Found(extract("--mark " + Quote(markFiles[static_cast<std::size_t>(m)])));
                    }
                    ++mine.unmarkedTexts;
                    mine.unmarkedTextsGiven += !TextOf(extract("--text")).empty();
                }
                const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                // Comes after the last extract and after the time is taken.
                fs::remove(file);
                // The lock covers only the adding up; the slow extract calls run outside it.
                const std::lock_guard lock(mutex);
                tally.marks += mine.marks;
                tally.marksFound += mine.marksFound;
                tally.texts += mine.texts;
                tally.textsExact += mine.textsExact;
                tally.textsWrong += mine.textsWrong;
                tally.unrelated += mine.unrelated;
                tally.unrelatedFound += mine.unrelatedFound;
                tally.unmarkedTexts += mine.unmarkedTexts;
                tally.unmarkedTextsGiven += mine.unmarkedTextsGiven;
                // Two checks for a marked copy, one for a text, four for an unmarked one. Dividing
                // here gives each copy the same weight in the printed mean, however many commands
                // it took.
                tally.seconds += seconds / checks;
            }
        };
        std::vector<std::thread> threads;
        for (int j = 0; j < jobs; ++j) threads.emplace_back(worker);
        // After the joins tally can be read without the lock, and nothing refers to the locals of
        // this round any more.
        for (std::thread& t : threads) t.join();
        std::printf("| %zu %s | %d/%d | %d/%d | %d | %d/%d | %d/%d | %.2f |\n", ci, cls.name.c_str(), tally.marksFound, tally.marks, tally.textsExact,
                    tally.texts, tally.textsWrong, tally.unrelatedFound, tally.unrelated, tally.unmarkedTextsGiven, tally.unmarkedTexts,
                    tally.seconds / static_cast<double>(tasks.size()));
        // Shows each row as soon as its class is done, even when the output goes to a file or a
        // pipe.
        std::fflush(stdout);
    }
    return 0;
}
