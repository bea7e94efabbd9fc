#include "watermark/Verdict.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <random>
#include <vector>

#include "watermark/PortableRandom.h"

namespace {

double LogChoose(std::int64_t n, std::int64_t k) {
    return std::lgamma(static_cast<double>(n) + 1) - std::lgamma(static_cast<double>(k) + 1) -
           std::lgamma(static_cast<double>(n - k) + 1);
}

constexpr double kLn10 = 2.302585092994045684;

// Shifts looked at when estimating the spread: all of them while that costs
// at most about 2^21 pixel products, else a fixed random sample of them (at
// least 256): a mean of squares needs no more, and a regular sample could
// fall in step with a mark that repeats itself.
constexpr double kSpreadWork = 2097152.0;

// C(d) = sum over the pairs of fields, over p, of fold[(p + d) mod size] *
// mark[p], for cyclic shifts d of a w x h torus; the spread is sqrt(mean over
// d of C(d)^2), with C(0) exact and the others all or sampled evenly.
struct Agreement {
    double atZero = 0.0;
    double spread = 0.0;
};

struct FieldPair {
    const std::vector<float>* fold;
    const std::vector<float>* mark;
};

Agreement CyclicAgreement(std::initializer_list<FieldPair> pairs, LONG w, LONG h) {
    const std::int64_t n = static_cast<std::int64_t>(w) * h;
    auto at = [&](LONG dx, LONG dy) {
        double sum = 0.0;
        for (const FieldPair& pair : pairs) {
            for (LONG y = 0; y < h; ++y) {
                const LONG fy = (y + dy) % h;
                const float* f = pair.fold->data() + static_cast<std::size_t>(fy) * static_cast<std::size_t>(w);
                const float* m = pair.mark->data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
                float row = 0.0f;
                // Two runs split at the wrap, so the inner loops vectorise.
                for (LONG x = 0; x + dx < w; ++x) row += f[x + dx] * m[x];
                for (LONG x = w - dx; x < w; ++x) row += f[x + dx - w] * m[x];
                sum += row;
            }
        }
        return sum;
    };
    Agreement a;
    a.atZero = at(0, 0);
    const std::int64_t others = n - 1;
    if (others == 0) return a;
    const double work = static_cast<double>(n) * static_cast<double>(pairs.size());
    const std::int64_t wanted = std::max<std::int64_t>(256, static_cast<std::int64_t>(kSpreadWork / work));
    double squares = 0.0;
    std::int64_t taken = 0;
    auto take = [&](std::int64_t k) {
        const double c = at(static_cast<LONG>(k % w), static_cast<LONG>(k / w));
        squares += c * c;
        ++taken;
    };
    if (wanted >= others) {
        for (std::int64_t k = 1; k <= others; ++k) take(k);
    } else {
        // Drawn portably: the same shifts, and so the same figure, on every
        // standard library.
        std::mt19937_64 random(0x5eed);
        for (std::int64_t i = 0; i < wanted; ++i) take(portable::Between(random, 1, others));
    }
    const double meanSquare = (a.atZero * a.atZero + squares / static_cast<double>(taken) * static_cast<double>(others)) /
                              static_cast<double>(n);
    a.spread = std::sqrt(meanSquare);
    return a;
}

// log10 of exp(-z^2 / 2) for a positive score, 0 otherwise.
double Log10SubGaussianTail(double z) { return z > 0 ? -z * z / (2.0 * kLn10) : 0.0; }

// The edges of both planes, across and down: +-2 where a pixel differs from
// its right (lower) neighbour on the torus, 0 where it does not. In the fold
// only pairs of decided pixels count.
struct Edges {
    std::vector<float> foldAcross, foldDown, markAcross, markDown;
    std::vector<float> perfectAcross, perfectDown;  // the mark's edges where the fold's could be
};

Edges EdgeFields(const FoldedPlane& folded, const BYTE* markPlane) {
    const LONG w = folded.width;
    const LONG h = folded.height;
    const std::size_t pixels = folded.evidence.size();
    Edges e;
    e.foldAcross.assign(pixels, 0.0f);
    e.foldDown.assign(pixels, 0.0f);
    e.markAcross.assign(pixels, 0.0f);
    e.markDown.assign(pixels, 0.0f);
    e.perfectAcross.assign(pixels, 0.0f);
    e.perfectDown.assign(pixels, 0.0f);
    auto fold = [&](std::size_t k) -> float {
        if (folded.tiles[k] == 0 || folded.evidence[k] == 0) return 0.0f;
        return folded.evidence[k] > 0 ? 1.0f : -1.0f;
    };
    auto mark = [&](std::size_t k) { return markPlane[k] ? 1.0f : -1.0f; };
    for (LONG y = 0; y < h; ++y) {
        for (LONG x = 0; x < w; ++x) {
            const std::size_t k = static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
            const std::size_t right = static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>((x + 1) % w);
            const std::size_t below = static_cast<std::size_t>((y + 1) % h) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
            e.markAcross[k] = mark(right) - mark(k);
            e.markDown[k] = mark(below) - mark(k);
            const float f = fold(k);
            const float fr = fold(right);
            const float fb = fold(below);
            if (f != 0 && fr != 0) {
                e.foldAcross[k] = fr - f;
                e.perfectAcross[k] = e.markAcross[k];
            }
            if (f != 0 && fb != 0) {
                e.foldDown[k] = fb - f;
                e.perfectDown[k] = e.markDown[k];
            }
        }
    }
    return e;
}

}  // namespace

double Log10HypergeometricTail(std::int64_t n, std::int64_t successes, std::int64_t draws, std::int64_t x) {
    const std::int64_t lowest = std::max<std::int64_t>(0, draws + successes - n);
    const std::int64_t highest = std::min(successes, draws);
    if (x <= lowest) return 0.0;
    if (x > highest) return -std::numeric_limits<double>::max();
    // ln pmf(x), then the terms above it by their ratio, summed relative to
    // the first so that nothing underflows.
    const double first = LogChoose(successes, x) + LogChoose(n - successes, draws - x) - LogChoose(n, draws);
    double sum = 0.0;
    double term = 1.0;
    for (std::int64_t k = x; k <= highest; ++k) {
        sum += term;
        const double ratio = static_cast<double>(successes - k) * static_cast<double>(draws - k) /
                             (static_cast<double>(k + 1) * static_cast<double>(n - successes - draws + k + 1));
        term *= ratio;
        // Past the mode the terms only fall: stop once they no longer count.
        if (ratio < 1.0 && term < sum * 1e-17) break;
    }
    return std::min(0.0, (first + std::log(sum)) / kLn10);
}

MarkStatistic MarkFalseAlarm(const FoldedPlane& folded, const BYTE* markPlane, double alignments) {
    MarkStatistic s;
    const std::size_t pixels = folded.evidence.size();
    for (std::size_t k = 0; k < pixels; ++k) {
        if (folded.tiles[k] == 0 || folded.evidence[k] == 0) continue;
        const bool one = folded.evidence[k] > 0;
        const bool markOne = markPlane[k] != 0;
        ++s.decidedPixels;
        s.foldedOnes += one;
        s.markOnes += markOne;
        s.bothOnes += one && markOne;
    }
    const Edges edges = EdgeFields(folded, markPlane);
    const Agreement agreement = CyclicAgreement(
        {{&edges.foldAcross, &edges.markAcross}, {&edges.foldDown, &edges.markDown}}, folded.width, folded.height);
    s.agreementScore = agreement.spread > 0 ? agreement.atZero / agreement.spread : 0.0;
    const Agreement perfect = CyclicAgreement(
        {{&edges.perfectAcross, &edges.markAcross}, {&edges.perfectDown, &edges.markDown}}, folded.width, folded.height);
    const double perfectScore = perfect.spread > 0 ? perfect.atZero / perfect.spread : 0.0;

    const double log10Alignments = std::log10(std::max(1.0, alignments));
    auto bound = [&](double log10Tail, double& probability, double& log10Bound) {
        log10Bound = std::min(0.0, log10Tail + log10Alignments);
        probability = std::pow(10.0, log10Bound);
    };
    // Agreement means X large given K and M: both agreeing ones and agreeing
    // zeros grow with X, as n - K - M + 2X.
    bound(std::max(Log10HypergeometricTail(s.decidedPixels, s.markOnes, s.foldedOnes, s.bothOnes),
                   Log10SubGaussianTail(s.agreementScore)),
          s.falseAlarmProbability, s.log10FalseAlarm);
    // A perfect fold has K = X = M, and the mark's edges wherever it has edges at all.
    bound(std::max(Log10HypergeometricTail(s.decidedPixels, s.markOnes, s.markOnes, s.markOnes),
                   Log10SubGaussianTail(perfectScore)),
          s.bestPossibleProbability, s.log10BestPossible);
    return s;
}

MarkDecision DecideMark(const MarkStatistic& statistic, double bitErrorRate, double maxErrors, double maxFalseAlarm) {
    const double log10Max = maxFalseAlarm > 0 ? std::log10(maxFalseAlarm) : -std::numeric_limits<double>::max();
    if (statistic.log10BestPossible > log10Max) return MarkDecision::Undecided;
    if (statistic.log10FalseAlarm <= log10Max && bitErrorRate <= maxErrors) return MarkDecision::Found;
    return MarkDecision::NotFound;
}
