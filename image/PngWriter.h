#pragma once

// The PNG writer through libpng (what SaveDibAsPng was, without the file):
// 8-bit truecolour, not interlaced, the chunks IHDR, IDAT and IEND only (and
// pHYs after IHDR when options.pixelsPerMetre is set), the rows of a
// top-down RGB raster into a sink (image/ByteSink.h), compressed
// with libpng's defaults unless the options ask otherwise. Calls
// options.progress after every row. libpng's own messages go to its default
// handlers (stderr) unless options.quietPngMessages.

#include "image/RasterView.h"
#include "image/SaveError.h"
#include "image/SaveOptions.h"

class ByteSink;

// The raster must not be empty. std::bad_alloc when the row table cannot be had.
SaveError WritePng(ByteSink& sink, RgbView raster, const SaveOptions& options);
