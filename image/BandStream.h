#pragma once

// A save made a band of rows at a time, from a picture file to a bitmap or
// a PNG, for pictures larger than the memory one would hold them in (the
// command line's embedding): each band is read from the file (a
// BandReader, image/BandReader.h: a bitmap's rows, or a PNG, JPEG or TIFF
// decoder's), worked on in place, and handed to the writer, so that a few
// bands are held, never the picture. The bytes are those the whole-picture
// save of the worked picture gives: a bitmap's rows bottom-up (the bands
// from the bottom up in the file's order from a reader in any order, else
// from the top down, each written at its place in the file), a PNG through
// the parallel encoder's row feed (the bands from the top down, read from a
// bitmap's end when it is stored bottom-up). An indexed PNG needs its
// colours in the order they first appear before its header: the bands are
// then read and worked on twice, the first time only to count them (until
// as many as the work can give are seen; a decoder then starts again).
//
// The save goes into a file by the atomic replacement (image/FileReplace.h)
// or into an open stream, as image/DibWriters.h saves do; a read that fails
// part way fails the save, and the existing file stays as it was. A bitmap
// from a decoder needs a regular file to place its bands in: into a stream
// it is not made (wholeNeeded), and a pipe or a device at the path is
// refused (ReplaceFilePlaced).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "image/BandReader.h"
#include "image/Dib.h"
#include "image/DibWriters.h"
#include "image/LoadError.h"
#include "image/SaveError.h"
#include "image/SaveOptions.h"

// Works on `rows` rows starting at row `firstRow` (counted from the top),
// row firstRow + k at top + k * stride (stride may be negative), 3 * width
// bytes each, blue first. Called with firstRow a multiple of 4, in any
// order; may use the shared pool.
using BandWork = std::function<void(BYTE* top, std::ptrdiff_t stride, LONG firstRow, LONG rows)>;

struct BandPlan {
    LONG bandRows = 0;  // rows a band, a multiple of 4; 0: about 8 MiB of rows
    // The most colours the work can leave (8 for a halftone): the colour
    // count stops once it has seen so many. 0: no bound known.
    std::size_t maxColours = 0;
    // For tests that want small parts and windows in a small picture: the
    // PNG encoder's partBytes and feedWindowParts (image/ParallelPng.h).
    std::int64_t pngPartBytes = 0;
    std::int64_t pngWindowParts = 0;
};

// Whether a save in these options can be made by bands: a bitmap always; a
// PNG by the parallel encoder unless its rows are filtered by libpng's
// choice whatever the colours.
bool SavesByBands(SaveFormat format, const SaveOptions& options);

struct BandSaveResult {
    LoadError load;  // not Ok: a read failed, and so did the save
    SaveError save;
    // The worked rows need libpng's filter choice (more than 16 colours with
    // pngUnfilteredWhenFew), or a bitmap from a decoder into a stream:
    // nothing was made; save at SaveStage::NoImage.
    bool wholeNeeded = false;
    bool Ok() const { return load.Ok() && save.Ok(); }
};

// The reader must be open and Banded(). A PNG whose worked rows turn out to
// need libpng's filter choice gives wholeNeeded before any file is made.
BandSaveResult SaveBands(const SaveTarget& target, BandReader& reader, const BandWork& work,
                         const SaveOptions& options, const BandPlan& plan = {});
BandSaveResult WriteBandsToStream(std::FILE* stream, const std::string& name, SaveFormat format,
                                  BandReader& reader, const BandWork& work, const SaveOptions& options,
                                  const BandPlan& plan = {});

// Whether a save of this reader's rows in this format places its bands in
// the file out of order (a bitmap from a decoder): only into a regular file.
bool PlacesBands(SaveFormat format, const BandReader& reader);

// The rows a band for a picture `width` wide under the plan.
LONG BandRowsFor(LONG width, const BandPlan& plan);
