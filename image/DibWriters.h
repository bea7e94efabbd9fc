#pragma once

// Writing the cover as a 24-bit bitmap file or an 8-bit RGB PNG file.
// A save never destroys an existing file: the data goes to a temporary file
// in the same folder, which replaces the target only once it is complete.
// Every failure, running out of memory included, comes back as a SaveResult
// whose message names the file and the reason; nothing is left behind.

#include <string>

#include "image/Dib.h"

struct SaveResult {
    bool ok = false;
    std::string message;  // English, for the command line; empty on success
    explicit operator bool() const { return ok; }
};

SaveResult SaveDibAsBmp(const std::string& path, const DibImage& image, BITMAPFILEHEADER& fileHeader);
SaveResult SaveDibAsPng(const std::string& path, const DibImage& image);

enum class SaveFormat { Bmp, Png };

struct SaveTarget {
    std::string path;
    SaveFormat format;
};

// The naming rule of "Save As ...": an empty extension gets ".bmp" appended and
// means a bitmap; "bmp" in any case means a bitmap; anything else means PNG
// data under the name as given. ext is the chosen name's extension without dot.
SaveTarget ResolveSaveTarget(const std::string& path, const std::string& ext);

// Writes the image to target.path in target.format.
SaveResult SaveDib(const SaveTarget& target, const DibImage& image, BITMAPFILEHEADER& fileHeader);
