#pragma once

// How well a cover will carry a mark, before embedding: for every 4 x 4 block
// of the embedding's grid (origin at the top-left pixel), how many of its
// channel samples come out differently under bit 0 and bit 1. At one position
// they differ exactly when the value v lies in 16k + 8 < v <= 16k + 136, k
// being the smaller of the two matrices' indices there. A full block has 48
// samples; a partial block at the right or bottom counts only the samples it
// has.

#include <array>
#include <cstdint>
#include <vector>

#include "image/BitmapRecords.h"

inline constexpr int kBlockSamples = 48;

struct CapacityMap {
    LONG blockColumns = 0;
    LONG blockRows = 0;
    std::vector<BYTE> counts;  // 0..48 per block, row-major, block row 0 at the top
    std::array<std::int64_t, kBlockSamples + 1> histogram{};  // blocks per count
    std::int64_t blocksWithBit = 0;                           // blocks with a count above 0

    std::int64_t Blocks() const { return static_cast<std::int64_t>(blockColumns) * blockRows; }
    // 0 for an empty map.
    double ShareWithBit() const;
};

// The raster: top-down RGB, 3 * width bytes per row. An empty size gives an
// empty map.
CapacityMap MeasureCapacity(const BYTE* raster, LONG width, LONG height);

// The map as a picture, one pixel per block, packed RGB: black where the
// block carries nothing, then dark red through red, yellow and white as
// more of its samples differ (48: white).
std::vector<BYTE> CapacityHeatMap(const CapacityMap& map);

// Whether the two matrices differ for value v at a position whose bit-0 index
// is m (0..15).
bool MatricesDifferAt(int m, BYTE v);
