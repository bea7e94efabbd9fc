#pragma once

// Valid PNG files that attack a reader, assembled chunk by chunk: a small
// file whose pixel data inflates to gigabytes (a decompression bomb), text
// chunks that inflate to far more than the picture, pixel data stored
// uncompressed in many small chunks. Each is what it claims: every chunk's
// checksum is right and every deflate stream complete.

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/image/PngBuilder.h"

namespace testpng {

inline void PutBig(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<BYTE>(v >> shift));
}

// length, type, data, CRC of type and data.
inline Bytes Chunk(const char* type, const Bytes& data) {
    Bytes out;
    PutBig(out, static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
    if (!data.empty()) crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));  // zlib gives 0 for no buffer
    PutBig(out, static_cast<std::uint32_t>(crc));
    return out;
}

inline Bytes Ihdr(std::uint32_t width, std::uint32_t height, int depth, int colourType, bool interlaced = false) {
    Bytes data;
    PutBig(data, width);
    PutBig(data, height);
    data.push_back(static_cast<BYTE>(depth));
    data.push_back(static_cast<BYTE>(colourType));
    data.push_back(0);  // deflate
    data.push_back(0);  // adaptive filters
    data.push_back(interlaced ? 1 : 0);
    return Chunk("IHDR", data);
}

// `count` bytes of `value` as one zlib stream, made a piece at a time so
// they are never held.
inline Bytes DeflateFill(BYTE value, std::uint64_t count, int level) {
    z_stream z{};
    deflateInit(&z, level);
    const Bytes piece(1 << 16, value);
    Bytes out;
    BYTE buffer[1 << 16];
    for (std::uint64_t left = count;;) {
        const std::uint64_t now = std::min<std::uint64_t>(left, piece.size());
        left -= now;
        z.next_in = const_cast<Bytef*>(piece.data());
        z.avail_in = static_cast<uInt>(now);
        do {
            z.next_out = buffer;
            z.avail_out = sizeof buffer;
            deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
            out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
        } while (z.avail_out == 0);
        if (left == 0) break;
    }
    deflateEnd(&z);
    return out;
}

// The pixel data of `rows` rows of `rowBytes` zero bytes, each after its
// filter byte 0 (all zeros too): a picture of black, or of palette entry 0.
inline Bytes DeflateZeroRows(std::uint64_t rows, std::uint64_t rowBytes, int level) {
    return DeflateFill(0, rows * (rowBytes + 1), level);
}

// Signature, IHDR, the chunks given, the zlib data in IDAT chunks of at most
// idatBytes each, IEND.
inline Bytes AssemblePng(const Bytes& ihdr, const std::vector<Bytes>& before, const Bytes& zlibData,
                         std::size_t idatBytes = 1 << 16) {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    out.insert(out.end(), ihdr.begin(), ihdr.end());
    for (const Bytes& chunk : before) out.insert(out.end(), chunk.begin(), chunk.end());
    for (std::size_t at = 0; at < zlibData.size(); at += idatBytes) {
        const std::size_t end = std::min(zlibData.size(), at + idatBytes);
        const Bytes chunk = Chunk("IDAT", Bytes(zlibData.begin() + static_cast<std::ptrdiff_t>(at),
                                                zlibData.begin() + static_cast<std::ptrdiff_t>(end)));
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    const Bytes end = Chunk("IEND", {});
    out.insert(out.end(), end.begin(), end.end());
    return out;
}

// A zTXt chunk whose text inflates to `inflated` bytes of spaces.
inline Bytes CompressedText(const std::string& keyword, std::uint64_t inflated) {
    Bytes data(keyword.begin(), keyword.end());
    data.push_back(0);  // end of the keyword
    data.push_back(0);  // deflate
    const Bytes text = DeflateFill(' ', inflated, 9);
    data.insert(data.end(), text.begin(), text.end());
    return Chunk("zTXt", data);
}

}  // namespace testpng
