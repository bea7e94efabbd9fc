// Registers and decodes a small raster of the fuzzer's choosing, with a mark
// or a fold size or neither, and checks what the results must satisfy
// whatever the pixels: the status, finite maps inside the limits, scores in
// 0..1 and a chosen candidate that exists.
//
// Input: width, height (one byte each, from 0), the spectrum's window, the
// target (mark, fold size or none), its width (the low four bits; the next
// two enlarge both sides 1 to 4 times, so the local map's regions and the
// frames judged on a large copy are reached) and height, then the pixels
// (repeated when the input is shorter, so every size is reached) and from
// the same bytes the mark's bits.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "image/Parallel.h"
#include "watermark/PrintRegion.h"
#include "watermark/Registration.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

bool Finite(const AffineMap& m) {
    return std::isfinite(m.a[0][0]) && std::isfinite(m.a[0][1]) && std::isfinite(m.a[1][0]) && std::isfinite(m.a[1][1]) &&
           std::isfinite(m.t[0]) && std::isfinite(m.t[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kHeader = 6;
    if (size < kHeader) return 0;
    // Up to 191 pixels a side (around the smallest size searched, 64), or up
    // to 4 times that.
    const LONG grow = 1 + (data[4] >> 4) % 4;
    const LONG width = data[0] % 192 * grow;
    const LONG height = data[1] % 192 * grow;
    const std::int32_t window = 32 << (data[2] % 7);  // 32 .. 2048, some refused
    const int kind = data[3] % 3;                      // 0 none, 1 mark, 2 fold size
    const LONG markWidth = 1 + (data[4] & 15);
    const LONG markHeight = 1 + data[5] % 16;

    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    std::vector<BYTE> raster(3 * pixels);
    const std::size_t body = size - kHeader;
    for (std::size_t k = 0; k < raster.size(); ++k) raster[k] = body > 0 ? data[kHeader + k % body] : 0;
    std::vector<BYTE> mark(static_cast<std::size_t>(markWidth) * static_cast<std::size_t>(markHeight));
    for (std::size_t k = 0; k < mark.size(); ++k) {
        mark[k] = body > 0 ? static_cast<BYTE>((data[kHeader + (5 * k) % body] >> (k % 8)) & 1) : BYTE{0};
    }

    RegisterTarget target;
    if (kind == 1) {
        target.markPlane = mark.data();
        target.markWidth = markWidth;
        target.markHeight = markHeight;
    } else if (kind == 2) {
        target.foldWidth = markWidth;
        target.foldHeight = markHeight;
    }
    // On the calling thread: the search splits a small raster into many
    // short jobs, which under the sanitizers cost more in the pool than in work.
    const ScopedThreadLimit serial(1);
    const RgbView view = RgbView::Packed(raster.data(), width, height);
    const RegisterDecodeResult r = RegisterAndDecode(view, target, window);
    if (width < kMinRegisterSide || height < kMinRegisterSide) Check(r.status == RegisterStatus::TooSmall);
    Check(r.candidates.empty() || r.status == RegisterStatus::Found);
    Check(r.candidates.empty() || r.chosen < r.candidates.size());
    Check(r.orientationsSearched == 0 || r.orientationsSearched == kOrientations);
    Check(std::isfinite(r.lineStrengthDb));
    Check(r.latticesSearched >= 0 && r.latticesSearched <= 5);
    Check(std::isfinite(RegistrationTries(r)) && RegistrationTries(r) >= 1);
    for (const RegisteredDecode& c : r.candidates) {
        const Registration& g = c.registration;
        Check(Finite(g.map));
        Check(g.width > 0 && g.height > 0 && std::int64_t{g.width} * g.height <= kMaxRegisterFramePixels);
        Check(c.score >= 0.0 && c.score <= 1.0);
        Check(c.plane.Blocks() == static_cast<std::int64_t>(c.plane.evidence.size()));
        Check(c.errors.has_value() == (kind == 1 && c.folded.has_value()));
        const RegistrationFigures f = g.Figures();
        Check(std::isfinite(f.scale) && std::isfinite(f.angleDegrees) && std::isfinite(f.anisotropy) &&
              std::isfinite(f.shear));
        Check(OrientationName(f.orientation) != nullptr);
        Check(RegistrationModelName(g.Model()) != nullptr);
        Check(std::isfinite(g.residualPixels) && std::isfinite(g.worstResidualPixels));
        if (g.local) {
            const LocalMap& m = *g.local;
            for (const auto& row : m.h)
                for (const double v : row) Check(std::isfinite(v));
            Check(std::isfinite(m.k2) && std::isfinite(m.k4) && m.lensRadius > 0);
            const std::size_t nodes = static_cast<std::size_t>(m.meshColumns) * static_cast<std::size_t>(m.meshRows);
            Check(m.meshX.size() == m.meshY.size() && (m.meshX.empty() || (m.meshStep > 0 && m.meshX.size() == nodes)));
            for (const float v : m.meshX) Check(std::isfinite(v));
            for (const float v : m.meshY) Check(std::isfinite(v));
        }
        // The print inside the frame, as extract finds and places it.
        if (const std::optional<PrintRect> rect = FindPrintRect(c.plane)) {
            Check(rect->firstColumn >= 0 && rect->firstColumn < rect->lastColumn && rect->lastColumn < c.plane.blockColumns);
            Check(rect->firstRow >= 0 && rect->firstRow < rect->lastRow && rect->lastRow < c.plane.blockRows);
            const PrintRegion print = PlacePrint(*rect, g, width, height);
            for (const auto& corner : print.corners) Check(std::isfinite(corner[0]) && std::isfinite(corner[1]));
            Check(print.coverage >= 0.0 && print.coverage <= 1.0);
        }
    }
    return 0;
}
