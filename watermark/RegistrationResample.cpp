// Sampling the copy on a registered frame, and decoding the candidates.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "image/Parallel.h"
#include "watermark/Registration.h"
#include "watermark/RegistrationInternal.h"

namespace registration {

GreyCopy MakeGreyCopy(RgbView copy) {
    GreyCopy out;
    out.width = copy.width;
    out.height = copy.height;
    out.grey.resize(static_cast<std::size_t>(copy.width) * static_cast<std::size_t>(copy.height));
    ParallelFor(copy.height, 64, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t y = begin; y < end; ++y) {
            const std::uint8_t* in = copy.Row(static_cast<std::int32_t>(y));
            BYTE* row = out.grey.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(copy.width);
            for (LONG x = 0; x < copy.width; ++x) {
                row[x] = static_cast<BYTE>((in[3 * x] + in[3 * x + 1] + in[3 * x + 2]) / 3);
            }
        }
    });
    return out;
}

float SampleGrey(const GreyCopy& copy, double x, double y) {
    // The comparison is written so that a NaN lands outside too.
    if (!(x >= 0 && y >= 0 && x <= copy.width - 1 && y <= copy.height - 1)) return 255.0f;
    const LONG ix = std::min<LONG>(static_cast<LONG>(x), copy.width - 2 < 0 ? 0 : copy.width - 2);
    const LONG iy = std::min<LONG>(static_cast<LONG>(y), copy.height - 2 < 0 ? 0 : copy.height - 2);
    const float fx = static_cast<float>(x - ix);
    const float fy = static_cast<float>(y - iy);
    const std::size_t stride = static_cast<std::size_t>(copy.width);
    const BYTE* p = copy.grey.data() + static_cast<std::size_t>(iy) * stride + static_cast<std::size_t>(ix);
    const LONG dx = copy.width > 1 ? 1 : 0;
    const std::size_t dy = copy.height > 1 ? stride : 0;
    const float top = p[0] + fx * (p[dx] - p[0]);
    const float bottom = p[dy] + fx * (p[dy + static_cast<std::size_t>(dx)] - p[dy]);
    return top + fy * (bottom - top);
}

void ResampleGreyRegion(const GreyCopy& copy, const AffineMap& map, double x0, double y0, LONG width, LONG height,
                        BYTE* rgb) {
    for (LONG j = 0; j < height; ++j) {
        const double y = y0 + j;
        double cx = map.a[0][0] * x0 + map.a[0][1] * y + map.t[0];
        double cy = map.a[1][0] * x0 + map.a[1][1] * y + map.t[1];
        BYTE* out = rgb + 3 * static_cast<std::size_t>(j) * static_cast<std::size_t>(width);
        for (LONG i = 0; i < width; ++i) {
            const float v = SampleGrey(copy, cx, cy);
            const BYTE b = static_cast<BYTE>(std::lround(std::clamp(v, 0.0f, 255.0f)));
            out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = b;
            cx += map.a[0][0];
            cy += map.a[1][0];
        }
    }
}

FrameTurn TurnOf(Orientation orientation, LONG width, LONG height) {
    // The copy's pixel for the original's (x, y) goes through the turn's matrix.
    static const int kMatrices[kOrientations][2][2] = {
        {{1, 0}, {0, 1}},   {{0, -1}, {1, 0}},  {{-1, 0}, {0, -1}}, {{0, 1}, {-1, 0}},
        {{-1, 0}, {0, 1}},  {{1, 0}, {0, -1}},  {{0, 1}, {1, 0}},   {{0, -1}, {-1, 0}},
    };
    FrameTurn turn{};
    const auto& m = kMatrices[static_cast<int>(orientation)];
    for (std::size_t r = 0; r < 2; ++r)
        for (std::size_t c = 0; c < 2; ++c) turn.p[r][c] = m[r][c];
    const bool swap = m[0][0] == 0;
    turn.width = swap ? height : width;
    turn.height = swap ? width : height;
    // o so that the turned frame's corners land on the frame's.
    for (std::size_t r = 0; r < 2; ++r) {
        double low = 0;
        for (int corner = 0; corner < 4; ++corner) {
            const double cx = (corner & 1) ? turn.width - 1 : 0;
            const double cy = (corner & 2) ? turn.height - 1 : 0;
            low = std::min(low, m[r][0] * cx + m[r][1] * cy);
        }
        turn.o[r] = -low;
    }
    return turn;
}

AffineMap Turned(const AffineMap& map, const FrameTurn& turn) {
    AffineMap out;
    for (std::size_t r = 0; r < 2; ++r) {
        for (std::size_t c = 0; c < 2; ++c) out.a[r][c] = map.a[r][0] * turn.p[0][c] + map.a[r][1] * turn.p[1][c];
        out.t[r] = map.t[r] + map.a[r][0] * turn.o[0] + map.a[r][1] * turn.o[1];
    }
    return out;
}

AffineMap Unturned(const AffineMap& map, const FrameTurn& turn) {
    // p is a signed permutation: its inverse is its transpose.
    AffineMap out;
    for (std::size_t r = 0; r < 2; ++r) {
        for (std::size_t c = 0; c < 2; ++c) out.a[r][c] = map.a[r][0] * turn.p[c][0] + map.a[r][1] * turn.p[c][1];
    }
    for (std::size_t r = 0; r < 2; ++r) out.t[r] = map.t[r] - (out.a[r][0] * turn.o[0] + out.a[r][1] * turn.o[1]);
    return out;
}

double MeanStrength(const DecodedPlane& plane) {
    if (plane.evidence.empty()) return 0;
    std::int64_t sum = 0;
    for (const std::int32_t e : plane.evidence) sum += std::abs(e);
    return static_cast<double>(sum) / static_cast<double>(plane.evidence.size());
}

}  // namespace registration

using namespace registration;

namespace {

// Keys' cubic convolution weights (a = -0.5) for a fraction 0..1.
void CubicWeights(float f, float w[4]) {
    const float f2 = f * f;
    const float f3 = f2 * f;
    w[0] = -0.5f * f3 + f2 - 0.5f * f;
    w[1] = 1.5f * f3 - 2.5f * f2 + 1.0f;
    w[2] = -1.5f * f3 + 2.0f * f2 + 0.5f * f;
    w[3] = 0.5f * f3 - 0.5f * f2;
}

BYTE ToByte(float v) { return static_cast<BYTE>(std::lround(std::clamp(v, 0.0f, 255.0f))); }

}  // namespace

std::vector<BYTE> ResampleRegistered(RgbView copy, const Registration& registration) {
    const LONG width = registration.width;
    const LONG height = registration.height;
    if (width <= 0 || height <= 0 || copy.Empty()) return {};
    if (std::int64_t{width} * height > kMaxRegisterFramePixels) return {};
    std::vector<BYTE> out(3 * static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    const AffineMap& m = registration.map;
    const LONG cw = copy.width;
    const LONG ch = copy.height;
    ParallelFor(height, 16, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t j = begin; j < end; ++j) {
            BYTE* row = out.data() + 3 * static_cast<std::size_t>(j) * static_cast<std::size_t>(width);
            const double y = static_cast<double>(j);
            for (LONG i = 0; i < width; ++i) {
                const double cx = m.a[0][0] * i + m.a[0][1] * y + m.t[0];
                const double cy = m.a[1][0] * i + m.a[1][1] * y + m.t[1];
                BYTE* px = row + 3 * static_cast<std::size_t>(i);
                if (!(cx >= -0.5 && cy >= -0.5 && cx <= cw - 0.5 && cy <= ch - 0.5)) {
                    px[0] = px[1] = px[2] = 255;
                    continue;
                }
                const double fx = std::floor(cx);
                const double fy = std::floor(cy);
                float wx[4], wy[4];
                CubicWeights(static_cast<float>(cx - fx), wx);
                CubicWeights(static_cast<float>(cy - fy), wy);
                const LONG ix = static_cast<LONG>(fx) - 1;
                const LONG iy = static_cast<LONG>(fy) - 1;
                float sum[3] = {0, 0, 0};
                if (ix >= 0 && iy >= 0 && ix + 3 < cw && iy + 3 < ch) {
                    for (int r = 0; r < 4; ++r) {
                        const std::uint8_t* p = copy.At(ix, iy + r);
                        const float a0 = wx[0], a1 = wx[1], a2 = wx[2], a3 = wx[3];
                        for (int c = 0; c < 3; ++c) {
                            sum[c] += wy[r] * (a0 * p[c] + a1 * p[3 + c] + a2 * p[6 + c] + a3 * p[9 + c]);
                        }
                    }
                } else {
                    // At the copy's edge: its last pixels repeated.
                    for (int r = 0; r < 4; ++r) {
                        const LONG yy = std::clamp<LONG>(iy + r, 0, ch - 1);
                        for (int k = 0; k < 4; ++k) {
                            const std::uint8_t* p = copy.At(std::clamp<LONG>(ix + k, 0, cw - 1), yy);
                            for (int c = 0; c < 3; ++c) sum[c] += wy[r] * wx[k] * p[c];
                        }
                    }
                }
                px[0] = ToByte(sum[0]);
                px[1] = ToByte(sum[1]);
                px[2] = ToByte(sum[2]);
            }
        }
    });
    return out;
}

double ScoreCandidate(const RegisteredDecode& candidate, const RegisterTarget& target) {
    return ScoreDecode(candidate.plane, candidate.folded, candidate.errors, candidate.gridContrast, target);
}

double ScoreDecode(const DecodedPlane& plane, const std::optional<FoldedPlane>& folded,
                   const std::optional<MarkErrors>& errors, double gridContrast, const RegisterTarget& target) {
    if (target.markPlane != nullptr) return errors ? 1.0 - errors->bitErrorRate : 0.0;
    if (folded) {
        std::int64_t together = 0;
        for (const std::int64_t e : folded->evidence) together += e < 0 ? -e : e;
        std::int64_t blocks = 0;
        for (const std::int32_t e : plane.evidence) blocks += std::abs(e);
        return blocks > 0 ? static_cast<double>(together) / static_cast<double>(blocks) : 0.0;
    }
    return gridContrast > 1 ? 1.0 - 1.0 / gridContrast : 0.0;
}

double GridContrast(const std::array<std::int64_t, 16>& strengths) {
    std::int64_t best = 0, second = 0;
    for (const std::int64_t s : strengths) {
        if (s > best) {
            second = best;
            best = s;
        } else if (s > second) {
            second = s;
        }
    }
    if (best <= 0) return 1.0;
    return second > 0 ? static_cast<double>(best) / static_cast<double>(second) : 1e9;
}

std::size_t ChooseCandidate(const std::vector<RegisteredDecode>& candidates) {
    std::size_t best = 0;
    for (std::size_t k = 1; k < candidates.size(); ++k) {
        if (candidates[k].score > candidates[best].score) best = k;
    }
    return best;
}

RegisteredDecode DecodeRegistered(RgbView copy, const Registration& registration, const RegisterTarget& target) {
    RegisteredDecode decoded;
    decoded.registration = registration;
    {
        const std::vector<BYTE> raster = ResampleRegistered(copy, registration);
        if (raster.empty()) return decoded;
        std::array<std::int64_t, 16> strengths{};
        decoded.plane = DecodeBlocks(raster.data(), registration.width, registration.height, &strengths);
        decoded.gridContrast = GridContrast(strengths);
    }
    if (target.markPlane != nullptr) {
        decoded.folded = FoldPlaneToMark(decoded.plane, target.markPlane, target.markWidth, target.markHeight);
        if (decoded.folded) decoded.errors = CompareWithMark(decoded.plane, *decoded.folded, target.markPlane);
    } else if (target.foldWidth > 0 && target.foldHeight > 0) {
        decoded.folded = FoldPlane(decoded.plane, target.foldWidth, target.foldHeight);
    }
    decoded.score = ScoreCandidate(decoded, target);
    return decoded;
}

double RegistrationTries(const RegisterDecodeResult& result) {
    return std::max(1.0, static_cast<double>(std::max(result.orientationsSearched, 1)) *
                             static_cast<double>(std::max<std::size_t>(result.candidatesFound, 1)));
}

RegisterDecodeResult RegisterAndDecode(RgbView copy, const RegisterTarget& target, std::int32_t window) {
    RegisterDecodeResult result;
    const RegisterResult found = FindRegistrations(copy, target, window);
    result.status = found.status;
    result.orientationsSearched = found.orientationsSearched;
    result.lineStrengthDb = found.lineStrengthDb;
    result.candidatesFound = found.candidates.size();
    for (const Registration& registration : found.candidates) {
        RegisteredDecode decoded = DecodeRegistered(copy, registration, target);
        if (decoded.plane.evidence.empty()) continue;
        const bool enough = target.markPlane != nullptr && target.stopAtErrors >= 0 && decoded.errors &&
                            decoded.errors->bitErrorRate <= target.stopAtErrors;
        result.candidates.push_back(std::move(decoded));
        if (enough) break;
    }
    if (result.candidates.empty() && result.status == RegisterStatus::Found) result.status = RegisterStatus::TooLarge;
    if (!result.candidates.empty()) result.chosen = ChooseCandidate(result.candidates);
    return result;
}
