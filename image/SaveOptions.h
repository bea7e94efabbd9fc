#pragma once

// How a save is written, for every writer. The defaults give the bytes the
// window saves.

#include <functional>

#include "image/BitmapRecords.h"

enum class SaveFormat { Bmp, Png };

// Who writes a PNG: libpng with its defaults, as the window does, or the
// parallel encoder (image/ParallelPng.h), which gives the same pixels in a
// file of nearly the same size, compressed on all the processors.
enum class PngWriter { Libpng, Parallel };

struct SaveOptions {
    int pngCompressionLevel = -1;  // zlib level 0..9; -1 keeps libpng's default
    bool pngNoFilter = false;      // write every PNG row unfiltered
    PngWriter pngWriter = PngWriter::Libpng;
    // A 4-bit indexed PNG of the colours used (at most 16, else the save
    // fails at SaveStage::TooManyColours); always by the parallel encoder.
    bool pngPalette = false;
    // libpng's default handlers print "libpng error: ..." and warnings on
    // stderr; a program that reports the SaveError itself (the command line,
    // whose failures are one line) asks for silence instead.
    bool quietPngMessages = false;
    // Called as rows are written, with the rows done so far and the image's
    // height, on the saving thread (by the parallel encoder: on one of the
    // pool's threads, one call at a time). Returning false cancels the save: it then
    // fails at SaveStage::Cancelled and leaves any existing file as it was.
    std::function<bool(LONG rowsDone, LONG rows)> progress;
};
