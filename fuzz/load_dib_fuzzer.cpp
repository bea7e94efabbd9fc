// Feeds arbitrary bytes to the bitmap loader, and reads every byte of what
// it accepts, so that a buffer shorter than its header claims shows up. The
// band reader (DibRowReader) reads the same bytes from the bottom band up
// and must give the loader's rows.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/FuzzInputs.h"
#include "image/ByteSource.h"
#include "image/Dib.h"
#include "image/RgbRaster.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (fuzzinputs::ClaimsGiantImage(data, size)) return 0;
    DibImage slot;
    if (LoadDibMemory(data, size, slot) != DibLoaded) {
        if (!slot.IsEmpty()) std::abort();
        return 0;
    }
    const BITMAPINFOHEADER& h = slot.pInfo->bmiHeader;
    if (h.biBitCount != 24 || h.biWidth <= 0 || h.biHeight <= 0) std::abort();
    std::vector<BYTE> raster(static_cast<std::size_t>(h.biWidth) * static_cast<std::size_t>(h.biHeight) * 3);
    DibToRgb(slot.pBits.get(), h.biWidth, h.biHeight, raster.data());
    MemorySource source(data, size);
    DibRowReader reader;
    if (!reader.Open(source, DibLoadLimits{}).Ok() || reader.Width() != h.biWidth || reader.Height() != h.biHeight) {
        std::abort();
    }
    if (reader.Banded()) {
        const std::size_t rowBytes = 3 * static_cast<std::size_t>(h.biWidth);
        const std::size_t stride = static_cast<std::size_t>(DibRowStride(h.biWidth));
        constexpr LONG kBand = 4;
        std::vector<BYTE> band(rowBytes * kBand);
        for (LONG first = (h.biHeight - 1) / kBand * kBand; first >= 0; first -= kBand) {
            const LONG rows = std::min(kBand, h.biHeight - first);
            if (!reader.ReadRows(first, rows, band.data(), static_cast<std::ptrdiff_t>(rowBytes)).Ok()) std::abort();
            for (LONG k = 0; k < rows; ++k) {
                const BYTE* held = slot.pBits.get() + static_cast<std::size_t>(h.biHeight - 1 - first - k) * stride;
                if (std::memcmp(held, band.data() + static_cast<std::size_t>(k) * rowBytes, rowBytes) != 0) std::abort();
            }
        }
        // Laid out bottom-up as the record holds them (the file's own order
        // and stride for a bottom-up 24-bit file, read in place).
        std::vector<BYTE> dib(stride * kBand);
        for (LONG first = 0; first < h.biHeight; first += kBand) {
            const LONG rows = std::min(kBand, h.biHeight - first);
            BYTE* top = dib.data() + static_cast<std::size_t>(rows - 1) * stride;
            if (!reader.ReadRows(first, rows, top, -static_cast<std::ptrdiff_t>(stride)).Ok()) std::abort();
            for (LONG k = 0; k < rows; ++k) {
                const BYTE* held = slot.pBits.get() + static_cast<std::size_t>(h.biHeight - 1 - first - k) * stride;
                if (std::memcmp(held, top - static_cast<std::size_t>(k) * stride, rowBytes) != 0) std::abort();
            }
        }
    }
    // A second load into the now full slot must replace it cleanly.
    if (LoadDibMemory(data, size, slot) != DibLoaded) std::abort();
    return 0;
}
