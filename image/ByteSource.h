#pragma once

// Where a reader takes its bytes from: a regular file through its open
// descriptor, or bytes in memory. The sniffing entry (image/ImageInput.h)
// opens and checks a file once and hands the same source to the reader it
// chooses, so no file is opened twice.
//
// Reads never raise and never block on anything but the disk. A read past
// the end gives fewer bytes; a read error gives fewer bytes too and is kept
// (the first one's errno), so that a reader can go on as at the end of the
// file and ask Failed() once before it keeps anything.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "image/BitmapRecords.h"
#include "image/LoadError.h"

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Moves the position that Read() reads from.
    virtual void SeekTo(std::uint64_t offset) = 0;
    // Reads up to count bytes from the position and moves it on.
    virtual std::size_t Read(BYTE* buffer, std::size_t count) = 0;
    // Reads at an offset without moving the position; several threads may
    // call it at once.
    virtual std::size_t ReadAt(std::uint64_t offset, BYTE* buffer, std::size_t count) const = 0;
    // Total bytes the source holds.
    virtual std::uint64_t Size() const = 0;
    // The bytes themselves when they are in memory, else null.
    virtual const BYTE* Data() const { return nullptr; }

    // Whether any read failed, and the first failure's errno (0 when the
    // system gave none).
    bool Failed() const { return m_failed.load(std::memory_order_acquire); }
    int Error() const { return m_error.load(std::memory_order_relaxed); }

protected:
    void Fail(int error) const;

private:
    mutable std::atomic<bool> m_failed{false};
    mutable std::atomic<int> m_error{0};
};

// A regular file through an open descriptor, which the source does not own
// (positional reads only: the descriptor's own offset is never moved).
class FileSource final : public ByteSource {
public:
    FileSource(int fd, std::uint64_t size) : m_fd(fd), m_size(size) {}
    void SeekTo(std::uint64_t offset) override { m_pos = offset; }
    std::size_t Read(BYTE* buffer, std::size_t count) override;
    std::size_t ReadAt(std::uint64_t offset, BYTE* buffer, std::size_t count) const override;
    std::uint64_t Size() const override { return m_size; }

private:
    int m_fd;
    std::uint64_t m_size;
    std::uint64_t m_pos = 0;
};

class MemorySource final : public ByteSource {
public:
    MemorySource(const BYTE* data, std::size_t size) : m_data(data), m_size(data == nullptr ? 0 : size) {}
    void SeekTo(std::uint64_t offset) override { m_pos = offset > m_size ? m_size : static_cast<std::size_t>(offset); }
    std::size_t Read(BYTE* buffer, std::size_t count) override;
    std::size_t ReadAt(std::uint64_t offset, BYTE* buffer, std::size_t count) const override;
    std::uint64_t Size() const override { return m_size; }
    const BYTE* Data() const override { return m_data; }

private:
    const BYTE* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

// An input file opened for reading and checked: a regular file (after
// following links), opened without blocking. Closes its descriptor.
class InputFile {
public:
    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    // The kind of file is looked at before opening, so no device is opened at
    // all, and again on the open descriptor, in case the name was swapped
    // meanwhile. A folder gives DibOpenFailed with EISDIR; a named pipe,
    // device or socket DibNotRegularFile (the kind in detail), never opened
    // for reading; any other failure to open DibOpenFailed with its errno.
    LoadError Open(const std::string& path);

    int Descriptor() const { return m_fd; }
    std::uint64_t Size() const { return m_size; }

private:
    int m_fd = -1;
    std::uint64_t m_size = 0;
};
