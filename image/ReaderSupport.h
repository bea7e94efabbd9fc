#pragma once

// What the scan and photo readers (image/JpegReader.h, image/TiffReader.h,
// image/WebpReader.h) share: the size rule they check before anything is
// allocated, where they lay out their rows, and the turns and mirrors of an
// orientation tag. Nothing here is for callers outside image/.

#include <cstddef>
#include <cstdint>
#include <string>

#include "image/Dib.h"
#include "image/LoadError.h"
#include "image/RgbRaster.h"

// A refusal with its phrase (the format is set by the reader's entry).
LoadError Refusal(LoadKind kind, std::string detail);

class ByteSource;

// DibReadFailed with the source's errno.
LoadError ReadFailure(const ByteSource& source);

// DibLoaded when a picture of width x height (as the file declares them)
// fits: both at least 1, at most limits.maxPixels pixels when that is set,
// and rows whose 32-bit sizes hold (DibImageBytes). Otherwise DibInvalidImage
// for an empty picture and DibTooLarge for the others, with the size in the
// detail.
LoadError CheckDeclaredSize(std::int64_t width, std::int64_t height, const DibLoadLimits& limits);

// Where a reader writes its rows: row y (from the top) starts at
// first + y * step, 3 bytes a pixel, red first when rgb, else blue first.
struct PixelTarget {
    BYTE* first = nullptr;
    std::ptrdiff_t step = 0;
    bool rgb = true;
    BYTE* Row(std::int64_t y) const { return first + static_cast<std::ptrdiff_t>(y) * step; }
};

// A fresh 24-bit image of a size CheckDeclaredSize accepted, its alignment
// bytes 0; its rows are bottom-up, so the target's step is negative.
PixelTarget MakePixelTarget(LONG width, LONG height, DibImage& image);
// A fresh top-down raster of that size.
PixelTarget MakePixelTarget(LONG width, LONG height, RgbImage& image);
// Whether MakePixelTarget gives red-first rows for this kind of image.
constexpr bool MakesRgbRows(const DibImage&) { return false; }
constexpr bool MakesRgbRows(const RgbImage&) { return true; }

// One row of red, green, blue and alpha samples into row y of the target,
// alpha laid over white. `premultiplied`: the colour samples already carry
// their alpha.
void StoreRgbaRow(const BYTE* rgba, LONG width, bool premultiplied, const PixelTarget& target, std::int64_t y);

// The eight values of the orientation tag that JPEG (EXIF) and TIFF share:
// 1 as stored, 2 mirrored left to right, 3 turned half round, 4 mirrored top
// to bottom, 5 mirrored along the main diagonal (transposed), 6 to be turned
// a quarter clockwise, 7 transposed the other way, 8 to be turned a quarter
// anticlockwise. Anything else is taken as 1.
int ValidOrientation(int value);
// Whether the upright picture is the stored one with width and height swapped.
inline bool SwapsSides(int orientation) { return orientation >= 5 && orientation <= 8; }

// Lays a stored picture (top-down rows of 3 bytes a pixel, red first,
// `width` x `height`, rows `stride` bytes apart) upright into the target,
// which is (height x width when SwapsSides) the upright size.
void StoreOriented(const BYTE* stored, LONG width, LONG height, std::size_t stride, int orientation,
                   const PixelTarget& target);

// Makes a phrase from a library safe to show on one line: control characters
// become spaces, trailing spaces and dots go, and it is cut at `limit` bytes.
std::string OneLine(const char* text, std::size_t limit = 160);

// "W x H pixels".
std::string SizeText(std::int64_t width, std::int64_t height);
