#pragma once

// Bytes in memory that a reader must take as it takes a file: read through
// ReadAt and never seen whole (Data() is null), optionally failing with an
// errno once a read reaches `failAt`. For the tests and the fuzz targets.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

#include "image/ByteSource.h"

class StreamedSource final : public ByteSource {
public:
    StreamedSource(const BYTE* data, std::size_t size,
                   std::uint64_t failAt = std::numeric_limits<std::uint64_t>::max(), int error = EIO)
        : m_data(data), m_size(data == nullptr ? 0 : size), m_failAt(failAt), m_errorToGive(error) {}
    void SeekTo(std::uint64_t offset) override { m_pos = offset; }
    std::size_t Read(BYTE* buffer, std::size_t count) override {
        const std::size_t got = ReadAt(m_pos, buffer, count);
        m_pos += got;
        return got;
    }
    std::size_t ReadAt(std::uint64_t offset, BYTE* buffer, std::size_t count) const override {
        if (offset >= m_size) return 0;
        std::size_t n = std::min<std::size_t>(count, m_size - static_cast<std::size_t>(offset));
        if (offset + n > m_failAt) {
            Fail(m_errorToGive);
            n = offset >= m_failAt ? 0 : static_cast<std::size_t>(m_failAt - offset);
        }
        if (n != 0) std::memcpy(buffer, m_data + offset, n);
        return n;
    }
    std::uint64_t Size() const override { return m_size; }

private:
    const BYTE* m_data;
    std::size_t m_size;
    std::uint64_t m_failAt;
    int m_errorToGive;
    std::uint64_t m_pos = 0;
};
