#pragma once

// Writing the cover as a 24-bit bitmap file or an 8-bit RGB PNG file.
// A save never destroys an existing file: the data goes to a temporary file
// in the same folder, which replaces the target only once it is complete and
// synced, after which the folder is flushed too. The temporary file is an
// unnamed one where the file system allows (nothing is left behind even if
// the process is killed), else a hidden name of fixed length, so every name
// the file system accepts can be saved. Every failure, running out of memory
// included, comes back as a SaveResult whose one-line message names the file
// and the reason; nothing is left behind (a removal that fails is reported).
//
// The path is resolved as opening it would: a link is followed and the file
// it leads to replaced, a dangling link gets the file it names, and a link
// loop is refused (ELOOP). An existing file the user may not write is not
// replaced (EACCES), whatever the folder allows. A named pipe or a character
// device at the path is written into directly, like a copy (a pipe that no
// process reads fails at once with ENXIO rather than waiting); a socket or a
// block device is refused. Nothing but a regular file is ever replaced.

#include <cstdio>
#include <functional>
#include <string>

#include "image/Dib.h"

struct SaveResult {
    bool ok = false;
    std::string message;  // English, for the command line; empty on success
    bool cancelled = false;    // the progress callback asked to stop
    bool outOfMemory = false;  // the working buffers could not be had
    explicit operator bool() const { return ok; }
};

// How a save is written. The defaults give the bytes the window saves.
struct SaveOptions {
    int pngCompressionLevel = -1;  // zlib level 0..9; -1 keeps libpng's default
    bool pngNoFilter = false;      // write every PNG row unfiltered
    // libpng's default handlers print "libpng error: ..." and warnings on
    // stderr; a program that reports the SaveResult itself (the command line,
    // whose failures are one line) asks for silence instead.
    bool quietPngMessages = false;
    // Called as rows are written, with the rows done so far and the image's
    // height, on the saving thread. Returning false cancels the save: it then
    // fails with `cancelled` set and leaves any existing file as it was.
    std::function<bool(LONG rowsDone, LONG rows)> progress;
};

SaveResult SaveDibAsBmp(const std::string& path, const DibImage& image, BITMAPFILEHEADER& fileHeader);
SaveResult SaveDibAsBmp(const std::string& path, const DibImage& image, BITMAPFILEHEADER& fileHeader,
                        const SaveOptions& options);
SaveResult SaveDibAsPng(const std::string& path, const DibImage& image);
SaveResult SaveDibAsPng(const std::string& path, const DibImage& image, const SaveOptions& options);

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
SaveResult SaveDib(const SaveTarget& target, const DibImage& image, BITMAPFILEHEADER& fileHeader,
                   const SaveOptions& options);

// Installs handlers for SIGINT, SIGTERM, SIGHUP and SIGXFSZ that remove the
// named temporary file of any save in progress and then end the process by
// the same signal, with its usual exit status. A signal that is ignored when
// this is called stays ignored. For programs (the command line) that die of
// these signals; a killed process leaves no unnamed temporary file anyway.
void RemovePendingSavesOnSignals();

// For tests only: paths that a given machine would not otherwise take.
struct SaveTestHooks {
    bool unnamedTemporaryFiles = true;  // false: always the hidden named file
    int (*sync)(int fd) = nullptr;      // called instead of fsync for the file and the folder
};
void SetSaveTestHooks(const SaveTestHooks& hooks);

// Writes the image in `format` to a stream that is already open (standard
// output, a pipe), with no temporary file and no replacement; the stream is
// flushed, not closed. `name` is what messages call the stream.
SaveResult WriteDibToStream(std::FILE* stream, const std::string& name, SaveFormat format, const DibImage& image,
                            BITMAPFILEHEADER& fileHeader, const SaveOptions& options);
