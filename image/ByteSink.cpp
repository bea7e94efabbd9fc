/*
 * Carries a writer's bytes to a descriptor, a C stream or a buffer in front of another sink, and
 * remembers the first failure. Descriptor writes go through one loop that finishes short writes,
 * so true means the system took every byte. The buffering sink passes its bytes on when full or
 * flushed, and takes over the next sink's error.
 */
#include "image/ByteSink.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace {

constexpr std::size_t kBufferBytes = std::size_t{1} << 16;

// Writes every part, continuing after short writes; false with errno set.
bool WriteAllParts(int fd, const iovec* parts, int count) {
    iovec local[4];
    while (count > 0) {
        // Skip parts already written in full.
        while (count > 0 && parts[0].iov_len == 0) {
            ++parts;
            --count;
        }
        // With only empty parts left, writev would return 0 and be reported as EIO below.
        if (count == 0) break;
        const int n = count < 4 ? count : 4;
        std::memcpy(local, parts, sizeof(iovec) * static_cast<std::size_t>(n));
        const ssize_t wrote = ::writev(fd, local, n);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // No progress on a non-empty request counts as an error, since retrying could loop
        // forever.
        if (wrote == 0) {
            errno = EIO;
            return false;
        }
        // Advance over what was written (copies: the caller's parts stay as given).
        auto left = static_cast<std::size_t>(wrote);
        // For parts of 54 and 100 bytes with 60 written, done becomes 1 and left 6, so the
        // remaining 94 bytes of the second part go out alone.
        int done = 0;
        while (done < n && left >= local[done].iov_len) left -= local[done++].iov_len;
        if (done < n) {
            // The first unfinished part continues from `left`: write its rest alone.
            const char* rest = static_cast<const char*>(local[done].iov_base) + left;
            std::size_t restLen = local[done].iov_len - left;
            while (restLen > 0) {
                const ssize_t more = ::write(fd, rest, restLen);
                if (more < 0) {
                    if (errno == EINTR) continue;
                    return false;
                }
                if (more == 0) {
                    errno = EIO;
                    return false;
                }
                rest += more;
                restLen -= static_cast<std::size_t>(more);
            }
            ++done;
        }
        parts += done;
        count -= done;
    }
    return true;
}

}  // namespace

// Returns false so that callers can end with `|| Fail(...)`, which reads errno only after a
// failure.
bool ByteSink::Fail(int error) {
    if (!m_failed) {
        m_failed = true;
        m_error = error;
    }
    return false;
}

bool ByteSink::WriteParts(const iovec* parts, int count) {
    for (int i = 0; i < count; ++i) {
        if (!Write(parts[i].iov_base, parts[i].iov_len)) return false;
    }
    return true;
}

bool DescriptorSink::Write(const void* data, std::size_t count) {
    const iovec part{const_cast<void*>(data), count};
    return WriteParts(&part, 1);
}

bool DescriptorSink::WriteParts(const iovec* parts, int count) {
    if (Failed()) return false;
    return WriteAllParts(m_fd, parts, count) || Fail(errno);
}

// Flushing before taking the descriptor keeps bytes already in the stream ahead of later direct
// writes. A stream without a descriptor leaves m_fd at -1, which selects fwrite.
StreamSink::StreamSink(std::FILE* stream) : m_stream(stream) {
    errno = 0;
    if (std::fflush(stream) != 0) {
        Fail(errno);
        return;
    }
    m_fd = ::fileno(stream);
}

bool StreamSink::Write(const void* data, std::size_t count) {
    const iovec part{const_cast<void*>(data), count};
    return WriteParts(&part, 1);
}

bool StreamSink::WriteParts(const iovec* parts, int count) {
    if (Failed()) return false;
    if (m_fd >= 0) return WriteAllParts(m_fd, parts, count) || Fail(errno);
    for (int i = 0; i < count; ++i) {
        // Cleared so that a failure that sets no errno is recorded as 0, not as a stale value.
        errno = 0;
        if (std::fwrite(parts[i].iov_base, 1, parts[i].iov_len, m_stream) != parts[i].iov_len) return Fail(errno);
    }
    return true;
}

bool StreamSink::Flush() {
    if (Failed()) return false;
    errno = 0;
    if (std::fflush(m_stream) != 0 || std::ferror(m_stream) != 0) return Fail(errno);
    return true;
}

BufferedSink::BufferedSink(ByteSink& next) : m_next(next), m_buffer(new unsigned char[kBufferBytes]) {}

// Does not drain: bytes still held are lost unless Flush() was called first.
BufferedSink::~BufferedSink() { delete[] m_buffer; }

bool BufferedSink::Drain() {
    if (m_used == 0) return true;
    const std::size_t used = m_used;
    // Emptied before the write, so bytes that fail are not offered again.
    m_used = 0;
    return m_next.Write(m_buffer, used) || Fail(m_next.Error());
}

bool BufferedSink::Write(const void* data, std::size_t count) {
    if (Failed()) return false;
    if (m_used + count <= kBufferBytes) {
        std::memcpy(m_buffer + m_used, data, count);
        m_used += count;
        return true;
    }
    // Held bytes must leave first to keep the order. With 65000 held, 1000 more exceed 65536, so
    // the 65000 go out and the 1000 are kept.
    if (!Drain()) return false;
    if (count >= kBufferBytes) return m_next.Write(data, count) || Fail(m_next.Error());
    std::memcpy(m_buffer, data, count);
    m_used = count;
    return true;
}

bool BufferedSink::Flush() {
    if (Failed() || !Drain()) return false;
    return m_next.Flush() || Fail(m_next.Error());
}
