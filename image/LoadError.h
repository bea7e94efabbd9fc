#pragma once

// What every reader returns: the bitmap loader, the PNG reader and the
// sniffing entry (image/ImageInput.h), and any reader added beside them. One
// value says how the load ended (its kind), which reader answered, the
// system's errno where there is one, and a short detail for the kinds that
// carry one. The core builds no sentence from it: the command line words it
// in English (cli/ErrorText.h), the window picks its Japanese message
// (app/WatermarkDlg.cpp), each in one place. Memory exhaustion is never a
// result: it raises std::bad_alloc, the only exception a load lets out.

#include <string>

// The kinds of picture file the readers know, told by their first bytes.
// Unknown: no reader was chosen (the file could not be opened, is not a
// regular file, or its first bytes match no reader).
enum class ImageFormat { Bitmap, Png, Jpeg, Tiff, Webp, Unknown };

// How a load ended. The first three are what LoadDibFile gives the window;
// the others come from the command line's limits and readers.
enum LoadKind {
    DibLoaded,            // the slot holds the new image
    DibOpenFailed,        // the file cannot be opened for reading (errno; EISDIR for a folder)
    DibUnsupportedDepth,  // a bitmap whose biBitCount is neither 8 nor 24
    DibInvalidImage,      // a size of 0 or less, rows too large for 32 bits, a short info header
                          // (or a file too short to hold both headers), run-length data in a
                          // top-down file; for a PNG whatever libpng refuses (its reason in detail)
    // Only under DibLoadLimits that ask for them (a PNG: always):
    DibTruncated,         // the file does not hold the pixels its header declares (detail: what is missing)
    DibTooLarge,          // more pixels than DibLoadLimits::maxPixels, or rows too large for a
                          // 32-bit size (detail: the declared size against the limit)
    DibNotRegularFile,    // a named pipe, device or socket (after following links): never read
                          // (detail: which kind of file)
    DibReadFailed,        // a read error once the file was open (errno; 0 when the system gave none)
    DibUnknownFormat,     // the sniffing entry only: the first bytes match no reader
};

struct LoadError {
    LoadKind kind = DibLoaded;
    ImageFormat format = ImageFormat::Unknown;  // the reader that answered
    int error = 0;       // errno for DibOpenFailed and DibReadFailed, else 0
    std::string detail;  // a short English phrase (one line, no file name), or empty

    bool Ok() const { return kind == DibLoaded; }
    friend bool operator==(const LoadError& load, LoadKind k) { return load.kind == k; }
};

// The kind's name ("DibLoaded", ...), for test output and logs.
inline const char* LoadKindName(LoadKind kind) {
    switch (kind) {
        case DibLoaded: return "DibLoaded";
        case DibOpenFailed: return "DibOpenFailed";
        case DibUnsupportedDepth: return "DibUnsupportedDepth";
        case DibInvalidImage: return "DibInvalidImage";
        case DibTruncated: return "DibTruncated";
        case DibTooLarge: return "DibTooLarge";
        case DibNotRegularFile: return "DibNotRegularFile";
        case DibReadFailed: return "DibReadFailed";
        case DibUnknownFormat: return "DibUnknownFormat";
    }
    return "?";
}
