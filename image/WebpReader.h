#pragma once

// Reading WebP files (through libwebp) into the same 24-bit DibImage the
// bitmap loader makes, for the command line: lossy and lossless, with alpha
// laid over white as the PNG reader lays it. An animated file is refused.
//
// All or nothing: the slot is replaced only when the whole image has been
// read. Refused, each with a short phrase in the result's detail:
// - DibTooLarge: width * height above limits.maxPixels (when set), or rows
//   too large for a signed 32-bit size; checked on the header, before
//   anything is decoded (WebP itself allows at most 16383 a side);
// - DibTruncated: a file that ends before the image does;
// - DibInvalidImage: whatever libwebp refuses (its status), an animation.
// No bound on the compression ratio is checked: a lossless WebP codes a
// plain picture of any size in a few bytes. libwebp prints nothing. Memory
// exhaustion raises std::bad_alloc, the slot unchanged.
// A read error of the source gives DibReadFailed with its errno. The
// result's format is ImageFormat::Webp. limits.requireComplete is not consulted.

#include <cstddef>
#include "image/Dib.h"
#include "image/LoadError.h"

class ByteSource;
struct RgbImage;

LoadError LoadWebpSource(ByteSource& source, DibImage& slot, const DibLoadLimits& limits);
// The same pixels straight into a top-down RGB raster.
LoadError LoadWebpSource(ByteSource& source, RgbImage& raster, const DibLoadLimits& limits);
LoadError LoadWebpMemory(const BYTE* data, std::size_t size, DibImage& slot, const DibLoadLimits& limits);

// True when the bytes begin with a RIFF header of form WEBP ("RIFF", a size, "WEBP").
bool HasWebpSignature(const BYTE* data, std::size_t size);
