// Feeds arbitrary bytes to the bitmap loader, and reads every byte of what
// it accepts, so that a buffer shorter than its header claims shows up.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/FuzzInputs.h"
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
    // A second load into the now full slot must replace it cleanly.
    if (LoadDibMemory(data, size, slot) != DibLoaded) std::abort();
    return 0;
}
