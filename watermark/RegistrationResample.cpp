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
    const std::size_t stride = static_cast<std::size_t>(copy.width);
    for (LONG j = 0; j < height; ++j) {
        const double y = y0 + j;
        double cx = map.a[0][0] * x0 + map.a[0][1] * y + map.t[0];
        double cy = map.a[1][0] * x0 + map.a[1][1] * y + map.t[1];
        BYTE* out = rgb + 3 * static_cast<std::size_t>(j) * static_cast<std::size_t>(width);
        for (LONG i = 0; i < width; ++i, cx += map.a[0][0], cy += map.a[1][0]) {
            BYTE b = 255;
            // Inside with a neighbour on each side: 8-bit weights, whole numbers only.
            if (cx >= 0 && cy >= 0 && cx < copy.width - 1 && cy < copy.height - 1) {
                const auto ix = static_cast<LONG>(cx);
                const auto iy = static_cast<LONG>(cy);
                const auto ax = static_cast<std::uint32_t>((cx - ix) * 256.0);
                const auto ay = static_cast<std::uint32_t>((cy - iy) * 256.0);
                const BYTE* p = copy.grey.data() + static_cast<std::size_t>(iy) * stride + static_cast<std::size_t>(ix);
                const std::uint32_t top = p[0] * (256 - ax) + p[1] * ax;
                const std::uint32_t bottom = p[stride] * (256 - ax) + p[stride + 1] * ax;
                b = static_cast<BYTE>((top * (256 - ay) + bottom * ay + 32768) >> 16);
            } else {
                const float v = SampleGrey(copy, cx, cy);
                b = static_cast<BYTE>(std::clamp(v, 0.0f, 255.0f) + 0.5f);
            }
            out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = b;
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

std::vector<BYTE> ResampleRegistered(RgbView copy, const Registration& registration) {
    const LONG width = registration.width;
    const LONG height = registration.height;
    if (width <= 0 || height <= 0 || copy.Empty()) return {};
    if (std::int64_t{width} * height > kMaxRegisterFramePixels) return {};
    std::vector<BYTE> out(3 * static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    const AffineMap& m = registration.map;
    const LONG cw = copy.width;
    const LONG ch = copy.height;
    auto sample = [&](double cx, double cy, BYTE* px) {
        if (!(cx >= -0.5 && cy >= -0.5 && cx <= cw - 0.5 && cy <= ch - 0.5)) {
            px[0] = px[1] = px[2] = 255;
            return;
        }
        // Truncation of a value above -1, moved up by one, is the floor
        // plus one; the edge pixels are repeated half a pixel out.
        const LONG fx = static_cast<LONG>(cx + 1.0) - 1;
        const LONG fy = static_cast<LONG>(cy + 1.0) - 1;
        const auto ax = static_cast<std::uint32_t>((cx - fx) * 256.0);
        const auto ay = static_cast<std::uint32_t>((cy - fy) * 256.0);
        const std::uint8_t* p00;
        const std::uint8_t* p10;
        const std::uint8_t* p01;
        const std::uint8_t* p11;
        if (fx >= 0 && fy >= 0 && fx + 1 < cw && fy + 1 < ch) {
            p00 = copy.At(fx, fy);
            p10 = p00 + 3;
            p01 = p00 + copy.stride;
            p11 = p01 + 3;
        } else {
            const LONG x0 = std::max<LONG>(fx, 0), x1 = std::min<LONG>(fx + 1, cw - 1);
            const LONG y0 = std::max<LONG>(fy, 0), y1 = std::min<LONG>(fy + 1, ch - 1);
            p00 = copy.At(x0, y0);
            p10 = copy.At(x1, y0);
            p01 = copy.At(x0, y1);
            p11 = copy.At(x1, y1);
        }
        for (int c = 0; c < 3; ++c) {
            const std::uint32_t top = p00[c] * (256 - ax) + p10[c] * ax;
            const std::uint32_t bottom = p01[c] * (256 - ax) + p11[c] * ax;
            px[c] = static_cast<BYTE>((top * (256 - ay) + bottom * ay + 32768) >> 16);
        }
    };
    if (registration.local) {
        const LocalMap& local = *registration.local;
        ParallelFor(height, 16, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t j = begin; j < end; ++j) {
                BYTE* row = out.data() + 3 * static_cast<std::size_t>(j) * static_cast<std::size_t>(width);
                for (LONG i = 0; i < width; ++i) {
                    double cx, cy;
                    local.Apply(i, static_cast<double>(j), cx, cy);
                    sample(cx, cy, row + 3 * static_cast<std::size_t>(i));
                }
            }
        });
        return out;
    }
    ParallelFor(height, 16, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t j = begin; j < end; ++j) {
            BYTE* row = out.data() + 3 * static_cast<std::size_t>(j) * static_cast<std::size_t>(width);
            const double y = static_cast<double>(j);
            double cx = m.a[0][1] * y + m.t[0];
            double cy = m.a[1][1] * y + m.t[1];
            for (LONG i = 0; i < width; ++i, cx += m.a[0][0], cy += m.a[1][0]) sample(cx, cy, row + 3 * static_cast<std::size_t>(i));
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
        decoded.plane = DecodeBlocks(RgbView::Packed(raster.data(), registration.width, registration.height), &strengths);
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
                             static_cast<double>(std::max<std::size_t>(result.candidatesFound, 1)) *
                             static_cast<double>(std::max(result.latticesSearched, 1)));
}

RegisterDecodeResult RegisterAndDecode(RgbView copy, const RegisterTarget& target, std::int32_t window) {
    RegisterDecodeResult result;
    const RegisterResult found = FindRegistrations(copy, target, window);
    result.status = found.status;
    result.orientationsSearched = found.orientationsSearched;
    result.latticesSearched = found.latticesSearched;
    result.lineStrengthDb = found.lineStrengthDb;
    result.candidatesFound = found.candidates.size();
    for (const Registration& registration : found.candidates) {
        RegisteredDecode decoded = DecodeRegistered(copy, registration, target);
        if (decoded.plane.evidence.empty()) continue;
        const bool enough = (target.markPlane != nullptr && target.stopAtErrors >= 0 && decoded.errors &&
                             decoded.errors->bitErrorRate <= target.stopAtErrors) ||
                            (target.stopWhen && target.stopWhen(decoded.plane));
        result.candidates.push_back(std::move(decoded));
        if (enough) break;
    }
    if (result.candidates.empty() && result.status == RegisterStatus::Found) result.status = RegisterStatus::TooLarge;
    if (!result.candidates.empty()) result.chosen = ChooseCandidate(result.candidates);
    return result;
}
