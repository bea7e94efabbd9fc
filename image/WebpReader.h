#pragma once

// Reading WebP files (through libwebp) into the same 24-bit DibImage the
// bitmap loader makes, for the command line: lossy and lossless, with alpha
// laid over white as the PNG reader lays it. An animated file is refused.
//
// All or nothing: the slot is replaced only when the whole image has been
// read. Refused, each with a short phrase in `detail`:
// - DibTooLarge: width * height above limits.maxPixels (when set), or rows
//   too large for a signed 32-bit size; checked on the header, before
//   anything is decoded (WebP itself allows at most 16383 a side);
// - DibTruncated: a file that ends before the image does;
// - DibInvalidImage: whatever libwebp refuses (its status), an animation.
// No bound on the compression ratio is checked: a lossless WebP codes a
// plain picture of any size in a few bytes. libwebp prints nothing. Memory
// exhaustion raises std::bad_alloc, the slot unchanged.
// limits.requireComplete is not consulted.

#include <cstddef>
#include <string>

#include "image/Dib.h"

class ByteSource;

DibLoadResult LoadWebpSource(const ByteSource& source, DibImage& slot, const DibLoadLimits& limits,
                             std::string* detail = nullptr);
DibLoadResult LoadWebpMemory(const BYTE* data, std::size_t size, DibImage& slot, const DibLoadLimits& limits,
                             std::string* detail = nullptr);

// True when the bytes begin with a RIFF header of form WEBP ("RIFF", a size, "WEBP").
bool HasWebpSignature(const BYTE* data, std::size_t size);
