#pragma once

// What every save returns, to a file (atomically) or to an open stream, in
// either format. One value says at which stage the save stopped, the
// system's errno where there is one, and the path as the caller named it;
// when a failed save could not remove what it made, that is said too. The
// core builds no sentence from it: the command line words it in English
// (cli/ErrorText.h), the window picks its Japanese message
// (app/WatermarkDlg.cpp), each in one place. Running out of memory is a
// stage, not an exception: a save lets nothing out.

#include <string>
#include <utility>
#include <vector>

enum class SaveStage {
    Saved,           // no failure: the file is complete and in place
    NoImage,         // the image is empty, or of a size no file can hold
    OutOfMemory,     // the working buffers could not be had
    Cancelled,       // the progress callback asked to stop
    Create,          // the file (or the temporary beside it) cannot be created (errno)
    OpenForWriting,  // a named pipe or character device cannot be opened (errno)
    NoPipeReader,    // a named pipe that no process reads (errno ENXIO)
    BlockDevice,     // refused: a save never writes over a block device
    Socket,          // refused: a socket cannot be written as a file
    Write,           // a write, flush or close failed (errno, 0 when the system gave none)
    SetMode,         // the replacement could not take the old file's mode (errno)
    Replace,         // the new file could not be put in the old one's place (errno)
    PngStart,        // libpng could not make its structures
    PngWrite,        // libpng, or zlib under the parallel writer, gave up (errno when a write under it failed)
    TooManyColours,  // a palette PNG was asked for a picture of more than 16 colours; nothing was written
    FlushFolder,     // the file is in place, but its folder could not be flushed to disk (errno)
};

// What a failed save made and could not remove again.
struct SaveLeftover {
    enum Kind {
        Temporary,   // the hidden named temporary file
        LinkTarget,  // the empty file created for a dangling link
    };
    Kind kind = Temporary;
    int error = 0;     // why it could not be removed
    std::string path;  // its resolved folder and name
};

struct SaveError {
    SaveStage stage = SaveStage::Saved;
    int error = 0;     // errno, 0 when there is none
    std::string path;  // the file as the caller named it, or the stream's name
    std::vector<SaveLeftover> leftovers;  // after a failure, in the order they were met

    static SaveError At(SaveStage where, int errnoValue = 0, std::string file = {}) {
        SaveError failure;
        failure.stage = where;
        failure.error = errnoValue;
        failure.path = std::move(file);
        return failure;
    }

    bool Ok() const { return stage == SaveStage::Saved; }
    bool Cancelled() const { return stage == SaveStage::Cancelled; }
    bool OutOfMemory() const { return stage == SaveStage::OutOfMemory; }
};
