#pragma once

// "Save As ..." without the chooser: the naming rule, and the two
// ways to save a picture, into a file (atomically, image/FileReplace.h) or
// into a stream that is already open. Either picks the writer by format:
// the bitmap writer (image/BmpWriter.h) or the PNG writer
// (image/PngWriter.h). Every failure, running out of memory included, comes
// back as a SaveError (image/SaveError.h); nothing raises.

#include <cstdio>
#include <string>

#include "image/Dib.h"
#include "image/RasterView.h"
#include "image/SaveError.h"
#include "image/SaveOptions.h"

struct SaveTarget {
    std::string path;
    SaveFormat format;
};

// The naming rule of "Save As ...": an empty extension gets ".bmp" appended and
// means a bitmap; "bmp" in any case means a bitmap; anything else means PNG
// data under the name as given. ext is the chosen name's extension without dot.
SaveTarget ResolveSaveTarget(const std::string& path, const std::string& ext);

// The extension of the last component of a path without its dot, empty when
// the name has none (".profile" has none either).
std::string FileExtOf(const std::string& path);

// The pixels a save writes: the window's bitmap record (its rows as held), or
// a top-down RGB raster (the command line's). Either is only read, and must
// outlive the save.
class SavePixels {
public:
    SavePixels(const DibImage& image) : m_dib(&image) {}  // NOLINT: converts on purpose
    SavePixels(RgbView raster) : m_raster(raster) {}      // NOLINT: converts on purpose

    const DibImage* Dib() const { return m_dib; }
    RgbView Raster() const { return m_raster; }
    LONG Width() const { return m_dib != nullptr ? m_dib->Width() : m_raster.width; }
    LONG Height() const { return m_dib != nullptr ? m_dib->Height() : m_raster.height; }

private:
    const DibImage* m_dib = nullptr;
    RgbView m_raster;
};

// Writes the pixels to target.path in target.format, replacing any file
// there only once the new one is complete. A bitmap fills `fileHeader`, when
// given (the window's m_saveFileHeader). PNG from a bitmap record takes its raster before
// the file is made, so running out of memory leaves no file. An empty image,
// or one whose rows do not fit in 32 bits, fails at SaveStage::NoImage.
SaveError SaveDib(const SaveTarget& target, const SavePixels& pixels, const SaveOptions& options = {},
                  BITMAPFILEHEADER* fileHeader = nullptr);

// The same into a stream that is already open (standard output, a pipe),
// with no temporary file and no replacement; the stream is flushed, not
// closed. `name` is the result's path.
SaveError WriteDibToStream(std::FILE* stream, const std::string& name, SaveFormat format, const SavePixels& pixels,
                           const SaveOptions& options = {}, BITMAPFILEHEADER* fileHeader = nullptr);
