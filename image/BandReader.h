#pragma once

// A picture read a band of rows at a time, for a caller that never holds it
// whole (image/BandStream.h): a bitmap's rows straight from the file
// (image/Dib.h, DibRowReader), or a decoder's rows as it makes them
// (image/PngReader.h, JpegReader.h, TiffReader.h). Each reader opens its
// file through the same checks, under the same limits, as its whole loader,
// and gives the loader's pixels.

#include <cstddef>

#include "image/BitmapRecords.h"
#include "image/LoadError.h"

class BandReader {
public:
    virtual ~BandReader() = default;
    // False when the file's rows cannot be had a band at a time (run-length
    // bitmap data, an interlaced PNG, a progressive or turned JPEG, a turned
    // TIFF): such a file is loaded whole.
    virtual bool Banded() const = 0;
    virtual LONG Width() const = 0;
    virtual LONG Height() const = 0;
    // True when bands may be read in any order, from several threads at
    // once. False for a decoder: its rows come from the top down, each call
    // the band right after the one before, one call at a time.
    virtual bool AnyOrder() const = 0;
    // Rows [y, y + count) counted from the top, 24-bit blue-green-red as the
    // loader holds them: row y + k at out + k * stride (a negative stride
    // lays them bottom-up), 3 * Width() bytes each; the bytes after a row
    // are not written unless the reader says otherwise. A failure is the
    // whole load's (a read error, a file cut short, damaged data), and a
    // reader that failed stays failed.
    virtual LoadError ReadRows(LONG y, LONG count, BYTE* out, std::ptrdiff_t stride) = 0;
    // Back to the top for another pass over the rows (a decoder starts
    // again); nothing to do for a reader in any order.
    virtual LoadError Restart() { return {}; }
};
