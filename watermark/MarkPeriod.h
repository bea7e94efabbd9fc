#pragma once

// The tile period of a decoded plane, found without the mark: an embedding
// tiles its mark over the cover, so the plane's bits repeat every mark width
// across and every mark height down.
//
// The measure is the plane's autocorrelation along one axis: each block's
// sign (+1 for bit 1, -1 for bit 0, none when unknown) less the mean sign,
// times the same of the block `lag` further on, summed and scaled to -1..1.
// A lag that is a multiple of the period gives the share of blocks whose bit
// survived squared (1 on a clean copy); any other lag gives less, about 0 for
// a mark of busy content and somewhat less than at the period for a smooth
// one. Large planes are measured on evenly spaced rows only (about 2^16
// blocks per lag).

#include <cstdint>
#include <optional>
#include <vector>

#include "image/BitmapRecords.h"
#include "watermark/Decode.h"

class PlaneAgreement {
public:
    explicit PlaneAgreement(const DecodedPlane& plane);

    LONG Columns() const { return m_columns; }
    LONG Rows() const { return m_rows; }
    // -1..1; 0 when the lag leaves no pair of known blocks (a lag of 0 or
    // below, or as large as the plane).
    double Across(LONG lag) const;
    double Down(LONG lag) const;

private:
    LONG m_columns = 0;
    LONG m_rows = 0;
    double m_mean = 0;                // of the known blocks' signs
    std::vector<std::int8_t> m_signs;  // per block, row-major: +1, -1, 0 unknown
};

struct MarkPeriod {
    LONG width = 0;
    LONG height = 0;
    double agreementAcross = 0;  // at the period
    double agreementDown = 0;
};

// The least agreement at which a period counts as found.
inline constexpr double kMinPeriodAgreement = 0.2;

// The tile period of a picture mark, each axis on its own: among the lags
// that leave a quarter of the plane overlapping (2 .. 3/4 of its size, at
// most 4096), the smallest that is a local peak of the agreement and comes
// within the estimate's noise of the highest one, whose multiples in range
// do too.
// Empty when no lag is such a peak, or the best agreement on either axis is
// below kMinPeriodAgreement: an unmarked picture (whose agreement only falls
// off from lag 1, the more slowly the smoother it is), a mark too large to
// repeat on the plane, one alike along an axis (stripes).
std::optional<MarkPeriod> FindMarkPeriod(const DecodedPlane& plane);
