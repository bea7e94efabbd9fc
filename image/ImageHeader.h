#pragma once

// What a picture file declares, read before anything else of it: its kind
// and size, and how many bytes a file with that header can need at most. A
// bitmap, PNG or WebP file says it in its first bytes; a JPEG in its frame
// header after any number of other segments, a TIFF in its first directory,
// anywhere in the file: those are found by walking the markers or the
// directory, never decoding a pixel. The command line uses it to know its memory need before a
// reader allocates or decompresses anything, and to stop reading standard
// input once it holds more than the declared picture can use. It checks
// nothing else: the readers still refuse what they refuse.

#include <cstddef>
#include <cstdint>

#include "image/ImageInput.h"

class ByteSource;

// Enough of a file's start for ReadImageHeader: a bitmap's two headers, a
// PNG's signature and IHDR chunk, a WebP's RIFF header and first chunk's
// (an extended WebP's image chunk may lie further in).
inline constexpr std::size_t kImageHeaderBytes = 54;

// A bound on a file's length that cannot be told: a JPEG may carry segments
// and a TIFF pages without end, and their readers read what they need.
inline constexpr std::uint64_t kUnboundedFileBytes = UINT64_MAX;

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
    // the ancillary chunks the reader skips; a WebP's RIFF chunk (its reader
    // reads nothing past it); kUnboundedFileBytes for JPEG and TIFF.
    std::uint64_t maxFileBytes = 0;
    // The fewest bytes a file of this header holds when none of its pixels
    // is missing: a shorter one its reader refuses as truncated (a bitmap
    // unless the caller allows that). 0 when that cannot be told from the
    // header (run-length data, TIFF and WebP: their readers check what
    // their data can hold). A JPEG's a bit per block of its most sampled-down
    // component at worst.
    std::uint64_t minFileBytes = 0;
    // The most bytes its reader and the reader's library hold at once while
    // it loads, besides the image it makes: a JPEG's coefficients when it is
    // progressive or its scans each hold some components, and the stored
    // picture of a turned one; a TIFF's strip or tile decoded and as stored,
    // and libtiff's pixels for a band; a WebP's alpha plane and its lossless
    // decoder's pixels; an interlaced PNG's rows; the rows libraries keep.
    std::int64_t readerBytes = 0;

    std::int64_t Pixels() const { return width * height; }
};

// False when the bytes are no kind the readers know, too few to hold the
// size (for a JPEG or TIFF: the frame and first scan or the directory lies
// past them; for an extended WebP: its image chunk does), or the
// size is one no reader takes (0, or past 32 bits): the reader then says
// what is wrong. The format is set whenever the first bytes tell it.
bool ReadImageHeader(const BYTE* head, std::size_t size, ImageHeader& header);
// The same from a whole file or bytes: the first bytes, then for a JPEG,
// TIFF or extended WebP as far into it as its size and form lie.
bool ReadImageHeader(const ByteSource& source, ImageHeader& header);
