#pragma once

// Takes a written PNG file apart chunk by chunk, without libpng: each
// chunk's type, data and whether its checksum is right; and the file with
// the chunks of one type taken out, to compare the rest byte for byte.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/BitmapRecords.h"

namespace testpng {

struct PngChunk {
    std::string type;
    std::vector<BYTE> data;
    bool crcOk = false;
    std::size_t offset = 0;  // of its length field in the file
};

inline std::uint32_t Big32(const BYTE* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Every chunk after the signature; a failure when the file is not a
// signature followed by whole chunks.
inline std::vector<PngChunk> ReadPngChunks(const std::vector<BYTE>& file) {
    static const BYTE kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<PngChunk> chunks;
    if (file.size() < 8 || std::memcmp(file.data(), kSignature, 8) != 0) {
        ADD_FAILURE() << "no PNG signature";
        return chunks;
    }
    std::size_t at = 8;
    while (at + 12 <= file.size()) {
        const std::size_t length = Big32(&file[at]);
        if (length > file.size() - at - 12) break;
        PngChunk chunk;
        chunk.offset = at;
        chunk.type.assign(reinterpret_cast<const char*>(&file[at + 4]), 4);
        chunk.data.assign(file.begin() + static_cast<std::ptrdiff_t>(at + 8),
                          file.begin() + static_cast<std::ptrdiff_t>(at + 8 + length));
        const uLong crc = crc32(0, &file[at + 4], static_cast<uInt>(4 + length));
        chunk.crcOk = crc == Big32(&file[at + 8 + length]);
        chunks.push_back(std::move(chunk));
        at += 12 + length;
    }
    EXPECT_EQ(at, file.size()) << "bytes after the last whole chunk";
    return chunks;
}

// The file without its chunks of this type.
inline std::vector<BYTE> WithoutPngChunks(const std::vector<BYTE>& file, const std::string& type) {
    std::vector<BYTE> rest(file.begin(), file.begin() + 8);
    for (const PngChunk& chunk : ReadPngChunks(file)) {
        if (chunk.type == type) continue;
        const auto from = file.begin() + static_cast<std::ptrdiff_t>(chunk.offset);
        rest.insert(rest.end(), from, from + static_cast<std::ptrdiff_t>(12 + chunk.data.size()));
    }
    return rest;
}

// The nine data bytes of a pHYs chunk for the same resolution both ways,
// in pixels per metre.
inline std::vector<BYTE> PhysData(std::uint32_t pixelsPerMetre) {
    std::vector<BYTE> data;
    for (int axis = 0; axis < 2; ++axis) {
        for (int shift = 24; shift >= 0; shift -= 8) data.push_back(static_cast<BYTE>(pixelsPerMetre >> shift));
    }
    data.push_back(1);  // the unit is the metre
    return data;
}

}  // namespace testpng
