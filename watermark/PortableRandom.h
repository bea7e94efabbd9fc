#pragma once

// Random draws that are the same on every standard library.
//
// The engines of <random> (std::mt19937_64 here) are specified to the bit,
// but the distributions on top of them (uniform_int_distribution and the
// rest), std::shuffle and std::sample are not: libstdc++ and libc++ map the
// same engine output to different draws. Any draw that reaches a figure or a
// decision must come from here instead, so that the command line, the
// library, Python and the WebAssembly page print the same figure for the same
// file.
//
// The mapping is fixed and must not change (tests pin some of its values):
// a draw in [0, range) takes one 64-bit engine output x and keeps the high
// half of the 128-bit product x * range (Lemire's multiply-shift), drawing
// again while the low half falls below 2^64 mod range, which leaves every
// value exactly equally likely.

#include <cstdint>
#include <random>

namespace portable {

// The 128-bit product a * b as its high and low 64-bit halves, from 32-bit
// pieces so that no compiler extension is needed.
struct Product128 {
    std::uint64_t high;
    std::uint64_t low;
};

constexpr Product128 Multiply64(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t aLow = a & 0xffffffffu, aHigh = a >> 32;
    const std::uint64_t bLow = b & 0xffffffffu, bHigh = b >> 32;
    const std::uint64_t ll = aLow * bLow;
    const std::uint64_t lh = aLow * bHigh;
    const std::uint64_t hl = aHigh * bLow;
    const std::uint64_t hh = aHigh * bHigh;
    const std::uint64_t middle = (ll >> 32) + (lh & 0xffffffffu) + (hl & 0xffffffffu);
    return {hh + (lh >> 32) + (hl >> 32) + (middle >> 32), (middle << 32) | (ll & 0xffffffffu)};
}

// Uniform in [0, range); range must be at least 1.
inline std::uint64_t Below(std::mt19937_64& engine, std::uint64_t range) {
    Product128 m = Multiply64(engine(), range);
    if (m.low < range) {
        const std::uint64_t threshold = (0 - range) % range;  // 2^64 mod range
        while (m.low < threshold) m = Multiply64(engine(), range);
    }
    return m.high;
}

// Uniform in [lowest, highest]; lowest <= highest.
inline std::int64_t Between(std::mt19937_64& engine, std::int64_t lowest, std::int64_t highest) {
    const std::uint64_t span = static_cast<std::uint64_t>(highest) - static_cast<std::uint64_t>(lowest);
    const std::uint64_t offset = span == UINT64_MAX ? engine() : Below(engine, span + 1);
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(lowest) + offset);
}

}  // namespace portable
