#pragma once

// The bitmap writer (what SaveDibAsBmp was, without the file): the 54-byte
// header, then the rows bottom-up, blue, green, red, each padded to four
// bytes, into a sink (image/ByteSink.h). No colour table; colour counts 0,
// and the resolution 0 unless options.pixelsPerMetre gives it. Fills
// `fileHeader` with the header it writes. Calls options.progress after
// every slice of about a megabyte. The image must be
// usable (a positive size whose rows fit in 32 bits): the save entry checks.

#include "image/Dib.h"
#include "image/RasterView.h"
#include "image/SaveError.h"
#include "image/SaveOptions.h"

class ByteSink;

// The rows as the image holds them, straight from its buffer.
SaveError WriteBmp(ByteSink& sink, const DibImage& image, BITMAPFILEHEADER& fileHeader, const SaveOptions& options);
// The same bytes from a top-down RGB raster, laid out a slice at a time.
SaveError WriteBmp(ByteSink& sink, RgbView raster, BITMAPFILEHEADER& fileHeader, const SaveOptions& options);
