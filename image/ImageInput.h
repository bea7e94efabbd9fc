#pragma once

// Loading an input picture of any kind the command line reads: a bitmap
// (image/Dib.h), a PNG file (image/PngReader.h), a JPEG (image/JpegReader.h),
// a TIFF (image/TiffReader.h) or a WebP file (image/WebpReader.h). The kind is told by the
// file's first bytes, never by its name. A file is opened and checked once
// (image/ByteSource.h, InputFile) and the same descriptor handed to the
// reader. To add a reader: a value of ImageFormat (image/LoadError.h), its
// test in SniffImageFormat, and its LoadXxxSource pair in LoadImageSource.

#include <cstddef>
#include <string>

#include "image/Dib.h"
#include "image/LoadError.h"

class ByteSource;
struct RgbImage;

// A PNG by its eight-byte signature; a bitmap by "BM" at the start; a JPEG
// by FF D8 FF, a TIFF by "II*\0" or "MM\0*" (BigTIFF's "+" too), a WebP by
// "RIFF", a size and "WEBP"; or, as the bitmap loader does not require "BM",
// a bitmap by an info header size it knows at offset 14. Anything else, an
// empty file included, is Unknown. Looks at no more than kImageSniffBytes bytes.
inline constexpr std::size_t kImageSniffBytes = 18;
ImageFormat SniffImageFormat(const BYTE* head, std::size_t size);

// Only a regular file is read (after following links), opened without
// blocking: a folder gives DibOpenFailed with EISDIR, a named pipe, device or
// socket DibNotRegularFile, as from LoadDibFile (the format then Unknown).
// First bytes that match no reader give DibUnknownFormat; a read error
// DibReadFailed. All or nothing for the slot; memory exhaustion raises
// std::bad_alloc.
LoadError LoadImageFile(const std::string& path, DibImage& slot, const DibLoadLimits& limits);
LoadError LoadImageMemory(const BYTE* data, std::size_t size, DibImage& slot, const DibLoadLimits& limits);
// The same from a source already open, read from its start.
LoadError LoadImageSource(ByteSource& source, DibImage& slot, const DibLoadLimits& limits);

// The same into a top-down RGB raster (image/RgbRaster.h), each reader
// laying out the file's rows once, for the callers that only look at pixels.
LoadError LoadImageFile(const std::string& path, RgbImage& raster, const DibLoadLimits& limits);
LoadError LoadImageMemory(const BYTE* data, std::size_t size, RgbImage& raster, const DibLoadLimits& limits);
LoadError LoadImageSource(ByteSource& source, RgbImage& raster, const DibLoadLimits& limits);
