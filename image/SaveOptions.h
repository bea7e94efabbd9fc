#pragma once

// How a save is written, for every writer. The defaults give the bytes the
// window saves.

#include <cstdint>
#include <functional>
#include <optional>

#include "image/BitmapRecords.h"

enum class SaveFormat { Bmp, Png };

// Who writes a PNG: libpng with its defaults, as the window does, or the
// parallel encoder (image/ParallelPng.h), which gives the same pixels in a
// file of nearly the same size, compressed on all the processors.
enum class PngWriter { Libpng, Parallel };

// The PNG colour type, for the parallel encoder (libpng writes truecolour
// only): 8-bit truecolour; indexed, refused above 16 colours; or indexed
// when the picture has at most 16 colours, else truecolour. Indexed files
// hold the colours used in a palette in the order they first appear (top
// row first), at 1, 2 or 4 bits a pixel by their count.
enum class PngColours { Truecolour, Palette, PaletteWhenFew };

struct SaveOptions {
    int pngCompressionLevel = -1;  // zlib level 0..9; -1 keeps libpng's default
    bool pngNoFilter = false;      // write every PNG row unfiltered
    // Truecolour rows unfiltered when the picture has at most 16 colours (a
    // halftone's 0 and 255 deflate better so), else libpng's choice per row;
    // by the parallel encoder.
    bool pngUnfilteredWhenFew = false;
    PngWriter pngWriter = PngWriter::Libpng;
    // Anything but Truecolour is written by the parallel encoder whatever
    // pngWriter says; Palette on more than 16 colours fails at
    // SaveStage::TooManyColours.
    PngColours pngColours = PngColours::Truecolour;
    // libpng's default handlers print "libpng error: ..." and warnings on
    // stderr; a program that reports the SaveError itself (the command line,
    // whose failures are one line) asks for silence instead.
    bool quietPngMessages = false;
    // The physical resolution, the same both ways: a PNG gets a pHYs chunk
    // (unit metre) before its image data, a bitmap both pels-per-metre
    // fields. Without it neither is written (the window's files). Positive.
    std::optional<std::int32_t> pixelsPerMetre;
    // Called as rows are written, with the rows done so far and the image's
    // height, on the saving thread (by the parallel encoder: on one of the
    // pool's threads, one call at a time). Returning false cancels the save: it then
    // fails at SaveStage::Cancelled and leaves any existing file as it was.
    std::function<bool(LONG rowsDone, LONG rows)> progress;
};

// Pixels per metre for a resolution in dots (pixels) per inch, rounded to
// the nearest: 72 gives 2835, 300 gives 11811. dpi from 1 to 54 million
// (beyond that the result leaves 32 bits).
constexpr std::int32_t PixelsPerMetreOfDpi(std::int32_t dpi) {
    // dpi / 0.0254 = dpi * 10000 / 254. Never halfway: both are even, so
    // the remainder is never 127 and adding it rounds.
    return static_cast<std::int32_t>((std::int64_t{dpi} * 10000 + 127) / 254);
}
