#pragma once

// The bitmap writer (what SaveDibAsBmp was, without the file): the 54-byte
// header, then the rows bottom-up, blue, green, red, each padded to four
// bytes, into a sink (image/ByteSink.h). No colour table; colour counts 0,
// and the resolution 0 unless options.pixelsPerMetre gives it. Fills
// `fileHeader` with the header it writes. Calls options.progress after
// every slice of about a megabyte. The image must be
// usable (a positive size whose rows fit in 32 bits): the save entry checks.

#include <cstddef>

#include "image/Dib.h"
#include "image/RasterView.h"
#include "image/SaveError.h"
#include "image/SaveOptions.h"

class ByteSink;

// The rows as the image holds them, straight from its buffer.
SaveError WriteBmp(ByteSink& sink, const DibImage& image, BITMAPFILEHEADER& fileHeader, const SaveOptions& options);
// The same bytes from a top-down RGB raster, laid out a slice at a time.
SaveError WriteBmp(ByteSink& sink, RgbView raster, BITMAPFILEHEADER& fileHeader, const SaveOptions& options);

// The same bytes from rows that come a band at a time, bottom band first
// (the command line's streamed saves): Begin, then Write with the file's
// rows in file order (bottom-up, each DibRowStride(width) bytes with its
// alignment bytes) until `height` rows have come. The first Write carries
// the header. After a failure every later Write returns it again.
class BmpBandWriter {
public:
    BmpBandWriter(ByteSink& sink, LONG width, LONG height, const SaveOptions& options, BITMAPFILEHEADER& fileHeader);
    SaveError Write(const BYTE* rows, LONG count);
    LONG RowsDone() const { return m_done; }

private:
    ByteSink& m_sink;
    LONG m_height;
    const SaveOptions& m_options;
    std::size_t m_stride;
    BYTE m_header[54];
    bool m_headerPending = true;
    LONG m_done = 0;
    std::size_t m_flushedTo = 0;  // of the rows: the header is 54 bytes before them
    SaveError m_failed;
};
