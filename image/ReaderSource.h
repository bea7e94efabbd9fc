/*
 * Serves bytes by absolute offset, so a read does not depend on the one before it. The in-memory
 * source borrows its buffer, which must outlive it.
 */
#pragma once

// Stand-in for the byte source the core is moving to; the same members.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "image/BitmapRecords.h"

class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::size_t ReadAt(std::uint64_t offset, BYTE* buffer, std::size_t count) const = 0;
    virtual std::uint64_t Size() const = 0;
    virtual const BYTE* Data() const { return nullptr; }
    bool Failed() const { return false; }
    int Error() const { return 0; }
};

class MemorySource final : public ByteSource {
public:
    // A null pointer forces the size to 0, so ReadAt returns before it can reach memcpy.
    MemorySource(const BYTE* data, std::size_t size) : m_data(data), m_size(data == nullptr ? 0 : size) {}
    std::size_t ReadAt(std::uint64_t offset, BYTE* buffer, std::size_t count) const override {
        // Must come before the subtraction, which would wrap for an offset past the end.
        if (offset >= m_size) return 0;
        const std::size_t n = std::min<std::size_t>(count, m_size - static_cast<std::size_t>(offset));
        std::memcpy(buffer, m_data + offset, n);
        return n;
    }
    std::uint64_t Size() const override { return m_size; }
    const BYTE* Data() const override { return m_data; }

private:
    const BYTE* m_data;
    std::size_t m_size;
};
