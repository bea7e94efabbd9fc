// Feeds arbitrary bytes to the bitmap loader, and reads every byte of what
// it accepts, so that a buffer shorter than its header claims shows up.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "image/Dib.h"
#include "image/RgbRaster.h"

namespace {

std::int64_t FieldAt(const std::uint8_t* data, std::size_t at) {
    const std::uint32_t v = static_cast<std::uint32_t>(data[at]) | (static_cast<std::uint32_t>(data[at + 1]) << 8) |
                            (static_cast<std::uint32_t>(data[at + 2]) << 16) |
                            (static_cast<std::uint32_t>(data[at + 3]) << 24);
    return static_cast<std::int32_t>(v);
}

// Images the loader would accept but that are mostly zeros from a short
// input (the inputs are at most 64 KB); they only slow the search down.
bool ClaimsGiantImage(const std::uint8_t* data, std::size_t size) {
    if (size < 26) return false;
    const std::int64_t width = std::llabs(FieldAt(data, 18));
    const std::int64_t height = std::llabs(FieldAt(data, 22));
    constexpr std::int64_t kLimit = std::int64_t{4} << 20;
    return width != 0 && height > kLimit / (3 * width);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (ClaimsGiantImage(data, size)) return 0;
    DibImage slot;
    if (LoadDibMemory(data, size, slot) != DibLoaded) {
        if (!slot.IsEmpty()) std::abort();
        return 0;
    }
    const BITMAPINFOHEADER& h = slot.pInfo->bmiHeader;
    if (h.biBitCount != 24 || h.biWidth <= 0 || h.biHeight <= 0) std::abort();
    std::vector<BYTE> raster(static_cast<std::size_t>(h.biWidth) * static_cast<std::size_t>(h.biHeight) * 3);
    DibToRgb(slot.pBits.get(), h.biWidth, h.biHeight, raster.data());
    // A second load into the now full slot must replace it cleanly.
    if (LoadDibMemory(data, size, slot) != DibLoaded) std::abort();
    return 0;
}
