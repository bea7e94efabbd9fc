#pragma once

// Loading an input picture of either kind the command line reads: a bitmap
// (through the bitmap loader, unchanged) or a PNG file (image/PngReader.h).
// The kind is told by the file's first bytes, never by its name.

#include <cstddef>
#include <string>

#include "image/Dib.h"

enum class ImageFormat { Bitmap, Png, Jpeg, Tiff, Webp, Unknown };

// A PNG by its eight-byte signature; a bitmap by "BM" at the start; a JPEG
// by FF D8 FF, a TIFF by "II*\0" or "MM\0*" (BigTIFF's "+" too), a WebP by
// "RIFF", a size and "WEBP"; or, as the bitmap loader does not require "BM",
// a bitmap by an info header size it knows at offset 14. Anything else, an
// empty file included, is Unknown. Looks at no more than kImageSniffBytes bytes.
inline constexpr std::size_t kImageSniffBytes = 18;
ImageFormat SniffImageFormat(const BYTE* head, std::size_t size);

struct ImageLoad {
    DibLoadResult result = DibOpenFailed;  // meaningless when format is Unknown
    ImageFormat format = ImageFormat::Unknown;
    std::string detail;  // the loaders' phrase, or libpng's reason for a refused PNG
    int error = 0;       // errno on DibOpenFailed
    bool Loaded() const { return format != ImageFormat::Unknown && result == DibLoaded; }
};

// Only a regular file is read (after following links), opened without
// blocking: a folder gives DibOpenFailed with EISDIR, a named pipe, device or
// socket DibNotRegularFile, as from LoadDibFile. All or nothing for the slot.
// Read errors raise CFileException and memory exhaustion std::bad_alloc.
ImageLoad LoadImageFile(const std::string& path, DibImage& slot, const DibLoadLimits& limits);
ImageLoad LoadImageMemory(const BYTE* data, std::size_t size, DibImage& slot, const DibLoadLimits& limits);
