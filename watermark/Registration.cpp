// The registration's geometry: the spectrum, the lattice, the orientation
// and the refinement (see Registration.h for the steps and why).

#include "watermark/Registration.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <numbers>
#include <utility>
#include <vector>

#include "image/Parallel.h"
#include "watermark/Fft.h"
#include "watermark/RegistrationInternal.h"

using namespace registration;

namespace {

struct Vec {
    double x = 0;
    double y = 0;
};

// The pilot lines in the embedding's pixels, (horizontal, vertical) cycles
// per pixel: the three period-4 ones first, which the lattice is scored by.
constexpr Vec kPilots[] = {{0, 0.25}, {0.25, 0.25}, {-0.25, 0.25}, {0, 0.5}};
constexpr int kPeriod4Pilots = 3;

// The whitened spectrum of the central window, with the transform kept for
// locating the lines.
struct Spectrum {
    std::int32_t n = 0;
    std::int32_t half = 0;                  // n / 2 + 1 columns
    std::vector<std::complex<float>> cells;  // the transform, n rows of half
    std::vector<float> white;                // power over its ring's median, same layout (empty: not whitened)

    // Any bin, through the conjugate symmetry of a real input's transform.
    std::complex<float> At(std::int64_t u, std::int64_t v) const {
        u = ((u % n) + n) % n;
        v = ((v % n) + n) % n;
        if (u < half) return cells[static_cast<std::size_t>(v * half + u)];
        return std::conj(cells[static_cast<std::size_t>(((n - v) % n) * half + (n - u))]);
    }
    float White(std::int64_t u, std::int64_t v) const {
        u = ((u % n) + n) % n;
        v = ((v % n) + n) % n;
        if (u < half) return white[static_cast<std::size_t>(v * half + u)];
        return white[static_cast<std::size_t>(((n - v) % n) * half + (n - u))];
    }
    // The largest whitened power within one bin of a frequency.
    float WhiteNear(Vec f) const {
        const auto u = static_cast<std::int64_t>(std::lround(f.x * n));
        const auto v = static_cast<std::int64_t>(std::lround(f.y * n));
        float best = 0;
        for (int dv = -1; dv <= 1; ++dv)
            for (int du = -1; du <= 1; ++du) best = std::max(best, White(u + du, v + dv));
        return best;
    }
};

// Which ring of equal (rounded) radius every cell of an n x n transform's
// half lies in, and where each ring starts once the cells are sorted by ring:
// the same for every picture of that window, so made once per size.
struct RingTable {
    std::vector<std::int32_t> ringOf;
    std::vector<std::int64_t> start;
};

std::shared_ptr<const RingTable> RingsOf(std::int32_t n) {
    static std::mutex mutex;
    static std::vector<std::pair<std::int32_t, std::shared_ptr<const RingTable>>> made;
    const std::lock_guard lock(mutex);
    for (const auto& [size, table] : made)
        if (size == n) return table;
    auto table = std::make_shared<RingTable>();
    const std::int32_t half = n / 2 + 1;
    const std::int32_t rings = static_cast<std::int32_t>(std::ceil(std::sqrt(2.0) * (n / 2))) + 2;
    table->ringOf.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(half));
    table->start.assign(static_cast<std::size_t>(rings) + 1, 0);
    for (std::int32_t v = 0; v < n; ++v) {
        const double fv = v < n / 2 ? v : v - n;
        for (std::int32_t u = 0; u < half; ++u) {
            const auto r = static_cast<std::int32_t>(std::lround(std::sqrt(fv * fv + static_cast<double>(u) * u)));
            table->ringOf[static_cast<std::size_t>(v) * static_cast<std::size_t>(half) + static_cast<std::size_t>(u)] = r;
            ++table->start[static_cast<std::size_t>(r) + 1];
        }
    }
    for (std::size_t r = 1; r < table->start.size(); ++r) table->start[r] += table->start[r - 1];
    made.emplace_back(n, table);
    return table;
}

// The window's corner at (left, top), or centred for a negative left.
Spectrum MakeSpectrum(const GreyCopy& copy, std::int32_t n, bool whiten = true, LONG left = -1, LONG top = -1) {
    Spectrum s;
    s.n = n;
    s.half = n / 2 + 1;
    const std::size_t size = static_cast<std::size_t>(n);
    const LONG x0 = left < 0 ? (copy.width - n) / 2 : left;
    const LONG y0 = left < 0 ? (copy.height - n) / 2 : top;
    std::vector<float> hann(size);
    for (std::size_t k = 0; k < size; ++k) {
        hann[k] = static_cast<float>(0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(k) / n));
    }
    double mean = 0;
    for (std::size_t y = 0; y < size; ++y) {
        const BYTE* row = copy.grey.data() + (static_cast<std::size_t>(y0) + y) * static_cast<std::size_t>(copy.width) +
                          static_cast<std::size_t>(x0);
        std::int64_t sum = 0;
        for (std::size_t x = 0; x < size; ++x) sum += row[x];
        mean += static_cast<double>(sum);
    }
    mean /= static_cast<double>(size * size);
    std::vector<float> window(size * size);
    ParallelFor(n, 64, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t y = begin; y < end; ++y) {
            const BYTE* row = copy.grey.data() +
                              (static_cast<std::size_t>(y0) + static_cast<std::size_t>(y)) * static_cast<std::size_t>(copy.width) +
                              static_cast<std::size_t>(x0);
            float* out = window.data() + static_cast<std::size_t>(y) * size;
            const float wy = hann[static_cast<std::size_t>(y)];
            for (std::size_t x = 0; x < size; ++x) out[x] = (row[x] - static_cast<float>(mean)) * wy * hann[x];
        }
    });
    s.cells.resize(size * static_cast<std::size_t>(s.half));
    RealFft2d(window.data(), n, s.cells.data());
    if (!whiten) return s;

    // Whitening: the median power of every ring of equal (rounded) radius,
    // the cells sorted into rings first so each ring is one run.
    const std::size_t cells = s.cells.size();
    const std::shared_ptr<const RingTable> table = RingsOf(n);
    const std::vector<std::int32_t>& ringOf = table->ringOf;
    const std::vector<std::int64_t>& start = table->start;
    const auto rings = static_cast<std::int32_t>(start.size() - 1);
    s.white.resize(cells);
    std::vector<float> sorted(cells);
    {
        std::vector<std::int64_t> fill(start.begin(), start.end() - 1);
        for (std::size_t k = 0; k < cells; ++k) {
            const float power = std::norm(s.cells[k]);
            s.white[k] = power;
            sorted[static_cast<std::size_t>(fill[static_cast<std::size_t>(ringOf[k])]++)] = power;
        }
    }
    std::vector<float> median(static_cast<std::size_t>(rings), 1.0f);
    ParallelFor(rings, 8, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t r = begin; r < end; ++r) {
            auto first = sorted.begin() + start[static_cast<std::size_t>(r)];
            auto last = sorted.begin() + start[static_cast<std::size_t>(r) + 1];
            if (first == last) continue;
            auto middle = first + (last - first) / 2;
            std::nth_element(first, middle, last);
            median[static_cast<std::size_t>(r)] = *middle;
        }
    });
    // The floor keeps a flat (or blank) window from dividing by zero.
    float floor = 1e-6f;
    for (const float m : median) floor = std::max(floor, m * 1e-6f);
    for (std::size_t k = 0; k < cells; ++k) s.white[k] /= std::max(median[static_cast<std::size_t>(ringOf[k])], floor);
    return s;
}

// f = B k for B = rotation(theta) / scale.
Vec LatticePoint(double scale, double theta, Vec k) {
    const double c = std::cos(theta) / scale;
    const double s = std::sin(theta) / scale;
    return {c * k.x - s * k.y, s * k.x + c * k.y};
}

// The lattice's score: the whitened power at its three period-4 lines, in
// logs (so no single line carries it). -1 for a lattice outside the search.
double LatticeScore(const Spectrum& s, double scale, double theta) {
    if (!(scale >= 0.5 && scale <= 4.5)) return -1;
    double score = 0;
    for (int k = 0; k < kPeriod4Pilots; ++k) {
        const Vec f = LatticePoint(scale, theta, kPilots[k]);
        if (std::abs(f.x) > 0.49 || std::abs(f.y) > 0.49) return -1;
        score += std::log1p(s.WhiteNear(f));
    }
    return score;
}

// The lattice's weakest period-4 line, in the same logs.
double WeakestLine(const Spectrum& s, double scale, double theta) {
    double weakest = 1e300;
    for (int k = 0; k < kPeriod4Pilots; ++k) {
        weakest = std::min(weakest, static_cast<double>(std::log1p(s.WhiteNear(LatticePoint(scale, theta, kPilots[k])))));
    }
    return weakest;
}

double Mod(double value, double period) {
    const double r = std::fmod(value, period);
    return r < 0 ? r + period : r;
}

struct Lattice {
    double scale = 1;
    double theta = 0;
    double score = -1;
};

// The strongest local maxima (5 x 5) of the ring the lines can lie in.
struct Peak {
    float white;
    Vec f;
};

std::vector<Peak> StrongPeaks(const Spectrum& s) {
    std::vector<Peak> peaks;
    const std::int32_t n = s.n;
    for (std::int32_t v = 0; v < n; ++v) {
        const std::int32_t fv = v < n / 2 ? v : v - n;
        for (std::int32_t u = 0; u < s.half; ++u) {
            const float w = s.white[static_cast<std::size_t>(v) * static_cast<std::size_t>(s.half) + static_cast<std::size_t>(u)];
            if (w < 8) continue;
            const double r = std::hypot(u, fv) / n;
            if (r < 0.25 / 4.5 || r > 0.49) continue;
            bool top = true;
            for (int dv = -2; dv <= 2 && top; ++dv)
                for (int du = -2; du <= 2 && top; ++du)
                    if ((du != 0 || dv != 0) && s.White(u + du, v + dv) > w) top = false;
            if (top) peaks.push_back({w, {static_cast<double>(u) / n, static_cast<double>(fv) / n}});
        }
    }
    const std::size_t keep = std::min<std::size_t>(peaks.size(), 40);
    std::partial_sort(peaks.begin(), peaks.begin() + static_cast<std::ptrdiff_t>(keep), peaks.end(),
                      [](const Peak& a, const Peak& b) { return a.white > b.white; });
    peaks.resize(keep);
    return peaks;
}

// A lattice that need not be a rotation and scale: B (f = B k) through two
// peaks taken as two of the period-4 lines, kept when its stretch (up to
// 1.2) and shear (up to 0.06) are those of a copy, scored as LatticeScore
// is. For a stretch or a shear the similar lattice misses a line by bins.
struct AffineLattice {
    double b[2][2] = {{0, 0}, {0, 0}};
    double score = -1;
};

AffineLattice CoarseAffine(const Spectrum& s) {
    const std::vector<Peak> peaks = StrongPeaks(s);
    AffineLattice best;
    std::vector<Vec> points;
    for (const Peak& p : peaks) {
        points.push_back(p.f);
        points.push_back({-p.f.x, -p.f.y});
    }
    for (std::size_t i = 0; i < points.size(); ++i)
        for (std::size_t j = 0; j < points.size(); ++j) {
            if (i / 2 == j / 2) continue;
            for (int ka = 0; ka < kPeriod4Pilots; ++ka)
                for (int kb = ka + 1; kb < kPeriod4Pilots; ++kb) {
                    const Vec a = kPilots[ka], c = kPilots[kb];
                    const double det = a.x * c.y - a.y * c.x;
                    // B [a c] = [p q]: B = [p q] [a c]^-1.
                    const double i00 = c.y / det, i01 = -c.x / det, i10 = -a.y / det, i11 = a.x / det;
                    const Vec p = points[i], q = points[j];
                    const double b[2][2] = {{p.x * i00 + q.x * i10, p.x * i01 + q.x * i11},
                                            {p.y * i00 + q.y * i10, p.y * i01 + q.y * i11}};
                    // The copy's map A = B^-T; its columns' lengths and angle.
                    const double bdet = b[0][0] * b[1][1] - b[0][1] * b[1][0];
                    if (!(std::abs(bdet) > 1e-12)) continue;
                    const double a00 = b[1][1] / bdet, a01 = -b[1][0] / bdet, a10 = -b[0][1] / bdet, a11 = b[0][0] / bdet;
                    const double l0 = std::hypot(a00, a10), l1 = std::hypot(a01, a11);
                    const double ratio = l0 > l1 ? l0 / l1 : l1 / l0;
                    const double cosine = (a00 * a01 + a10 * a11) / (l0 * l1);
                    const double scale = std::sqrt(std::abs(a00 * a11 - a01 * a10));
                    if (!(ratio <= 1.2 && std::abs(cosine) <= 0.06 && scale >= 0.5 && scale <= 4.5)) continue;
                    double score = 0;
                    bool inside = true;
                    for (int k = 0; k < kPeriod4Pilots && inside; ++k) {
                        const Vec f{b[0][0] * kPilots[k].x + b[0][1] * kPilots[k].y, b[1][0] * kPilots[k].x + b[1][1] * kPilots[k].y};
                        if (std::abs(f.x) > 0.49 || std::abs(f.y) > 0.49) inside = false;
                        else score += std::log1p(s.WhiteNear(f));
                    }
                    if (inside && score > best.score) {
                        best.score = score;
                        std::copy(&b[0][0], &b[0][0] + 4, &best.b[0][0]);
                    }
                }
        }
    return best;
}

Lattice CoarseLattice(const Spectrum& s) {
    const std::vector<Peak> peaks = StrongPeaks(s);
    Lattice best;
    for (const Peak& p : peaks) {
        for (const Vec& k : kPilots) {
            const double scale = std::hypot(k.x, k.y) / std::hypot(p.f.x, p.f.y);
            const double theta = Mod(std::atan2(p.f.y, p.f.x) - std::atan2(k.y, k.x), std::numbers::pi);
            const double score = LatticeScore(s, scale, theta);
            if (score > best.score) best = {scale, theta, score};
        }
    }
    if (best.score <= 0) return best;
    // The coarsest lattice the lines allow. One at half the scale hits the
    // (0, 1/2) line and two lines of the bits, and often scores higher than
    // the true one, whose period-4 lines are weaker (they vanish at every
    // other grey level); but the true lattice's (0, 1/4) line stands clear of
    // the noise, where at twice the true scale that point holds nothing: the
    // bits add nothing at a horizontal frequency of 0, the cover hardly any.
    // A lattice turned by 45 degrees at sqrt(2) the scale must score nearly
    // as well and its weakest line stand about as high, as a small mark tiled
    // over the picture has lines of its own on which such a lattice lands.
    constexpr float kClearOfNoise = 50;  // whitened power: the noise is about 1
    for (int round = 0; round < 3; ++round) {
        bool moved = false;
        const Lattice coarser[] = {{2 * best.scale, best.theta, 0},
                                   {std::sqrt(2.0) * best.scale, Mod(best.theta + std::numbers::pi / 4, std::numbers::pi), 0},
                                   {std::sqrt(2.0) * best.scale, Mod(best.theta - std::numbers::pi / 4, std::numbers::pi), 0}};
        for (int k = 0; k < 3 && !moved; ++k) {
            const Lattice& c = coarser[k];
            const double score = LatticeScore(s, c.scale, c.theta);
            if (score <= 0) continue;
            const bool take = k == 0 ? s.WhiteNear(LatticePoint(c.scale, c.theta, kPilots[0])) >= kClearOfNoise
                                     : score > 0.75 * best.score &&
                                           WeakestLine(s, c.scale, c.theta) >= 0.8 * WeakestLine(s, best.scale, best.theta);
            if (take) {
                best = {c.scale, c.theta, score};
                moved = true;
            }
        }
        if (!moved) break;
    }
    return best;
}

// A line located to a part of a bin: the strongest bin near the expected
// place, then in each direction the Hann window's neighbour ratio, which for
// a pure tone at offset d from a bin is (1 + d) / (2 - d).
struct Line {
    Vec k;
    Vec f;
    double weight = 0;
    float white = 0;
};

bool LocateLine(const Spectrum& s, Vec expected, Line& line) {
    const auto u0 = static_cast<std::int64_t>(std::lround(expected.x * s.n));
    const auto v0 = static_cast<std::int64_t>(std::lround(expected.y * s.n));
    std::int64_t bu = u0, bv = v0;
    float best = -1;
    for (int dv = -1; dv <= 1; ++dv)
        for (int du = -1; du <= 1; ++du) {
            const float m = std::abs(s.At(u0 + du, v0 + dv));
            if (m > best) {
                best = m;
                bu = u0 + du;
                bv = v0 + dv;
            }
        }
    if (!(best > 0)) return false;
    auto offset = [&](float minus, float plus) {
        const bool right = plus >= minus;
        const double alpha = (right ? plus : minus) / best;
        const double d = std::clamp((2 * alpha - 1) / (1 + alpha), 0.0, 0.5);
        return right ? d : -d;
    };
    const double du = offset(std::abs(s.At(bu - 1, bv)), std::abs(s.At(bu + 1, bv)));
    const double dv = offset(std::abs(s.At(bu, bv - 1)), std::abs(s.At(bu, bv + 1)));
    line.f = {(static_cast<double>(bu) + du) / s.n, (static_cast<double>(bv) + dv) / s.n};
    line.weight = best;
    line.white = s.white.empty() ? 0.0f : s.White(bu, bv);
    return true;
}

// Pilot line k at `expected` (cycles per copy pixel), when that lies inside
// the band searched, is located in `located` and stands above its ring in
// `spectrum` (4 times the ring's median).
bool FindPilotLine(const Spectrum& located, const Spectrum& spectrum, Vec k, Vec expected, Line& line) {
    if (std::abs(expected.x) > 0.47 || std::abs(expected.y) > 0.47) return false;
    line.k = k;
    if (!LocateLine(located, expected, line)) return false;
    line.white = spectrum.WhiteNear(expected);
    return line.white >= 4;
}

// B (f = B k) fitted to the lines by weighted least squares, row by row.
bool FitLattice(const std::vector<Line>& lines, double b[2][2]) {
    double g00 = 0, g01 = 0, g11 = 0, rx0 = 0, rx1 = 0, ry0 = 0, ry1 = 0;
    for (const Line& l : lines) {
        const double w = l.weight * l.weight;
        g00 += w * l.k.x * l.k.x;
        g01 += w * l.k.x * l.k.y;
        g11 += w * l.k.y * l.k.y;
        rx0 += w * l.k.x * l.f.x;
        rx1 += w * l.k.y * l.f.x;
        ry0 += w * l.k.x * l.f.y;
        ry1 += w * l.k.y * l.f.y;
    }
    const double det = g00 * g11 - g01 * g01;
    if (!(std::abs(det) > 1e-12 * (g00 * g11 + 1e-300))) return false;
    b[0][0] = (g11 * rx0 - g01 * rx1) / det;
    b[0][1] = (g00 * rx1 - g01 * rx0) / det;
    b[1][0] = (g11 * ry0 - g01 * ry1) / det;
    b[1][1] = (g00 * ry1 - g01 * ry0) / det;
    return std::isfinite(b[0][0]) && std::isfinite(b[0][1]) && std::isfinite(b[1][0]) && std::isfinite(b[1][1]);
}

bool Finite(const AffineMap& m) {
    return std::isfinite(m.a[0][0]) && std::isfinite(m.a[0][1]) && std::isfinite(m.a[1][0]) && std::isfinite(m.a[1][1]) &&
           std::isfinite(m.t[0]) && std::isfinite(m.t[1]);
}

// The lattice in a window of the copy around (x, y), from a prediction of
// the map's linear part there: the pilot lines located near where it puts
// them and fitted, kept when two that fix it stand well above the window's
// mean power and the fit stays near the prediction.
bool LocalLatticeAt(const GreyCopy& grey, double x, double y, const Jacobian& predicted, Jacobian& measured) {
    constexpr std::int32_t kWindow = 256;
    const std::int32_t n = std::min<LONG>(kWindow, std::min(grey.width, grey.height)) >= kWindow ? kWindow : 128;
    const auto left = static_cast<LONG>(std::lround(x - n / 2.0)), top = static_cast<LONG>(std::lround(y - n / 2.0));
    if (left < 0 || top < 0 || left + n > grey.width || top + n > grey.height) return false;
    const Spectrum s = MakeSpectrum(grey, n, false, left, top);
    double mean = 0;
    for (const std::complex<float>& c : s.cells) mean += std::norm(c);
    mean /= static_cast<double>(s.cells.size());
    // f = B k with B = A^-T.
    const double det = predicted[0][0] * predicted[1][1] - predicted[0][1] * predicted[1][0];
    if (!(std::abs(det) > 1e-9)) return false;
    const double b[2][2] = {{predicted[1][1] / det, -predicted[1][0] / det}, {-predicted[0][1] / det, predicted[0][0] / det}};
    std::vector<Line> lines;
    bool across = false;
    for (const Vec& k : kPilots) {
        const Vec f{b[0][0] * k.x + b[0][1] * k.y, b[1][0] * k.x + b[1][1] * k.y};
        if (std::abs(f.x) > 0.47 || std::abs(f.y) > 0.47) continue;
        Line line;
        line.k = k;
        if (!LocateLine(s, f, line)) continue;
        if (!(line.weight * line.weight >= 30 * mean)) continue;
        across = across || k.x != 0;
        lines.push_back(line);
    }
    double fit[2][2];
    if (lines.size() < 2 || !across || !FitLattice(lines, fit)) return false;
    const double fdet = fit[0][0] * fit[1][1] - fit[0][1] * fit[1][0];
    if (!(std::abs(fdet) > 1e-12)) return false;
    measured = {{{fit[1][1] / fdet, -fit[1][0] / fdet}, {-fit[0][1] / fdet, fit[0][0] / fdet}}};
    const double scale = std::sqrt(std::abs(det));
    for (std::size_t r = 0; r < 2; ++r)
        for (std::size_t c = 0; c < 2; ++c)
            if (!(std::abs(measured[r][c] - predicted[r][c]) <= 0.12 * scale)) return false;
    return true;
}

}  // namespace

const char* OrientationName(Orientation orientation) {
    switch (orientation) {
        case Orientation::Identity: return "identity";
        case Orientation::Rotate90: return "rotate-90";
        case Orientation::Rotate180: return "rotate-180";
        case Orientation::Rotate270: return "rotate-270";
        case Orientation::FlipLeftRight: return "flip-left-right";
        case Orientation::FlipTopBottom: return "flip-top-bottom";
        case Orientation::Transpose: return "transpose";
        case Orientation::Transverse: return "transverse";
    }
    return "identity";
}

RegistrationFigures Decompose(const AffineMap& map) {
    RegistrationFigures out;
    out.translation = map.t;
    for (int k = 0; k < kOrientations; ++k) {
        const FrameTurn turn = TurnOf(static_cast<Orientation>(k), 1, 1);
        // m = a p^T: the map with the turn taken out.
        double m[2][2];
        for (std::size_t r = 0; r < 2; ++r)
            for (std::size_t c = 0; c < 2; ++c) m[r][c] = map.a[r][0] * turn.p[c][0] + map.a[r][1] * turn.p[c][1];
        const double det = m[0][0] * m[1][1] - m[0][1] * m[1][0];
        const double angle = std::atan2(m[1][0], m[0][0]);
        if (!(det > 0) || !(angle > -std::numbers::pi / 4 && angle <= std::numbers::pi / 4)) continue;
        const double scale = std::sqrt(det);
        const double u11 = std::hypot(m[0][0], m[1][0]) / scale;
        const double u12 = (m[0][1] * std::cos(angle) + m[1][1] * std::sin(angle)) / scale;
        out.scale = scale;
        out.angleDegrees = angle * 180 / std::numbers::pi;
        out.anisotropy = u11 * u11;
        out.shear = u12 / u11;
        out.orientation = static_cast<Orientation>(k);
        return out;
    }
    return out;
}

namespace {

// The least side of a copy on which frames other than the vote's choice are
// judged by the target.
constexpr LONG kLeastRivalSide = 512;

std::int32_t WindowSide(RgbView copy, std::int32_t window) {
    std::int32_t n = 64;
    const std::int32_t wanted = std::clamp<std::int32_t>(window, 64, 2048);
    while (2 * n <= wanted && 2 * n <= std::min(copy.width, copy.height)) n *= 2;
    return n;
}

}  // namespace

double MeasurePilotLines(RgbView copy, std::int32_t window) {
    if (copy.Empty() || copy.width < kMinRegisterSide || copy.height < kMinRegisterSide) return 0;
    const std::int32_t n = WindowSide(copy, window);
    // Only the window's grey levels.
    GreyCopy grey;
    grey.width = grey.height = n;
    grey.grey.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
    const LONG x0 = (copy.width - n) / 2, y0 = (copy.height - n) / 2;
    ParallelFor(n, 64, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t y = begin; y < end; ++y) {
            const std::uint8_t* in = copy.At(x0, y0 + static_cast<LONG>(y));
            BYTE* out = grey.grey.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(n);
            for (std::int32_t x = 0; x < n; ++x) out[x] = static_cast<BYTE>((in[3 * x] + in[3 * x + 1] + in[3 * x + 2]) / 3);
        }
    });
    const Spectrum spectrum = MakeSpectrum(grey, n);
    const Lattice lattice = CoarseLattice(spectrum);
    if (lattice.score <= 0) return 0;
    std::vector<double> strengths;
    for (int k = 0; k < kPeriod4Pilots; ++k) {
        strengths.push_back(10 * std::log10(std::max(1.0f, spectrum.WhiteNear(LatticePoint(lattice.scale, lattice.theta, kPilots[k])))));
    }
    std::sort(strengths.begin(), strengths.end());
    return strengths[strengths.size() / 2];
}

RegisterResult FindRegistrations(RgbView copy, const RegisterTarget& target, std::int32_t window) {
    return registration::FindRegistrationsIn(copy, target, window, false);
}

RegisterResult registration::FindRegistrationsIn(RgbView copy, const RegisterTarget& target, std::int32_t window, bool toned) {
    RegisterResult result;
    if (copy.Empty() || copy.width < kMinRegisterSide || copy.height < kMinRegisterSide) {
        result.status = RegisterStatus::TooSmall;
        return result;
    }
    if (std::int64_t{copy.width} * copy.height > kMaxRegisterCopyPixels) {
        result.status = RegisterStatus::TooLarge;
        return result;
    }
    const std::int32_t n = WindowSide(copy, window);
    std::shared_ptr<const ToneMap> tone;
    if (toned) tone = std::make_shared<const ToneMap>(MakeToneMap(copy));
    const GreyCopy grey = tone ? MakeGreyCopy(copy, *tone) : MakeGreyCopy(copy);
    Spectrum spectrum = MakeSpectrum(grey, n);
    Lattice lattice = CoarseLattice(spectrum);
    if (lattice.score <= 0) return result;
    // An enlarged copy (a scan at several times the print's density) puts
    // few picture pixels in the window and its lines near the centre: a
    // wider window, up to 1024, keeps the fit as fine in picture pixels.
    std::int32_t wider = n;
    while (wider < 1024 && 2 * wider <= std::min(copy.width, copy.height) && lattice.scale * n / wider > 1.5) wider *= 2;
    if (wider != n) {
        Spectrum wide = MakeSpectrum(grey, wider);
        const Lattice again = CoarseLattice(wide);
        if (again.score > 0) {
            spectrum = std::move(wide);
            lattice = again;
        }
    }

    // The lines located in a window twice as wide (where the copy has it): a
    // pilot's strength follows the grey levels (it vanishes at every other
    // one), so a ramp or a logo gives it sidebands a bin or two away at 256,
    // which the neighbour ratio would take for part of it.
    Spectrum wideTransform;
    if (2 * spectrum.n <= std::min(copy.width, copy.height) && 2 * spectrum.n <= 2048) {
        wideTransform = MakeSpectrum(grey, 2 * spectrum.n, false);
    }
    const Spectrum& located = wideTransform.n > 0 ? wideTransform : spectrum;

    // The fine fit over every pilot line below the copy's Nyquist frequency.
    std::vector<Line> lines;
    std::vector<double> strengths;
    for (const Vec& k : kPilots) {
        const Vec expected = LatticePoint(lattice.scale, lattice.theta, k);
        Line line;
        if (!FindPilotLine(located, spectrum, k, expected, line)) continue;
        lines.push_back(line);
        strengths.push_back(10 * std::log10(std::max(1.0f, line.white)));
    }
    if (!strengths.empty()) {
        std::nth_element(strengths.begin(), strengths.begin() + static_cast<std::ptrdiff_t>(strengths.size() / 2),
                         strengths.end());
        result.lineStrengthDb = strengths[strengths.size() / 2];
    }
    // Two fits: every line, for a stretch or shear, and a rotation and scale
    // from the vertical lines alone ((0, 1/4), (0, 1/2)), which are the only
    // ones the bits leave alone: the (+-1/4, 1/4) lines carry part of the
    // bits, and a mark of large patches (a logo) puts lines of its own within
    // a bin of them. The one whose orientations vote higher is kept; the
    // refinement follows any stretch the second leaves.
    struct Frame {
        AffineMap lat;
        LONG width = 0;
        LONG height = 0;
        RegionShift turned[kOrientations];
        double bestVote = 0;
    };
    std::vector<Frame> frames;
    RegisterStatus refused = RegisterStatus::NoLattice;
    auto addFrame = [&](const double b[2][2]) {
        // copy = A x with A = B^-T.
        const double det = b[0][0] * b[1][1] - b[0][1] * b[1][0];
        Frame f;
        AffineMap& lat = f.lat;
        lat.a[0][0] = b[1][1] / det;
        lat.a[0][1] = -b[1][0] / det;
        lat.a[1][0] = -b[0][1] / det;
        lat.a[1][1] = b[0][0] / det;
        const double area = std::abs(lat.a[0][0] * lat.a[1][1] - lat.a[0][1] * lat.a[1][0]);
        if (!Finite(lat) || !(area >= 0.45 * 0.45 && area <= 5.0 * 5.0)) return;
        // The frame: the copy's corners mapped back, its bounding box.
        const double adet = lat.a[0][0] * lat.a[1][1] - lat.a[0][1] * lat.a[1][0];
        const double i00 = lat.a[1][1] / adet, i01 = -lat.a[0][1] / adet, i10 = -lat.a[1][0] / adet,
                     i11 = lat.a[0][0] / adet;
        double lo[2] = {1e300, 1e300}, hi[2] = {-1e300, -1e300};
        for (int corner = 0; corner < 4; ++corner) {
            const double cx = (corner & 1) ? copy.width - 0.5 : -0.5;
            const double cy = (corner & 2) ? copy.height - 0.5 : -0.5;
            const double x = i00 * cx + i01 * cy, y = i10 * cx + i11 * cy;
            lo[0] = std::min(lo[0], x);
            lo[1] = std::min(lo[1], y);
            hi[0] = std::max(hi[0], x);
            hi[1] = std::max(hi[1], y);
        }
        const double fw = std::ceil(hi[0] - lo[0]), fh = std::ceil(hi[1] - lo[1]);
        const std::int64_t largest = std::min(kMaxRegisterFramePixels, target.maxFramePixels);
        if (!(fw >= 1 && fh >= 1 && fw * fh <= static_cast<double>(largest))) {
            refused = RegisterStatus::TooLarge;
            return;
        }
        f.width = static_cast<LONG>(fw);
        f.height = static_cast<LONG>(fh);
        lat.t[0] = lat.a[0][0] * lo[0] + lat.a[0][1] * lo[1];
        lat.t[1] = lat.a[1][0] * lo[0] + lat.a[1][1] * lo[1];
        if (f.width < 16 || f.height < 16) {
            refused = RegisterStatus::TooSmall;
            return;
        }
        frames.push_back(f);
    };
    // Two fits per lattice, each a frame.
    auto addFits = [&](const std::vector<Line>& found) {
        double b[2][2];
        if (found.size() >= 2 && FitLattice(found, b)) addFrame(b);
        // b1 = B (0, 1) from the vertical lines; B = rotation / scale.
        double sw = 0, bx = 0, by = 0;
        for (const Line& l : found) {
            if (l.k.x != 0) continue;
            const double w = l.weight * l.weight;
            sw += w * l.k.y * l.k.y;
            bx += w * l.k.y * l.f.x;
            by += w * l.k.y * l.f.y;
        }
        if (sw > 0) {
            bx /= sw;
            by /= sw;
            const double similar[2][2] = {{by, bx}, {-bx, by}};
            addFrame(similar);
        }
    };
    addFits(lines);
    const std::size_t baseFrames = frames.size();
    // The scale is ambiguous in the spectrum: at a harmonic or a near lattice
    // (twice, half, a third, two thirds... of the true scale) some lines land
    // where true ones stand, and below 1 x the aliased 2-pixel line passes for
    // the 4-pixel one (a lattice taken at 1 / (4 (1 - 1 / (2 s))) for a true
    // s). Each such lattice whose 4-pixel line stands in the spectrum becomes
    // frames too, and the frames are judged by the decoder's vote below.
    {
        constexpr double kRatios[] = {2.0, 0.5, 3.0, 1.0 / 3, 1.5, 2.0 / 3, 4.0 / 3, 0.75, 1.2, 5.0 / 6};
        std::vector<std::pair<double, double>> scales;
        for (const double r : kRatios) scales.emplace_back(lattice.scale * r, lattice.theta);
        if (4 * lattice.scale > 1.05) scales.emplace_back(2 * lattice.scale / (4 * lattice.scale - 1), lattice.theta);
        // And, for a print's photo, the lattice turned by 45 degrees at
        // sqrt(2) the scale or its inverse: the mosaic and the sharpening
        // leave lines where such a lattice's stand, and the coarsest lattice
        // the lines allow can be taken for the true one.
        for (const double turn : {std::numbers::pi / 4, -std::numbers::pi / 4}) {
            if (!tone) break;
            scales.emplace_back(lattice.scale / std::sqrt(2.0), Mod(lattice.theta + turn, std::numbers::pi));
            scales.emplace_back(lattice.scale * std::sqrt(2.0), Mod(lattice.theta + turn, std::numbers::pi));
        }
        for (const auto& [scale, theta] : scales) {
            if (!(scale >= kLeastRegisterScale && scale <= 4.5)) continue;
            std::vector<Line> found;
            bool standing = false;
            for (const Vec& k : kPilots) {
                const Vec expected = LatticePoint(scale, theta, k);
                // Where a line above the copy's Nyquist frequency lands.
                const Vec folded{expected.x - std::round(expected.x), expected.y - std::round(expected.y)};
                Line line;
                if (!FindPilotLine(located, spectrum, k, folded, line)) continue;
                if (k.x == 0 && k.y == 0.25 && line.white >= 8) standing = true;
                line.f.x += expected.x - folded.x;
                line.f.y += expected.y - folded.y;
                found.push_back(line);
            }
            if (!standing) continue;
            addFits(found);
        }
        // And the lattice allowed a stretch and a shear.
        const AffineLattice affine = CoarseAffine(spectrum);
        if (affine.score > 0) {
            std::vector<Line> found;
            for (const Vec& k : kPilots) {
                const Vec expected{affine.b[0][0] * k.x + affine.b[0][1] * k.y, affine.b[1][0] * k.x + affine.b[1][1] * k.y};
                Line line;
                if (!FindPilotLine(located, spectrum, k, expected, line)) continue;
                found.push_back(line);
            }
            if (found.size() >= 2) {
                double b[2][2];
                if (FitLattice(found, b)) addFrame(b);
            }
        }
    }
    if (frames.empty()) {
        result.status = refused;
        return result;
    }

    // Orientation: the central region of every turned frame, at its best shift
    // to half a pixel (the orientation kept is searched to a quarter below).
    constexpr LONG kOrientationSide = 192;
    auto searchTurns = [&](const std::vector<std::pair<std::size_t, int>>& tasks) {
        ParallelFor(static_cast<std::int64_t>(tasks.size()), 1, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t task = begin; task < end; ++task) {
                Frame& f = frames[tasks[static_cast<std::size_t>(task)].first];
                const int k = tasks[static_cast<std::size_t>(task)].second;
                const FrameTurn turn = TurnOf(static_cast<Orientation>(k), f.width, f.height);
                const LONG side = SearchSide(turn.width, turn.height, kOrientationSide);
                const LONG x0 = (turn.width - side) / 2, y0 = (turn.height - side) / 2;
                f.turned[k] = SearchRegion(grey, Turned(f.lat, turn), x0, y0, side, 2);
            }
        });
    };
    {
        // The spectrum's own frames in every orientation; the others first in
        // two (a turn by 180 degrees or a flip votes as strongly as the frame
        // itself, a quarter turn does not), and in all eight only when they
        // come near the best so far.
        std::vector<std::pair<std::size_t, int>> tasks;
        for (std::size_t f = 0; f < frames.size(); ++f)
            for (int k = 0; k < kOrientations; ++k)
                if (f < baseFrames || k < 2) tasks.emplace_back(f, k);
        searchTurns(tasks);
        double best = 0;
        for (const Frame& f : frames)
            for (const RegionShift& t : f.turned) best = std::max(best, t.vote);
        tasks.clear();
        for (std::size_t f = baseFrames; f < frames.size(); ++f)
            if (std::max(frames[f].turned[0].vote, frames[f].turned[1].vote) >= 0.6 * best)
                for (int k = 2; k < kOrientations; ++k) tasks.emplace_back(f, k);
        searchTurns(tasks);
    }
    std::size_t chosenFrame = 0;
    for (std::size_t k = 0; k < frames.size(); ++k) {
        for (const RegionShift& t : frames[k].turned) frames[k].bestVote = std::max(frames[k].bestVote, t.vote);
        if (frames[k].bestVote > frames[chosenFrame].bestVote) chosenFrame = k;
    }
    result.orientationsSearched = kOrientations;
    // With something to compare with, each orientation's central crop is
    // decoded and scored: on covers of few flat colours several orientations
    // vote alike, as a left-right flip always does.
    const bool judged = target.markPlane != nullptr || (target.foldWidth > 0 && target.foldHeight > 0);
    auto judgeFrame = [&](const Frame& frame, double score[kOrientations], bool every) {
        const RegionShift* turned = frame.turned;
        for (int k = 0; k < kOrientations; ++k) score[k] = turned[k].vote;
        if (!judged) return;
        // The spectrum's lattice tells a quarter turn (its (0, 1/4) line is
        // strong, (1/4, 0) is not), so the turns and flips that keep the
        // lattice's axes are judged, and the others only when they vote higher.
        constexpr bool kKeepsAxes[kOrientations] = {true, false, true, false, true, true, false, false};
        double axesVote = 0;
        for (int k = 0; k < kOrientations; ++k)
            if (kKeepsAxes[k]) axesVote = std::max(axesVote, turned[k].vote);
        std::vector<int> judge;
        for (int k = 0; k < kOrientations; ++k) {
            if (every || kKeepsAxes[k] || turned[k].vote > axesVote) {
                judge.push_back(k);
            } else {
                score[k] = -1;
            }
        }
        constexpr LONG kJudgeSide = 384;
        ParallelFor(static_cast<std::int64_t>(judge.size()), 1, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t j = begin; j < end; ++j) {
                const int k = judge[static_cast<std::size_t>(j)];
                const FrameTurn turn = TurnOf(static_cast<Orientation>(k), frame.width, frame.height);
                const LONG cw = std::min(kJudgeSide, turn.width), chh = std::min(kJudgeSide, turn.height);
                // A crop starting on a block, so the shift found holds in it.
                const LONG x0 = (turn.width - cw) / 2 / 4 * 4, y0 = (turn.height - chh) / 2 / 4 * 4;
                Registration crop;
                crop.map = Shifted(Shifted(Turned(frame.lat, turn), turned[k].x, turned[k].y), x0, y0);
                crop.width = cw;
                crop.height = chh;
                crop.tone = tone;
                score[k] = DecodeRegistered(copy, crop, target).score;
            }
        });
    };
    double score[kOrientations];
    judgeFrame(frames[chosenFrame], score, false);
    // The frames are chosen by the vote, which knows nothing of the mark, so
    // they add no tries; those the target judges below do.
    result.latticesSearched = 1;
    double best = *std::max_element(score, score + kOrientations);
    bool everyJudged = false;
    if (judged && best < 0.95 && std::min(copy.width, copy.height) >= kLeastRivalSide) {
        // A photo's lattice can be taken a quarter turn off (the mosaic and
        // the phone's sharpening leave lines of their own): every
        // orientation is judged, as many as were counted.
        judgeFrame(frames[chosenFrame], score, true);
        everyJudged = true;
        best = *std::max_element(score, score + kOrientations);
        // The vote alone can prefer a frame a little off (a stretch or a
        // shear half followed reads nearly as strongly on a central region):
        // when the one it chose reads poorly, the frames that vote nearly as
        // high are judged too, and one that reads clearly better is taken.
        // Not on small copies, whose few bits cannot pay for the tries.
        std::vector<std::size_t> rivals;
        for (std::size_t k = 0; k < frames.size(); ++k)
            if (k != chosenFrame) rivals.push_back(k);
        std::stable_sort(rivals.begin(), rivals.end(), [&](std::size_t i, std::size_t j) { return frames[i].bestVote > frames[j].bestVote; });
        if (rivals.size() > 4) rivals.resize(4);
        for (const std::size_t k : rivals) {
            double rival[kOrientations];
            judgeFrame(frames[k], rival, true);
            ++result.latticesSearched;
            const double top = *std::max_element(rival, rival + kOrientations);
            if (top > best + 0.02) {
                best = top;
                chosenFrame = k;
                std::copy(rival, rival + kOrientations, score);
            }
        }
    }
    // The candidates of one frame, its orientations ranked by their scores.
    auto emit = [&](std::size_t fi, const double* scores) {
        const AffineMap lat = frames[fi].lat;
        const LONG width = frames[fi].width;
        const LONG height = frames[fi].height;
        const RegionShift* turned = frames[fi].turned;
        int order[kOrientations];
        for (int k = 0; k < kOrientations; ++k) order[k] = k;
        std::stable_sort(order, order + kOrientations, [&](int i, int j) {
            return scores[i] > scores[j] || (scores[i] == scores[j] && turned[i].vote > turned[j].vote);
        });
        if (!(turned[order[0]].vote > 0)) return;

        const bool close = judged ? scores[order[1]] >= scores[order[0]] - 0.02 : scores[order[1]] > 0.97 * scores[order[0]];
        const int kept = close ? 2 : 1;
        AffineMap refinedUnturned;
        double firstResidual = 0;
        for (int rank = 0; rank < kept; ++rank) {
            const auto orientation = static_cast<Orientation>(order[rank]);
            const FrameTurn turn = TurnOf(orientation, width, height);
            RegionShift shift = turned[order[rank]];
            {
                const LONG side = SearchSide(turn.width, turn.height, kOrientationSide);
                shift = SearchRegion(grey, Turned(lat, turn), (turn.width - side) / 2, (turn.height - side) / 2, side);
            }
            Registration latticeOnly;
            latticeOnly.width = turn.width;
            latticeOnly.height = turn.height;
            latticeOnly.map = Shifted(Turned(lat, turn), shift.x, shift.y);
            latticeOnly.vote = shift.vote;
            latticeOnly.lineStrengthDb = result.lineStrengthDb;
            latticeOnly.tone = tone;
            Registration refined = latticeOnly;
            refined.refined = true;
            if (rank == 0) {
                const Refined r = Refine(grey, latticeOnly.map, turn.width, turn.height);
                refined.map = r.map;
                refined.residualPixels = r.residual;
                firstResidual = r.residual;
                refinedUnturned = Unturned(r.map, turn);
            } else {
                // The first orientation's correction describes the copy, not the
                // turn: the runner-up takes it and finds only its own shift.
                const AffineMap map = Turned(refinedUnturned, turn);
                const LONG side = SearchSide(turn.width, turn.height, kOrientationSide);
                const RegionShift s =
                    SearchRegion(grey, map, (turn.width - side) / 2, (turn.height - side) / 2, side);
                refined.map = Shifted(map, s.x, s.y);
                refined.vote = s.vote;
                refined.residualPixels = firstResidual;
            }
            if (!Finite(refined.map)) refined.map = latticeOnly.map;
            result.candidates.push_back(refined);
            result.candidates.push_back(latticeOnly);
            if (rank == 0) {
                // The map allowed to vary over the copy, for a perspective, a
                // stretch that changes across it, bending or a lens.
                if (std::optional<LocalFit> fit = FitLocal(grey, latticeOnly.map, turn.width, turn.height,
                                                                    [&grey](double x, double y, const Jacobian& predicted, Jacobian& measured) {
                                                                        return LocalLatticeAt(grey, x, y, predicted, measured);
                                                                    },
                                                                    tone != nullptr)) {
                    Registration local = refined;
                    local.local = std::move(fit->map);
                    local.map = fit->linear;
                    local.residualPixels = fit->residual;
                    local.worstResidualPixels = fit->worst;
                    if (Finite(local.map)) result.candidates.push_back(std::move(local));
                }
            }
        }
    };
    emit(chosenFrame, score);
    // What the spectrum's own lattice gives, judged as before, follows when
    // the vote or the judging chose otherwise: a copy that read that way
    // still does.
    std::size_t ownFrame = 0;
    for (std::size_t k = 1; k < baseFrames; ++k)
        if (frames[k].bestVote > frames[ownFrame].bestVote) ownFrame = k;
    if (ownFrame != chosenFrame || result.latticesSearched > 1 || everyJudged) {
        double own[kOrientations];
        judgeFrame(frames[ownFrame], own, false);
        emit(ownFrame, own);
    }
    if (!result.candidates.empty()) result.status = RegisterStatus::Found;
    return result;
}
