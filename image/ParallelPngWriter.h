#pragma once

// The parallel PNG encoder (image/ParallelPng.h) as a save's writer, beside
// libpng's (image/PngWriter.h): the pixels of a save into a sink, with the
// save's options. A bitmap record is read where it is (bottom-up, blue
// first), with no raster copy. The pixels are those libpng would write; the
// bytes are not (see SaveOptions::pngWriter).

#include "image/DibWriters.h"
#include "image/SaveError.h"
#include "image/SaveOptions.h"

class ByteSink;

// The pixels must be usable (the save entry checks). options.progress is
// called from whichever of the pool's threads wrote the last part. Raises
// std::bad_alloc when the working buffers cannot be had.
SaveError WritePngInParallel(ByteSink& sink, const SavePixels& pixels, const SaveOptions& options);

struct PngEncodeOptions;
struct PngEncodeResult;
// The encoder's options for a save's, and a save's failure for the encoder's.
PngEncodeOptions PngEncodeOptionsOf(const SaveOptions& options);
SaveError SaveErrorOf(const PngEncodeResult& result);
