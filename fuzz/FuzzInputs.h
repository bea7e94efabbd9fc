#pragma once

// What both loader fuzz targets skip.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace fuzzinputs {

inline std::int64_t FieldAt(const std::uint8_t* data, std::size_t at) {
    const std::uint32_t v = static_cast<std::uint32_t>(data[at]) | (static_cast<std::uint32_t>(data[at + 1]) << 8) |
                            (static_cast<std::uint32_t>(data[at + 2]) << 16) |
                            (static_cast<std::uint32_t>(data[at + 3]) << 24);
    return static_cast<std::int32_t>(v);
}

// Images the loader would accept but that are mostly zeros from a short
// input (the inputs are at most 64 KB); they only slow the search down.
inline bool ClaimsGiantImage(const std::uint8_t* data, std::size_t size) {
    if (size < 26) return false;
    const std::int64_t width = std::llabs(FieldAt(data, 18));
    const std::int64_t height = std::llabs(FieldAt(data, 22));
    constexpr std::int64_t kLimit = std::int64_t{4} << 20;
    return width != 0 && height > kLimit / (3 * width);
}

}  // namespace fuzzinputs
