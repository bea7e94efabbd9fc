// dotveil_camera_truth MARKED MARK [SEED [PRESET [SHIFT [SHIFTY [TRUTH-ONLY]]]]]: a registration
// measured against the camera model's true map. Takes the photo of MARKED
// as dotveil_camera_copy would (JPEG included), then prints
//  - the bit-error rate of the photo read along the true map (shifted by
//    SHIFT picture pixels each way, to see how the decoder bears a miss),
//  - per candidate the registration gives for MARK: its model, its
//    bit-error rate, and how far its map lies from the true one over a grid
//    of points on the picture (RMS, worst, and a coarse chart of the miss in
//    tenths of a picture pixel, the miss taken mod 2, which the vote cannot tell).
// TRUTH_CLEAN in the environment takes stages of the model away, one letter
// each: r roll, t tilt, k lens, o optics, i ink spread, n noise, d denoise,
// c colour blur, s sharpening, j JPEG (quality 100), 1 / 2 density 1 / 2.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "image/Dib.h"
#include "image/ImageInput.h"
#include "image/RgbRaster.h"
#include "tools/cameracopy/CameraModel.h"
#include "watermark/Decode.h"
#include "watermark/Detection.h"
#include "watermark/Registration.h"

namespace {

bool Load(const char* path, camera::Rgb& out) {
    RgbImage image;
    if (!LoadImageFile(path, image, DibLoadLimits{}).Ok()) return false;
    out.width = image.width;
    out.height = image.height;
    const std::size_t bytes = 3 * static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
    out.pixels.assign(image.pixels.get(), image.pixels.get() + bytes);
    return true;
}

double ErrorRate(const DecodedPlane& plane, const std::vector<BYTE>& markPlane, int mw, int mh) {
    const std::optional<FoldedPlane> folded = FoldPlaneToMark(plane, markPlane.data(), mw, mh);
    if (!folded) return 1;
    return CompareWithMark(plane, *folded, markPlane.data()).bitErrorRate;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: dotveil_camera_truth MARKED MARK [SEED [phone|flat|tilted|any [SHIFT]]]\n");
        return 2;
    }
    const std::uint64_t seed = argc > 3 ? std::stoull(argv[3]) : 1;
    const std::string presetName = argc > 4 ? argv[4] : "phone";
    const double extra = argc > 5 ? std::stod(argv[5]) : 0;
    const double extraY = argc > 6 ? std::stod(argv[6]) : extra;
    const bool truthOnly = argc > 7;
    camera::Preset preset = camera::Preset::Phone;
    if (presetName == "flat") preset = camera::Preset::FlatSharp;
    else if (presetName == "tilted") preset = camera::Preset::TiltedSharp;
    else if (presetName == "any") preset = camera::Preset::Any;
    camera::Rgb picture, mark;
    if (!Load(argv[1], picture) || !Load(argv[2], mark)) {
        std::fprintf(stderr, "dotveil_camera_truth: cannot read the pictures\n");
        return 1;
    }
    camera::Shot shot = camera::DrawShot(preset, picture.width, picture.height, seed);
    if (const char* clean = std::getenv("TRUTH_CLEAN")) {
        const std::string c = clean;
        if (c.find('r') != std::string::npos) shot.rollDegrees = 0;
        if (c.find('t') != std::string::npos) shot.tiltDegrees = 0;
        if (c.find('k') != std::string::npos) shot.k1 = 0;
        if (c.find('o') != std::string::npos) shot.opticsSigma = 0.05;
        if (c.find('i') != std::string::npos) shot.inkSpread = 0;
        if (c.find('n') != std::string::npos) { shot.fullWell = 1e9; shot.readNoise = 0; }
        if (c.find('d') != std::string::npos) shot.denoise = 0;
        if (c.find('c') != std::string::npos) shot.chromaBlur = 0;
        if (c.find('s') != std::string::npos) shot.sharpenAmount = 0;
        if (c.find('j') != std::string::npos) shot.jpegQuality = 100;
        if (c.find('1') != std::string::npos) shot.density = 1;
        if (c.find('2') != std::string::npos) shot.density = 2;
    }
    camera::Rgb photo;
    if (!camera::DecodeJpeg(camera::EncodeJpeg(camera::TakePhoto(picture, shot), shot.jpegQuality), photo)) return 1;
    const std::optional<std::vector<BYTE>> markPlane = MarkBitPlane(RgbView::Packed(mark.pixels.data(), mark.width, mark.height));
    if (!markPlane) return 1;
    const RgbView copy = RgbView::Packed(photo.pixels.data(), photo.width, photo.height);
    std::printf("shot: frame %dx%d density %.3f tilt %.2f roll %.2f k1 %.3f defocus %.2f motion %.2f jpeg %d\n", shot.frameWidth,
                shot.frameHeight, shot.density, shot.tiltDegrees, shot.rollDegrees, shot.k1, shot.defocusRadius, shot.motionLength,
                shot.jpegQuality);

    // Along the true map.
    {
        const int w = picture.width, h = picture.height;
        std::vector<BYTE> raster(3 * static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                double fx, fy;
                camera::FramePointOf(shot, w, h, x + extra, y + extraY, fx, fy);
                BYTE* out = raster.data() + 3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x));
                const int ix = static_cast<int>(std::floor(fx)), iy = static_cast<int>(std::floor(fy));
                if (ix < 0 || iy < 0 || ix + 1 >= photo.width || iy + 1 >= photo.height) {
                    out[0] = out[1] = out[2] = 255;
                    continue;
                }
                const double ax = fx - ix, ay = fy - iy;
                for (int c = 0; c < 3; ++c) {
                    auto at = [&](int i, int j) { return photo.pixels[3 * (static_cast<std::size_t>(j) * static_cast<std::size_t>(photo.width) + static_cast<std::size_t>(i)) + static_cast<std::size_t>(c)]; };
                    const double v = (at(ix, iy) * (1 - ax) + at(ix + 1, iy) * ax) * (1 - ay) + (at(ix, iy + 1) * (1 - ax) + at(ix + 1, iy + 1) * ax) * ay;
                    out[c] = static_cast<BYTE>(std::lround(v));
                }
            }
        const DecodedPlane plain = DecodeBlocks(RgbView::Packed(raster.data(), w, h));
        // The same in linear light, each channel stretched between its 1st
        // and 99th percentiles: what a tone map can give at best.
        for (int c = 0; c < 3; ++c) {
            std::vector<double> values;
            for (std::size_t i = static_cast<std::size_t>(c); i < raster.size(); i += 3) {
                const double v = raster[i] / 255.0;
                values.push_back(v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
            }
            std::vector<double> sorted = values;
            std::sort(sorted.begin(), sorted.end());
            const double lo = sorted[sorted.size() / 100], hi = sorted[sorted.size() * 99 / 100];
            for (std::size_t n = 0; n < values.size(); ++n)
                raster[3 * n + static_cast<std::size_t>(c)] = static_cast<BYTE>(std::clamp(std::lround(255.0 * (values[n] - lo) / std::max(1e-6, hi - lo)), 0L, 255L));
        }
        const DecodedPlane toned = DecodeBlocks(RgbView::Packed(raster.data(), w, h));
        std::printf("true map (shift %.2f, %.2f): bit-error rate %.3f as it is, %.3f in linear light\n", extra, extraY,
                    ErrorRate(plain, *markPlane, mark.width, mark.height), ErrorRate(toned, *markPlane, mark.width, mark.height));
    }

    if (truthOnly) return 0;
    RegisterTarget target;
    target.markPlane = markPlane->data();
    target.markWidth = mark.width;
    target.markHeight = mark.height;
    const RegisterDecodeResult result = RegisterAndDecode(copy, target);
    std::printf("registration: %zu candidates, %d lattices\n", result.candidates.size(), result.latticesSearched);
    for (std::size_t k = 0; k < result.candidates.size(); ++k) {
        const RegisteredDecode& c = result.candidates[k];
        const Registration& r = c.registration;
        auto mapped = [&](double x, double y, double& cx, double& cy) {
            if (r.local) {
                r.local->Apply(x, y, cx, cy);
            } else {
                cx = r.map.a[0][0] * x + r.map.a[0][1] * y + r.map.t[0];
                cy = r.map.a[1][0] * x + r.map.a[1][1] * y + r.map.t[1];
            }
        };
        // Frame point -> copy -> picture, on a grid over the frame; kept where
        // the picture point lies on the picture.
        constexpr int kGrid = 24;
        struct Sample {
            double x, y, u, v;
        };
        std::vector<Sample> samples;
        for (int j = 0; j <= kGrid; ++j)
            for (int i = 0; i <= kGrid; ++i) {
                const double x = (r.width - 1) * i / double(kGrid), y = (r.height - 1) * j / double(kGrid);
                double cx, cy, u, v;
                mapped(x, y, cx, cy);
                if (!camera::PicturePointOf(shot, picture.width, picture.height, cx, cy, u, v)) continue;
                if (u < 4 || v < 4 || u > picture.width - 5 || v > picture.height - 5) continue;
                samples.push_back({x, y, u, v});
            }
        if (samples.size() < 3) {
            std::printf("  %zu %s ber %.3f: off the picture\n", k, RegistrationModelName(r.Model()), c.errors ? c.errors->bitErrorRate : 1.0);
            continue;
        }
        // The turn: the frame's axes against the picture's, from the centre's neighbourhood.
        double x0 = r.width / 2.0, y0 = r.height / 2.0, cx, cy, u0, v0, u1, v1, u2, v2;
        mapped(x0, y0, cx, cy);
        camera::PicturePointOf(shot, picture.width, picture.height, cx, cy, u0, v0);
        mapped(x0 + 8, y0, cx, cy);
        camera::PicturePointOf(shot, picture.width, picture.height, cx, cy, u1, v1);
        mapped(x0, y0 + 8, cx, cy);
        camera::PicturePointOf(shot, picture.width, picture.height, cx, cy, u2, v2);
        const int p00 = static_cast<int>(std::lround((u1 - u0) / 8)), p10 = static_cast<int>(std::lround((v1 - v0) / 8));
        const int p01 = static_cast<int>(std::lround((u2 - u0) / 8)), p11 = static_cast<int>(std::lround((v2 - v0) / 8));
        // The offset: the median of u - P x, its whole part dropped.
        std::vector<double> dx, dy;
        for (const Sample& s : samples) {
            dx.push_back(s.u - (p00 * s.x + p01 * s.y));
            dy.push_back(s.v - (p10 * s.x + p11 * s.y));
        }
        std::vector<double> sx = dx, sy = dy;
        std::nth_element(sx.begin(), sx.begin() + static_cast<std::ptrdiff_t>(sx.size() / 2), sx.end());
        std::nth_element(sy.begin(), sy.begin() + static_cast<std::ptrdiff_t>(sy.size() / 2), sy.end());
        const double ox = std::round(sx[sx.size() / 2]), oy = std::round(sy[sy.size() / 2]);
        // The miss taken mod 2 each way (the vote cannot tell 2 pixels apart).
        auto mod2 = [](double v) { return v - 2 * std::round(v / 2); };
        double sum = 0, worst = 0, cmx = 0, cmy = 0;
        std::vector<double> chart(static_cast<std::size_t>((kGrid / 4 + 1) * (kGrid / 4 + 1)), -1);
        for (std::size_t n = 0; n < samples.size(); ++n) {
            const double ex = mod2(dx[n] - ox), ey = mod2(dy[n] - oy);
            cmx += ex;
            cmy += ey;
            const double e = std::hypot(ex, ey);
            sum += e * e;
            worst = std::max(worst, e);
            const Sample& s = samples[n];
            const int gi = static_cast<int>(std::lround(s.x / (r.width - 1) * kGrid)), gj = static_cast<int>(std::lround(s.y / (r.height - 1) * kGrid));
            if (gi % 4 == 0 && gj % 4 == 0) chart[static_cast<std::size_t>((gj / 4) * (kGrid / 4 + 1) + gi / 4)] = e;
        }
        std::printf("  %zu %-10s ber %.3f  turn [%d %d; %d %d]  miss rms %.2f worst %.2f mean (%.2f, %.2f)  residual %.2f/%.2f\n", k,
                    RegistrationModelName(r.Model()), c.errors ? c.errors->bitErrorRate : 1.0, p00, p01, p10, p11,
                    std::sqrt(sum / static_cast<double>(samples.size())), worst, cmx / static_cast<double>(samples.size()),
                    cmy / static_cast<double>(samples.size()), r.residualPixels, r.worstResidualPixels);
        for (int j = 0; j <= kGrid / 4; ++j) {
            std::printf("     ");
            for (int i = 0; i <= kGrid / 4; ++i) {
                const double e = chart[static_cast<std::size_t>(j * (kGrid / 4 + 1) + i)];
                if (e < 0) std::printf("  .");
                else std::printf(" %2d", static_cast<int>(std::min(99.0, std::round(10 * e))));
            }
            std::printf("\n");
        }
    }
    return 0;
}
