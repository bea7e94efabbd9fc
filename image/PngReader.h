#pragma once

// Reading PNG files into the same 24-bit DibImage the bitmap loader makes, for
// the command line. Every colour type and bit depth is read: palettes and
// transparency keys are expanded, 16-bit samples scaled to 8 bits, alpha
// composited over white (no gamma is applied: samples are taken as they are
// stored), and interlaced files are read too. The window never reads PNG.
//
// All or nothing, like LoadDibFile: the slot is replaced only when the whole
// image has been read. A PNG that ends early, has a bad checksum on a chunk
// the image needs, or that libpng refuses for any other reason gives
// DibInvalidImage with libpng's reason in `detail`; nothing a file holds is
// ever printed. Sizes are refused before the image is allocated:
// DibTooLarge when width * height exceeds limits.maxPixels (when set) or the
// rows would not fit in a signed 32-bit size, DibTruncated when the file is
// too short to hold the compressed pixels its header declares at deflate's
// best ratio. limits.requireComplete is not consulted: a short PNG is always
// refused. Memory exhaustion raises std::bad_alloc, the slot unchanged.

#include <cstddef>
#include <cstdio>
#include <string>

#include "image/Dib.h"

// Reads from the current position of an open stream whose total size (from
// its start) is fileSize. Read errors give DibInvalidImage with their reason.
DibLoadResult LoadPngStream(std::FILE* stream, std::uint64_t fileSize, DibImage& slot, const DibLoadLimits& limits,
                            std::string* detail = nullptr);
DibLoadResult LoadPngMemory(const BYTE* data, std::size_t size, DibImage& slot, const DibLoadLimits& limits,
                            std::string* detail = nullptr);

// True when the bytes begin with the eight-byte PNG signature.
bool HasPngSignature(const BYTE* data, std::size_t size);
