/*
 * Supplies bytes by offset from an open descriptor or from memory, and opens and checks the files
 * behind such descriptors. InputFile::Open() has to succeed first; its descriptor and size then go
 * to a FileSource, which only borrows them, so the InputFile must outlive it. Sequential reads
 * keep a position, while ReadAt() leaves it alone.
 */
#include "image/ByteSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

// The exchange succeeds for one caller only, so later failures never replace the first errno.
void ByteSource::Fail(int error) const {
    bool expected = false;
    if (m_failed.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
        m_error.store(error, std::memory_order_relaxed);
    }
}

std::size_t FileSource::Read(BYTE* buffer, std::size_t count) {
    const std::size_t got = ReadAt(m_pos, buffer, count);
    m_pos += got;
    return got;
}

std::size_t FileSource::ReadAt(std::uint64_t offset, BYTE* buffer, std::size_t count) const {
    std::size_t total = 0;
    while (total < count) {
        // pread may return less than asked: for 10 bytes with 4 read, the next turn asks for 6 at
        // offset + 4.
        const ssize_t got = ::pread(m_fd, buffer + total, count - total, static_cast<off_t>(offset + total));
        if (got < 0) {
            // A signal interrupted the call before it read anything, so it is retried, not
            // recorded.
            if (errno == EINTR) continue;
            Fail(errno);
            break;
        }
        // End of file: a short count, but no failure.
        if (got == 0) break;
        total += static_cast<std::size_t>(got);
    }
    return total;
}

std::size_t MemorySource::Read(BYTE* buffer, std::size_t count) {
    // Cannot wrap, since SeekTo() and this method keep m_pos at or below m_size.
    const std::size_t n = std::min(count, m_size - m_pos);
    if (n != 0) std::memcpy(buffer, m_data + m_pos, n);
    m_pos += n;
    return n;
}

std::size_t MemorySource::ReadAt(std::uint64_t offset, BYTE* buffer, std::size_t count) const {
    // Must precede the subtraction below, which would wrap for an offset past the end.
    if (offset >= m_size) return 0;
    const std::size_t n = std::min<std::size_t>(count, m_size - static_cast<std::size_t>(offset));
    if (n != 0) std::memcpy(buffer, m_data + offset, n);
    return n;
}

namespace {

// Nothing for a regular file; else the failure a file of that kind gives.
LoadError RefuseIrregular(const struct stat& st) {
    LoadError refused;
    if (S_ISREG(st.st_mode)) return refused;
    if (S_ISDIR(st.st_mode)) {
        refused.kind = DibOpenFailed;
        refused.error = EISDIR;
        return refused;
    }
    refused.kind = DibNotRegularFile;
    refused.detail = S_ISFIFO(st.st_mode)   ? "a named pipe"
                     : S_ISCHR(st.st_mode)  ? "a character device"
                     : S_ISBLK(st.st_mode)  ? "a block device"
                     : S_ISSOCK(st.st_mode) ? "a socket"
                                            : "not a regular file";
    return refused;
}

LoadError OpenFailed(int error) {
    LoadError failed;
    failed.kind = DibOpenFailed;
    failed.error = error;
    return failed;
}

}  // namespace

InputFile::~InputFile() {
    if (m_fd >= 0) ::close(m_fd);
}

LoadError InputFile::Open(const std::string& path) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    // Opening without blocking keeps a named pipe put at the name after the
    // first look from stopping us.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return OpenFailed(errno);
    if (LoadError refused = RefuseIrregular(st); !refused.Ok()) return refused;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return OpenFailed(errno);
    if (::fstat(fd, &st) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return OpenFailed(error);
    }
    if (LoadError refused = RefuseIrregular(st); !refused.Ok()) {
        ::close(fd);
        return refused;
    }
    // Set only once both checks pass, so a failed Open() leaves the descriptor at -1.
    m_fd = fd;
    m_size = static_cast<std::uint64_t>(st.st_size);
    return {};
}
