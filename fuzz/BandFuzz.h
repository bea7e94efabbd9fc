#pragma once

// What the reader fuzz targets share for the band readers
// (image/BandReader.h): the same bytes opened by a band reader under the
// same limits must be refused as the whole load refuses them, or give the
// loader's rows band by band (a decoder from the top, twice over after a
// restart, in bands of other sizes; a reader in any order from the bottom
// band up as well), and fail somewhere exactly when the whole load fails,
// with its refusal.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "image/BandReader.h"
#include "image/Dib.h"
#include "image/LoadError.h"

namespace bandfuzz {

// Reads every band of `rows` rows in order (from the top, or from the
// bottom band up) and compares each with the loaded image (bottom-up
// 24-bit rows) when there is one. The first failure, or Ok.
inline LoadError ReadAll(BandReader& reader, const DibImage* loaded, LONG rows, bool fromBottom) {
    const LONG width = reader.Width();
    const LONG height = reader.Height();
    const std::size_t rowBytes = 3 * static_cast<std::size_t>(width);
    std::vector<BYTE> band(rowBytes * static_cast<std::size_t>(rows));
    const LONG bands = (height + rows - 1) / rows;
    for (LONG n = 0; n < bands; ++n) {
        const LONG first = (fromBottom ? bands - 1 - n : n) * rows;
        const LONG count = rows < height - first ? rows : height - first;
        const LoadError read = reader.ReadRows(first, count, band.data(), static_cast<std::ptrdiff_t>(rowBytes));
        if (!read.Ok()) return read;
        if (loaded == nullptr) continue;
        const std::size_t stride = static_cast<std::size_t>(DibRowStride(width));
        for (LONG k = 0; k < count; ++k) {
            const BYTE* held = loaded->pBits.get() + static_cast<std::size_t>(height - 1 - first - k) * stride;
            if (std::memcmp(held, band.data() + static_cast<std::size_t>(k) * rowBytes, rowBytes) != 0) std::abort();
        }
    }
    return {};
}

// `opened` is what the band reader's Open gave; `load` and `loaded` the
// whole load of the same bytes under the same limits.
inline void Check(BandReader& reader, const LoadError& opened, const LoadError& load, const DibImage& loaded) {
    if (!opened.Ok()) {
        // Refused at its headers: as the whole load refuses it.
        if (load.Ok() || opened.kind != load.kind || opened.detail != load.detail) std::abort();
        return;
    }
    if (!reader.Banded()) return;
    if (load.Ok() && (reader.Width() != loaded.Width() || reader.Height() != loaded.Height())) std::abort();
    const DibImage* image = load.Ok() ? &loaded : nullptr;
    for (const LONG rows : {LONG{4}, LONG{3}}) {
        const LoadError read = ReadAll(reader, image, rows, false);
        if (read.Ok() != load.Ok()) std::abort();
        if (!load.Ok() && (read.kind != load.kind || read.detail != load.detail)) std::abort();
        if (!reader.Restart().Ok() && load.Ok()) std::abort();
        if (!load.Ok()) return;  // a failed reader stays failed
    }
    if (reader.AnyOrder() && !ReadAll(reader, image, 4, true).Ok()) std::abort();
}

}  // namespace bandfuzz
