#pragma once

// What a picture file's first bytes declare, read before anything else of
// it: its kind and size, and how many bytes a file with that header can
// need at most. The command line uses it to know its memory need before a
// reader allocates or decompresses anything, and to stop reading standard
// input once it holds more than the declared picture can use. It checks
// nothing else: the readers still refuse what they refuse.

#include <cstddef>
#include <cstdint>

#include "image/ImageInput.h"

// Enough of a file's start for ReadImageHeader: a bitmap's two headers, a
// PNG's signature and IHDR chunk.
inline constexpr std::size_t kImageHeaderBytes = 54;

// Room in a PNG's bound for chunks other than the image's own (text,
// profiles, metadata): the reader skips them, but a file may carry some.
inline constexpr std::uint64_t kPngAncillaryAllowance = std::uint64_t{4} << 20;

struct ImageHeader {
    ImageFormat format = ImageFormat::Unknown;
    std::int64_t width = 0;   // as declared, made positive (a top-down bitmap's height too)
    std::int64_t height = 0;
    // The most bytes a file of this header can need: a bitmap's pixel
    // offset and rows (run-length data at its worst case), a PNG's chunks
    // with its pixel data stored uncompressed in small chunks, and room for
    // the ancillary chunks the reader skips.
    std::uint64_t maxFileBytes = 0;
    // The fewest bytes a file of this header holds when none of its pixels
    // is missing: a shorter one its reader refuses as truncated (a bitmap
    // unless the caller allows that). 0 when that cannot be told from the
    // header (run-length data).
    std::uint64_t minFileBytes = 0;

    std::int64_t Pixels() const { return width * height; }
};

// False when the bytes are neither kind, too few to hold the size, or the
// size is one no reader takes (0, or past 32 bits): the reader then says
// what is wrong.
bool ReadImageHeader(const BYTE* head, std::size_t size, ImageHeader& header);
