#pragma once

// The parallel PNG encoder (image/ParallelPng.h) on a 24-bit DibImage: its
// rows are read where they are, bottom-up and blue first, with no raster
// copy, and the file goes to an open descriptor or stream.

#include <cstdio>

#include "image/Dib.h"
#include "image/ParallelPng.h"

// The image's pixels as the encoder reads them. The image must be a usable
// 24-bit one (not empty, its size within DibImageBytes).
PngPixels DibPngPixels(const DibImage& image);

// Writes the whole file into fd with write(2), from whichever thread holds
// the next part; an error's errno comes back in the result.
PngEncodeResult WriteDibAsPngToFd(int fd, const DibImage& image, const PngEncodeOptions& options);

// The same through a stdio stream, which is neither flushed nor closed.
PngEncodeResult WriteDibAsPngToStream(std::FILE* stream, const DibImage& image, const PngEncodeOptions& options);
