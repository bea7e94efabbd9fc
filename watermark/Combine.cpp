#include "watermark/Combine.h"

#include <algorithm>
#include <cmath>
#include <numeric>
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

struct RawFold {
    std::size_t copy = 0;
    std::vector<double> evidence;  // scaled to kUnitRms over covered pixels
    std::vector<std::int64_t> tiles;
    double strength = 0;  // the fold's coherence: sum |fold| over sum |block|
};

std::optional<RawFold> Raw(const Detection& d, std::size_t copy, LONG width, LONG height) {
    std::optional<FoldedPlane> f = FoldPlane(d.plane, width, height);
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
    for (const std::int32_t e : d.plane.evidence) blocks += std::abs(static_cast<double>(e));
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

}  // namespace

CombinedDetection CombineDetections(std::vector<Detection> copies, const DetectOptions& options) {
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
        if (std::optional<RawFold> raw = Raw(c.copies[k], k, w, h)) raws.push_back(std::move(*raw));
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

CombinedDetection DetectCombined(std::span<const RgbView> copies, const DetectOptions& options) {
    std::vector<Detection> read;
    read.reserve(copies.size());
    for (const RgbView& copy : copies) read.push_back(Detect(copy, options));
    return CombineDetections(std::move(read), options);
}
