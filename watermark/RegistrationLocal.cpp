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

std::optional<LocalFit> FitLocal(const GreyCopy& copy, const AffineMap& start, LONG width, LONG height,
                                 const LocalLattice& localLattice) {
    constexpr LONG kSide = 128;
    const LONG side = SearchSide(width, height, kSide);
    if (width < 3 * side || height < 3 * side || !localLattice) return std::nullopt;
    // Regions a spacing apart, an odd number each way so that one sits on the
    // frame's centre, taken ring by ring (by grid steps from the centre).
    // At most 11 regions along the longer side: on a large frame they stand
    // further apart (each one's place carried from its neighbour's is still
    // right to the third order of the spacing).
    const LONG spacing = std::max<LONG>(side, std::max(width, height) / 11);
    const int half = std::min(5, static_cast<int>(std::min(width, height) / spacing / 2));
    const int hx = std::min(5, static_cast<int>((width / spacing - 1) / 2)), hy = std::min(5, static_cast<int>((height / spacing - 1) / 2));
    if (half < 1 || hx < 1 || hy < 1) return std::nullopt;
    const double cx = width / 2.0, cy = height / 2.0;
    struct Region {
        int i, j;     // grid steps from the centre
        double x, y;  // its centre in the frame
        Jacobian a{};
        double qx = 0, qy = 0;  // where that centre lies in the copy
        double vote = 0;
        bool valid = false;
    };
    std::vector<Region> regions;
    for (int j = -hy; j <= hy; ++j)
        for (int i = -hx; i <= hx; ++i) regions.push_back({i, j, cx + static_cast<double>(i) * spacing, cy + static_cast<double>(j) * spacing});
    auto ring = [](const Region& g) { return std::max(std::abs(g.i), std::abs(g.j)); };
    const int rings = std::max(hx, hy);

    double floorVote = 0;
    for (int r = 0; r <= rings; ++r) {
        std::vector<std::size_t> now;
        for (std::size_t k = 0; k < regions.size(); ++k)
            if (ring(regions[k]) == r) now.push_back(k);
        ParallelFor(static_cast<std::int64_t>(now.size()), 1, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t n = begin; n < end; ++n) {
                Region& g = regions[now[static_cast<std::size_t>(n)]];
                // The prediction: the start at the centre, else the nearest
                // region of the ring inside that read well.
                Jacobian predicted = start.a;
                double px = start.a[0][0] * g.x + start.a[0][1] * g.y + start.t[0];
                double py = start.a[1][0] * g.x + start.a[1][1] * g.y + start.t[1];
                const Region* from = nullptr;
                if (r > 0) {
                    double nearest = 1e300;
                    for (const Region& o : regions) {
                        if (!o.valid || ring(o) != r - 1) continue;
                        const double d = std::hypot(o.i - g.i, o.j - g.j);
                        if (d < nearest - 1e-9 || (d < nearest + 1e-9 && from != nullptr && o.vote > from->vote)) {
                            nearest = d;
                            from = &o;
                        }
                    }
                    if (from == nullptr || nearest > 1.5) continue;
                    predicted = from->a;
                }
                // The region's own lattice, predicted by its neighbour's
                // (the scale changes little from one region to the next).
                double lx = px, ly = py;
                if (from != nullptr) {
                    lx = from->qx + from->a[0][0] * (g.x - from->x) + from->a[0][1] * (g.y - from->y);
                    ly = from->qy + from->a[1][0] * (g.x - from->x) + from->a[1][1] * (g.y - from->y);
                }
                Jacobian measured;
                if (!localLattice(lx, ly, predicted, measured)) continue;
                if (from != nullptr) {
                    // Where its centre lies: the mean of the two regions'
                    // linear parts along the step, right to second order.
                    Jacobian mean;
                    for (std::size_t u = 0; u < 2; ++u)
                        for (std::size_t v = 0; v < 2; ++v) mean[u][v] = 0.5 * (from->a[u][v] + measured[u][v]);
                    px = from->qx + mean[0][0] * (g.x - from->x) + mean[0][1] * (g.y - from->y);
                    py = from->qy + mean[1][0] * (g.x - from->x) + mean[1][1] * (g.y - from->y);
                }
                AffineMap local;
                local.a = measured;
                local.t = {px - measured[0][0] * g.x - measured[0][1] * g.y, py - measured[1][0] * g.x - measured[1][1] * g.y};
                const LONG x0 = std::clamp<LONG>(static_cast<LONG>(std::lround(g.x - side / 2.0)), 0, width - side);
                const LONG y0 = std::clamp<LONG>(static_cast<LONG>(std::lround(g.y - side / 2.0)), 0, height - side);
                RegionShift shift = SearchRegion(copy, local, x0, y0, side, 2);
                // The vote is blind to a shift by 2 pixels (bit 1 is bit 0
                // moved by two columns; two rows read alike too), so a
                // region tells its shift mod 2 only; the decoder's grid
                // search takes the rest.
                shift.x -= 2 * std::round(shift.x / 2);
                shift.y -= 2 * std::round(shift.y / 2);
                g.a = measured;
                g.qx = measured[0][0] * (g.x + shift.x) + measured[0][1] * (g.y + shift.y) + local.t[0];
                g.qy = measured[1][0] * (g.x + shift.x) + measured[1][1] * (g.y + shift.y) + local.t[1];
                g.vote = shift.vote;
                g.valid = shift.vote > 0;
            }
        });
        if (r == 0) {
            if (!regions[static_cast<std::size_t>(hy * (2 * hx + 1) + hx)].valid) return std::nullopt;
            // Regions without the halftone (the table, the page's margin)
            // vote far below the print's.
            floorVote = 0.2 * regions[static_cast<std::size_t>(hy * (2 * hx + 1) + hx)].vote;
        }
        for (const std::size_t k : now)
            if (regions[k].valid && regions[k].vote < floorVote) regions[k].valid = false;
    }
    std::vector<Observation> obs;
    for (const Region& g : regions)
        if (g.valid) obs.push_back({g.x, g.y, g.qx, g.qy, g.vote});
    if (obs.size() < 4) return std::nullopt;

    LocalMap current;
    current.h = {{{start.a[0][0], start.a[0][1], start.t[0]}, {start.a[1][0], start.a[1][1], start.t[1]}, {0, 0, 1}}};
    const double sf = std::max(width, height) / 2.0;
    const double scale = std::sqrt(std::abs(start.a[0][0] * start.a[1][1] - start.a[0][1] * start.a[1][0]));
    double qcx, qcy;
    current.Apply(cx, cy, qcx, qcy);
    const double sq = sf * std::max(scale, 1e-3);
    {
        // Reweighted least squares: Tukey's weights on the miss in frame pixels.
        const bool perspective = obs.size() >= 12;
        std::array<std::array<double, 3>, 3> h = current.h;
        for (Observation& o : obs) o.weight = o.vote;
        for (int round = 0; round < 8; ++round) {
            if (!FitPerspective(obs, cx, cy, sf, qcx, qcy, sq, perspective, h)) return std::nullopt;
            LocalMap trial;
            trial.h = h;
            for (Observation& o : obs) {
                double px, py;
                trial.Apply(o.x, o.y, px, py);
                const double miss = std::hypot(px - o.qx, py - o.qy) / std::max(scale, 1e-3);
                constexpr double kTukey = 1.0;
                const double t = miss < kTukey ? 1 - (miss / kTukey) * (miss / kTukey) : 0;
                o.weight = o.vote * t * t;
            }
        }
        current.h = h;
    }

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
    // Below about 0.4 pixels the misses are the regions' own noise, which a
    // mesh would only follow.
    if (fit.residual > 0.4 && inliers >= 16) {
        const double apart = static_cast<double>(spacing);
        const LONG step = std::max<LONG>(16, static_cast<LONG>(apart / 2));
        current.meshStep = step;
        current.meshColumns = width / step + 2;
        current.meshRows = height / step + 2;
        const std::size_t nodes = static_cast<std::size_t>(current.meshColumns) * static_cast<std::size_t>(current.meshRows);
        current.meshX.assign(nodes, 0.0f);
        current.meshY.assign(nodes, 0.0f);
        const double sigma = 1.2 * apart;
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
