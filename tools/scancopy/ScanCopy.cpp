// dotveil_scan_copy IN OUT [DENSITY [SKEW_DEGREES [SEED]]]: a simulated print
// and scan of a picture, for trying extract's registration by hand. The
// model: ink spread (a Gaussian of 0.3 picture pixels), a scan at DENSITY
// scan pixels per picture pixel (default 1.5) with the page turned by
// SKEW_DEGREES (default 2) on white paper, the scanner's optics (0.5 scan
// pixels), a tone curve that lifts the blacks and dims the whites, and
// sensor noise (3 levels). Writes PNG.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "image/Dib.h"
#include "image/DibWriters.h"
#include "image/ImageInput.h"
#include "image/RgbRaster.h"

namespace {

using Plane = std::vector<float>;

// Blurs in place with a separable Gaussian: a row pass into tmp, then a column pass from tmp back
// into p, so neither pass reads samples it has already overwritten. The kernel reaches three
// sigmas, so sigma 0.3 gives radius 1 (three taps) and 0.5 gives radius 2 (five). Past the border
// the nearest edge sample is repeated.
void Blur(Plane& p, int width, int height, double sigma) {
    const int radius = static_cast<int>(std::ceil(3 * sigma));
    std::vector<float> k;
    float total = 0;
    for (int i = -radius; i <= radius; ++i) total += k.emplace_back(static_cast<float>(std::exp(-i * i / (2 * sigma * sigma))));
    // Weights that sum to 1 keep flat areas at their level.
    for (float& v : k) v /= total;
    Plane tmp(p.size());
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            float s = 0;
            for (int i = -radius; i <= radius; ++i) s += k[static_cast<std::size_t>(i + radius)] * p[static_cast<std::size_t>(y * width + std::clamp(x + i, 0, width - 1))];
            tmp[static_cast<std::size_t>(y * width + x)] = s;
        }
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            float s = 0;
            for (int i = -radius; i <= radius; ++i) s += k[static_cast<std::size_t>(i + radius)] * tmp[static_cast<std::size_t>(std::clamp(y + i, 0, height - 1) * width + x)];
            p[static_cast<std::size_t>(y * width + x)] = s;
        }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: dotveil_scan_copy IN OUT [DENSITY [SKEW_DEGREES [SEED]]]\n");
        return 2;
    }
    const double density = argc > 3 ? std::stod(argv[3]) : 1.5;
    const double skew = (argc > 4 ? std::stod(argv[4]) : 2.0) * std::numbers::pi / 180;
    const unsigned seed = argc > 5 ? static_cast<unsigned>(std::stoul(argv[5])) : 1u;
    RgbImage image;
    if (!LoadImageFile(argv[1], image, DibLoadLimits{}).Ok()) {
        std::fprintf(stderr, "dotveil_scan_copy: cannot read %s\n", argv[1]);
        return 1;
    }
    const int w = image.width, h = image.height;
    const BYTE* rgb = image.pixels.get();
    Plane in[3];
    for (int c = 0; c < 3; ++c) {
        in[c].resize(static_cast<std::size_t>(w * h));
        // The pixels are interleaved with no row padding, so sample c of pixel i sits at 3 * i +
        // c.
        for (std::size_t i = 0; i < in[c].size(); ++i) in[c][i] = rgb[3 * i + static_cast<std::size_t>(c)];
        // Blurred before resampling, so sigma counts in picture pixels.
        Blur(in[c], w, h, 0.3);
    }
    const double cs = std::cos(skew), sn = std::sin(skew);
    // Eight picture pixels of bare paper on each side: 12 scan pixels at density 1.5.
    const int margin = static_cast<int>(std::ceil(8 * density));
    // The bounding box of the turned page, so no corner is cut off. A 100 x 100 picture at density
    // 1.5 without skew gives 150 + 2 * 12 = 174.
    const int W = static_cast<int>(std::ceil((std::abs(w * cs) + std::abs(h * sn)) * density)) + 2 * margin;
    const int H = static_cast<int>(std::ceil((std::abs(w * sn) + std::abs(h * cs)) * density)) + 2 * margin;
    Plane out[3];
    // Scan pixels that the loop below skips keep this white.
    for (Plane& p : out) p.assign(static_cast<std::size_t>(W * H), 255.0f);
    // Pixel centres lie on whole numbers, so the middle of four pixels is 1.5. Both middles
    // coincide, which makes the page turn about its centre.
    const double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0, ox = (W - 1) / 2.0, oy = (H - 1) / 2.0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            // Works backwards from each scan pixel to its place in the picture, undoing density
            // and then rotation, so the scan gets no holes.
            const double dx = (x - ox) / density, dy = (y - oy) / density;
            const double u = cx + cs * dx + sn * dy, v = cy - sn * dx + cs * dy;
            if (u < 0 || v < 0 || u > w - 1 || v > h - 1) continue;
            // Stops one short of the last pixel so that iu + 1 stays inside: u = w - 1 gives iu =
            // w - 2 and fu = 1. In a picture one pixel wide iu is 0, and at() clamps the
            // neighbour.
            const int iu = std::min(static_cast<int>(u), w - 2 < 0 ? 0 : w - 2), iv = std::min(static_cast<int>(v), h - 2 < 0 ? 0 : h - 2);
            const double fu = u - iu, fv = v - iv;
            for (int c = 0; c < 3; ++c) {
                auto at = [&](int xx, int yy) { return in[c][static_cast<std::size_t>(std::min(yy, h - 1) * w + std::min(xx, w - 1))]; };
                out[c][static_cast<std::size_t>(y * W + x)] = static_cast<float>((at(iu, iv) * (1 - fu) + at(iu + 1, iv) * fu) * (1 - fv) +
                                                                                 (at(iu, iv + 1) * (1 - fu) + at(iu + 1, iv + 1) * fu) * fv);
            }
        }
    // One generator serves all three channels in turn, so the order of the loops decides which
    // sample gets which noise value.
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 3.0f);
    std::vector<BYTE> scan(3 * static_cast<std::size_t>(W * H));
    for (int c = 0; c < 3; ++c) {
        // Blurred after resampling, so this sigma counts in scan pixels.
        Blur(out[c], W, H, 0.5);
        for (std::size_t i = 0; i < out[c].size(); ++i) {
            const double t = std::clamp(out[c][i] / 255.0, 0.0, 1.0);
            // Black lands at 18 and white at 240. The exponent darkens the middle: t = 0.5 gives
            // about 118 before noise.
            const double v = 18 + 222 * std::pow(t, 1.15) + noise(random);
            // Clamped before the cast, since noise can push a value out of the byte range and it
            // would wrap.
            scan[3 * i + static_cast<std::size_t>(c)] = static_cast<BYTE>(std::clamp(std::lround(v), 0L, 255L));
        }
    }
    if (!SaveDib(SaveTarget{argv[2], SaveFormat::Png}, RgbView::Packed(scan.data(), W, H)).Ok()) {
        std::fprintf(stderr, "dotveil_scan_copy: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
