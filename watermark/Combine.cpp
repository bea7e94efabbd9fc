#include "watermark/Combine.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <utility>

namespace {

// Each copy's fold is scaled to this RMS before adding: large enough that
// rounding costs nothing, small enough that eight copies' sum of extreme
// evidence stays inside 32 bits after clamping.
constexpr double kUnitRms = 4096.0;
constexpr double kMaxEvidence = 2.0e9;
// The shift search between copies looks at this many reference pixels at
// most per shift, fewer on a large mark (work about shifts * pixels).
constexpr std::int64_t kShiftWork = std::int64_t{1} << 27;
constexpr std::int64_t kMinShiftPixels = 256;
// The same for a text's folds, per form of the 8 (a symbol's fold is at most
// 181 x 181, so its most confident 256 pixels are looked at then).
constexpr std::int64_t kPlacementWork = std::int64_t{1} << 22;

struct RawFold {
    std::size_t copy = 0;
    std::vector<double> evidence;  // scaled to kUnitRms over covered pixels
    std::vector<std::int64_t> tiles;
    double strength = 0;  // the fold's coherence: sum |fold| over sum |block|
};

std::optional<RawFold> Raw(const DecodedPlane& plane, std::size_t copy, LONG width, LONG height) {
    std::optional<FoldedPlane> f = FoldPlane(plane, width, height);
    if (!f) return std::nullopt;
    double squares = 0, together = 0;
    std::int64_t covered = 0;
    for (std::size_t p = 0; p < f->evidence.size(); ++p) {
        if (f->tiles[p] == 0) continue;
        const double e = static_cast<double>(f->evidence[p]);
        squares += e * e;
        together += std::abs(e);
        ++covered;
    }
    if (covered == 0) return std::nullopt;  // an empty copy, or none of its blocks
    RawFold raw;
    raw.copy = copy;
    const double scale = squares > 0 ? kUnitRms / std::sqrt(squares / static_cast<double>(covered)) : 0.0;
    raw.evidence.resize(f->evidence.size());
    for (std::size_t p = 0; p < f->evidence.size(); ++p) raw.evidence[p] = scale * static_cast<double>(f->evidence[p]);
    raw.tiles = std::move(f->tiles);
    double blocks = 0;
    for (const std::int32_t e : plane.evidence) blocks += std::abs(static_cast<double>(e));
    raw.strength = blocks > 0 ? together / blocks : 0.0;
    return raw;
}

// The cyclic shift (sx, sy) that best lines `fold` up with `sum`: the one
// maximising sum over p of sum[p] * fold[p + s], over the most confident
// pixels of `sum`; ties to the smallest sy, then sx. Looks only at the copies.
std::pair<LONG, LONG> BestShift(const std::vector<double>& sum, const std::vector<double>& fold, LONG w, LONG h) {
    const std::int64_t pixels = std::int64_t{w} * h;
    const std::int64_t take = std::clamp<std::int64_t>(kShiftWork / std::max<std::int64_t>(pixels, 1), kMinShiftPixels, pixels);
    std::vector<std::size_t> order(static_cast<std::size_t>(pixels));
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (take < pixels) {
        std::nth_element(order.begin(), order.begin() + take, order.end(),
                         [&](std::size_t a, std::size_t b) { return std::abs(sum[a]) > std::abs(sum[b]); });
        order.resize(static_cast<std::size_t>(take));
    }
    double best = -1;
    std::pair<LONG, LONG> at{0, 0};
    for (LONG sy = 0; sy < h; ++sy) {
        for (LONG sx = 0; sx < w; ++sx) {
            double c = 0;
            for (const std::size_t p : order) {
                const LONG x = static_cast<LONG>(p % static_cast<std::size_t>(w));
                const LONG y = static_cast<LONG>(p / static_cast<std::size_t>(w));
                const std::size_t q = static_cast<std::size_t>((y + sy) % h) * static_cast<std::size_t>(w) +
                                      static_cast<std::size_t>((x + sx) % w);
                c += sum[p] * fold[q];
            }
            if (c > best) {
                best = c;
                at = {sx, sy};
            }
        }
    }
    return at;
}


// ---- Texts ----

// Per QR version (index 1..40), how well a plane's tiles agree with
// themselves at that symbol's size (0 where the plane does not hold it more
// than once each way), as ReadTextMark scores sizes.
using SizeScores = std::array<double, kQrMaxVersion + 1>;

SizeScores ScoreSizes(const DecodedPlane& plane) {
    SizeScores scores{};
    if (plane.Blocks() == 0) return scores;
    const PlaneAgreement agreement(plane);
    for (int version = kQrMinVersion; version <= kQrMaxVersion; ++version) {
        const LONG size = QrMarkSize(version);
        if (size >= agreement.Columns() || size >= agreement.Rows()) break;
        scores[static_cast<std::size_t>(version)] = (agreement.Across(size) + agreement.Down(size)) / 2;
    }
    return scores;
}

double BestScore(const SizeScores& scores) { return *std::max_element(scores.begin(), scores.end()); }

// A copy that read no text alone gives the plane, of its plain one and the
// registered candidates, whose tiles agree best at some symbol size; the
// candidates not taken are let go.
void TakeTextPlane(Detection& d) {
    if (!d.text && !d.others.empty()) {
        double best = BestScore(ScoreSizes(d.plane));
        std::size_t pick = d.others.size();
        for (std::size_t k = 0; k < d.others.size(); ++k) {
            const double score = BestScore(ScoreSizes(d.others[k].plane));
            if (score > best) {
                best = score;
                pick = k;
            }
        }
        if (pick < d.others.size()) {
            RegisteredDecode& chosen = d.others[pick];
            d.registration = DetectRegistration{chosen.registration, d.others.size(), kOrientations};
            d.plane = std::move(chosen.plane);
            d.gridContrast = chosen.gridContrast;
        }
    }
    d.others.clear();
    d.others.shrink_to_fit();
}

// The 8 turns and mirrors of a square n x n fold: cell (x, y) of form g
// shows the fold's cell Dihedral(x, y).
std::size_t Dihedral(std::size_t x, std::size_t y, std::size_t n, int g) {
    std::size_t u = (g & 4) != 0 ? n - 1 - x : x;
    std::size_t v = y;
    for (int turn = 0; turn < (g & 3); ++turn) {
        const std::size_t t = u;
        u = n - 1 - v;
        v = t;
    }
    return v * n + u;
}

// How a fold was laid on the sum: its form, sign and cyclic shift, and the
// correlation there over the pixels looked at (-1..1, as laid: >= 0).
struct Placement {
    int form = 0;
    double sign = 1;
    LONG sx = 0;
    LONG sy = 0;
    double correlation = 0;
};

// The fold as the placement lays it on the sum: sum pixel p receives
// sign * form(fold)[p + shift].
std::vector<double> Placed(const std::vector<double>& fold, LONG n, const Placement& at) {
    const std::size_t m = static_cast<std::size_t>(n);
    std::vector<double> out(m * m);
    for (std::size_t y = 0; y < m; ++y) {
        for (std::size_t x = 0; x < m; ++x) {
            const std::size_t fx = (x + static_cast<std::size_t>(at.sx)) % m;
            const std::size_t fy = (y + static_cast<std::size_t>(at.sy)) % m;
            out[y * m + x] = at.sign * fold[Dihedral(fx, fy, m, at.form)];
        }
    }
    return out;
}

// The form, sign and shift whose correlation with the sum is largest in
// magnitude, over the most confident pixels of the sum (work bounded as for
// a mark); ties to the first form, then the smallest shift.
Placement BestPlacement(const std::vector<double>& sum, const std::vector<double>& fold, LONG n) {
    const std::size_t m = static_cast<std::size_t>(n);
    const std::int64_t pixels = std::int64_t{n} * n;
    const std::int64_t take = std::clamp<std::int64_t>(kPlacementWork / std::max<std::int64_t>(pixels, 1), kMinShiftPixels, pixels);
    std::vector<std::size_t> order(static_cast<std::size_t>(pixels));
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (take < pixels) {
        std::nth_element(order.begin(), order.begin() + take, order.end(),
                         [&](std::size_t a, std::size_t b) { return std::abs(sum[a]) > std::abs(sum[b]); });
        order.resize(static_cast<std::size_t>(take));
    }
    // The pixels looked at, as offsets into the form laid out 2 x 2, so every
    // shift is one run of plain indices.
    const std::size_t stride = 2 * m;
    std::vector<std::size_t> offsets;
    std::vector<double> weights;
    for (const std::size_t p : order) {
        offsets.push_back((p / m) * stride + p % m);
        weights.push_back(sum[p]);
    }
    Placement best;
    double bestMagnitude = -1;
    std::vector<double> tiled(4 * m * m);
    for (int g = 0; g < 8; ++g) {
        for (std::size_t y = 0; y < stride; ++y) {
            for (std::size_t x = 0; x < stride; ++x) tiled[y * stride + x] = fold[Dihedral(x % m, y % m, m, g)];
        }
        for (std::size_t sy = 0; sy < m; ++sy) {
            for (std::size_t sx = 0; sx < m; ++sx) {
                const double* origin = tiled.data() + sy * stride + sx;
                double c = 0;
                for (std::size_t k = 0; k < offsets.size(); ++k) c += weights[k] * origin[offsets[k]];
                if (std::abs(c) > bestMagnitude) {
                    bestMagnitude = std::abs(c);
                    best = Placement{g, c < 0 ? -1.0 : 1.0, static_cast<LONG>(sx), static_cast<LONG>(sy)};
                }
            }
        }
    }
    double foldSquares = 0;
    for (const double v : fold) foldSquares += v * v;
    double sumSquares = 0;
    for (const double w : weights) sumSquares += w * w;
    // Over the pixels looked at, the fold's share of its squares taken as theirs.
    const double scale = std::sqrt(sumSquares * foldSquares * static_cast<double>(offsets.size()) / static_cast<double>(pixels));
    best.correlation = scale > 0 ? bestMagnitude / scale : 0.0;
    return best;
}

// Each laid fold's correlation with the sum of the others (weighted), less
// what the placement search gives by chance, none below 0; all 1 when every
// one is 0.
std::vector<double> Weights(const std::vector<std::vector<double>>& placed, const std::vector<double>& sum,
                            const std::vector<double>& previous) {
    // Each fold was laid where it agrees best with the others, among 16 n^2
    // ways: a fold that carries nothing still reaches about this correlation
    // (the best of that many of spread 1 / sqrt(pixels)), which counts for nothing.
    const double pixels = static_cast<double>(sum.size());
    const double chance = std::sqrt(2.0 * std::log(16.0 * pixels) / pixels);
    std::vector<double> weights(placed.size(), 0.0);
    double total = 0;
    for (std::size_t r = 0; r < placed.size(); ++r) {
        double xy = 0, xx = 0, yy = 0;
        for (std::size_t p = 0; p < sum.size(); ++p) {
            const double x = placed[r][p];
            const double y = sum[p] - previous[r] * x;
            xy += x * y;
            xx += x * x;
            yy += y * y;
        }
        weights[r] = xx > 0 && yy > 0 ? std::max(0.0, xy / std::sqrt(xx * yy) - chance) : 0.0;
        total += weights[r];
    }
    // Scaled so they average 1, as the plain sum's do.
    for (double& w : weights) w = total > 0 ? w * static_cast<double>(placed.size()) / total : 1.0;
    return weights;
}

std::vector<double> Weighted(const std::vector<std::vector<double>>& placed, const std::vector<double>& weights) {
    std::vector<double> sum(placed[0].size(), 0.0);
    for (std::size_t r = 0; r < placed.size(); ++r) {
        for (std::size_t p = 0; p < sum.size(); ++p) sum[p] += weights[r] * placed[r][p];
    }
    return sum;
}

// The folds of `raws` at size n summed: strongest first, each laid where it
// agrees best with the sum so far; then, with three or more, each weighed by
// its correlation with the others' sum and laid again against it, twice, so
// a copy that carries nothing the others share (noise, another picture)
// adds next to nothing and one laid wrong at first (against such a copy)
// comes right. Placement and weights come from the copies alone. `placed`
// receives each fold as laid.
std::vector<double> SumPlaced(const std::vector<RawFold>& raws, LONG n, std::vector<std::vector<double>>& placed) {
    constexpr int kRounds = 2;
    const std::size_t count = raws.size();
    // The start: the fold that agrees best with the others, each laid against
    // it alone (a start that carries nothing would scatter them); then the
    // others, best agreeing first.
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (count >= 3) {
        std::vector<double> agreement(count * count, 0.0);
        for (std::size_t a = 0; a < count; ++a) {
            for (std::size_t b = a + 1; b < count; ++b) {
                const double r = BestPlacement(raws[a].evidence, raws[b].evidence, n).correlation;
                agreement[a * count + b] = agreement[b * count + a] = r;
            }
        }
        std::vector<double> total(count, 0.0);
        for (std::size_t a = 0; a < count; ++a) {
            for (std::size_t b = 0; b < count; ++b) total[a] += agreement[a * count + b];
        }
        const std::size_t start = static_cast<std::size_t>(std::max_element(total.begin(), total.end()) - total.begin());
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            if (a == start || b == start) return a == start && b != start;
            return agreement[start * count + a] > agreement[start * count + b];
        });
    }
    placed.assign(count, {});
    std::vector<double> sum = raws[order[0]].evidence;
    placed[order[0]] = raws[order[0]].evidence;
    for (std::size_t k = 1; k < count; ++k) {
        const std::size_t r = order[k];
        placed[r] = Placed(raws[r].evidence, n, BestPlacement(sum, raws[r].evidence, n));
        for (std::size_t p = 0; p < sum.size(); ++p) sum[p] += placed[r][p];
    }
    if (count < 3) return sum;  // two copies weigh alike by this measure
    std::vector<double> weights(raws.size(), 1.0);
    for (int round = 0; round < kRounds; ++round) {
        weights = Weights(placed, sum, weights);
        sum = Weighted(placed, weights);
        for (std::size_t r = 0; r < raws.size(); ++r) {
            std::vector<double> others = sum;
            for (std::size_t p = 0; p < sum.size(); ++p) others[p] -= weights[r] * placed[r][p];
            placed[r] = Placed(raws[r].evidence, n, BestPlacement(others, raws[r].evidence, n));
        }
        sum = Weighted(placed, weights);
    }
    weights = Weights(placed, sum, weights);
    return Weighted(placed, weights);
}

DecodedPlane PlaneOf(const std::vector<double>& sum, LONG n) {
    DecodedPlane plane;
    plane.blockColumns = n;
    plane.blockRows = n;
    plane.evidence.resize(sum.size());
    for (std::size_t p = 0; p < sum.size(); ++p) {
        plane.evidence[p] = static_cast<std::int32_t>(std::llround(std::clamp(sum[p], -kMaxEvidence, kMaxEvidence)));
    }
    return plane;
}

// The sum as the symbol stands where `at` lays it: turned, mirrored and
// signed back, its quiet zone starting at (0, 0); one tile a module.
FoldedPlane Upright(const std::vector<double>& sum, LONG n, const Placement& at) {
    const std::size_t m = static_cast<std::size_t>(n);
    FoldedPlane folded;
    folded.width = n;
    folded.height = n;
    folded.evidence.assign(m * m, 0);
    folded.tiles.assign(m * m, 1);
    for (std::size_t y = 0; y < m; ++y) {
        for (std::size_t x = 0; x < m; ++x) {
            const std::size_t cell = Dihedral((x + static_cast<std::size_t>(at.sx)) % m, (y + static_cast<std::size_t>(at.sy)) % m, m, at.form);
            folded.evidence[cell] = std::llround(std::clamp(at.sign * sum[y * m + x], -kMaxEvidence, kMaxEvidence));
        }
    }
    return folded;
}

// A symbol's modules as evidence: +1 light, -1 dark.
std::vector<double> Signs(const QrMark& symbol) {
    std::vector<double> signs(symbol.plane.size());
    for (std::size_t p = 0; p < signs.size(); ++p) signs[p] = symbol.plane[p] != 0 ? 1.0 : -1.0;
    return signs;
}

// Symbols of other texts at the read's version and level, each laid as the
// read's is: the cells where any differs from the read's own are the data
// modules (1), the rest (finders, separators, timing, alignment patterns,
// the quiet zone, and version information) 0. Deterministic.
std::vector<signed char> DataModules(const TextMarkRead& read, const Placement& at, const std::vector<double>& own) {
    constexpr int kOthers = 6;
    std::vector<signed char> data(own.size(), 0);
    const int bytes = QrTextCapacity(read.version, read.level);
    std::mt19937_64 engine(std::uint64_t{0x5eed0f7e47} + static_cast<std::uint64_t>(std::max(read.version, 0)));
    for (int k = 0; k < kOthers && bytes > 0; ++k) {
        std::string text(static_cast<std::size_t>(bytes), '\0');
        for (char& c : text) c = static_cast<char>(engine() & 0xFF);
        const std::optional<QrMark> other = MakeQrMark(text, read.level);
        if (!other || other->size != read.size) continue;
        const std::vector<double> cells = Placed(Signs(*other), read.size, at);
        for (std::size_t p = 0; p < data.size() && p < cells.size(); ++p) {
            if (cells[p] != own[p]) data[p] = 1;
        }
    }
    return data;
}

// How far a laid fold's signs agree with the symbol on its data modules,
// in standard deviations above chance: (agreeing - disagreeing) / sqrt(known).
double Support(const std::vector<double>& placed, const std::vector<double>& symbol,
               const std::vector<signed char>& data) {
    double agree = 0;
    double known = 0;
    for (std::size_t p = 0; p < placed.size(); ++p) {
        if (data[p] == 0 || placed[p] == 0) continue;
        agree += (placed[p] > 0) == (symbol[p] > 0) ? 1.0 : -1.0;
        known += 1;
    }
    return known > 0 ? agree / std::sqrt(known) : 0.0;
}

// The sizes read, times the symbol's shifts and 16 forms, times every joined
// copy's 16 grid offsets and (1 + registration tries).
void CountTextAlignments(CombinedDetection& c, std::size_t sizesRead, LONG n) {
    c.alignments = static_cast<double>(sizesRead) * 16.0 * static_cast<double>(n) * static_cast<double>(n);
    c.log10Alignments = std::log10(c.alignments);
    for (std::size_t k = 0; k < c.copies.size(); ++k) {
        if (!c.joined[k]) continue;
        const double own = 16.0 * (1.0 + c.copies[k].registrationTries);
        c.alignments *= own;
        c.log10Alignments += std::log10(own);
    }
}

CombinedDetection CombineTexts(std::vector<Detection> copies) {
    CombinedDetection c;
    c.copies = std::move(copies);
    c.joined.assign(c.copies.size(), false);
    c.support.assign(c.copies.size(), 0.0);
    if (c.copies.size() > kMaxCombinedCopies) return c;
    for (Detection& d : c.copies) TakeTextPlane(d);

    // Texts read alone: all alike, or no text at all.
    std::optional<TextMarkRead> alone;
    for (const Detection& d : c.copies) {
        if (!d.text) continue;
        if (alone && alone->text != d.text->text) {
            c.textConflict = true;
            return c;
        }
        if (!alone) alone = d.text;
    }

    std::vector<LONG> sizes;
    if (alone) {
        sizes.push_back(alone->size);
    } else {
        SizeScores total{};
        for (const Detection& d : c.copies) {
            const SizeScores scores = ScoreSizes(d.plane);
            for (std::size_t v = 0; v < total.size(); ++v) total[v] += scores[v];
        }
        std::vector<std::pair<double, LONG>> ranked;
        for (int version = kQrMinVersion; version <= kQrMaxVersion; ++version) {
            const double score = total[static_cast<std::size_t>(version)];
            if (score > 0) ranked.emplace_back(score, QrMarkSize(version));
        }
        std::sort(ranked.begin(), ranked.end(),
                  [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
        for (std::size_t k = 0; k < ranked.size() && k < static_cast<std::size_t>(kTextSizesTried); ++k) {
            sizes.push_back(ranked[k].second);
        }
    }

    std::size_t sizesRead = 0;
    for (const LONG n : sizes) {
        std::vector<RawFold> raws;
        for (std::size_t k = 0; k < c.copies.size(); ++k) {
            if (std::optional<RawFold> raw = Raw(c.copies[k].plane, k, n, n)) raws.push_back(std::move(*raw));
        }
        if (raws.empty()) continue;
        ++sizesRead;
        std::stable_sort(raws.begin(), raws.end(), [](const RawFold& a, const RawFold& b) { return a.strength > b.strength; });
        // Sum, read, and leave out the copies that do not carry what was read.
        while (!raws.empty()) {
            std::vector<std::vector<double>> placed;
            const std::vector<double> sum = SumPlaced(raws, n, placed);
            const DecodedPlane plane = PlaneOf(sum, n);
            std::optional<TextMarkRead> read = ReadTextMarkAt(plane, n);
            if (!read) break;
            // The symbol where the sum holds it: the reader's own placement may
            // be the symbol's transpose, which the finders cannot tell apart.
            const std::optional<QrMark> symbol = MakeQrMark(read->text, read->level);
            if (!symbol || symbol->size != n) break;
            const Placement at = BestPlacement(sum, Signs(*symbol), n);
            const std::vector<double> cells = Placed(Signs(*symbol), n, at);
            const std::vector<signed char> data = DataModules(*read, at, cells);
            // A fold that carries nothing was still laid where it agrees best
            // with the others, among 16 n^2 ways: the margin is over the best of so many.
            const double least = std::sqrt(2.0 * std::log(16.0 * static_cast<double>(n) * static_cast<double>(n))) + kTextSupport;
            std::vector<RawFold> carrying;
            for (std::size_t r = 0; r < raws.size(); ++r) {
                const double z = Support(placed[r], cells, data);
                c.support[raws[r].copy] = z;
                if (z >= least || raws.size() == 1) carrying.push_back(std::move(raws[r]));
            }
            if (carrying.size() < raws.size()) {
                raws = std::move(carrying);
                continue;
            }
            if (alone && alone->text != read->text) {
                c.textConflict = true;
                c.support.assign(c.copies.size(), 0.0);
                return c;
            }
            c.folded = Upright(sum, n, at);
            c.text = std::move(read);
            for (const RawFold& raw : raws) c.joined[raw.copy] = true;
            CountTextAlignments(c, sizesRead, n);
            return c;
        }
    }
    c.support.assign(c.copies.size(), 0.0);
    if (alone) {
        // The sum read nothing: the text stands from the copies that read it.
        for (std::size_t k = 0; k < c.copies.size(); ++k) {
            if (c.copies[k].text) c.joined[k] = true;
        }
        c.text = alone;
        CountTextAlignments(c, std::max<std::size_t>(sizesRead, 1), alone->size);
    }
    return c;
}

}  // namespace

CombinedDetection CombineDetections(std::vector<Detection> copies, const DetectOptions& options) {
    if (options.target == DetectTarget::Text) return CombineTexts(std::move(copies));
    CombinedDetection c;
    c.copies = std::move(copies);
    c.joined.assign(c.copies.size(), false);
    const LONG w = options.markWidth;
    const LONG h = options.markHeight;
    const bool withMark = options.target == DetectTarget::Mark && options.markPlane != nullptr && w >= 1 && h >= 1 &&
                          std::int64_t{w} * h <= kMaxFoldPixels;
    if (!withMark || c.copies.size() > kMaxCombinedCopies) return c;

    std::vector<RawFold> raws;
    for (std::size_t k = 0; k < c.copies.size(); ++k) {
        if (c.copies[k].alignments < 1) continue;
        if (std::optional<RawFold> raw = Raw(c.copies[k].plane, k, w, h)) raws.push_back(std::move(*raw));
    }
    if (raws.empty()) return c;
    // Strongest first: it and each sum so far are what the next copy lines up with.
    std::stable_sort(raws.begin(), raws.end(), [](const RawFold& a, const RawFold& b) { return a.strength > b.strength; });

    const std::size_t pixels = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    std::vector<double> sum = raws[0].evidence;
    std::vector<std::int64_t> tiles = raws[0].tiles;
    for (std::size_t r = 1; r < raws.size(); ++r) {
        const auto [sx, sy] = BestShift(sum, raws[r].evidence, w, h);
        for (LONG y = 0; y < h; ++y) {
            for (LONG x = 0; x < w; ++x) {
                const std::size_t p = static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
                const std::size_t q = static_cast<std::size_t>((y + sy) % h) * static_cast<std::size_t>(w) +
                                      static_cast<std::size_t>((x + sx) % w);
                sum[p] += raws[r].evidence[q];
                tiles[p] += raws[r].tiles[q];
            }
        }
    }

    // The sum as a plane of the mark's size, folded to the mark at its best
    // cyclic shift: the one search against the mark.
    DecodedPlane combined;
    combined.blockColumns = w;
    combined.blockRows = h;
    combined.evidence.resize(pixels);
    for (std::size_t p = 0; p < pixels; ++p) {
        combined.evidence[p] = static_cast<std::int32_t>(std::llround(std::clamp(sum[p], -kMaxEvidence, kMaxEvidence)));
    }
    std::optional<FoldedPlane> folded = FoldPlaneToMark(combined, options.markPlane, w, h);
    if (!folded) return c;
    // Block (x, y) of the sum landed on mark pixel (x + shift) mod size.
    for (LONG y = 0; y < h; ++y) {
        for (LONG x = 0; x < w; ++x) {
            const std::size_t p = static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
            const std::size_t q = static_cast<std::size_t>((y + folded->shiftY) % h) * static_cast<std::size_t>(w) +
                                  static_cast<std::size_t>((x + folded->shiftX) % w);
            folded->tiles[q] = tiles[p];
        }
    }

    // The mark's shift, and for every copy its grid offsets and registration
    // tries (what Detect counted, over the mark's shifts it searched).
    c.alignments = static_cast<double>(w) * static_cast<double>(h);
    c.log10Alignments = std::log10(c.alignments);
    std::int64_t blockErrors = 0;
    std::int64_t blocksWithBit = 0;
    for (const RawFold& raw : raws) {
        const Detection& d = c.copies[raw.copy];
        c.joined[raw.copy] = true;
        const double own = std::max(1.0, d.alignments / (static_cast<double>(w) * static_cast<double>(h)));
        c.alignments *= own;
        c.log10Alignments += std::log10(own);
        if (d.errors) {
            blockErrors += d.errors->blockErrors;
            blocksWithBit += d.plane.BlocksWithBit();
        }
    }

    MarkErrors errors;
    for (std::size_t p = 0; p < pixels; ++p) {
        if (folded->tiles[p] == 0) continue;
        ++errors.coveredMarkPixels;
        const BlockBit want = options.markPlane[p] != 0 ? BlockBit::One : BlockBit::Zero;
        if (BitOf(folded->evidence[p]) != want) ++errors.foldedErrors;
    }
    if (errors.coveredMarkPixels > 0) {
        errors.bitErrorRate = static_cast<double>(errors.foldedErrors) / static_cast<double>(errors.coveredMarkPixels);
    }
    errors.blockErrors = blockErrors;
    if (blocksWithBit > 0) errors.blockErrorRate = static_cast<double>(blockErrors) / static_cast<double>(blocksWithBit);

    c.statistic = MarkFalseAlarm(*folded, options.markPlane, c.alignments);
    c.decision = DecideMark(*c.statistic, errors.bitErrorRate, options.maxErrors, options.maxFalseAlarm);
    c.errors = errors;
    c.folded = std::move(folded);
    return c;
}

Detection DetectForCombining(RgbView copy, const DetectOptions& options) {
    if (options.target != DetectTarget::Text) return Detect(copy, options);
    DetectOptions keep = options;
    keep.keepCandidates = true;
    Detection d = Detect(copy, keep);
    TakeTextPlane(d);
    return d;
}

CombinedDetection DetectCombined(std::span<const RgbView> copies, const DetectOptions& options) {
    std::vector<Detection> read;
    read.reserve(copies.size());
    for (const RgbView& copy : copies) read.push_back(DetectForCombining(copy, options));
    return CombineDetections(std::move(read), options);
}
