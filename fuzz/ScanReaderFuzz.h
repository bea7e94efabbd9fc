#pragma once

// What the JPEG, TIFF and WebP fuzz targets share: arbitrary bytes loaded
// under the command line's limits (with a pixel limit that keeps every image
// small) from memory into a bitmap record and into a raster, and through a
// source that is never seen whole, as a file is read. All must agree on the
// outcome and the pixels; a refusal carries a one-line reason and leaves the
// slot empty; a load is a proper 24-bit image within the limit.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "fuzz/BandFuzz.h"
#include "image/ByteSource.h"
#include "image/Dib.h"
#include "image/LoadError.h"
#include "image/RgbRaster.h"
#include "tests/image/StreamedSource.h"

namespace scanfuzz {

inline const DibLoadLimits kLimits{true, std::int64_t{1} << 20};

using ToDib = LoadError (*)(ByteSource&, DibImage&, const DibLoadLimits&);
using ToRaster = LoadError (*)(ByteSource&, RgbImage&, const DibLoadLimits&);

inline std::vector<BYTE> RgbOf(const DibImage& image) {
    std::vector<BYTE> rgb(static_cast<std::size_t>(image.Width()) * static_cast<std::size_t>(image.Height()) * 3);
    DibToRgb(image.pBits.get(), image.Width(), image.Height(), rgb.data());
    return rgb;
}

// The band reader `Reader` (image/BandReader.h) of the format, when it has
// one, reads the same bytes through a source never seen whole
// (fuzz/BandFuzz.h).
template <typename Reader = void>
inline void Check(const std::uint8_t* data, std::size_t size, ToDib toDib, ToRaster toRaster, ImageFormat format) {
    DibImage slot;
    MemorySource memory(data, size);
    const LoadError load = toDib(memory, slot, kLimits);
    if (load.format != format || load.Ok() == slot.IsEmpty()) std::abort();
    if (!load.Ok() && load.kind != DibReadFailed &&
        (load.detail.empty() || load.detail.find('\n') != std::string::npos)) {
        std::abort();
    }
    std::vector<BYTE> rgb;
    if (load.Ok()) {
        const BITMAPINFOHEADER& h = slot.pInfo->bmiHeader;
        if (h.biBitCount != 24 || h.biWidth <= 0 || h.biHeight <= 0) std::abort();
        if (std::int64_t{h.biWidth} * h.biHeight > kLimits.maxPixels) std::abort();
        rgb = RgbOf(slot);
    }

    RgbImage raster;
    MemorySource again(data, size);
    const LoadError rasterLoad = toRaster(again, raster, kLimits);
    if (rasterLoad.kind != load.kind) std::abort();
    if (load.Ok() && (raster.width != slot.Width() || raster.height != slot.Height() ||
                      std::memcmp(raster.pixels.get(), rgb.data(), rgb.size()) != 0)) {
        std::abort();
    }

    DibImage streamed;
    StreamedSource stream(data, size);
    const LoadError streamedLoad = toDib(stream, streamed, kLimits);
    if (streamedLoad.kind != load.kind) std::abort();
    if (load.Ok() && (streamed.Width() != slot.Width() || streamed.Height() != slot.Height() || RgbOf(streamed) != rgb)) {
        std::abort();
    }

    if constexpr (!std::is_void_v<Reader>) {
        StreamedSource bands(data, size);
        Reader reader;
        const LoadError opened = reader.Open(bands, kLimits);
        bandfuzz::Check(reader, opened, streamedLoad, streamed);  // its details are a file's, not memory's
    }
}

}  // namespace scanfuzz
