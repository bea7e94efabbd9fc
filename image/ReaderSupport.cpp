/*
 * Checks a declared picture size, allocates the destination and writes decoded pixels into it,
 * three bytes each. CheckDeclaredSize has to accept a size before MakePixelTarget gets it, since
 * that function does no check itself. The PixelTarget it returns carries row direction and channel
 * order, so StoreRgbaRow and StoreOriented need one loop for both kinds of image. Failures travel
 * back as LoadError values.
 */
#include "image/ReaderSupport.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "image/ByteSource.h"
#include "image/ImageBuffer.h"

LoadError ReadFailure(const ByteSource& source) {
    LoadError failed = Refusal(DibReadFailed, {});
    failed.error = source.Error();
    return failed;
}

LoadError Refusal(LoadKind kind, std::string detail) {
    LoadError outcome;
    outcome.kind = kind;
    outcome.detail = std::move(detail);
    return outcome;
}

std::string SizeText(std::int64_t width, std::int64_t height) {
    return std::to_string(width) + " x " + std::to_string(height) + " pixels";
}

LoadError CheckDeclaredSize(std::int64_t width, std::int64_t height, const DibLoadLimits& limits) {
    if (width < 1 || height < 1) return Refusal(DibInvalidImage, "the picture declares " + SizeText(width, height));
    constexpr std::int64_t kLongMax = std::numeric_limits<LONG>::max();
    // Both sides fit in 32 bits, so the product cannot overflow 64.
    if (width > kLongMax || height > kLongMax) {
        return Refusal(DibTooLarge, SizeText(width, height) + " do not fit in a 32-bit image size");
    }
    // A limit of 0 turns this check off, and a picture exactly at the limit passes.
    if (limits.maxPixels > 0 && width * height > limits.maxPixels) {
        return Refusal(DibTooLarge,
                       SizeText(width, height) + " is more than the limit of " + std::to_string(limits.maxPixels));
    }
    // The casts lose nothing because both sides were held to LONG's maximum above.
    if (!DibImageBytes(static_cast<LONG>(width), static_cast<LONG>(height))) {
        return Refusal(DibTooLarge, SizeText(width, height) + " do not fit in a 32-bit image size");
    }
    return {};
}

// The target points into the image's own buffer, so it is valid only while that buffer lives.
PixelTarget MakePixelTarget(LONG width, LONG height, DibImage& image) {
    image = MakeDib24(width, height);
    const std::size_t stride = static_cast<std::size_t>(DibRowStride(width));
    const std::size_t rows = static_cast<std::size_t>(height);
    const std::size_t used = 3 * static_cast<std::size_t>(width);
    BYTE* const bits = image.pBits.get();
    // Clears just the bytes after the pixels: a width of 5 uses 15 bytes of a 16-byte row, leaving
    // one to set.
    for (std::size_t y = 0; y < rows; ++y) std::memset(bits + y * stride + used, 0, stride - used);
    // The top row is the last in memory: with 3 rows of 16 bytes, row 0 starts at byte 32 and row
    // 2 at byte 0.
    return PixelTarget{bits + (rows - 1) * stride, -static_cast<std::ptrdiff_t>(stride), false};
}

PixelTarget MakePixelTarget(LONG width, LONG height, RgbImage& image) {
    const std::size_t rowBytes = 3 * static_cast<std::size_t>(width);
    image = RgbImage{AllocateImageBuffer(rowBytes * static_cast<std::size_t>(height)), width, height};
    return PixelTarget{image.pixels.get(), static_cast<std::ptrdiff_t>(rowBytes), true};
}

namespace {

// Over white, rounded: c * a + 255 * (255 - a) in 8 bits, as the PNG reader does.
inline BYTE OverWhite(unsigned c, unsigned a) { return static_cast<BYTE>((c * a + 255u * (255u - a) + 127u) / 255u); }
// The same for a sample that already carries its alpha (at most a, but a
// hostile file may say otherwise).
inline BYTE OverWhitePremultiplied(unsigned c, unsigned a) { return static_cast<BYTE>(std::min(255u, c + 255u - a)); }

}  // namespace

void StoreRgbaRow(const BYTE* rgba, LONG width, bool premultiplied, const PixelTarget& target, std::int64_t y) {
    BYTE* out = target.Row(y);
    // Red and blue trade places between offsets 0 and 2; green is at 1 either way.
    const int r = target.rgb ? 0 : 2;
    const int b = 2 - r;
    for (LONG x = 0; x < width; ++x, rgba += 4, out += 3) {
        const unsigned a = rgba[3];
        if (premultiplied) {
            // With alpha 100, a sample of 50 gives 205, while 200 would give 355 and is held at
            // 255.
            out[r] = OverWhitePremultiplied(rgba[0], a);
            out[1] = OverWhitePremultiplied(rgba[1], a);
            out[b] = OverWhitePremultiplied(rgba[2], a);
        } else {
            // Black at alpha 128 gives (0 + 255 * 127 + 127) / 255 = 127; alpha 255 returns the
            // sample unchanged.
            out[r] = OverWhite(rgba[0], a);
            out[1] = OverWhite(rgba[1], a);
            out[b] = OverWhite(rgba[2], a);
        }
    }
}

int ValidOrientation(int value) { return value >= 1 && value <= 8 ? value : 1; }

// Walks the upright picture and looks up the stored pixel for each position, so every target pixel
// is written once.
void StoreOriented(const BYTE* stored, LONG width, LONG height, std::size_t stride, int orientation,
                   const PixelTarget& target) {
    const std::int64_t w = width;
    const std::int64_t h = height;
    const std::int64_t outWidth = SwapsSides(orientation) ? h : w;
    const std::int64_t outHeight = SwapsSides(orientation) ? w : h;
    const int r = target.rgb ? 0 : 2;
    const int b = 2 - r;
    for (std::int64_t y = 0; y < outHeight; ++y) {
        BYTE* out = target.Row(y);
        for (std::int64_t x = 0; x < outWidth; ++x, out += 3) {
            // The stored pixel (sx, sy) that lands at (x, y) once upright.
            std::int64_t sx = x;
            std::int64_t sy = y;
            // In cases 5 to 8, x runs up to h and y up to w, which keeps the swapped coordinates
            // inside the stored picture.
            switch (orientation) {
                case 2: sx = w - 1 - x; break;
                case 3: sx = w - 1 - x; sy = h - 1 - y; break;
                case 4: sy = h - 1 - y; break;
                case 5: sx = y; sy = x; break;
                // For a stored 4 x 3 picture, the upright top-left pixel comes from stored (0, 2),
                // the bottom-left corner.
                case 6: sx = y; sy = h - 1 - x; break;
                case 7: sx = w - 1 - y; sy = h - 1 - x; break;
                case 8: sx = w - 1 - y; sy = x; break;
                default: break;
            }
            const BYTE* in = stored + static_cast<std::size_t>(sy) * stride + 3 * static_cast<std::size_t>(sx);
            out[r] = in[0];
            out[1] = in[1];
            out[b] = in[2];
        }
    }
}

std::string OneLine(const char* text, std::size_t limit) {
    std::string line = text != nullptr ? text : "";
    // Cut before trimming, so spaces or dots left at the end by the cut go too.
    if (line.size() > limit) line.resize(limit);
    for (char& c : line) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and be
        // blanked as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '.')) line.pop_back();
    return line;
}
