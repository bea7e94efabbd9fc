#pragma once

// The in-memory bitmap record and the bitmap file loader.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "image/BitmapRecords.h"

// A bitmap in device-independent form. A loaded image is always 24 bits per
// pixel, rows bottom-up, blue-green-red, DibRowStride(biWidth) bytes apart,
// with a positive width and height; its pixel buffer holds exactly
// DibRowStride(biWidth) * biHeight bytes. Both pointers are null when empty.
struct DibImage {
    std::unique_ptr<BYTE[]> pBits;
    std::unique_ptr<BITMAPINFO> pInfo;
    BITMAPFILEHEADER fileHeader;

    bool IsEmpty() const { return !pBits || !pInfo; }
    LONG Width() const { return pInfo ? pInfo->bmiHeader.biWidth : 0; }
    LONG Height() const { return pInfo ? pInfo->bmiHeader.biHeight : 0; }
};

enum DibLoadResult {
    DibLoaded,
    DibOpenFailed,        // the file cannot be opened for reading
    DibUnsupportedDepth,  // biBitCount is neither 8 nor 24
    DibInvalidImage,      // a size of 0 or less, rows too large for 32 bits, a short info header
                          // (or a file too short to hold both headers), run-length data in a
                          // top-down file
    // Only under DibLoadLimits that ask for them:
    DibTruncated,         // the file does not hold the pixels its header declares
    DibTooLarge,          // more pixels than DibLoadLimits::maxPixels
};

// What a caller that reads files it did not make (the command line) refuses
// beyond the window's rules. The defaults are the window's leniency.
struct DibLoadLimits {
    bool requireComplete = false;  // refuse a file shorter than its pixels (DibTruncated)
    std::int64_t maxPixels = 0;    // refuse width * height above this (DibTooLarge); 0: no limit
};

// Bytes of one 24-bit row with its alignment bytes: ((3 * width + 3) / 4) * 4.
LONG DibRowStride(LONG width);

// stride * height when it fits in a signed 32-bit value and both are positive.
std::optional<LONG> DibImageBytes(LONG width, LONG height);

// Loads an 8- or 24-bit bitmap file into the slot. All or nothing: the slot
// is replaced only when the whole new image has been built. Read errors raise
// CFileException and memory exhaustion std::bad_alloc; in both cases, and on
// every result other than DibLoaded, the slot's image is left as it was
// (its fileHeader included). A top-down file (negative height) is held
// bottom-up with a positive height; an 8-bit BI_RLE8 file is decoded and held
// uncompressed. Bytes a short file does not supply read as 0.
DibLoadResult LoadDibFile(const std::string& path, DibImage& slot);
// The same under limits, checked before the image is allocated. `detail`, when
// given, receives a short English phrase on DibTruncated and DibTooLarge
// (what is missing, or how many pixels were declared).
DibLoadResult LoadDibFile(const std::string& path, DibImage& slot, const DibLoadLimits& limits,
                          std::string* detail = nullptr);

// The same from bytes in memory (for the fuzz target, tests and standard input).
DibLoadResult LoadDibMemory(const BYTE* data, std::size_t size, DibImage& slot);
DibLoadResult LoadDibMemory(const BYTE* data, std::size_t size, DibImage& slot, const DibLoadLimits& limits,
                            std::string* detail = nullptr);

// Expands 8-bit palette indices held at the start of the pixel buffer (rows of
// ((w + 3) / 4) * 4 bytes) into 24-bit rows through the info block's colour
// table, in place. The buffer must hold DibRowStride(w) * h bytes.
void ExpandPaletteToRgb(BYTE* pixels, const BITMAPINFO& info);

// Human-readable (English) text for a load result, for the command line.
const char* DibLoadResultText(DibLoadResult result);
