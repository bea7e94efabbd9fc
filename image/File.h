#pragma once

// A small binary file object. Open() reports failure by its result; read and
// write errors raise CFileException, as the callers expect.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "image/BitmapRecords.h"

class CFileException : public std::runtime_error {
public:
    CFileException(const std::string& path, int error, const std::string& what);
    const std::string& Path() const { return m_path; }
    int Error() const { return m_error; }  // errno value, 0 when unknown

private:
    std::string m_path;
    int m_error;
};

class CFile {
public:
    enum OpenFlags : UINT {
        modeRead = 0x0000,
        modeWrite = 0x0001,
        modeCreate = 0x1000,
        typeBinary = 0x8000,
    };
    enum SeekPosition { begin = 0, current = 1, end = 2 };

    CFile() = default;
    ~CFile();
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;

    // Opens an existing file for reading (modeRead) or creates / truncates one
    // for writing (modeCreate | modeWrite). Paths are UTF-8. Returns false and
    // raises nothing when the file cannot be opened; LastError() gives errno.
    bool Open(const std::string& path, UINT flags);
    // Takes ownership of an already open stream (used for temporary files).
    void Attach(std::FILE* stream, const std::string& path);

    // Reads up to count bytes; fewer at the end of the file. Raises on error.
    UINT Read(void* buffer, UINT count);
    // Reads up to count bytes at an offset without moving the stream; fewer
    // only at the end of the file. Raises on error. Several threads may call
    // it at once on one file.
    std::size_t ReadAt(void* buffer, std::size_t count, std::int64_t offset) const;
    // Writes all count bytes or raises.
    void Write(const void* buffer, UINT count);
    // Moves to an offset; raises when the position is invalid.
    std::int64_t Seek(std::int64_t offset, SeekPosition from);
    // Size of the file in bytes; raises on error.
    std::int64_t GetLength();
    // Flushes, closes and raises if buffered data could not be written.
    void Close();
    // Closes without raising (for cleanup paths).
    void Abort();

    bool IsOpen() const { return m_stream != nullptr; }
    int LastError() const { return m_lastError; }
    const std::string& GetFilePath() const { return m_path; }

private:
    std::FILE* m_stream = nullptr;
    std::string m_path;
    int m_lastError = 0;
};

// The extension of the last component of a path without its dot, empty when
// the name has none (".profile" has none either).
std::string FileExtOf(const std::string& path);
