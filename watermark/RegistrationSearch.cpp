// The registration's search by the decoder's vote: one region's shift of
// the embedding grid, and the refinement over widening rings of regions.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <complex>
#include <cstdint>
#include <numbers>
#include <vector>

#include "image/Parallel.h"
#include "watermark/Decode.h"
#include "watermark/RegistrationInternal.h"

namespace registration {

namespace {

struct Vec {
    double x = 0;
    double y = 0;
};

// std::fmod keeps the sign of its first argument, so a negative remainder gets one period added:
// Mod(-1, 4) is 3.
double Mod(double value, double period) {
    const double r = std::fmod(value, period);
    return r < 0 ? r + period : r;
}

}  // namespace

// The grid repeats every 4 pixels, so shifts that differ by 4 are the same; this picks the one in
// (-2, 2]. 3.5 becomes -0.5, while 2 stays 2.
double Unwrap(double value) {
    double r = Mod(value, 4.0);
    return r > 2 ? r - 4 : r;
}

// Resamples the region at steps x steps fractional positions, takes the whole-pixel offset from
// the unshifted raster, then scores the fractions around it by decoding. x0 and y0 go into the
// result, so shifts of different regions refer to one frame origin and can be fitted together.
// steps must not exceed 5, because votes holds 5 x 5 entries.
RegionShift SearchRegion(const GreyCopy& copy, const AffineMap& map, LONG x0, LONG y0, LONG side, int steps) {
    const std::size_t bytes = 3 * static_cast<std::size_t>(side) * static_cast<std::size_t>(side);
    std::vector<BYTE> rasters(bytes * static_cast<std::size_t>(steps * steps));
    auto raster = [&](int qx, int qy) { return rasters.data() + bytes * static_cast<std::size_t>(qy * steps + qx); };
    for (int qy = 0; qy < steps; ++qy)
        for (int qx = 0; qx < steps; ++qx)
            ResampleGreyRegion(copy, map, x0 + static_cast<double>(qx) / steps, y0 + static_cast<double>(qy) / steps,
                               side, side, raster(qx, qy));
    const GridOffset o = FindGridOffset(RgbView::Packed(raster(0, 0), side, side));
    // The vote at o + (a, b) / steps for a, b in -steps/2 .. steps/2: the
    // true shift lies within half a pixel of the best whole one.
    const int reach = steps / 2;
    double votes[5][5] = {};
    int ba = -reach, bb = -reach;
    for (int b = -reach; b <= reach; ++b)
        for (int a = -reach; a <= reach; ++a) {
            // A negative fraction borrows the raster sampled further on: with steps 2, a = -1
            // reads the one at +1/2, where a grid at o.dx - 1/2 appears at o.dx - 1. Adding 4 and
            // masking with 3 turns an offset of -1 into 3.
            const int qx = (a + steps) % steps;
            const int qy = (b + steps) % steps;
            const GridOffset at{(o.dx + (a < 0 && qx != 0 ? -1 : 0) + 4) & 3, (o.dy + (b < 0 && qy != 0 ? -1 : 0) + 4) & 3};
            const double v = MeanStrength(DecodeBlocksAt(RgbView::Packed(raster(qx, qy), side, side), at));
            votes[b + reach][a + reach] = v;
            if (v > votes[bb + reach][ba + reach]) {
                ba = a;
                bb = b;
            }
        }
    // Peak of the parabola through three neighbouring votes, in steps from the middle one: 0.6,
    // 0.8, 0.7 give a curve of -0.3 and an offset of about +0.17. Without a downward curve there
    // is no peak to find and the middle stays.
    auto vertex = [](double minus, double mid, double plus) {
        const double curve = minus - 2 * mid + plus;
        return curve < 0 ? std::clamp(0.5 * (minus - plus) / curve, -0.5, 0.5) : 0.0;
    };
    double fa = ba, fb = bb;
    // A best vote on the table's border lacks a neighbour on one side, so that axis stays
    // unrefined.
    if (ba > -reach && ba < reach) fa += vertex(votes[bb + reach][ba + reach - 1], votes[bb + reach][ba + reach], votes[bb + reach][ba + reach + 1]);
    if (bb > -reach && bb < reach) fb += vertex(votes[bb + reach - 1][ba + reach], votes[bb + reach][ba + reach], votes[bb + reach + 1][ba + reach]);
    return {Unwrap(x0 + o.dx + fa / steps), Unwrap(y0 + o.dy + fb / steps), votes[bb + reach][ba + reach]};
}

// Measures the phase of a pattern alternating from row to row of the frame, by correlating a
// window of the copy around frame point (x, y) with that one frequency, without resampling. On
// success row holds the pattern's start modulo 2, within [-1, 1]; on false it is not written.
bool PilotRowPhase(const GreyCopy& copy, const AffineMap& map, double x, double y, LONG side, double& row) {
    const auto& a = map.a;
    const double det = a[0][0] * a[1][1] - a[0][1] * a[1][0];
    if (!(std::abs(det) > 1e-9)) return false;
    // f = A^-T (0, 1/2): the line's frequency in the copy.
    const double fx = -0.5 * a[1][0] / det, fy = 0.5 * a[0][0] / det;
    const double qcx = a[0][0] * x + a[0][1] * y + map.t[0], qcy = a[1][0] * x + a[1][1] * y + map.t[1];
    // The root of the determinant is the map's mean scale, so the window covers about side x side
    // frame pixels: side 128 at scale 0.5 gives half = 32.
    const double half = 0.5 * static_cast<double>(side) * std::sqrt(std::abs(det));
    const LONG left = static_cast<LONG>(std::ceil(qcx - half)), right = static_cast<LONG>(std::floor(qcx + half));
    const LONG top = static_cast<LONG>(std::ceil(qcy - half)), bottom = static_cast<LONG>(std::floor(qcy + half));
    // The loops below index the copy's pixels unchecked, so the window must lie wholly inside it.
    if (left < 0 || top < 0 || right >= copy.width || bottom >= copy.height || right - left < 8 || bottom - top < 8) return false;
    // The window's weighted mean first, so the picture's own level leaks nothing.
    std::vector<double> wx(static_cast<std::size_t>(right - left + 1));
    // The weights fall from 1 at the centre to 0 at half; a hard edge would spread the picture's
    // own frequencies into the measured line.
    for (LONG i = left; i <= right; ++i)
        wx[static_cast<std::size_t>(i - left)] = 0.5 + 0.5 * std::cos(std::numbers::pi * (static_cast<double>(i) - qcx) / half);
    double sw = 0, sv = 0;
    for (LONG j = top; j <= bottom; ++j) {
        const double wy = 0.5 + 0.5 * std::cos(std::numbers::pi * (static_cast<double>(j) - qcy) / half);
        const BYTE* p = copy.grey.data() + static_cast<std::size_t>(j) * static_cast<std::size_t>(copy.width);
        for (LONG i = left; i <= right; ++i) {
            const double w = wy * wx[static_cast<std::size_t>(i - left)];
            sw += w;
            sv += w * p[i];
        }
    }
    if (!(sw > 0)) return false;
    const double mean = sv / sw;
    // The line and, for the noise around it, four frequencies a few bins off.
    const double bin = 1.0 / (2 * half);
    const double offsets[5][2] = {{0, 0}, {3 * bin, 0}, {-3 * bin, 0}, {0, 3 * bin}, {0, -3 * bin}};
    std::complex<double> sums[5];
    for (int k = 0; k < 5; ++k) {
        const double gx = fx + offsets[k][0], gy = fy + offsets[k][1];
        const std::complex<double> step = std::polar(1.0, -2 * std::numbers::pi * gx);
        std::complex<double> total = 0;
        for (LONG j = top; j <= bottom; ++j) {
            const double wy = 0.5 + 0.5 * std::cos(std::numbers::pi * (static_cast<double>(j) - qcy) / half);
            const BYTE* p = copy.grey.data() + static_cast<std::size_t>(j) * static_cast<std::size_t>(copy.width);
            // Phase is counted from the window's centre, so the argument of the sum is the
            // pattern's phase at (x, y) itself. Starting turn afresh on each row keeps the
            // rounding of the repeated multiplication from piling up.
            std::complex<double> turn = std::polar(1.0, -2 * std::numbers::pi * (gx * (static_cast<double>(left) - qcx) + gy * (static_cast<double>(j) - qcy)));
            std::complex<double> line = 0;
            for (LONG i = left; i <= right; ++i) {
                line += (wx[static_cast<std::size_t>(i - left)] * (p[i] - mean)) * turn;
                turn *= step;
            }
            total += wy * line;
        }
        sums[k] = total;
    }
    double noise = 0;
    for (int k = 1; k < 5; ++k) noise += std::norm(sums[k]);
    noise /= 4;
    // std::norm is the squared magnitude, so 9 asks for three times the noise's amplitude. Sums
    // that are all zero fail as well, the comparison being strict.
    if (!(std::norm(sums[0]) > 9 * noise)) return false;
    // The rows' pattern is + cos(pi (y - y0)) for blocks starting at y0 at
    // every grey level (the even rows of a block hold more of its lit pixels).
    row = y - std::arg(sums[0]) / std::numbers::pi;
    // The pattern repeats every 2 rows, so the start is known only modulo 2: y = 64 with a phase
    // of pi / 2 gives 63.5, which folds to -0.5.
    row -= 2 * std::round(row / 2);
    return true;
}

AffineMap Shifted(const AffineMap& map, double sx, double sy) {
    AffineMap out = map;
    out.t[0] += map.a[0][0] * sx + map.a[0][1] * sy;
    out.t[1] += map.a[1][0] * sx + map.a[1][1] * sy;
    return out;
}

// Refine's clamps need a side no larger than the frame, or their upper bounds would turn negative.
LONG SearchSide(LONG width, LONG height, LONG wanted) { return std::min({wanted, width, height}); }

// Each ring measures the shift at count x count regions about the centre, fits an affine
// correction and folds it into the map the next ring measures with. Narrow rings come first
// because shifts are known only modulo 4: a scale error of 0.5 % moves a point 100 pixels out by
// 0.5, but one 1000 pixels out by 5, which would read as 1. A ring that cannot be used ends the
// search with the map reached so far.
Refined Refine(const GreyCopy& copy, AffineMap map, LONG width, LONG height) {
    struct Ring {
        double spread;
        int count;
    };
    constexpr Ring kRings[] = {{0.12, 3}, {0.25, 3}, {0.42, 4}};
    constexpr LONG kSide = 128;
    // Half pixels and the vertex between them: the rings' many regions
    // average the coarser steps out.
    constexpr int kRefineSteps = 2;
    const LONG side = SearchSide(width, height, kSide);
    Refined out{map, 0};
    for (const Ring& ring : kRings) {
        const int regions = ring.count * ring.count;
        std::vector<RegionShift> shifts(static_cast<std::size_t>(regions));
        std::vector<Vec> centres(static_cast<std::size_t>(regions));
        // Each k writes only its own slots and out.map is only read here, so the regions need no
        // lock.
        ParallelFor(regions, 1, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t k = begin; k < end; ++k) {
                const int ix = static_cast<int>(k % ring.count);
                const int iy = static_cast<int>(k / ring.count);
                const double fx = -ring.spread + 2 * ring.spread * ix / (ring.count - 1);
                const double fy = -ring.spread + 2 * ring.spread * iy / (ring.count - 1);
                const LONG x0 = std::clamp<LONG>(static_cast<LONG>((0.5 + fx) * width - side / 2.0), 0, width - side);
                const LONG y0 = std::clamp<LONG>(static_cast<LONG>((0.5 + fy) * height - side / 2.0), 0, height - side);
                shifts[static_cast<std::size_t>(k)] = SearchRegion(copy, out.map, x0, y0, side, kRefineSteps);
                centres[static_cast<std::size_t>(k)] = {x0 + side / 2.0, y0 + side / 2.0};
            }
        });
        // shift = c p + d by weighted least squares (the weight: the vote),
        // in coordinates centred on the frame for a well-conditioned system.
        const double cx = width / 2.0, cy = height / 2.0;
        double m[3][3] = {}, rx[3] = {}, ry[3] = {};
        double total = 0;
        for (int k = 0; k < regions; ++k) {
            const RegionShift& s = shifts[static_cast<std::size_t>(k)];
            const double w = s.vote;
            if (!(w > 0)) continue;
            const double p[3] = {centres[static_cast<std::size_t>(k)].x - cx, centres[static_cast<std::size_t>(k)].y - cy, 1};
            for (int r = 0; r < 3; ++r) {
                for (int c = 0; c < 3; ++c) m[r][c] += w * p[r] * p[c];
                rx[r] += w * p[r] * s.x;
                ry[r] += w * p[r] * s.y;
            }
            total += w;
        }
        if (!(total > 0)) break;
        // Solve by Cramer's rule; a degenerate set of regions moves the frame only.
        auto det3 = [](const double a[3][3]) {
            return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                   a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
        };
        const double d = det3(m);
        // The fallback is the weighted mean shift, a pure translation. Comparing the determinant
        // with the diagonal's product keeps the test independent of frame size and votes. In a
        // frame no wider than side all centres share one x, so d is 0 and the fallback holds.
        double solx[3] = {0, 0, rx[2] / total}, soly[3] = {0, 0, ry[2] / total};
        if (std::abs(d) > 1e-9 * std::abs(m[0][0] * m[1][1] * m[2][2]) && d != 0) {
            for (int c = 0; c < 3; ++c) {
                double mx[3][3], my[3][3];
                for (int r = 0; r < 3; ++r)
                    for (int q = 0; q < 3; ++q) {
                        mx[r][q] = q == c ? rx[r] : m[r][q];
                        my[r][q] = q == c ? ry[r] : m[r][q];
                    }
                solx[c] = det3(mx) / d;
                soly[c] = det3(my) / d;
            }
        }
        // Residual of this ring against its own fit.
        double sq = 0;
        for (int k = 0; k < regions; ++k) {
            const RegionShift& s = shifts[static_cast<std::size_t>(k)];
            if (!(s.vote > 0)) continue;
            const double px = centres[static_cast<std::size_t>(k)].x - cx, py = centres[static_cast<std::size_t>(k)].y - cy;
            const double ex = s.x - (solx[0] * px + solx[1] * py + solx[2]);
            const double ey = s.y - (soly[0] * px + soly[1] * py + soly[2]);
            sq += s.vote * (ex * ex + ey * ey);
        }
        // Weighted root mean square in frame pixels. It is set before the check below, so a ring
        // refused there leaves its residual beside the earlier map.
        out.residual = std::sqrt(sq / total);
        // Old frame pixel = new one + shift(new one): a (I + C) and the
        // constant moved to the frame's origin.
        const double c00 = solx[0], c01 = solx[1], c10 = soly[0], c11 = soly[1];
        const double d0 = solx[2] - c00 * cx - c01 * cy;
        const double d1 = soly[2] - c10 * cx - c11 * cy;
        // One non-finite term makes the whole sum non-finite. As for the limit, a scale change of
        // 2 % on both axes adds up to 0.04 and passes, while 3 % gives 0.06 and ends the search.
        if (!std::isfinite(c00 + c01 + c10 + c11 + d0 + d1) || std::abs(c00) + std::abs(c01) + std::abs(c10) + std::abs(c11) > 0.05) {
            break;
        }
        // a refers into out.map, so the products go to next first; writing in place would feed
        // changed entries into the later ones.
        AffineMap next = out.map;
        const auto& a = out.map.a;
        next.a[0][0] = a[0][0] * (1 + c00) + a[0][1] * c10;
        next.a[0][1] = a[0][0] * c01 + a[0][1] * (1 + c11);
        next.a[1][0] = a[1][0] * (1 + c00) + a[1][1] * c10;
        next.a[1][1] = a[1][0] * c01 + a[1][1] * (1 + c11);
        next.t[0] = out.map.t[0] + a[0][0] * d0 + a[0][1] * d1;
        next.t[1] = out.map.t[1] + a[1][0] * d0 + a[1][1] * d1;
        out.map = next;
    }
    return out;
}


}  // namespace registration
