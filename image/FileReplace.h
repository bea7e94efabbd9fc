#pragma once

// The atomic replacement of a file, under every writer. A save never
// destroys an existing file: the data goes to a temporary file in the same
// folder, which replaces the target only once it is complete and synced,
// after which the folder is flushed too. The temporary file is an unnamed
// one where the file system allows (nothing is left behind even if the
// process is killed), else a hidden name of fixed length, so every name the
// file system accepts can be saved. Whatever fails, the target is left as it
// was and whatever the save made is removed (a removal that fails is noted
// in the result's leftovers).
//
// The path is resolved as opening it would: a link is followed and the file
// it leads to replaced, a dangling link gets the file it names, and a link
// loop is refused (ELOOP). An existing file the user may not write is not
// replaced (EACCES), whatever the folder allows. A replaced file keeps its
// mode, and its owner and group where the user may give them (root may): a
// file of another user that anyone else may write is still replaced, and the
// new one is then theirs, as a copy would be. A named pipe or a character
// device at the path is written into directly, like a copy (a pipe that no
// process reads fails at once with ENXIO rather than waiting; SIGPIPE is held
// while it is written, so a reader that goes away fails the write with
// EPIPE); a socket or a block device is refused. Nothing but a regular file
// is ever replaced.

#include <cstdint>
#include <functional>
#include <string>

#include "image/ByteSink.h"
#include "image/SaveError.h"

// Makes the file to write at `path` and hands it to `write` as a sink, then
// puts it in place when `write` succeeded. The result's path is `path`
// whatever `write` put there.
SaveError ReplaceFile(const std::string& path, const std::function<SaveError(ByteSink&)>& write);

// A sink whose bytes go where it is told, for a writer whose data comes out
// of the file's order (a bitmap, bottom row first in the file, made from
// rows that come from the top): Seek moves where the next Write goes, the
// writes after it following on from there. Its Descriptor() is -1: no
// writer's hint assumes the order of its writes.
class PlacedSink final : public ByteSink {
public:
    explicit PlacedSink(int fd) : m_fd(fd) {}
    void Seek(std::uint64_t offset) { m_offset = offset; }
    bool Write(const void* data, std::size_t count) override;

private:
    int m_fd;
    std::uint64_t m_offset = 0;
};

// ReplaceFile for such a writer: the temporary file handed over as a placed
// sink. A named pipe or a device at the path cannot take bytes out of order,
// so it is refused (ESPIPE at SaveStage::Create) before anything is written
// into it.
SaveError ReplaceFilePlaced(const std::string& path, const std::function<SaveError(PlacedSink&)>& write);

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
