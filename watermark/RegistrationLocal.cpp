// The registration's map that varies over the copy: the grid's shift in
// regions all over the frame, a perspective fitted to them by reweighted
// least squares (regions off the print, on a hand or a table, weigh nothing
// once they disagree), then what the perspective leaves spread over a coarse
// mesh (bending, lens distortion, paper curl).

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <vector>

#include "image/Parallel.h"
#include "watermark/Registration.h"
#include "watermark/RegistrationInternal.h"

void LocalMap::Apply(double x, double y, double& cx, double& cy) const {
    double px = x, py = y;
    if (!meshX.empty() && meshStep > 0) {
        const double gx = std::clamp(x / meshStep, 0.0, static_cast<double>(meshColumns - 1));
        const double gy = std::clamp(y / meshStep, 0.0, static_cast<double>(meshRows - 1));
        const LONG ix = std::min<LONG>(static_cast<LONG>(gx), meshColumns - 2 < 0 ? 0 : meshColumns - 2);
        const LONG iy = std::min<LONG>(static_cast<LONG>(gy), meshRows - 2 < 0 ? 0 : meshRows - 2);
        const double ax = gx - ix, ay = gy - iy;
        const LONG ix1 = std::min<LONG>(ix + 1, meshColumns - 1), iy1 = std::min<LONG>(iy + 1, meshRows - 1);
        auto at = [&](const std::vector<float>& m, LONG i, LONG j) {
            return static_cast<double>(m[static_cast<std::size_t>(j) * static_cast<std::size_t>(meshColumns) + static_cast<std::size_t>(i)]);
        };
        px += (at(meshX, ix, iy) * (1 - ax) + at(meshX, ix1, iy) * ax) * (1 - ay) + (at(meshX, ix, iy1) * (1 - ax) + at(meshX, ix1, iy1) * ax) * ay;
        py += (at(meshY, ix, iy) * (1 - ax) + at(meshY, ix1, iy) * ax) * (1 - ay) + (at(meshY, ix, iy1) * (1 - ax) + at(meshY, ix1, iy1) * ax) * ay;
    }
    const double w = h[2][0] * px + h[2][1] * py + h[2][2];
    // A point behind the perspective's horizon lands outside any copy.
    if (!(w > 1e-9)) {
        cx = cy = -1e9;
        return;
    }
    cx = (h[0][0] * px + h[0][1] * py + h[0][2]) / w;
    cy = (h[1][0] * px + h[1][1] * py + h[1][2]) / w;
}

const char* RegistrationModelName(RegistrationModel model) {
    switch (model) {
        case RegistrationModel::Affine: return "affine";
        case RegistrationModel::Projective: return "projective";
        case RegistrationModel::Mesh: return "mesh";
    }
    return "affine";
}

namespace registration {

AffineMap Linearised(const LocalMap& map, double x, double y) {
    double c0x, c0y, c1x, c1y, c2x, c2y;
    map.Apply(x, y, c0x, c0y);
    map.Apply(x + 1, y, c1x, c1y);
    map.Apply(x, y + 1, c2x, c2y);
    AffineMap a;
    a.a = {{{c1x - c0x, c2x - c0x}, {c1y - c0y, c2y - c0y}}};
    a.t = {c0x - a.a[0][0] * x - a.a[0][1] * y, c0y - a.a[1][0] * x - a.a[1][1] * y};
    return a;
}

namespace {

struct Observation {
    double x, y;    // frame point
    double qx, qy;  // the copy point it reads at
    double vote;
    double weight = 0;
};

// Solves the n x n system m z = r in place (partial pivoting); false when singular.
bool Solve(std::vector<double>& m, std::vector<double>& r, int n) {
    for (int c = 0; c < n; ++c) {
        int pivot = c;
        for (int k = c + 1; k < n; ++k)
            if (std::abs(m[static_cast<std::size_t>(k * n + c)]) > std::abs(m[static_cast<std::size_t>(pivot * n + c)])) pivot = k;
        if (!(std::abs(m[static_cast<std::size_t>(pivot * n + c)]) > 1e-12)) return false;
        if (pivot != c) {
            for (int q = 0; q < n; ++q) std::swap(m[static_cast<std::size_t>(c * n + q)], m[static_cast<std::size_t>(pivot * n + q)]);
            std::swap(r[static_cast<std::size_t>(c)], r[static_cast<std::size_t>(pivot)]);
        }
        for (int k = c + 1; k < n; ++k) {
            const double f = m[static_cast<std::size_t>(k * n + c)] / m[static_cast<std::size_t>(c * n + c)];
            for (int q = c; q < n; ++q) m[static_cast<std::size_t>(k * n + q)] -= f * m[static_cast<std::size_t>(c * n + q)];
            r[static_cast<std::size_t>(k)] -= f * r[static_cast<std::size_t>(c)];
        }
    }
    for (int c = n - 1; c >= 0; --c) {
        double s = r[static_cast<std::size_t>(c)];
        for (int q = c + 1; q < n; ++q) s -= m[static_cast<std::size_t>(c * n + q)] * r[static_cast<std::size_t>(q)];
        r[static_cast<std::size_t>(c)] = s / m[static_cast<std::size_t>(c * n + c)];
    }
    for (int c = 0; c < n; ++c)
        if (!std::isfinite(r[static_cast<std::size_t>(c)])) return false;
    return true;
}

// The perspective (or, with too few regions, the affine map) through the
// weighted observations, in coordinates centred and scaled for conditioning.
bool FitPerspective(const std::vector<Observation>& obs, double cx, double cy, double sf, double qcx, double qcy, double sq,
                    bool perspective, std::array<std::array<double, 3>, 3>& h) {
    const int n = perspective ? 8 : 6;
    std::vector<double> m(static_cast<std::size_t>(n * n), 0.0), r(static_cast<std::size_t>(n), 0.0);
    for (const Observation& o : obs) {
        if (!(o.weight > 0)) continue;
        const double x = (o.x - cx) / sf, y = (o.y - cy) / sf, X = (o.qx - qcx) / sq, Y = (o.qy - qcy) / sq;
        // X = h00 x + h01 y + h02 - h20 x X - h21 y X; the same for Y.
        const double rowX[8] = {x, y, 1, 0, 0, 0, -x * X, -y * X};
        const double rowY[8] = {0, 0, 0, x, y, 1, -x * Y, -y * Y};
        for (int a = 0; a < n; ++a) {
            for (int b = 0; b < n; ++b) m[static_cast<std::size_t>(a * n + b)] += o.weight * (rowX[a] * rowX[b] + rowY[a] * rowY[b]);
            r[static_cast<std::size_t>(a)] += o.weight * (rowX[a] * X + rowY[a] * Y);
        }
    }
    if (!Solve(m, r, n)) return false;
    const double hn[3][3] = {{r[0], r[1], r[2]}, {r[3], r[4], r[5]}, {perspective ? r[6] : 0, perspective ? r[7] : 0, 1}};
    // h = Tq^-1 hn Tf, Tf: (x - cx) / sf, Tq: (X - qcx) / sq.
    const double tf[3][3] = {{1 / sf, 0, -cx / sf}, {0, 1 / sf, -cy / sf}, {0, 0, 1}};
    const double tqi[3][3] = {{sq, 0, qcx}, {0, sq, qcy}, {0, 0, 1}};
    double mid[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            mid[i][j] = 0;
            for (int k = 0; k < 3; ++k) mid[i][j] += hn[i][k] * tf[k][j];
        }
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) {
            h[i][j] = 0;
            for (std::size_t k = 0; k < 3; ++k) h[i][j] += tqi[i][k] * mid[k][j];
        }
    for (const auto& row : h)
        for (const double v : row)
            if (!std::isfinite(v)) return false;
    return true;
}

}  // namespace

std::optional<LocalFit> FitLocal(const GreyCopy& copy, const AffineMap& start, LONG width, LONG height) {
    constexpr LONG kSide = 128;
    const LONG side = SearchSide(width, height, kSide);
    if (width < 3 * side || height < 3 * side) return std::nullopt;
    const int nx = std::clamp(static_cast<int>(width / side), 3, 12), ny = std::clamp(static_cast<int>(height / side), 3, 12);
    struct Region {
        LONG x0, y0;
        double distance;
    };
    std::vector<Region> regions;
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i) {
            const LONG x0 = static_cast<LONG>(std::lround(static_cast<double>(width - side) * i / (nx - 1)));
            const LONG y0 = static_cast<LONG>(std::lround(static_cast<double>(height - side) * j / (ny - 1)));
            const double dx = (x0 + side / 2.0 - width / 2.0) / width, dy = (y0 + side / 2.0 - height / 2.0) / height;
            regions.push_back({x0, y0, std::hypot(dx, dy)});
        }
    std::stable_sort(regions.begin(), regions.end(), [](const Region& a, const Region& b) { return a.distance < b.distance; });

    LocalMap current;
    current.h = {{{start.a[0][0], start.a[0][1], start.t[0]}, {start.a[1][0], start.a[1][1], start.t[1]}, {0, 0, 1}}};
    const double cx = width / 2.0, cy = height / 2.0, sf = std::max(width, height) / 2.0;
    const double scale = std::sqrt(std::abs(start.a[0][0] * start.a[1][1] - start.a[0][1] * start.a[1][0]));
    double qcx, qcy;
    current.Apply(cx, cy, qcx, qcy);
    const double sq = sf * std::max(scale, 1e-3);

    std::vector<Observation> obs;
    double floorVote = 0;
    constexpr double kBatches[] = {0.1, 0.25, 0.45, 0.7, 1.0};
    std::size_t done = 0;
    for (const double fraction : kBatches) {
        const std::size_t upto = std::max<std::size_t>(std::min<std::size_t>(9, regions.size()),
                                                       static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(regions.size()))));
        if (upto <= done) continue;
        std::vector<Observation> batch(upto - done);
        ParallelFor(static_cast<std::int64_t>(batch.size()), 1, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t k = begin; k < end; ++k) {
                const Region& g = regions[done + static_cast<std::size_t>(k)];
                const double mx = g.x0 + side / 2.0, my = g.y0 + side / 2.0;
                const AffineMap local = Linearised(current, mx, my);
                RegionShift s = SearchRegion(copy, local, g.x0, g.y0, side, 2);
                // The vote is blind to a shift by 2 pixels (bit 1 is bit 0
                // moved by two columns; two rows read alike too), so a
                // region tells its shift mod 2 only; the decoder's grid
                // search takes the rest.
                s.x -= 2 * std::round(s.x / 2);
                s.y -= 2 * std::round(s.y / 2);
                Observation& o = batch[static_cast<std::size_t>(k)];
                o.x = mx;
                o.y = my;
                current.Apply(mx + s.x, my + s.y, o.qx, o.qy);
                o.vote = s.vote;
            }
        });
        if (done == 0) {
            // Regions without the halftone (the table, the page's margin)
            // vote far below the print's; the centre's regions set the bar.
            std::vector<double> votes;
            for (const Observation& o : batch) votes.push_back(o.vote);
            std::nth_element(votes.begin(), votes.begin() + static_cast<std::ptrdiff_t>(votes.size() / 2), votes.end());
            floorVote = 0.35 * votes[votes.size() / 2];
        }
        for (Observation& o : batch)
            if (o.vote > floorVote && o.vote > 0) obs.push_back(o);
        done = upto;
        if (obs.size() < 4) continue;
        // Reweighted least squares: Tukey's weights on the miss in frame pixels.
        // A perspective from a small central patch extrapolates badly: the
        // affine map until the regions reach well out.
        const bool perspective = obs.size() >= 12 && fraction >= 0.45;
        std::array<std::array<double, 3>, 3> h = current.h;
        for (Observation& o : obs) o.weight = o.vote;
        for (int round = 0; round < 6; ++round) {
            if (!FitPerspective(obs, cx, cy, sf, qcx, qcy, sq, perspective, h)) break;
            LocalMap trial;
            trial.h = h;
            for (Observation& o : obs) {
                double px, py;
                trial.Apply(o.x, o.y, px, py);
                const double miss = std::hypot(px - o.qx, py - o.qy) / std::max(scale, 1e-3);
                constexpr double kTukey = 1.5;
                const double t = miss < kTukey ? 1 - (miss / kTukey) * (miss / kTukey) : 0;
                o.weight = o.vote * t * t;
            }
        }
        current.h = h;
    }
    if (obs.size() < 4) return std::nullopt;

    // What is left, in frame pixels, and spread over the mesh.
    LocalFit fit;
    double sum = 0, total = 0, worst = 0;
    std::vector<double> ex(obs.size()), ey(obs.size());
    int inliers = 0;
    for (std::size_t k = 0; k < obs.size(); ++k) {
        const Observation& o = obs[k];
        const AffineMap j = Linearised(current, o.x, o.y);
        double px, py;
        current.Apply(o.x, o.y, px, py);
        const double det = j.a[0][0] * j.a[1][1] - j.a[0][1] * j.a[1][0];
        if (!(std::abs(det) > 1e-12)) continue;
        const double dx = o.qx - px, dy = o.qy - py;
        ex[k] = (j.a[1][1] * dx - j.a[0][1] * dy) / det;
        ey[k] = (-j.a[1][0] * dx + j.a[0][0] * dy) / det;
        if (o.weight > 0) {
            const double e2 = ex[k] * ex[k] + ey[k] * ey[k];
            sum += o.weight * e2;
            total += o.weight;
            worst = std::max(worst, std::sqrt(e2));
            ++inliers;
        }
    }
    if (!(total > 0)) return std::nullopt;
    fit.residual = std::sqrt(sum / total);
    fit.worst = worst;
    if (fit.residual > 0.2 && inliers >= 16) {
        const double spacing = std::max(static_cast<double>(width) / nx, static_cast<double>(height) / ny);
        const LONG step = std::max<LONG>(16, static_cast<LONG>(spacing / 2));
        current.meshStep = step;
        current.meshColumns = width / step + 2;
        current.meshRows = height / step + 2;
        const std::size_t nodes = static_cast<std::size_t>(current.meshColumns) * static_cast<std::size_t>(current.meshRows);
        current.meshX.assign(nodes, 0.0f);
        current.meshY.assign(nodes, 0.0f);
        const double sigma = 1.2 * spacing;
        for (LONG j = 0; j < current.meshRows; ++j)
            for (LONG i = 0; i < current.meshColumns; ++i) {
                double sx = 0, sy = 0, sw = 0;
                for (std::size_t k = 0; k < obs.size(); ++k) {
                    if (!(obs[k].weight > 0)) continue;
                    const double dx = obs[k].x - i * step, dy = obs[k].y - j * step;
                    const double w = obs[k].weight * std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma));
                    sx += w * ex[k];
                    sy += w * ey[k];
                    sw += w;
                }
                // Far from any region the mesh falls back to the perspective.
                const double hold = sw + 0.05 * total / inliers;
                const std::size_t at = static_cast<std::size_t>(j) * static_cast<std::size_t>(current.meshColumns) + static_cast<std::size_t>(i);
                current.meshX[at] = static_cast<float>(sx / hold);
                current.meshY[at] = static_cast<float>(sy / hold);
            }
    }
    fit.map = current;
    fit.linear = Linearised(current, cx, cy);
    return fit;
}

}  // namespace registration
