#include "watermark/MarkPeriod.h"

#include <algorithm>
#include <cstddef>
#include <functional>

#include "image/Parallel.h"

namespace {

// Blocks looked at per lag on a large plane.
constexpr std::int64_t kSampledBlocks = std::int64_t{1} << 16;

// `count` indices spread evenly over [0, range).
std::vector<LONG> Spread(LONG range, std::int64_t count) {
    if (range <= 0) return {};
    count = std::clamp<std::int64_t>(count, 1, range);
    std::vector<LONG> picked(static_cast<std::size_t>(count));
    for (std::size_t k = 0; k < picked.size(); ++k) {
        picked[k] = static_cast<LONG>(static_cast<std::int64_t>(k) * range / count);
    }
    return picked;
}

// Sums over two runs of signs (+1, -1, 0 for unknown) from which the
// centred products and squares follow: with c = s - mean where s is known and
// 0 where not, c_a c_b and c_a^2 + c_b^2 expand into these whole numbers
// (s^2 is 1 exactly where s is known). Integer sums of bytes vectorise, and
// are exact.
struct PairSums {
    std::int64_t products = 0;  // s_a s_b
    std::int64_t meanTerms = 0; // s_a s_b^2 + s_a^2 s_b: where both are known, s_a + s_b
    std::int64_t bothKnown = 0; // s_a^2 s_b^2
    std::int64_t known = 0;     // s_a^2 + s_b^2
    std::int64_t signs = 0;     // s_a + s_b
};

// One run of a fixed length, which the vectoriser takes whole.
template <std::size_t kLength>
void AddRun(const std::int8_t* __restrict a, const std::int8_t* __restrict b, std::int32_t (&sums)[5]) {
    std::int32_t products = 0;
    std::int32_t meanTerms = 0;
    std::int32_t bothKnown = 0;
    std::int32_t known = 0;
    std::int32_t signs = 0;
    for (std::size_t k = 0; k < kLength; ++k) {
        const std::int32_t x = a[k];
        const std::int32_t y = b[k];
        const std::int32_t xx = x * x;
        const std::int32_t yy = y * y;
        products += x * y;
        meanTerms += x * yy + xx * y;
        bothKnown += xx * yy;
        known += xx + yy;
        signs += x + y;
    }
    sums[0] += products;
    sums[1] += meanTerms;
    sums[2] += bothKnown;
    sums[3] += known;
    sums[4] += signs;
}

void AddPairs(const std::int8_t* a, const std::int8_t* b, std::size_t n, PairSums& total) {
    // A run is a plane row, at most 2^29 blocks, and each sum at most twice
    // its length: 32 bits hold it.
    constexpr std::size_t kRun = 64;
    std::int32_t sums[5] = {0, 0, 0, 0, 0};
    std::size_t k = 0;
    for (; k + kRun <= n; k += kRun) AddRun<kRun>(a + k, b + k, sums);
    for (; k < n; ++k) AddRun<1>(a + k, b + k, sums);
    total.products += sums[0];
    total.meanTerms += sums[1];
    total.bothKnown += sums[2];
    total.known += sums[3];
    total.signs += sums[4];
}

// The longest lag tried: a quarter of the plane still overlaps, and no
// longer than a mark could be (a fold takes at most 2048 x 2048 pixels, and a
// mark longer than 4096 would not be 2 pixels the other way).
constexpr LONG kLongestLag = 4096;
LONG Reach(LONG blocks) { return static_cast<LONG>(std::min<std::int64_t>(std::int64_t{blocks} * 3 / 4, kLongestLag)); }

double Scaled(const PairSums& sums, double mean) {
    const auto at = [](std::int64_t v) { return static_cast<double>(v); };
    const double products = at(sums.products) - mean * at(sums.meanTerms) + mean * mean * at(sums.bothKnown);
    const double squares = at(sums.known) * (1 + mean * mean) - 2 * mean * at(sums.signs);
    return squares > 0 ? 2 * products / squares : 0.0;
}

// The period along one axis, from the agreement at every lag 1..limit.
std::optional<LONG> AxisPeriod(const std::function<double(LONG)>& agreement, LONG limit, double& atPeriod) {
    if (limit < 1) return std::nullopt;
    std::vector<double> score(static_cast<std::size_t>(limit) + 1, 0.0);
    ParallelFor(limit, 4, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t lag = begin + 1; lag <= end; ++lag) {
            score[static_cast<std::size_t>(lag)] = agreement(static_cast<LONG>(lag));
        }
    });
    const auto at = [&](LONG lag) { return score[static_cast<std::size_t>(lag)]; };
    // A period of 1 would be a plane that is alike along the axis, as any
    // smooth picture's is, marked or not: never taken.
    if (limit < 2) return std::nullopt;
    double top = at(2);
    for (LONG lag = 3; lag <= limit; ++lag) top = std::max(top, at(lag));
    if (top < kMinPeriodAgreement) return std::nullopt;
    // Every multiple of the period agrees about as well as the period: up to
    // the estimate's noise, and a JPEG copy's errors, which keep to its 8 x 8
    // pixel grid, favour even lags by a few percent. A lag near the period of
    // a smooth mark agrees almost as well, but is no peak, and its multiples
    // fall off.
    const double floor = top - std::max(0.03, 0.1 * top);
    for (LONG lag = 2; lag <= limit; ++lag) {
        if (at(lag) < floor) continue;
        if (at(lag - 1) > at(lag)) continue;
        if (lag < limit && at(lag + 1) > at(lag)) continue;
        bool multiples = true;
        for (LONG k = 2 * lag; k <= limit && multiples; k += lag) multiples = at(k) >= floor;
        if (!multiples) continue;
        atPeriod = at(lag);
        return lag;
    }
    return std::nullopt;
}

}  // namespace

PlaneAgreement::PlaneAgreement(const DecodedPlane& plane)
    : m_columns(plane.blockColumns), m_rows(plane.blockRows) {
    std::int64_t known = 0;
    std::int64_t ones = 0;
    for (const std::int32_t e : plane.evidence) {
        known += e != 0;
        ones += e > 0;
    }
    if (known == 0) {
        m_columns = m_rows = 0;
        return;
    }
    m_mean = static_cast<double>(2 * ones - known) / static_cast<double>(known);
    m_signs.assign(plane.evidence.size(), 0);
    std::transform(plane.evidence.begin(), plane.evidence.end(), m_signs.begin(),
                   [](std::int32_t e) { return static_cast<std::int8_t>(e > 0 ? 1 : e < 0 ? -1 : 0); });
}

double PlaneAgreement::Across(LONG lag) const {
    if (lag <= 0 || lag >= m_columns) return 0.0;
    const std::size_t columns = static_cast<std::size_t>(m_columns);
    const std::size_t run = columns - static_cast<std::size_t>(lag);
    PairSums sums;
    for (const LONG y : Spread(m_rows, kSampledBlocks / static_cast<std::int64_t>(run))) {
        const std::int8_t* row = m_signs.data() + static_cast<std::size_t>(y) * columns;
        AddPairs(row, row + lag, run, sums);
    }
    return Scaled(sums, m_mean);
}

double PlaneAgreement::Down(LONG lag) const {
    if (lag <= 0 || lag >= m_rows) return 0.0;
    const std::size_t columns = static_cast<std::size_t>(m_columns);
    PairSums sums;
    for (const LONG y : Spread(m_rows - lag, kSampledBlocks / m_columns)) {
        const std::int8_t* row = m_signs.data() + static_cast<std::size_t>(y) * columns;
        AddPairs(row, row + static_cast<std::size_t>(lag) * columns, columns, sums);
    }
    return Scaled(sums, m_mean);
}

std::optional<MarkPeriod> FindMarkPeriod(const DecodedPlane& plane) {
    const PlaneAgreement agreement(plane);
    MarkPeriod period;
    const std::optional<LONG> width = AxisPeriod([&](LONG lag) { return agreement.Across(lag); },
                                                 Reach(agreement.Columns()), period.agreementAcross);
    if (!width) return std::nullopt;
    const std::optional<LONG> height =
        AxisPeriod([&](LONG lag) { return agreement.Down(lag); }, Reach(agreement.Rows()), period.agreementDown);
    if (!height) return std::nullopt;
    period.width = *width;
    period.height = *height;
    if (std::int64_t{period.width} * period.height > kMaxFoldPixels) return std::nullopt;
    return period;
}
