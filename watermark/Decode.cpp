#include "watermark/Decode.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "image/Parallel.h"
#include "watermark/DitherMatrix.h"

namespace {

// Blocks voted side by side. The voting loops run over this many lanes of
// 16-bit sums, a multiple of every vector width, so they vectorise whole.
constexpr int kChunk = 64;

// Blocks the offset search looks at per offset before it falls back to bands.
constexpr std::int64_t kSearchBlocks = std::int64_t{1} << 13;

// How far left of and above pixel (0, 0) the grid's first block starts.
int Pad(int offset) { return (4 - (offset & 3)) & 3; }

// The samples of up to kChunk blocks of one block row, in the order of
// their bit-0 matrix index. Positions outside the picture hold 0 and have
// `present` 0 (1 elsewhere).
struct Lanes {
    alignas(64) std::int16_t value[3][16][kChunk];
    alignas(64) std::int16_t present[16][kChunk];
    alignas(64) std::int16_t sum[3][kChunk];  // each channel's samples summed (whole chunks only)
};

// Per block, all three channels together: the samples under each bit's
// model's lit positions, summed, and how many samples the models light.
struct Votes {
    alignas(64) std::int16_t under0[kChunk];
    alignas(64) std::int16_t under1[kChunk];
    alignas(64) std::int16_t lit[kChunk];
};

struct BlockRow {
    const BYTE* raster;
    LONG width;
    LONG height;
    std::ptrdiff_t stride;
    LONG yTop;   // pixel row of the block row's matrix row 0 (may be above the picture)
    LONG xLeft;  // pixel column of block 0's matrix column 0 (may be left of it)
};

// Whether kChunk blocks from firstBlock all lie wholly inside the picture.
[[gnu::always_inline]] inline bool WholeChunk(const BlockRow& row, LONG firstBlock, int count) {
    return count == kChunk && row.yTop >= 0 && row.yTop <= row.height - 4 && row.xLeft + 4 * firstBlock >= 0 &&
           std::int64_t{row.xLeft} + 4 * (std::int64_t{firstBlock} + kChunk) <= row.width;
}

// One channel's samples of a pixel row, four columns apart into four lanes,
// and added to the channel's sums. Separate pointers that cannot alias let
// the loop vectorise without checks.
[[gnu::always_inline]] inline void SplitColumns(const BYTE* __restrict in, std::int16_t* __restrict out0,
                                                std::int16_t* __restrict out1, std::int16_t* __restrict out2,
                                                std::int16_t* __restrict out3, std::int16_t* __restrict sum) {
    for (std::size_t k = 0; k < kChunk; ++k) {
        out0[k] = in[4 * k];
        out1[k] = in[4 * k + 1];
        out2[k] = in[4 * k + 2];
        out3[k] = in[4 * k + 3];
        sum[k] = static_cast<std::int16_t>(sum[k] + in[4 * k] + in[4 * k + 1] + in[4 * k + 2] + in[4 * k + 3]);
    }
}

// The samples of a whole chunk, without the checks (`present` is not used).
// Two plain passes per pixel row, each of which vectorises: the channels
// apart, then each channel's four columns apart.
[[gnu::always_inline]] inline void GatherWhole(const BlockRow& row, LONG firstBlock, Lanes& lanes) {
    alignas(64) BYTE planar[3][4 * kChunk];
    std::memset(lanes.sum, 0, sizeof lanes.sum);
    for (std::size_t r = 0; r < 4; ++r) {
        const BYTE* p = row.raster + (static_cast<std::ptrdiff_t>(row.yTop) + static_cast<std::ptrdiff_t>(r)) * row.stride +
                        3 * static_cast<std::ptrdiff_t>(row.xLeft + 4 * firstBlock);
        for (std::size_t i = 0; i < 4 * kChunk; ++i) {
            planar[0][i] = p[3 * i];
            planar[1][i] = p[3 * i + 1];
            planar[2][i] = p[3 * i + 2];
        }
        const auto& m = DitherMatrices[0][r];
        for (std::size_t ch = 0; ch < 3; ++ch) {
            SplitColumns(planar[ch], lanes.value[ch][m[0]], lanes.value[ch][m[1]], lanes.value[ch][m[2]],
                         lanes.value[ch][m[3]], lanes.sum[ch]);
        }
    }
}

[[gnu::always_inline]] inline void Gather(const BlockRow& row, LONG firstBlock, int count, Lanes& lanes) {
    std::memset(&lanes, 0, sizeof lanes);
    for (int r = 0; r < 4; ++r) {
        const LONG y = row.yTop + r;
        if (y < 0 || y >= row.height) continue;
        const BYTE* pixels = row.raster + static_cast<std::ptrdiff_t>(y) * row.stride;
        const auto& m = DitherMatrices[0][static_cast<std::size_t>(r)];
        for (int k = 0; k < count; ++k) {
            const LONG x0 = row.xLeft + 4 * (firstBlock + k);
            if (x0 >= 0 && x0 <= row.width - 4) {
                const BYTE* p = pixels + 3 * static_cast<std::size_t>(x0);
                for (std::size_t c = 0; c < 4; ++c) {
                    lanes.present[m[c]][k] = 1;
                    for (std::size_t ch = 0; ch < 3; ++ch) lanes.value[ch][m[c]][k] = p[3 * c + ch];
                }
                continue;
            }
            for (std::size_t c = 0; c < 4; ++c) {
                const LONG x = x0 + static_cast<LONG>(c);
                if (x < 0 || x >= row.width) continue;
                const BYTE* p = pixels + 3 * static_cast<std::size_t>(x);
                lanes.present[m[c]][k] = 1;
                for (std::size_t ch = 0; ch < 3; ++ch) lanes.value[ch][m[c]][k] = p[ch];
            }
        }
    }
}

// The model under bit b: a channel of a block is lit exactly at its n
// lowest thresholds of bit b's matrix (bit 1's index at a position is bit
// 0's with the top bit flipped), n being the block's brightness in samples,
// round(sum / 255); what a locally smooth cover gives. Both models light the
// same number of samples, so the squared distance of the samples from
// 255 * model differs between the bits only by 2 * 255 * (samples under
// bit 1's lit positions - those under bit 0's): a linear vote, which a blur,
// JPEG or noise weakens but does not turn (the model's lit positions stay
// where the copy is brightest). On a clean halftone of a uniform block the
// true bit's model is exact, and the other bit's is exact too only when it
// renders the block alike. In a partial block the model lights the n lowest
// thresholds among the samples present.
template <bool kWhole>
[[gnu::always_inline]] inline void Vote(const Lanes& lanes, Votes& votes) {
    std::int16_t sum[kChunk];
    std::int16_t lit[kChunk];
    std::int16_t seen0[kChunk];
    std::int16_t seen1[kChunk];
    // Sums kept in this function's own arrays, which nothing else can alias.
    std::int16_t under0[kChunk];
    std::int16_t under1[kChunk];
    std::int16_t litTotal[kChunk];
    for (int k = 0; k < kChunk; ++k) under0[k] = under1[k] = litTotal[k] = 0;
    for (std::size_t ch = 0; ch < 3; ++ch) {
        const auto& value = lanes.value[ch];
        if constexpr (kWhole) {
            std::memcpy(sum, lanes.sum[ch], sizeof sum);
        } else {
            for (int k = 0; k < kChunk; ++k) sum[k] = 0;
            for (std::size_t m = 0; m < 16; ++m) {
                for (int k = 0; k < kChunk; ++k) sum[k] = static_cast<std::int16_t>(sum[k] + value[m][k]);
            }
        }
        // round(sum / 255) = floor((2 * sum + 255) / 510); for numerators up
        // to 2 * 16 * 255 + 255 the product with 32897 / 2^24 (just above
        // 1 / 510) floors the same.
        for (int k = 0; k < kChunk; ++k) {
            const auto numerator = static_cast<std::uint32_t>(2 * sum[k] + 255);
            lit[k] = static_cast<std::int16_t>((numerator * 32897u) >> 24);
        }
        // Masks instead of branches keep the loops straight for the vectoriser.
        if constexpr (kWhole) {
            // Every sample is there: the models light indices 0..lit - 1.
            for (std::size_t m = 0; m < 16; ++m) {
                const std::int16_t* v0 = value[m];
                const std::int16_t* v1 = value[m ^ 8];
                const auto index = static_cast<std::int16_t>(m);
                for (int k = 0; k < kChunk; ++k) {
                    const auto take = static_cast<std::int16_t>(-static_cast<int>(index < lit[k]));
                    under0[k] = static_cast<std::int16_t>(under0[k] + (v0[k] & take));
                    under1[k] = static_cast<std::int16_t>(under1[k] + (v1[k] & take));
                }
            }
        } else {
            for (int k = 0; k < kChunk; ++k) seen0[k] = seen1[k] = 0;
            for (std::size_t m = 0; m < 16; ++m) {
                const std::int16_t* v0 = value[m];
                const std::int16_t* v1 = value[m ^ 8];
                const std::int16_t* p0 = lanes.present[m];
                const std::int16_t* p1 = lanes.present[m ^ 8];
                for (int k = 0; k < kChunk; ++k) {
                    const auto take0 = static_cast<std::int16_t>(-static_cast<int>(seen0[k] < lit[k]));
                    const auto take1 = static_cast<std::int16_t>(-static_cast<int>(seen1[k] < lit[k]));
                    under0[k] = static_cast<std::int16_t>(under0[k] + (v0[k] & take0));
                    under1[k] = static_cast<std::int16_t>(under1[k] + (v1[k] & take1));
                    seen0[k] = static_cast<std::int16_t>(seen0[k] + p0[k]);
                    seen1[k] = static_cast<std::int16_t>(seen1[k] + p1[k]);
                }
            }
        }
        for (int k = 0; k < kChunk; ++k) litTotal[k] = static_cast<std::int16_t>(litTotal[k] + lit[k]);
    }
    std::memcpy(votes.under0, under0, sizeof under0);
    std::memcpy(votes.under1, under1, sizeof under1);
    std::memcpy(votes.lit, litTotal, sizeof litTotal);
}

[[gnu::always_inline]] inline void VoteChunk(const BlockRow& row, LONG firstBlock, int count, Lanes& lanes, Votes& votes) {
    if (WholeChunk(row, firstBlock, count)) {
        GatherWhole(row, firstBlock, lanes);
        Vote<true>(lanes, votes);
    } else {
        Gather(row, firstBlock, count, lanes);
        Vote<false>(lanes, votes);
    }
}

BlockRow RowOf(RgbView raster, GridOffset offset, LONG blockRow) {
    return BlockRow{raster.data, raster.width, raster.height, raster.stride, 4 * blockRow - Pad(offset.dy),
                    -Pad(offset.dx)};
}

// One block row: its blocks' evidence into `out` when given, and the
// strength of its votes, the sum of |evidence| (a grid that sits where the
// embedding's did separates the two models most; a flat picture gives every
// grid 0). Everything above is inlined into this, so each of the two copies
// below is compiled whole for its instruction set.
[[gnu::always_inline]] inline std::int64_t RowVotesBody(const BlockRow& row, LONG blockColumns, std::int32_t* out) {
    Lanes lanes;
    Votes votes;
    std::int64_t total = 0;
    for (LONG first = 0; first < blockColumns; first += kChunk) {
        const int count = static_cast<int>(std::min<LONG>(kChunk, blockColumns - first));
        VoteChunk(row, first, count, lanes, votes);
        for (int k = 0; k < count; ++k) {
            const int evidence = votes.under1[k] - votes.under0[k];
            if (out != nullptr) out[first + k] = evidence;
            total += evidence < 0 ? -evidence : evidence;
        }
    }
    return total;
}

using RowVotesKernel = std::int64_t (*)(const BlockRow&, LONG, std::int32_t*);

std::int64_t RowVotesPlain(const BlockRow& row, LONG blockColumns, std::int32_t* out) {
    return RowVotesBody(row, blockColumns, out);
}

#ifdef DOTVEIL_X86_KERNELS
// The gather's byte shuffles need more than the baseline's vector
// instructions: SSSE3 has them for 16 bytes, AVX2 for 32.
[[gnu::target("ssse3")]] std::int64_t RowVotesSsse3(const BlockRow& row, LONG blockColumns, std::int32_t* out) {
    return RowVotesBody(row, blockColumns, out);
}
[[gnu::target("avx2")]] std::int64_t RowVotesAvx2(const BlockRow& row, LONG blockColumns, std::int32_t* out) {
    return RowVotesBody(row, blockColumns, out);
}
#endif

RowVotesKernel KernelOf(KernelSet kernel) {
    switch (kernel) {
#ifdef DOTVEIL_X86_KERNELS
        case KernelSet::Ssse3: return RowVotesSsse3;
        case KernelSet::Avx2: return RowVotesAvx2;
#endif
        default: return RowVotesPlain;
    }
}

// The kernel in use, chosen on first use.
std::atomic<RowVotesKernel>& ActiveKernel() {
    static std::atomic<RowVotesKernel> active{KernelOf(BestKernelSet())};
    return active;
}

std::int64_t RowVotes(const BlockRow& row, LONG blockColumns, std::int32_t* out) {
    return ActiveKernel().load(std::memory_order_relaxed)(row, blockColumns, out);
}

GridOffset Normalised(GridOffset offset) { return GridOffset{offset.dx & 3, offset.dy & 3}; }

}  // namespace

void UseDecodeKernel(KernelSet kernel) {
    ActiveKernel().store(KernelOf(SupportedOrPlain(kernel)), std::memory_order_relaxed);
}

std::int64_t DecodedPlane::BlocksWithBit() const {
    return static_cast<std::int64_t>(std::count_if(evidence.begin(), evidence.end(), [](std::int32_t e) { return e != 0; }));
}

LONG DecodeGridColumns(LONG width, int dx) {
    if (width <= 0) return 0;
    return static_cast<LONG>((std::int64_t{width} + Pad(dx) + 3) / 4);
}

LONG DecodeGridRows(LONG height, int dy) { return DecodeGridColumns(height, dy); }

DecodedPlane DecodeBlocksAt(RgbView raster, GridOffset offset) {
    const LONG width = raster.width;
    const LONG height = raster.height;
    DecodedPlane plane;
    plane.offset = Normalised(offset);
    if (width <= 0 || height <= 0) return plane;
    plane.blockColumns = DecodeGridColumns(width, plane.offset.dx);
    plane.blockRows = DecodeGridRows(height, plane.offset.dy);
    plane.evidence.resize(static_cast<std::size_t>(plane.blockColumns) * static_cast<std::size_t>(plane.blockRows));
    const LONG columns = plane.blockColumns;
    ParallelFor(plane.blockRows, 16, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t j = begin; j < end; ++j) {
            const BlockRow row = RowOf(raster, plane.offset, static_cast<LONG>(j));
            std::int32_t* out = plane.evidence.data() + static_cast<std::size_t>(j) * static_cast<std::size_t>(columns);
            RowVotes(row, columns, out);
        }
    });
    return plane;
}

GridOffset FindGridOffset(RgbView raster, std::array<std::int64_t, 16>* totals) {
    const LONG width = raster.width;
    const LONG height = raster.height;
    if (totals != nullptr) totals->fill(0);
    if (width <= 0 || height <= 0) return GridOffset{};
    const LONG columns0 = DecodeGridColumns(width, 0);
    const LONG rows0 = DecodeGridRows(height, 0);

    // Which block rows each offset is scored on: all of them, or bands of
    // whole block rows at the same pixel rows for every offset (top rows
    // 4t + dy, all inside the picture), so every offset sees the same number
    // of samples.
    std::vector<LONG> bands;
    const std::int64_t wantedBands = std::max<std::int64_t>(16, kSearchBlocks / columns0);
    const std::int64_t usableBands = height >= 7 ? (height - 7) / 4 + 1 : 0;
    const bool sampled = std::int64_t{columns0} * rows0 > kSearchBlocks && usableBands > wantedBands;
    if (sampled) {
        for (std::int64_t k = 0; k < wantedBands; ++k) {
            bands.push_back(static_cast<LONG>(k * (usableBands - 1) / (wantedBands - 1)));
        }
    }
    const std::int64_t rowsPerOffset = sampled ? static_cast<std::int64_t>(bands.size()) : rows0 + 1;

    std::vector<std::int64_t> strengths(static_cast<std::size_t>(16 * rowsPerOffset), 0);
    ParallelFor(16 * rowsPerOffset, 4, [&](std::int64_t begin, std::int64_t end) {
        // The 16 offsets of one row next to each other: they read the same pixels.
        for (std::int64_t task = begin; task < end; ++task) {
            const int index = static_cast<int>(task % 16);
            const GridOffset offset{index & 3, index >> 2};
            const std::int64_t k = task / 16;
            LONG blockRow = 0;
            if (sampled) {
                blockRow = bands[static_cast<std::size_t>(k)] + (offset.dy != 0 ? 1 : 0);
            } else {
                if (k >= DecodeGridRows(height, offset.dy)) continue;
                blockRow = static_cast<LONG>(k);
            }
            const BlockRow row = RowOf(raster, offset, blockRow);
            strengths[static_cast<std::size_t>(task)] = RowVotes(row, DecodeGridColumns(width, offset.dx), nullptr);
        }
    });

    GridOffset best;
    std::int64_t bestStrength = 0;
    for (int index = 0; index < 16; ++index) {
        std::int64_t strength = 0;
        for (std::int64_t k = 0; k < rowsPerOffset; ++k) strength += strengths[static_cast<std::size_t>(16 * k + index)];
        if (totals != nullptr) (*totals)[static_cast<std::size_t>(index)] = strength;
        if (index == 0 || strength > bestStrength) {
            bestStrength = strength;
            best = GridOffset{index & 3, index >> 2};
        }
    }
    return best;
}

DecodedPlane DecodeBlocks(RgbView raster, std::array<std::int64_t, 16>* strengths) {
    return DecodeBlocksAt(raster, FindGridOffset(raster, strengths));
}

namespace {

bool FoldSizeAccepted(LONG width, LONG height) {
    return width >= 1 && height >= 1 && std::int64_t{width} * height <= kMaxFoldPixels;
}

// Fixed-length runs, which the vectoriser takes whole, then the rest.
constexpr std::size_t kRun = 16;

template <std::size_t kLength>
void AccumulateRun(std::int64_t* __restrict sums, const std::int32_t* __restrict in) {
    for (std::size_t t = 0; t < kLength; ++t) sums[t] += in[t];
}

void Accumulate(std::int64_t* sums, const std::int32_t* in, std::size_t n) {
    std::size_t t = 0;
    for (; t + kRun <= n; t += kRun) AccumulateRun<kRun>(sums + t, in + t);
    for (; t < n; ++t) AccumulateRun<1>(sums + t, in + t);
}

// Blocks with a bit, and of those the ones whose bit differs from the mark's.
template <std::size_t kLength>
void CountRun(const std::int32_t* __restrict evidence, const BYTE* __restrict mark, std::int64_t& withBit,
              std::int64_t& wrong) {
    std::int32_t known = 0;
    std::int32_t differ = 0;
    for (std::size_t t = 0; t < kLength; ++t) {
        const std::int32_t e = evidence[t];
        const std::int32_t one = mark[t] != 0;
        const std::int32_t positive = e > 0;
        const std::int32_t negative = e < 0;
        known += positive | negative;
        differ += (positive & (one ^ 1)) | (negative & one);
    }
    withBit += known;
    wrong += differ;
}

void Count(const std::int32_t* evidence, const BYTE* mark, std::size_t n, std::int64_t& withBit, std::int64_t& wrong) {
    std::size_t t = 0;
    for (; t + kRun <= n; t += kRun) CountRun<kRun>(evidence + t, mark + t, withBit, wrong);
    for (; t < n; ++t) CountRun<1>(evidence + t, mark + t, withBit, wrong);
}

// How many of `count` consecutive indices from 0, shifted by `shift`, land
// on each residue mod `size`.
std::vector<std::int64_t> Landings(std::int64_t count, LONG shift, LONG size) {
    std::vector<std::int64_t> landings(static_cast<std::size_t>(size), count / size);
    for (std::int64_t k = 0; k < count % size; ++k) ++landings[static_cast<std::size_t>((k + shift) % size)];
    return landings;
}

LONG Mod(LONG value, LONG size) {
    const LONG r = value % size;
    return r < 0 ? r + size : r;
}

}  // namespace

std::optional<FoldedPlane> FoldPlane(const DecodedPlane& plane, LONG width, LONG height, LONG shiftX, LONG shiftY) {
    if (!FoldSizeAccepted(width, height)) return std::nullopt;
    FoldedPlane folded;
    folded.width = width;
    folded.height = height;
    folded.shiftX = Mod(shiftX, width);
    folded.shiftY = Mod(shiftY, height);
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    folded.evidence.assign(pixels, 0);
    folded.tiles.resize(pixels);
    const std::size_t columns = static_cast<std::size_t>(plane.blockColumns);
    const std::size_t w = static_cast<std::size_t>(width);
    // Tiles per pixel: the block columns that land on its column times the
    // block rows that land on its row.
    const std::vector<std::int64_t> acrossTiles = Landings(plane.blockColumns, folded.shiftX, width);
    const std::vector<std::int64_t> downTiles = Landings(plane.blockRows, folded.shiftY, height);
    // By mark rows, each gathering its own block rows, so no two threads
    // write the same sums.
    ParallelFor(height, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t y = begin; y < end; ++y) {
            std::int64_t* sums = folded.evidence.data() + static_cast<std::size_t>(y) * w;
            std::int64_t* tiles = folded.tiles.data() + static_cast<std::size_t>(y) * w;
            for (std::size_t x = 0; x < w; ++x) tiles[x] = downTiles[static_cast<std::size_t>(y)] * acrossTiles[x];
            for (std::int64_t j = Mod(static_cast<LONG>(y) - folded.shiftY, height); j < plane.blockRows; j += height) {
                const std::int32_t* in = plane.evidence.data() + static_cast<std::size_t>(j) * columns;
                // Runs that end where the mark's row wraps.
                std::size_t x = static_cast<std::size_t>(folded.shiftX);
                for (std::size_t i = 0; i < columns;) {
                    const std::size_t run = std::min(w - x, columns - i);
                    Accumulate(sums + x, in + i, run);
                    i += run;
                    x = 0;
                }
            }
        }
    });
    return folded;
}

namespace {

// Work allowed for ranking the shifts: pixels looked at * shifts.
constexpr std::int64_t kShiftSearchWork = std::int64_t{1} << 26;
constexpr std::size_t kShiftFinalists = 8;

struct FoldPixel {
    LONG x;
    LONG y;
    std::int64_t evidence;
};

// row[k] += the evidence signed by the mark under it: (e ^ m) - m is e
// where the mask m is 0 (bit 1) and -e where it is -1 (bit 0). In runs of a
// fixed length, which the vectoriser takes whole.
constexpr std::size_t kScoreRun = 16;

template <std::size_t kLength>
void AddSignedRun(std::int32_t* __restrict row, const std::int32_t* __restrict masks, std::int32_t e) {
    for (std::size_t k = 0; k < kLength; ++k) row[k] += (e ^ masks[k]) - masks[k];
}

void AddSigned(std::int32_t* row, const std::int32_t* masks, std::int32_t e, std::size_t n) {
    std::size_t k = 0;
    for (; k + kScoreRun <= n; k += kScoreRun) AddSignedRun<kScoreRun>(row + k, masks + k, e);
    for (; k < n; ++k) AddSignedRun<1>(row + k, masks + k, e);
}

// For every shift (sx, sy), about how well the unshifted fold moved by it
// agrees with the mark, over the given fold pixels: the sum of their
// evidence, each signed + where the mark has 1 and - where it has 0 under
// it. The evidence is scaled down by `shift` bits so the sums fit 32 bits
// (the best shifts are then checked exactly). Row sy of the result holds
// the shifts (0..width - 1, sy).
std::vector<std::int32_t> RankShifts(const std::vector<FoldPixel>& pixels, const std::vector<std::int32_t>& masks,
                                     LONG width, LONG height, int shift) {
    const std::size_t w = static_cast<std::size_t>(width);
    std::vector<std::int32_t> scores(w * static_cast<std::size_t>(height), 0);
    ParallelFor(height, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t sy = begin; sy < end; ++sy) {
            std::int32_t* row = scores.data() + static_cast<std::size_t>(sy) * w;
            for (const FoldPixel& p : pixels) {
                std::int64_t my = p.y + sy;
                if (my >= height) my -= height;
                const std::int32_t* mark = masks.data() + static_cast<std::size_t>(my) * w;
                const std::size_t x = static_cast<std::size_t>(p.x);
                const auto e = static_cast<std::int32_t>(p.evidence >> shift);
                // Mark column x + sx, in two runs: before and after it wraps.
                AddSigned(row, mark + x, e, w - x);
                AddSigned(row + (w - x), mark, e, x);
            }
        }
    });
    return scores;
}

std::int64_t Agreement(const std::vector<FoldPixel>& pixels, const std::vector<std::int32_t>& masks, LONG width,
                       LONG height, LONG sx, LONG sy) {
    std::int64_t total = 0;
    for (const FoldPixel& p : pixels) {
        LONG mx = p.x + sx;
        if (mx >= width) mx -= width;
        LONG my = p.y + sy;
        if (my >= height) my -= height;
        const std::int64_t m = masks[static_cast<std::size_t>(my) * static_cast<std::size_t>(width) + static_cast<std::size_t>(mx)];
        total += (p.evidence ^ m) - m;
    }
    return total;
}

}  // namespace

std::optional<FoldedPlane> FoldPlaneToMark(const DecodedPlane& plane, const BYTE* markPlane, LONG markWidth,
                                           LONG markHeight) {
    std::optional<FoldedPlane> unshifted = FoldPlane(plane, markWidth, markHeight);
    if (!unshifted) return std::nullopt;
    const std::size_t pixels = static_cast<std::size_t>(markWidth) * static_cast<std::size_t>(markHeight);
    const auto shifts = static_cast<std::int64_t>(pixels);

    std::vector<std::int32_t> masks(pixels);
    for (std::size_t p = 0; p < pixels; ++p) masks[p] = markPlane[p] != 0 ? 0 : -1;
    std::vector<FoldPixel> all;
    for (LONG y = 0; y < markHeight; ++y) {
        for (LONG x = 0; x < markWidth; ++x) {
            const std::int64_t e = unshifted->evidence[static_cast<std::size_t>(y) * static_cast<std::size_t>(markWidth) + static_cast<std::size_t>(x)];
            if (e != 0) all.push_back(FoldPixel{x, y, e});
        }
    }

    // With too many pixels for every shift, rank on the most confident ones.
    const std::int64_t wanted = std::max<std::int64_t>(64, kShiftSearchWork / shifts);
    const bool subset = static_cast<std::int64_t>(all.size()) > wanted;
    std::vector<FoldPixel> ranked = all;
    if (subset) {
        auto stronger = [](const FoldPixel& a, const FoldPixel& b) {
            const std::int64_t ea = a.evidence < 0 ? -a.evidence : a.evidence;
            const std::int64_t eb = b.evidence < 0 ? -b.evidence : b.evidence;
            return ea != eb ? ea > eb : (a.y != b.y ? a.y < b.y : a.x < b.x);
        };
        std::nth_element(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(wanted - 1), ranked.end(), stronger);
        ranked.resize(static_cast<std::size_t>(wanted));
    }
    // Scaled so that no sum of the ranking can pass 2^31.
    std::int64_t magnitude = 0;
    for (const FoldPixel& p : ranked) magnitude += p.evidence < 0 ? -p.evidence : p.evidence;
    int scale = 0;
    while ((magnitude >> scale) >= (std::int64_t{1} << 30)) ++scale;
    const std::vector<std::int32_t> scores = RankShifts(ranked, masks, markWidth, markHeight, scale);

    // The best few of the ranking, checked exactly on every pixel.
    std::vector<std::int64_t> order(static_cast<std::size_t>(shifts));
    for (std::size_t s = 0; s < order.size(); ++s) order[s] = static_cast<std::int64_t>(s);
    const std::size_t keep = std::min(kShiftFinalists, order.size());
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                      [&](std::int64_t a, std::int64_t b) {
                          const std::int64_t sa = scores[static_cast<std::size_t>(a)];
                          const std::int64_t sb = scores[static_cast<std::size_t>(b)];
                          return sa != sb ? sa > sb : a < b;
                      });
    order.resize(keep);
    std::sort(order.begin(), order.end());
    std::int64_t best = order[0];
    std::int64_t bestScore = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        const std::int64_t score = Agreement(all, masks, markWidth, markHeight, static_cast<LONG>(order[k] % markWidth),
                                             static_cast<LONG>(order[k] / markWidth));
        if (k == 0 || score > bestScore) {
            bestScore = score;
            best = order[k];
        }
    }
    if (best == 0) return unshifted;
    return FoldPlane(plane, markWidth, markHeight, static_cast<LONG>(best % markWidth), static_cast<LONG>(best / markWidth));
}

MarkErrors CompareWithMark(const DecodedPlane& plane, const FoldedPlane& folded, const BYTE* markPlane) {
    MarkErrors errors;
    const std::size_t pixels = folded.evidence.size();
    for (std::size_t p = 0; p < pixels; ++p) {
        if (folded.tiles[p] == 0) continue;
        ++errors.coveredMarkPixels;
        const BlockBit bit = BitOf(folded.evidence[p]);
        const BlockBit want = markPlane[p] != 0 ? BlockBit::One : BlockBit::Zero;
        if (bit != want) ++errors.foldedErrors;
    }
    if (errors.coveredMarkPixels > 0) {
        errors.bitErrorRate = static_cast<double>(errors.foldedErrors) / static_cast<double>(errors.coveredMarkPixels);
    }

    std::atomic<std::int64_t> withBitTotal{0};
    std::atomic<std::int64_t> blockErrorsTotal{0};
    const std::size_t columns = static_cast<std::size_t>(plane.blockColumns);
    const std::size_t w = static_cast<std::size_t>(folded.width);
    ParallelFor(plane.blockRows, 64, [&](std::int64_t begin, std::int64_t end) {
        std::int64_t withBit = 0;
        std::int64_t wrong = 0;
        for (std::int64_t j = begin; j < end; ++j) {
            const std::int32_t* in = plane.evidence.data() + static_cast<std::size_t>(j) * columns;
            const std::int64_t y = (j + folded.shiftY) % folded.height;
            const BYTE* mark = markPlane + static_cast<std::size_t>(y) * w;
            std::size_t x = static_cast<std::size_t>(folded.shiftX);
            for (std::size_t i = 0; i < columns;) {
                const std::size_t run = std::min(w - x, columns - i);
                Count(in + i, mark + x, run, withBit, wrong);
                i += run;
                x = 0;
            }
        }
        withBitTotal += withBit;
        blockErrorsTotal += wrong;
    });
    const std::int64_t withBit = withBitTotal.load();
    errors.blockErrors = blockErrorsTotal.load();
    if (withBit > 0) errors.blockErrorRate = static_cast<double>(errors.blockErrors) / static_cast<double>(withBit);
    return errors;
}
