#pragma once

// How a save is written, for every writer. The defaults give the bytes the
// window saves.

#include <functional>

#include "image/BitmapRecords.h"

enum class SaveFormat { Bmp, Png };

struct SaveOptions {
    int pngCompressionLevel = -1;  // zlib level 0..9; -1 keeps libpng's default
    bool pngNoFilter = false;      // write every PNG row unfiltered
    // libpng's default handlers print "libpng error: ..." and warnings on
    // stderr; a program that reports the SaveError itself (the command line,
    // whose failures are one line) asks for silence instead.
    bool quietPngMessages = false;
    // Called as rows are written, with the rows done so far and the image's
    // height, on the saving thread. Returning false cancels the save: it then
    // fails at SaveStage::Cancelled and leaves any existing file as it was.
    std::function<bool(LONG rowsDone, LONG rows)> progress;
};
