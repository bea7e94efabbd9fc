#pragma once

// Builds small bitmap files in memory for the tests, field by field at their
// byte offsets, so that every header value can be set to anything.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "image/BitmapRecords.h"

namespace testbmp {

using Bytes = std::vector<BYTE>;

struct Rgb {
    BYTE r = 0;
    BYTE g = 0;
    BYTE b = 0;
    bool operator==(const Rgb&) const = default;
};

struct BmpFields {
    LONG width = 1;
    LONG height = 1;  // negative: rows are given top row first
    WORD bitCount = 24;
    DWORD compression = BI_RGB;
    DWORD infoSize = 40;  // bytes of info header written; fields beyond 40 are 0
    WORD type = 0x4D42;
    DWORD clrUsed = 0;
    LONG xPelsPerMeter = 0;
    LONG yPelsPerMeter = 0;
    DWORD sizeImage = 0;
    Bytes colourTable;  // written right after the info header
    Bytes pixels;       // written right after the colour table
    std::optional<DWORD> bfSize;     // default: the file's length
    std::optional<DWORD> bfOffBits;  // default: where `pixels` starts
};

inline void PutWord(Bytes& b, std::size_t at, WORD v) {
    b[at] = static_cast<BYTE>(v);
    b[at + 1] = static_cast<BYTE>(v >> 8);
}
inline void PutDword(Bytes& b, std::size_t at, DWORD v) {
    for (std::size_t k = 0; k < 4; ++k) b[at + k] = static_cast<BYTE>(v >> (8 * k));
}
inline WORD GetWord(const Bytes& b, std::size_t at) { return static_cast<WORD>(b[at] | (b[at + 1] << 8)); }
inline DWORD GetDword(const Bytes& b, std::size_t at) {
    DWORD v = 0;
    for (std::size_t k = 0; k < 4; ++k) v |= static_cast<DWORD>(b[at + k]) << (8 * k);
    return v;
}

inline Bytes BuildBmp(const BmpFields& s) {
    const std::size_t header = 14 + static_cast<std::size_t>(s.infoSize);
    const std::size_t offBits = header + s.colourTable.size();
    // Never shorter than the two headers the loader reads.
    Bytes file(std::max<std::size_t>(offBits + s.pixels.size(), 54), 0);
    PutWord(file, 0, s.type);
    PutDword(file, 2, s.bfSize.value_or(static_cast<DWORD>(file.size())));
    PutDword(file, 10, s.bfOffBits.value_or(static_cast<DWORD>(offBits)));
    if (s.infoSize >= 40) {
        PutDword(file, 14, s.infoSize);
        PutDword(file, 18, static_cast<DWORD>(s.width));
        PutDword(file, 22, static_cast<DWORD>(s.height));
        PutWord(file, 26, 1);
        PutWord(file, 28, s.bitCount);
        PutDword(file, 30, s.compression);
        PutDword(file, 34, s.sizeImage);
        PutDword(file, 38, static_cast<DWORD>(s.xPelsPerMeter));
        PutDword(file, 42, static_cast<DWORD>(s.yPelsPerMeter));
        PutDword(file, 46, s.clrUsed);
    } else {
        // A short header: only its size field and what fits of the rest.
        Bytes full(54, 0);
        PutDword(full, 14, s.infoSize);
        PutDword(full, 18, static_cast<DWORD>(s.width));
        PutDword(full, 22, static_cast<DWORD>(s.height));
        PutWord(full, 28, s.bitCount);
        for (std::size_t k = 14; k < header; ++k) file[k] = full[k];
    }
    std::copy(s.colourTable.begin(), s.colourTable.end(), file.begin() + static_cast<std::ptrdiff_t>(header));
    std::copy(s.pixels.begin(), s.pixels.end(), file.begin() + static_cast<std::ptrdiff_t>(offBits));
    return file;
}

inline std::size_t Stride24(LONG width) { return (3 * static_cast<std::size_t>(width) + 3) / 4 * 4; }
inline std::size_t Stride8(LONG width) { return (static_cast<std::size_t>(width) + 3) / 4 * 4; }

// A colour for every pixel (x from the left, y from the top) that differs
// between neighbours, so swapped rows or channels show.
inline Rgb Pattern(LONG x, LONG y) {
    return Rgb{static_cast<BYTE>(x * 7 + y * 3 + 1), static_cast<BYTE>(x * 13 + y * 29 + 5),
               static_cast<BYTE>(x * 31 + y * 11 + 9)};
}

// 24-bit rows as a file stores them: bottom row first, or top row first when
// topDown; alignment bytes set to `pad`.
inline Bytes Rows24(LONG width, LONG height, const std::function<Rgb(LONG, LONG)>& colour, bool topDown = false,
                    BYTE pad = 0) {
    const std::size_t stride = Stride24(width);
    Bytes rows(stride * static_cast<std::size_t>(height), pad);
    for (LONG i = 0; i < height; ++i) {
        const LONG y = topDown ? i : height - 1 - i;
        BYTE* row = rows.data() + static_cast<std::size_t>(i) * stride;
        for (LONG x = 0; x < width; ++x) {
            const Rgb c = colour(x, y);
            row[3 * x] = c.b;
            row[3 * x + 1] = c.g;
            row[3 * x + 2] = c.r;
        }
    }
    return rows;
}

// 8-bit index rows as a file stores them; alignment bytes set to `pad`.
inline Bytes Rows8(LONG width, LONG height, const std::function<BYTE(LONG, LONG)>& index, bool topDown = false,
                   BYTE pad = 0) {
    const std::size_t stride = Stride8(width);
    Bytes rows(stride * static_cast<std::size_t>(height), pad);
    for (LONG i = 0; i < height; ++i) {
        const LONG y = topDown ? i : height - 1 - i;
        for (LONG x = 0; x < width; ++x) rows[static_cast<std::size_t>(i) * stride + static_cast<std::size_t>(x)] = index(x, y);
    }
    return rows;
}

// A 256-entry colour table whose entry k is (blue k, green 255 - k, red k * 3, reserved 0x5A).
inline Bytes Palette256() {
    Bytes t(1024);
    for (std::size_t k = 0; k < 256; ++k) {
        t[4 * k] = static_cast<BYTE>(k);
        t[4 * k + 1] = static_cast<BYTE>(255 - k);
        t[4 * k + 2] = static_cast<BYTE>(k * 3);
        t[4 * k + 3] = 0x5A;
    }
    return t;
}
inline Rgb PaletteColour(BYTE k) {
    return Rgb{static_cast<BYTE>(k * 3), static_cast<BYTE>(255 - k), k};
}

// An ordinary 24-bit file with the Pattern colours.
inline Bytes Pattern24(LONG width, LONG height) {
    BmpFields s;
    s.width = width;
    s.height = height;
    s.pixels = Rows24(width, height, Pattern);
    return BuildBmp(s);
}

// An ordinary 8-bit file; pixel (x, y) has index (x * 5 + y * 17) mod 256.
inline BYTE PatternIndex(LONG x, LONG y) { return static_cast<BYTE>(x * 5 + y * 17); }
inline Bytes Pattern8(LONG width, LONG height) {
    BmpFields s;
    s.width = width;
    s.height = height;
    s.bitCount = 8;
    s.colourTable = Palette256();
    s.pixels = Rows8(width, height, PatternIndex);
    return BuildBmp(s);
}

// An 8-bit RLE file over the Palette256 colours.
inline Bytes RleFile(LONG width, LONG height, const Bytes& data) {
    BmpFields s;
    s.width = width;
    s.height = height;
    s.bitCount = 8;
    s.compression = BI_RLE8;
    s.colourTable = Palette256();
    s.pixels = data;
    return BuildBmp(s);
}

}  // namespace testbmp
