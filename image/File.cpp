/*
 * Wraps one stdio stream and turns failed operations on it into exceptions that carry the path and
 * errno. Open or Attach must supply the stream first. Read, Write, Seek and GetLength then share
 * its position, while ReadAt goes past it to the descriptor. A writer must finish with Close to
 * learn whether its data went out, because the destructor drops that result.
 */
#include "image/File.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

CFileException::CFileException(const std::string& path, int error, const std::string& what)
    : std::runtime_error(path + ": " + what + (error != 0 ? std::string(": ") + std::strerror(error) : std::string())),
      m_path(path),
      m_error(error) {}

CFile::~CFile() { Abort(); }

bool CFile::Open(const std::string& path, UINT flags) {
    // The former stream is closed even if the new open fails; m_path then keeps the former path.
    Abort();
    // Either flag alone leads to "wb", which empties an existing file.
    const bool writing = (flags & (modeWrite | modeCreate)) != 0;
    const char* mode = writing ? "wb" : "rb";
    errno = 0;
    std::FILE* stream = std::fopen(path.c_str(), mode);
    if (stream == nullptr) {
        m_lastError = errno;
        return false;
    }
    m_stream = stream;
    m_path = path;
    m_lastError = 0;
    return true;
}

// The stream must not be the one already held, because Abort closes that one first.
void CFile::Attach(std::FILE* stream, const std::string& path) {
    Abort();
    m_stream = stream;
    m_path = path;
}

UINT CFile::Read(void* buffer, UINT count) {
    if (m_stream == nullptr) throw CFileException(m_path, EBADF, "read from a closed file");
    if (count == 0) return 0;
    errno = 0;
    const std::size_t got = std::fread(buffer, 1, count, m_stream);
    // A short count alone is just the end of the file; only the stream's error flag makes it a
    // failure.
    if (got < count && std::ferror(m_stream) != 0) {
        throw CFileException(m_path, errno, "read error");
    }
    return static_cast<UINT>(got);
}

std::size_t CFile::ReadAt(void* buffer, std::size_t count, std::int64_t offset) const {
    if (m_stream == nullptr) throw CFileException(m_path, EBADF, "read from a closed file");
    const int fd = ::fileno(m_stream);
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::size_t total = 0;
    while (total < count) {
        // Each call passes its own offset, so no shared position is involved. For 100 bytes at
        // offset 40, a first result of 60 makes the next call ask for 40 bytes at offset 100.
        const ssize_t got = ::pread(fd, bytes + total, count - total, static_cast<off_t>(offset) + static_cast<off_t>(total));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw CFileException(m_path, errno, "read error");
        }
        if (got == 0) break;
        total += static_cast<std::size_t>(got);
    }
    return total;
}

void CFile::Write(const void* buffer, UINT count) {
    if (m_stream == nullptr) throw CFileException(m_path, EBADF, "write to a closed file");
    if (count == 0) return;
    errno = 0;
    // Success may only mean that the bytes reached the stdio buffer; a full disk can show up as
    // late as Close.
    if (std::fwrite(buffer, 1, count, m_stream) != count) {
        throw CFileException(m_path, errno, "write error");
    }
}

std::int64_t CFile::Seek(std::int64_t offset, SeekPosition from) {
    if (m_stream == nullptr) throw CFileException(m_path, EBADF, "seek in a closed file");
    const int whence = from == begin ? SEEK_SET : from == current ? SEEK_CUR : SEEK_END;
    errno = 0;
    if (fseeko(m_stream, static_cast<off_t>(offset), whence) != 0) {
        throw CFileException(m_path, errno, "seek error");
    }
    return static_cast<std::int64_t>(ftello(m_stream));
}

std::int64_t CFile::GetLength() {
    if (m_stream == nullptr) throw CFileException(m_path, EBADF, "length of a closed file");
    // The position is saved and put back, so that the next Read or Write carries on where it was.
    const off_t here = ftello(m_stream);
    if (here < 0 || fseeko(m_stream, 0, SEEK_END) != 0) throw CFileException(m_path, errno, "seek error");
    const off_t size = ftello(m_stream);
    if (size < 0 || fseeko(m_stream, here, SEEK_SET) != 0) throw CFileException(m_path, errno, "seek error");
    return static_cast<std::int64_t>(size);
}

void CFile::Close() {
    if (m_stream == nullptr) return;
    std::FILE* stream = m_stream;
    // Cleared before anything can throw, so that the destructor's Abort does not close the stream
    // a second time.
    m_stream = nullptr;
    errno = 0;
    // The error flag also catches an earlier failed write that this flush would not report.
    const bool flushFailed = std::fflush(stream) != 0 || std::ferror(stream) != 0;
    // Kept now because fclose may change errno; the stream is closed even when the flush failed.
    const int flushErrno = errno;
    const bool closeFailed = std::fclose(stream) != 0;
    if (flushFailed || closeFailed) {
        throw CFileException(m_path, flushFailed ? flushErrno : errno, "write error");
    }
}

void CFile::Abort() {
    if (m_stream != nullptr) {
        std::fclose(m_stream);
        m_stream = nullptr;
    }
}

std::string FileExtOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = path.find_last_of('.');
    // Only the last dot counts, so "/tmp/a.tar.gz" gives "gz"; a name ending in a dot gives an
    // empty extension.
    if (dot == std::string::npos || dot <= nameStart) return {};
    return path.substr(dot + 1);
}
