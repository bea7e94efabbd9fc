#pragma once

// Builds small PNG files in memory for the tests with libpng's writer, in
// every colour type and bit depth, and says which 8-bit RGB pixels each must
// read as (alpha over white). Also damages them: a chunk's checksum, the
// declared size.

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/image/BmpBuilder.h"

namespace testpng {

using Bytes = std::vector<BYTE>;
using testbmp::Rgb;

struct PngForm {
    const char* label;
    png_uint_32 width;
    png_uint_32 height;
    int colourType;  // PNG_COLOR_TYPE_*
    int bitDepth;
    bool interlaced = false;
    bool transparency = false;  // a tRNS chunk: alpha per palette entry, or a key colour
};

inline int Channels(int colourType) {
    switch (colourType) {
        case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
        case PNG_COLOR_TYPE_RGB: return 3;
        case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
        default: return 1;  // grey, palette
    }
}

inline unsigned Levels(int bitDepth) { return (1u << bitDepth) - 1u; }

// An 8-bit value that differs between neighbours.
inline unsigned Wave(png_uint_32 x, png_uint_32 y, unsigned channel) {
    return (x * (7 + 22 * channel) + y * (13 + 5 * channel) + 40 * channel) % 256;
}

// The sample as stored, in the file's depth. 16-bit samples are v * 257 plus
// up to 100 (below 65535), which rounds back to v (and would not always if the low byte
// were simply dropped).
inline unsigned Sample(const PngForm& s, png_uint_32 x, png_uint_32 y, unsigned channel) {
    const unsigned v = Wave(x, y, channel);
    if (s.bitDepth == 16) return v * 257 + (v < 255 ? ((x + y) % 2) * 100 : 0);
    if (s.bitDepth == 8) return v;
    return v % (Levels(s.bitDepth) + 1);
}

inline unsigned PaletteEntries(const PngForm& s) { return s.bitDepth >= 8 ? 256u : 1u << s.bitDepth; }
inline Rgb PaletteColour(unsigned k) {
    return Rgb{static_cast<BYTE>(k * 37 + 11), static_cast<BYTE>(k * 91 + 3), static_cast<BYTE>(255 - k * 13)};
}
// Entry 0 fully transparent, entry 1 opaque, the rest in between.
inline BYTE PaletteAlpha(unsigned k) { return k == 0 ? 0 : k == 1 ? 255 : static_cast<BYTE>(k * 53); }

inline BYTE To8(const PngForm& s, unsigned sample) {
    if (s.bitDepth == 16) return static_cast<BYTE>((sample * 255 + 32895) >> 16);
    return static_cast<BYTE>(sample * 255 / Levels(s.bitDepth));
}

inline BYTE OverWhite(unsigned c, unsigned a) { return static_cast<BYTE>((c * a + 255 * (255 - a) + 127) / 255); }

// The key colour of a keyed grey or RGB file: pixel (0, 0)'s, which then reads as white.
inline bool IsKey(const PngForm& s, png_uint_32 x, png_uint_32 y) {
    if (!s.transparency || s.colourType == PNG_COLOR_TYPE_PALETTE) return false;
    for (unsigned c = 0; c < static_cast<unsigned>(Channels(s.colourType)); ++c) {
        if (Sample(s, x, y, c) != Sample(s, 0, 0, c)) return false;
    }
    return true;
}

// What pixel (x, y) must read as.
inline Rgb Expected(const PngForm& s, png_uint_32 x, png_uint_32 y) {
    if (s.colourType == PNG_COLOR_TYPE_PALETTE) {
        const unsigned k = Sample(s, x, y, 0) % PaletteEntries(s);
        const Rgb c = PaletteColour(k);
        if (!s.transparency) return c;
        const unsigned a = PaletteAlpha(k);
        return Rgb{OverWhite(c.r, a), OverWhite(c.g, a), OverWhite(c.b, a)};
    }
    if (IsKey(s, x, y)) return Rgb{255, 255, 255};
    const bool colour = (s.colourType & PNG_COLOR_MASK_COLOR) != 0;
    const BYTE r = To8(s, Sample(s, x, y, 0));
    const BYTE g = colour ? To8(s, Sample(s, x, y, 1)) : r;
    const BYTE b = colour ? To8(s, Sample(s, x, y, 2)) : r;
    if ((s.colourType & PNG_COLOR_MASK_ALPHA) == 0) return Rgb{r, g, b};
    const unsigned a = To8(s, Sample(s, x, y, static_cast<unsigned>(Channels(s.colourType) - 1)));
    return Rgb{OverWhite(r, a), OverWhite(g, a), OverWhite(b, a)};
}

namespace detail {
inline void Append(png_structp png, png_bytep data, png_size_t size) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + size);
}
inline void Flush(png_structp) {}
[[noreturn]] inline void Error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
inline void Warning(png_structp, png_const_charp) {}

// Plain locals only across setjmp.
inline bool Write(const PngForm& s, png_bytepp rows, png_colorp palette, png_bytep alphas, png_color_16p key,
                  Bytes& out) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, &Error, &Warning);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);  // beyond libpng's million a side
    png_set_write_fn(png, &out, &Append, &Flush);
    png_set_IHDR(png, info, s.width, s.height, s.bitDepth, s.colourType,
                 s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
                 PNG_FILTER_TYPE_BASE);
    if (s.colourType == PNG_COLOR_TYPE_PALETTE) {
        png_set_PLTE(png, info, palette, static_cast<int>(PaletteEntries(s)));
        if (s.transparency) png_set_tRNS(png, info, alphas, static_cast<int>(PaletteEntries(s)), nullptr);
    } else if (s.transparency) {
        png_set_tRNS(png, info, nullptr, 0, key);
    }
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}
}  // namespace detail

inline Bytes BuildPng(const PngForm& s) {
    const unsigned channels = static_cast<unsigned>(Channels(s.colourType));
    const std::size_t bitsPerRow = std::size_t{s.width} * channels * static_cast<std::size_t>(s.bitDepth);
    const std::size_t rowBytes = (bitsPerRow + 7) / 8;
    std::vector<Bytes> rows(s.height, Bytes(rowBytes, 0));
    for (png_uint_32 y = 0; y < s.height; ++y) {
        std::size_t bit = 0;
        for (png_uint_32 x = 0; x < s.width; ++x) {
            for (unsigned c = 0; c < channels; ++c) {
                unsigned v = Sample(s, x, y, c);
                if (s.colourType == PNG_COLOR_TYPE_PALETTE) v %= PaletteEntries(s);
                BYTE* row = rows[y].data();
                if (s.bitDepth == 16) {
                    row[bit / 8] = static_cast<BYTE>(v >> 8);
                    row[bit / 8 + 1] = static_cast<BYTE>(v);
                } else if (s.bitDepth == 8) {
                    row[bit / 8] = static_cast<BYTE>(v);
                } else {  // most significant bits first
                    row[bit / 8] |= static_cast<BYTE>(v << (8 - static_cast<std::size_t>(s.bitDepth) - bit % 8));
                }
                bit += static_cast<std::size_t>(s.bitDepth);
            }
        }
    }
    std::vector<png_bytep> rowTable;
    for (Bytes& row : rows) rowTable.push_back(row.data());
    std::vector<png_color> palette;
    Bytes alphas;
    for (unsigned k = 0; k < PaletteEntries(s); ++k) {
        const Rgb c = PaletteColour(k);
        palette.push_back(png_color{c.r, c.g, c.b});
        alphas.push_back(PaletteAlpha(k));
    }
    png_color_16 key{};
    const bool colour = (s.colourType & PNG_COLOR_MASK_COLOR) != 0;
    key.gray = static_cast<png_uint_16>(Sample(s, 0, 0, 0));
    if (colour) {
        key.red = static_cast<png_uint_16>(Sample(s, 0, 0, 0));
        key.green = static_cast<png_uint_16>(Sample(s, 0, 0, 1));
        key.blue = static_cast<png_uint_16>(Sample(s, 0, 0, 2));
    }
    Bytes out;
    if (!detail::Write(s, rowTable.data(), palette.data(), alphas.data(), &key, out)) {
        throw std::runtime_error(std::string("libpng could not write the fixture ") + s.label);
    }
    return out;
}

// The expected pixels as an ordinary 24-bit bitmap file.
inline Bytes EquivalentBitmap(const PngForm& s) {
    testbmp::BmpFields fields;
    fields.width = static_cast<LONG>(s.width);
    fields.height = static_cast<LONG>(s.height);
    fields.pixels = testbmp::Rows24(fields.width, fields.height, [&s](LONG x, LONG y) {
        return Expected(s, static_cast<png_uint_32>(x), static_cast<png_uint_32>(y));
    });
    return testbmp::BuildBmp(fields);
}

// Where the chunk of this type starts (its length field), or npos.
inline std::size_t FindChunk(const Bytes& png, const char* type) {
    std::size_t at = 8;
    while (at + 12 <= png.size()) {
        const std::size_t length = std::size_t{png[at]} << 24 | std::size_t{png[at + 1]} << 16 |
                                   std::size_t{png[at + 2]} << 8 | png[at + 3];
        if (std::memcmp(png.data() + at + 4, type, 4) == 0) return at;
        at += 12 + length;
    }
    return std::string::npos;
}

inline void PutBig32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (std::size_t k = 0; k < 4; ++k) b[at + k] = static_cast<BYTE>(v >> (24 - 8 * k));
}

// The IHDR's width and height replaced, with a checksum that matches them.
inline Bytes WithDeclaredSize(Bytes png, std::uint32_t width, std::uint32_t height) {
    const std::size_t at = FindChunk(png, "IHDR");
    PutBig32(png, at + 8, width);
    PutBig32(png, at + 12, height);
    const uLong crc = crc32(0, png.data() + at + 4, 4 + 13);
    PutBig32(png, at + 8 + 13, static_cast<std::uint32_t>(crc));
    return png;
}

// One bit of the chunk's checksum flipped.
inline Bytes WithBadChecksum(Bytes png, const char* type) {
    const std::size_t at = FindChunk(png, type);
    const std::size_t length = std::size_t{png[at]} << 24 | std::size_t{png[at + 1]} << 16 |
                               std::size_t{png[at + 2]} << 8 | png[at + 3];
    png[at + 8 + length] ^= 0x01;
    return png;
}

}  // namespace testpng
