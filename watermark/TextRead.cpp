#include "watermark/TextRead.h"

// The reader's text() and ecLevel() as std::string.
#define ZX_USE_UTF8 1
#include <ZXing/BarcodeFormat.h>
#include <ZXing/DecodeHints.h>
#include <ZXing/ImageView.h>
#include <ZXing/ReadBarcode.h>
#include <ZXing/Result.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <new>
#include <utility>
#include <vector>

#include "watermark/MarkPeriod.h"

namespace {

// Pixels a module in the pictures given to the reader, and light modules
// added around the symbol's own quiet zone.
constexpr int kModulePixels = 3;
constexpr LONG kMargin = 4;
constexpr double kMinModuleAgreement = 0.75;
// The forms of a fold read at most, best finders first.
constexpr std::size_t kFormsTried = 4;

struct Known {
    LONG x;
    LONG y;
    int value;     // +1 light, -1 dark
    bool finder;   // part of a finder pattern or its separator
};

// The fixed parts of a symbol with `size` modules a side, quiet zone
// included, in mark coordinates (the quiet zone's corner at (0, 0)).
std::vector<Known> FixedModules(LONG size) {
    const LONG q = kQrQuietZone;
    const LONG s = size - 2 * q;  // the symbol's own side
    std::vector<Known> fixed;
    std::vector<bool> taken(static_cast<std::size_t>(size) * static_cast<std::size_t>(size), false);
    auto put = [&](LONG x, LONG y, int value, bool finder = false) {
        const std::size_t k = static_cast<std::size_t>(y) * static_cast<std::size_t>(size) + static_cast<std::size_t>(x);
        if (taken[k]) return;
        taken[k] = true;
        fixed.push_back(Known{x, y, value, finder});
    };
    // Finders: a dark ring, a light ring, a dark 3 x 3 core; then their light
    // separators.
    const LONG corners[3][2] = {{0, 0}, {s - 7, 0}, {0, s - 7}};
    for (const auto& corner : corners) {
        for (LONG dy = -1; dy <= 7; ++dy) {
            for (LONG dx = -1; dx <= 7; ++dx) {
                const LONG x = corner[0] + dx;
                const LONG y = corner[1] + dy;
                if (x < 0 || y < 0 || x >= s || y >= s) continue;
                int value = 1;
                if (dx >= 0 && dy >= 0 && dx <= 6 && dy <= 6) {
                    const LONG ring = std::min(std::min(dx, dy), std::min(6 - dx, 6 - dy));
                    value = ring == 1 ? 1 : -1;
                }
                put(x + q, y + q, value, true);
            }
        }
    }
    for (LONG k = 8; k < s - 8; ++k) {
        const int value = k % 2 == 0 ? -1 : 1;
        put(k + q, 6 + q, value);
        put(6 + q, k + q, value);
    }
    put(8 + q, s - 8 + q, -1);  // the dark module beside the bottom-left finder
    for (LONG y = 0; y < size; ++y) {
        for (LONG x = 0; x < size; ++x) {
            if (x < q || y < q || x >= size - q || y >= size - q) put(x, y, 1);
        }
    }
    return fixed;
}

// The folded evidence's signs, laid out 2 x 2 (2 size x 2 size), so that a
// window of size x size at any shift is one run of plain indices. The fold
// is first turned by `variant` (0 as it is; 1..3 a quarter turn each; 4..7
// the same mirrored) and its signs negated when `inverted`: a copy that
// registration could not tell from its turned or flipped forms (without a
// mark, a left-right flip reads as the inverted mark) folds to the symbol
// turned, flipped or inverted.
std::vector<signed char> TiledSigns(const FoldedPlane& folded, int variant, bool inverted) {
    const std::size_t n = static_cast<std::size_t>(folded.width);
    std::vector<signed char> signs(4 * n * n);
    for (std::size_t y = 0; y < n; ++y) {
        for (std::size_t x = 0; x < n; ++x) {
            std::size_t u = variant >= 4 ? n - 1 - x : x;
            std::size_t v = y;
            for (int turn = 0; turn < variant % 4; ++turn) {
                const std::size_t t = u;
                u = n - 1 - v;
                v = t;
            }
            const std::int64_t e = folded.evidence[v * n + u];
            const int sign = (e > 0 ? 1 : e < 0 ? -1 : 0) * (inverted ? -1 : 1);
            for (std::size_t ty = y; ty < 2 * n; ty += n) {
                for (std::size_t tx = x; tx < 2 * n; tx += n) signs[ty * 2 * n + tx] = static_cast<signed char>(sign);
            }
        }
    }
    return signs;
}

// The cyclic shift at which the finder patterns with their separators agree
// best with the fold (the rest of the fixed parts would cost more than they
// add: the quiet zone alone grows with the size).
std::pair<LONG, LONG> LocateSymbol(const std::vector<signed char>& signs, LONG size, const std::vector<Known>& fixed,
                                   long& bestScore) {
    const std::size_t stride = 2 * static_cast<std::size_t>(size);
    std::vector<std::ptrdiff_t> offsets;
    std::vector<int> values;
    for (const Known& k : fixed) {
        if (!k.finder) continue;
        offsets.push_back(static_cast<std::ptrdiff_t>(static_cast<std::size_t>(k.y) * stride + static_cast<std::size_t>(k.x)));
        values.push_back(k.value);
    }
    std::pair<LONG, LONG> best{0, 0};
    bestScore = 0;
    bool first = true;
    for (LONG sy = 0; sy < size; ++sy) {
        for (LONG sx = 0; sx < size; ++sx) {
            const signed char* origin = signs.data() + static_cast<std::size_t>(sy) * stride + static_cast<std::size_t>(sx);
            long score = 0;
            for (std::size_t k = 0; k < offsets.size(); ++k) score += values[k] * origin[offsets[k]];
            if (first || score > bestScore) {
                first = false;
                bestScore = score;
                best = {sx, sy};
            }
        }
    }
    return best;
}

// A picture of `width` x `height` modules of the 2 x 2 layout from (x0, y0),
// light where the sign is not negative, with kMargin light modules around.
std::vector<std::uint8_t> Render(const std::vector<signed char>& signs, LONG size, LONG x0, LONG y0, LONG width,
                                 LONG height, int& pixelsWide, int& pixelsHigh) {
    const std::size_t stride = 2 * static_cast<std::size_t>(size);
    pixelsWide = static_cast<int>((width + 2 * kMargin) * kModulePixels);
    pixelsHigh = static_cast<int>((height + 2 * kMargin) * kModulePixels);
    std::vector<std::uint8_t> picture(static_cast<std::size_t>(pixelsWide) * static_cast<std::size_t>(pixelsHigh), 255);
    for (LONG y = 0; y < height; ++y) {
        for (LONG x = 0; x < width; ++x) {
            if (signs[static_cast<std::size_t>(y + y0) * stride + static_cast<std::size_t>(x + x0)] >= 0) continue;
            for (int py = 0; py < kModulePixels; ++py) {
                std::uint8_t* row = picture.data() +
                                    (static_cast<std::size_t>((y + kMargin) * kModulePixels + py)) * static_cast<std::size_t>(pixelsWide) +
                                    static_cast<std::size_t>((x + kMargin) * kModulePixels);
                std::fill(row, row + kModulePixels, std::uint8_t{0});
            }
        }
    }
    return picture;
}

std::optional<QrLevel> LevelOf(const std::string& name) {
    if (name == "L") return QrLevel::L;
    if (name == "M") return QrLevel::M;
    if (name == "Q") return QrLevel::Q;
    if (name == "H") return QrLevel::H;
    return std::nullopt;
}

// The reader on one picture; its own failures (it may raise) are no result.
std::optional<ZXing::Result> Read(const std::vector<std::uint8_t>& picture, int width, int height, bool pure) {
    try {
        ZXing::DecodeHints hints;
        hints.setFormats(ZXing::BarcodeFormat::QRCode);
        hints.setIsPure(pure);
        hints.setTryHarder(!pure);
        hints.setTryRotate(false);
        hints.setTryDownscale(false);
        hints.setBinarizer(ZXing::Binarizer::FixedThreshold);
        hints.setMaxNumberOfSymbols(1);
        ZXing::Result result = ZXing::ReadBarcode(ZXing::ImageView(picture.data(), width, height, ZXing::ImageFormat::Lum), hints);
        if (!result.isValid() || result.format() != ZXing::BarcodeFormat::QRCode) return std::nullopt;
        return result;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        return std::nullopt;
    }
}

// The share of known fold modules that match `mark` with its quiet zone's
// corner at (sx, sy) of the fold, and how many are known.
double ModuleAgreement(const std::vector<signed char>& signs, const QrMark& mark, LONG sx, LONG sy, std::int64_t& known) {
    const std::size_t n = static_cast<std::size_t>(mark.size);
    const std::size_t stride = 2 * n;
    std::int64_t same = 0;
    known = 0;
    for (std::size_t y = 0; y < n; ++y) {
        for (std::size_t x = 0; x < n; ++x) {
            const signed char s = signs[(y + static_cast<std::size_t>(sy)) * stride + x + static_cast<std::size_t>(sx)];
            if (s == 0) continue;
            ++known;
            same += (s > 0) == (mark.plane[y * n + x] != 0);
        }
    }
    return known > 0 ? static_cast<double>(same) / static_cast<double>(known) : 0.0;
}

LONG Mod(LONG value, LONG size) {
    const LONG r = value % size;
    return r < 0 ? r + size : r;
}

// A read counts when the text, encoded again, is a symbol of this size that
// the fold agrees with, at the shift given or one module beside it.
std::optional<TextMarkRead> Confirm(const ZXing::Result& result, const std::vector<signed char>& signs, LONG size,
                                    LONG sx, LONG sy) {
    if (result.isPartOfSequence()) return std::nullopt;
    const std::optional<QrLevel> level = LevelOf(result.ecLevel());
    if (!level) return std::nullopt;
    const ZXing::ByteArray& bytes = result.bytes();
    const std::string text(bytes.begin(), bytes.end());
    const std::optional<QrMark> mark = MakeQrMark(text, *level);
    if (!mark || mark->size != size) return std::nullopt;
    std::optional<TextMarkRead> best;
    for (LONG dy = -1; dy <= 1; ++dy) {
        for (LONG dx = -1; dx <= 1; ++dx) {
            const LONG x = Mod(sx + dx, size);
            const LONG y = Mod(sy + dy, size);
            std::int64_t known = 0;
            const double agreement = ModuleAgreement(signs, *mark, x, y, known);
            if (2 * known < std::int64_t{size} * size || agreement < kMinModuleAgreement) continue;
            if (!best || agreement > best->moduleAgreement) {
                best = TextMarkRead{text, mark->version, *level, size, x, y, agreement};
            }
        }
    }
    return best;
}

}  // namespace

namespace {

// One form of the fold (TiledSigns' variant and inversion) and where its
// finders put the symbol.
struct Form {
    int form = 0;
    long score = 0;
    LONG sx = 0;
    LONG sy = 0;
    std::vector<signed char> signs;
};

// The read of one form: the symbol where its finders are, with its fixed
// parts set right; failing that, the reader's own search of the 2 x 2 layout.
std::optional<TextMarkRead> ReadForm(const Form& f, LONG size, const std::vector<Known>& fixed) {
    // The reader is given the fixed parts as they must be, where the symbol
    // was found: they carry no data, and one wrong module on a finder's
    // diagonal or in a timing row can throw its search off. The check still
    // looks at the fold as it came.
    std::vector<signed char> repaired = f.signs;
    const std::size_t stride = 2 * static_cast<std::size_t>(size);
    for (const Known& k : fixed) {
        const std::size_t x = static_cast<std::size_t>((k.x + f.sx) % size);
        const std::size_t y = static_cast<std::size_t>((k.y + f.sy) % size);
        for (std::size_t ty = y; ty < stride; ty += static_cast<std::size_t>(size)) {
            for (std::size_t tx = x; tx < stride; tx += static_cast<std::size_t>(size)) {
                repaired[ty * stride + tx] = static_cast<signed char>(k.value);
            }
        }
    }
    int width = 0;
    int height = 0;
    std::optional<TextMarkRead> read;
    {
        const std::vector<std::uint8_t> picture = Render(repaired, size, f.sx, f.sy, size, size, width, height);
        if (const std::optional<ZXing::Result> result = Read(picture, width, height, true)) {
            read = Confirm(*result, f.signs, size, f.sx, f.sy);
        }
    }
    if (!read) {
        const std::vector<std::uint8_t> picture = Render(repaired, size, 0, 0, 2 * size, 2 * size, width, height);
        if (const std::optional<ZXing::Result> result = Read(picture, width, height, false)) {
            const ZXing::PointI corner = result->position().topLeft();
            const auto module = [](int pixels) {
                return static_cast<LONG>(std::lround(static_cast<double>(pixels) / kModulePixels)) - kMargin - kQrQuietZone;
            };
            read = Confirm(*result, f.signs, size, Mod(module(corner.x), size), Mod(module(corner.y), size));
        }
    }
    if (read) read->form = f.form;
    return read;
}

}  // namespace

std::optional<TextMarkRead> ReadTextMarkAt(const DecodedPlane& plane, LONG size) {
    if (QrVersionOfMarkSize(size) == 0) return std::nullopt;
    const std::optional<FoldedPlane> folded = FoldPlane(plane, size, size);
    if (!folded) return std::nullopt;
    const std::vector<Known> fixed = FixedModules(size);
    // The symbol as it stands, or turned, mirrored or inverted. The finders
    // cannot tell a form from its transpose (they are symmetric, and so is
    // their corner), so the best few forms are read in turn.
    std::vector<Form> forms;
    for (int variant = 0; variant < 8; ++variant) {
        for (const bool inverted : {false, true}) {
            Form f;
            f.form = 2 * variant + (inverted ? 1 : 0);
            f.signs = TiledSigns(*folded, variant, inverted);
            const auto [x, y] = LocateSymbol(f.signs, size, fixed, f.score);
            f.sx = x;
            f.sy = y;
            forms.push_back(std::move(f));
        }
    }
    std::stable_sort(forms.begin(), forms.end(), [](const Form& a, const Form& b) { return a.score > b.score; });
    for (std::size_t k = 0; k < forms.size() && k < kFormsTried; ++k) {
        if (forms[k].score < forms.front().score * 9 / 10) break;
        if (std::optional<TextMarkRead> read = ReadForm(forms[k], size, fixed)) return read;
    }
    return std::nullopt;
}

std::optional<TextMarkRead> ReadTextMark(const DecodedPlane& plane) {
    const PlaneAgreement agreement(plane);
    std::vector<std::pair<double, LONG>> sizes;
    for (int version = kQrMinVersion; version <= kQrMaxVersion; ++version) {
        const LONG size = QrMarkSize(version);
        if (size >= agreement.Columns() || size >= agreement.Rows()) break;
        const double score = (agreement.Across(size) + agreement.Down(size)) / 2;
        if (score >= kMinTextAgreement) sizes.emplace_back(score, size);
    }
    // Best first. A multiple of the period agrees about as well as the period,
    // but its read fails the size check.
    std::sort(sizes.begin(), sizes.end(),
              [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
    if (sizes.size() > static_cast<std::size_t>(kTextSizesTried)) sizes.resize(static_cast<std::size_t>(kTextSizesTried));
    for (const auto& [score, size] : sizes) {
        if (std::optional<TextMarkRead> read = ReadTextMarkAt(plane, size)) return read;
    }
    return std::nullopt;
}
