// The portable draws: pinned to fixed values, so that neither a standard
// library nor a later edit can move a figure the verdict prints.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>

#include "watermark/PortableRandom.h"

namespace {

__extension__ typedef unsigned __int128 Wide;

TEST(PortableRandom, DrawsArePinned) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* name;
        std::uint64_t seed;
        std::int64_t lowest, highest;
        std::int64_t draws[5];
    };
    // Worked out with the compiler's own 128-bit product in place of Multiply64.
    const Case cases[] = {
        {"the verdict's seed, a 64x64 fold", 0x5eed, 1, 4095, {3603, 1324, 934, 2200, 2063}},
        {"the verdict's seed, a 640x480 fold", 0x5eed, 1, 307199, {270266, 99305, 70049, 165001, 154754}},
        {"around zero", 1, -5, 5, {-4, -4, -1, -5, -2}},
        {"one value", 7, 42, 42, {42, 42, 42, 42, 42}},
        // 2^63 + 1 values: about half the engine's outputs are drawn again.
        {"half rejected", 3, -1, kMax,
         {1805601941493796082, 3194689311659319113, 6499940509925093668, 1532330634730337792, 5453744999835802784}},
        {"every value: the engine's own output", 3, kMin, kMax,
         {1084041170817055659, -5612168153867183641, 1664657641377715667, -2833993413536137579, 1103034804049852293}},
        {"negatives only", 9, kMin, -1,
         {-4440877451929217237, -4615310216517850745, -1157806850082721015, -1587545589637103359,
          -7047207764254068692}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937_64 engine(c.seed);
        for (std::int64_t expected : c.draws) EXPECT_EQ(portable::Between(engine, c.lowest, c.highest), expected);
    }
}

TEST(PortableRandom, ProductCarriesLikeTheCompilers) {
    const std::uint64_t values[] = {0, 1, 2, 0xffffffffu, 0x100000000u, 0x123456789abcdef0u, 0x8000000000000001u,
                                    0xfffffffffffffffeu, 0xffffffffffffffffu};
    for (std::uint64_t a : values) {
        for (std::uint64_t b : values) {
            const Wide expected = static_cast<Wide>(a) * b;
            const portable::Product128 p = portable::Multiply64(a, b);
            EXPECT_EQ(p.high, static_cast<std::uint64_t>(expected >> 64)) << a << " * " << b;
            EXPECT_EQ(p.low, static_cast<std::uint64_t>(expected)) << a << " * " << b;
        }
    }
}

}  // namespace
