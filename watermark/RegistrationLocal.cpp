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
    if (k2 != 0 || k4 != 0) {
        const double dx = cx - lensCentre[0], dy = cy - lensCentre[1];
        const double r2 = (dx * dx + dy * dy) / (lensRadius * lensRadius);
        const double g = 1 + r2 * (k2 + k4 * r2);
        cx = lensCentre[0] + dx * g;
        cy = lensCentre[1] + dy * g;
    }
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
    Jacobian a{};   // the copy's own lattice there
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

// The copy point whose image through the map's lens is (x, y): fixed-point
// steps (the distortion is a few per cent at most).
void Undistort(const LocalMap& map, double x, double y, double& ux, double& uy) {
    ux = x;
    uy = y;
    if (map.k2 == 0 && map.k4 == 0) return;
    const double dx = x - map.lensCentre[0], dy = y - map.lensCentre[1];
    double g = 1;
    for (int k = 0; k < 8; ++k) {
        const double r2 = (dx * dx + dy * dy) / (g * g * map.lensRadius * map.lensRadius);
        g = 1 + r2 * (map.k2 + map.k4 * r2);
    }
    ux = map.lensCentre[0] + dx / g;
    uy = map.lensCentre[1] + dy / g;
}

// The perspective (or, with too few regions, the affine map) through the
// weighted observations, in coordinates centred and scaled for conditioning.
// With a lattice weight, each region's own lattice (the map's linear part
// there) is fitted too: w J = A - q (h20, h21), linear in h, its misses
// weighted as a place's miss carried `reach` frame pixels. The lattices tell
// a perspective's change of scale, which the places, known only to a part of
// the grid's period, do not.
bool FitPerspective(const std::vector<Observation>& obs, double cx, double cy, double sf, double qcx, double qcy, double sq,
                    bool perspective, std::array<std::array<double, 3>, 3>& h, double reach = 0) {
    const int n = perspective ? 8 : 6;
    std::vector<double> m(static_cast<std::size_t>(n * n), 0.0), r(static_cast<std::size_t>(n), 0.0);
    const double lw = (reach / sf) * (reach / sf);
    for (const Observation& o : obs) {
        if (!(o.weight > 0)) continue;
        if (lw > 0) {
            const double x = (o.x - cx) / sf, y = (o.y - cy) / sf;
            const double q[2] = {(o.qx - qcx) / sq, (o.qy - qcy) / sq};
            for (std::size_t a = 0; a < 2; ++a)
                for (std::size_t c = 0; c < 2; ++c) {
                    const double j = o.a[a][c] * sf / sq;
                    double row[8] = {0, 0, 0, 0, 0, 0, 0, 0};
                    row[3 * a + c] = 1;
                    row[6] = -j * x - (c == 0 ? q[a] : 0);
                    row[7] = -j * y - (c == 1 ? q[a] : 0);
                    for (int u = 0; u < n; ++u) {
                        for (int v = 0; v < n; ++v) m[static_cast<std::size_t>(u * n + v)] += lw * o.weight * row[u] * row[v];
                        r[static_cast<std::size_t>(u)] += lw * o.weight * row[u] * j;
                    }
                }
        }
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


// The perspective and the lens through the observations by reweighted
// least squares: Tukey's weights on the miss in frame pixels, their reach
// narrowed round by round, so that what is far off at first (a lens's
// distortion) is fitted before the far regions are judged by it. The lens's
// radial terms (about the copy's centre) and the perspective are fitted in
// turn: the perspective to the copy points with the lens taken out, the lens
// to what the perspective leaves. Too few regions for a perspective give an
// affine map, too few for a lens none; fewer than 3 move the map only.
bool FitModel(std::vector<Observation>& obs, const GreyCopy& copy, double cx, double cy, double sf, double scale, double reachOut,
              LocalMap& current) {
    std::size_t count = 0;
    for (const Observation& o : obs) count += o.vote > 0;
    if (count < 3) {
        // The nearest region to the centre moves the map.
        const Observation* best = nullptr;
        for (const Observation& o : obs)
            if (o.vote > 0 && (best == nullptr || std::hypot(o.x - cx, o.y - cy) < std::hypot(best->x - cx, best->y - cy))) best = &o;
        if (best == nullptr) return false;
        double px, py;
        current.Apply(best->x, best->y, px, py);
        const double dx = best->qx - px, dy = best->qy - py;
        for (std::size_t c = 0; c < 3; ++c) {
            current.h[0][c] += dx * current.h[2][c];
            current.h[1][c] += dy * current.h[2][c];
        }
        for (Observation& o : obs) o.weight = o.vote;
        return true;
    }
    const bool perspective = count >= 12;
    const bool lens = count >= 5;
    current.lensCentre = {(copy.width - 1) / 2.0, (copy.height - 1) / 2.0};
    current.lensRadius = 0.5 * std::hypot(static_cast<double>(copy.width), static_cast<double>(copy.height));
    double qcx, qcy;
    current.Apply(cx, cy, qcx, qcy);
    const double sq = sf * std::max(scale, 1e-3);
    const double s = std::max(scale, 1e-3);
    for (Observation& o : obs) o.weight = o.vote;
    std::vector<Observation> ideal = obs;
    // The perspective through the copy points with a lens of radial term k
    // taken out, and how far it misses them and their lattices (a lattice's
    // miss carried half a spacing, in frame pixels): the lens's term is the
    // one that misses least, the lattices telling it long before the
    // places do (the second ring of a phone's photo is moved by a pixel
    // where the first hardly shows it).
    auto trial = [&](double k, LocalMap& map) {
        map.k2 = k;
        map.k4 = 0;
        for (std::size_t n = 0; n < obs.size(); ++n) {
            ideal[n].weight = obs[n].weight;
            Undistort(map, obs[n].qx, obs[n].qy, ideal[n].qx, ideal[n].qy);
            // The lattice with the lens taken out: L'^-1 J, L' = g I + 2 k d d^T / R^2.
            const double dx = ideal[n].qx - map.lensCentre[0], dy = ideal[n].qy - map.lensCentre[1];
            const double r2 = (dx * dx + dy * dy) / (map.lensRadius * map.lensRadius);
            const double g = 1 + k * r2, e = 2 * k / (map.lensRadius * map.lensRadius);
            const double l00 = g + e * dx * dx, l01 = e * dx * dy, l11 = g + e * dy * dy;
            const double det = l00 * l11 - l01 * l01;
            const double i00 = l11 / det, i01 = -l01 / det, i11 = l00 / det;
            for (std::size_t c = 0; c < 2; ++c) {
                ideal[n].a[0][c] = i00 * obs[n].a[0][c] + i01 * obs[n].a[1][c];
                ideal[n].a[1][c] = i01 * obs[n].a[0][c] + i11 * obs[n].a[1][c];
            }
        }
        std::array<std::array<double, 3>, 3> h = map.h;
        if (!FitPerspective(ideal, cx, cy, sf, qcx, qcy, sq, perspective, h, reachOut)) return 1e300;
        map.h = h;
        double cost = 0;
        for (const Observation& o : obs) {
            if (!(o.weight > 0)) continue;
            double px, py;
            map.Apply(o.x, o.y, px, py);
            const AffineMap j = Linearised(map, o.x, o.y);
            double lattice = 0;
            for (std::size_t r = 0; r < 2; ++r)
                for (std::size_t c = 0; c < 2; ++c) lattice += (j.a[r][c] - o.a[r][c]) * (j.a[r][c] - o.a[r][c]);
            cost += o.weight * (((px - o.qx) * (px - o.qx) + (py - o.qy) * (py - o.qy)) + lattice * reachOut * reachOut) / (s * s);
        }
        return cost;
    };
    constexpr int kRounds = 6;
    for (int round = 0; round < kRounds; ++round) {
        if (lens) {
            double bestK = 0, bestCost = 1e300;
            LocalMap best = current;
            for (int step = -50; step <= 50; ++step) {
                LocalMap map = current;
                const double k = 0.005 * step;
                const double cost = trial(k, map);
                if (cost < bestCost) {
                    bestCost = cost;
                    bestK = k;
                    best = map;
                }
            }
            for (int step = -10; step <= 10; ++step) {
                LocalMap map = current;
                const double k = bestK + 0.0005 * step;
                const double cost = trial(k, map);
                if (cost < bestCost) {
                    bestCost = cost;
                    best = map;
                }
            }
            if (!(bestCost < 1e300)) return false;
            current = best;
        } else if (!(trial(0, current) < 1e300)) {
            return false;
        }
        const double reach = std::max(1.0, 4.0 / static_cast<double>(1 << std::min(round, 2)));
        for (Observation& o : obs) {
            double px, py;
            current.Apply(o.x, o.y, px, py);
            const double miss = std::hypot(px - o.qx, py - o.qy) / s;
            const double t = miss < reach ? 1 - (miss / reach) * (miss / reach) : 0;
            o.weight = o.vote * t * t;
        }
    }
    return true;
}

// Regions a spacing apart, an odd number each way so that one sits on the
// frame's centre, taken ring by ring (by grid steps from the centre). At most
// 11 regions along the longer side: on a large frame they stand further apart
// (each one's place carried from its neighbour's is still right to the third
// order of the spacing). False when the frame holds too few.
struct RegionGrid {
    LONG side = 0;     // a region's search window
    LONG spacing = 0;  // between neighbouring regions' centres
    int half = 0;      // rings that fit along the shorter side
    int hx = 0, hy = 0;  // grid steps from the centre each way
};

bool LayRegions(LONG width, LONG height, RegionGrid& grid) {
    constexpr LONG kSide = 128;
    grid.side = SearchSide(width, height, kSide);
    if (width < 3 * grid.side || height < 3 * grid.side) return false;
    grid.spacing = std::max<LONG>(grid.side, std::max(width, height) / 11);
    grid.half = std::min(5, static_cast<int>(std::min(width, height) / grid.spacing / 2));
    grid.hx = std::min(5, static_cast<int>((width / grid.spacing - 1) / 2));
    grid.hy = std::min(5, static_cast<int>((height / grid.spacing - 1) / 2));
    return grid.half >= 1 && grid.hx >= 1 && grid.hy >= 1;
}

// The regions of a resampled picture: each one's place carried from its
// neighbour inside along the two regions' own lattices, its shift taken mod
// 2 by the vote, and a perspective fitted to them by reweighted least squares.
bool MeasureResampled(const GreyCopy& copy, const AffineMap& start, LONG width, LONG height, const LocalLattice& localLattice,
                      std::vector<Observation>& obs, LocalMap& current, LONG& spacingOut) {
    if (!localLattice) return false;
    RegionGrid grid;
    if (!LayRegions(width, height, grid)) return false;
    const LONG side = grid.side, spacing = grid.spacing;
    const int hx = grid.hx, hy = grid.hy;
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
            if (!regions[static_cast<std::size_t>(hy * (2 * hx + 1) + hx)].valid) return false;
            // Regions without the halftone (the table, the page's margin)
            // vote far below the print's.
            floorVote = 0.2 * regions[static_cast<std::size_t>(hy * (2 * hx + 1) + hx)].vote;
        }
        for (const std::size_t k : now)
            if (regions[k].valid && regions[k].vote < floorVote) regions[k].valid = false;
    }
    for (const Region& g : regions)
        if (g.valid) obs.push_back({g.x, g.y, g.qx, g.qy, g.vote});
    if (obs.size() < 4) return false;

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
            if (!FitPerspective(obs, cx, cy, sf, qcx, qcy, sq, perspective, h)) return false;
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
    spacingOut = spacing;
    return true;
}

// The regions of a print's photo (see FitLocal).
bool MeasurePhoto(const GreyCopy& copy, const AffineMap& start, LONG width, LONG height, const LocalLattice& localLattice,
                  std::vector<Observation>& obs, LocalMap& current, LONG& spacingOut) {
    if (!localLattice) return false;
    RegionGrid grid;
    if (!LayRegions(width, height, grid)) return false;
    const LONG side = grid.side, spacing = grid.spacing;
    const int hx = grid.hx, hy = grid.hy;
    const double cx = width / 2.0, cy = height / 2.0;
    struct Region {
        int i, j;     // grid steps from the centre
        double x, y;  // its centre in the frame
        double qx = 0, qy = 0;  // where that centre lies in the copy
        double vote = 0;
        bool valid = false;
        Jacobian a{};  // the copy's own lattice there
    };
    // i and j count half spacings: the grid's regions at even ones, and a
    // ring half a spacing out, which carries the map from the centre to the
    // first ring before a lens or a tilt moves it by a pixel.
    std::vector<Region> regions;
    for (int j = -hy; j <= hy; ++j)
        for (int i = -hx; i <= hx; ++i)
            regions.push_back({2 * i, 2 * j, cx + static_cast<double>(i) * spacing, cy + static_cast<double>(j) * spacing});
    for (int j = -1; j <= 1; ++j)
        for (int i = -1; i <= 1; ++i)
            if (i != 0 || j != 0) regions.push_back({i, j, cx + i * spacing / 2.0, cy + j * spacing / 2.0});
    auto ring = [](const Region& g) { return std::max(std::abs(g.i), std::abs(g.j)); };
    std::vector<int> levels = {0, 1};
    for (int r = 1; r <= std::max(hx, hy); ++r) levels.push_back(2 * r);

    current.h = {{{start.a[0][0], start.a[0][1], start.t[0]}, {start.a[1][0], start.a[1][1], start.t[1]}, {0, 0, 1}}};
    const double sf = std::max(width, height) / 2.0;
    const double scale = std::sqrt(std::abs(start.a[0][0] * start.a[1][1] - start.a[0][1] * start.a[1][0]));
    double floorVote = 0;
    for (std::size_t level = 0; level < levels.size(); ++level) {
        const int r = levels[level];
        const int inside = level > 0 ? levels[level - 1] : 0;
        std::vector<std::size_t> now;
        for (std::size_t k = 0; k < regions.size(); ++k)
            if (ring(regions[k]) == r) now.push_back(k);
        const LocalMap model = current;
        ParallelFor(static_cast<std::int64_t>(now.size()), 1, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t n = begin; n < end; ++n) {
                Region& g = regions[now[static_cast<std::size_t>(n)]];
                // Only next to a region of the ring inside that read: the
                // map is carried outward over the print, not across a gap.
                if (r > 0) {
                    bool beside = false;
                    for (const Region& o : regions)
                        if (o.valid && ring(o) == inside && std::hypot(o.i - g.i, o.j - g.j) <= 1.5 * (r - inside)) beside = true;
                    if (!beside) continue;
                }
                // The prediction: the map fitted to the rings inside, which
                // holds to a part of a pixel one ring out.
                const AffineMap local = Linearised(model, g.x, g.y);
                double px, py;
                model.Apply(g.x, g.y, px, py);
                Jacobian measured;
                if (!localLattice(px, py, local.a, measured)) continue;
                const LONG x0 = std::clamp<LONG>(static_cast<LONG>(std::lround(g.x - side / 2.0)), 0, width - side);
                const LONG y0 = std::clamp<LONG>(static_cast<LONG>(std::lround(g.y - side / 2.0)), 0, height - side);
                RegionShift shift = SearchRegion(copy, local, x0, y0, side, 4);
                // Across, the vote tells the shift mod 1 only (a block moved
                // by a column reads nearly as strongly); down, the pilot
                // line tells it mod 2. The prediction gives the rest.
                shift.x -= std::round(shift.x);
                double row;
                if (PilotRowPhase(copy, local, x0 + side / 2.0, y0 + side / 2.0, side, row)) {
                    shift.y = row;
                } else {
                    shift.y -= std::round(shift.y);
                }
                g.qx = local.a[0][0] * (g.x + shift.x) + local.a[0][1] * (g.y + shift.y) + local.t[0];
                g.qy = local.a[1][0] * (g.x + shift.x) + local.a[1][1] * (g.y + shift.y) + local.t[1];
                g.vote = shift.vote;
                g.valid = shift.vote > 0;
                g.a = measured;
            }
        });
        if (r == 0) {
            const Region& centre = regions[static_cast<std::size_t>(hy * (2 * hx + 1) + hx)];
            if (!centre.valid) return false;
            // Regions without the halftone (the table, the page's margin)
            // vote far below the print's.
            floorVote = 0.2 * centre.vote;
        }
        for (const std::size_t k : now) {
            Region& g = regions[k];
            if (g.valid && g.vote < floorVote) g.valid = false;
            if (g.valid) obs.push_back({g.x, g.y, g.qx, g.qy, g.vote, 0, g.a});
        }
        if (!FitModel(obs, copy, cx, cy, sf, scale, spacing / 2.0, current)) return false;
        // A region the fit rejects does not carry the map outward.
        for (const std::size_t k : now) {
            Region& g = regions[k];
            if (!g.valid) continue;
            for (const Observation& o : obs)
                if (o.x == g.x && o.y == g.y && !(o.weight > 0)) g.valid = false;
        }
    }
    spacingOut = spacing;
    return true;
}

}  // namespace

std::optional<LocalFit> FitLocal(const GreyCopy& copy, const AffineMap& start, LONG width, LONG height,
                                 const LocalLattice& localLattice, bool photo) {
    std::vector<Observation> obs;
    LocalMap current;
    LONG spacing = 0;
    if (!(photo ? MeasurePhoto : MeasureResampled)(copy, start, width, height, localLattice, obs, current, spacing)) return std::nullopt;
    if (obs.size() < 4) return std::nullopt;
    const double cx = width / 2.0, cy = height / 2.0;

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
