// Sampling the copy on a registered frame, and decoding the candidates.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "image/Parallel.h"
#include "watermark/Registration.h"
#include "watermark/RegistrationInternal.h"

// Decodes a watermark from a copy by undoing a registration, the map from the original's frame to
// the copy's pixels. RegisterAndDecode drives the work: it asks for candidate registrations,
// passes each to DecodeRegistered, and chooses the one with the highest score. DecodeRegistered
// resamples the copy onto the original's frame, decodes the blocks there, folds the plane where
// the target allows it, and scores the result. For a copy that looks printed, a ToneMap made from
// the copy's own levels evens out its light, and the samplers read it through Light and Level. The
// turn functions compose a map with one of the frame's orientations or take that orientation out
// again.
void ToneMap::Light(double x, double y, float out[3]) const {
    // Unit light is the answer for a map without cells, whose white array has nothing to read.
    out[0] = out[1] = out[2] = 1;
    if (columns <= 0 || rows <= 0 || cell <= 0) return;
    // Bilinear between the cells' centres, held beyond the outer ones.
    const double gx = std::clamp(x / cell - 0.5, 0.0, static_cast<double>(columns - 1));
    // Half a cell is taken off because the values belong to centres: with cells of 32, x = 48
    // gives 1.0, exactly the centre of column 1, and any x up to 16 gives 0 and reads column 0
    // alone.
    const double gy = std::clamp(y / cell - 0.5, 0.0, static_cast<double>(rows - 1));
    // Held one short of the last cell, so that the last centre is reached with a weight of 1 on
    // its right neighbour. With a single column ix and ix1 are both 0 and the same cell is read
    // twice.
    const LONG ix = std::min<LONG>(static_cast<LONG>(gx), std::max<LONG>(columns - 2, 0));
    const LONG iy = std::min<LONG>(static_cast<LONG>(gy), std::max<LONG>(rows - 2, 0));
    const LONG ix1 = std::min<LONG>(ix + 1, columns - 1), iy1 = std::min<LONG>(iy + 1, rows - 1);
    const auto ax = static_cast<float>(gx - ix), ay = static_cast<float>(gy - iy);
    const float* w00 = white.data() + 3 * (static_cast<std::size_t>(iy) * static_cast<std::size_t>(columns) + static_cast<std::size_t>(ix));
    const float* w10 = white.data() + 3 * (static_cast<std::size_t>(iy) * static_cast<std::size_t>(columns) + static_cast<std::size_t>(ix1));
    const float* w01 = white.data() + 3 * (static_cast<std::size_t>(iy1) * static_cast<std::size_t>(columns) + static_cast<std::size_t>(ix));
    const float* w11 = white.data() + 3 * (static_cast<std::size_t>(iy1) * static_cast<std::size_t>(columns) + static_cast<std::size_t>(ix1));
    for (std::size_t c = 0; c < 3; ++c) out[c] = (w00[c] * (1 - ax) + w10[c] * ax) * (1 - ay) + (w01[c] * (1 - ax) + w11[c] * ax) * ay;
}

// Interpolates the light of all three channels to use one of them, so it suits single samples. The
// loops over whole rows call Light once for several pixels and then Level directly.
float ToneMap::Apply(int channel, float linearValue, double x, double y) const {
    float light[3];
    Light(x, y, light);
    return Level(channel, linearValue, light[static_cast<std::size_t>(channel)]);
}

namespace registration {

namespace {

// The standard sRGB decoding, from 0..255 to linear light in 0..1. The straight part covers levels
// up to 10 (10 / 255 = 0.039); from 11 on the power curve applies.
float SrgbToLinear(int level) {
    const double v = level / 255.0;
    return static_cast<float>(v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
}

}  // namespace

// Works in linear light throughout. It measures each cell's bright and dark levels, keeps the
// bright ones that can be paper, spreads their white over the other cells, smooths it, and last
// takes one black per channel as a fraction of white. The black must come from the measured
// levels, high and low, since tone.white no longer holds them by then.
ToneMap MakeToneMap(RgbView copy) {
    ToneMap tone;
    for (int v = 0; v < 256; ++v) {
        const float l = SrgbToLinear(v);
        for (auto& channel : tone.linear) channel[static_cast<std::size_t>(v)] = l;
    }
    // Cells of about a 48th of the longer side (at least 32 pixels): the
    // light changes little across one, and one holds enough of the print's
    // paper to show its white.
    const LONG cell = std::max<LONG>(32, std::max(copy.width, copy.height) / 48);
    tone.cell = cell;
    // Rounded up, so that a remainder gets its own narrower cell: a width of 100 with cells of 32
    // gives 4 columns, the last 4 pixels wide.
    tone.columns = (copy.width + cell - 1) / cell;
    tone.rows = (copy.height + cell - 1) / cell;
    const std::size_t cells = static_cast<std::size_t>(tone.columns) * static_cast<std::size_t>(tone.rows);
    // Per cell and channel: the levels' 1st and 99th percentiles.
    std::vector<float> high(3 * cells, 0.0f), low(3 * cells, 0.0f);
    // One row of cells is one unit of work. Each writes only its own entries of high and low, so
    // the threads need no lock; the histograms belong to the chunk and are cleared for each row.
    ParallelFor(tone.rows, 1, [&](std::int64_t begin, std::int64_t end) {
        std::vector<std::uint32_t> histogram(3 * 256 * static_cast<std::size_t>(tone.columns));
        for (std::int64_t j = begin; j < end; ++j) {
            std::fill(histogram.begin(), histogram.end(), 0u);
            const LONG y0 = static_cast<LONG>(j) * cell, y1 = std::min<LONG>(y0 + cell, copy.height);
            for (LONG y = y0; y < y1; ++y) {
                const std::uint8_t* row = copy.Row(y);
                for (LONG x = 0; x < copy.width; ++x) {
                    // Each cell of the row has 768 counters, 256 for each channel in turn. The
                    // pixels are walked in raster order and x / cell picks the cell, so one pass
                    // over the lines fills the whole row of cells.
                    std::uint32_t* h = histogram.data() + 3 * 256 * static_cast<std::size_t>(x / cell);
                    ++h[row[3 * x]];
                    ++h[256 + row[3 * x + 1]];
                    ++h[512 + row[3 * x + 2]];
                }
            }
            for (LONG i = 0; i < tone.columns; ++i) {
                const LONG w = std::min<LONG>(cell, copy.width - i * cell);
                // The cell's true pixel count, smaller at the right and bottom edges. The full
                // cell's area would put the percentiles of a cut cell out of reach.
                const std::uint32_t total = static_cast<std::uint32_t>(w) * static_cast<std::uint32_t>(y1 - y0);
                for (std::size_t c = 0; c < 3; ++c) {
                    const std::uint32_t* h = histogram.data() + 3 * 256 * static_cast<std::size_t>(i) + 256 * c;
                    // Compared as whole numbers, without division. A cell of 32 x 32 has 1024
                    // pixels: p1 is the level where the running count first reaches 11 (1100 >=
                    // 1024), p99 where it reaches 1014 (101400 >= 101376).
                    std::uint32_t run = 0;
                    int p1 = -1, p99 = 255;
                    for (int v = 0; v < 256; ++v) {
                        run += h[v];
                        if (p1 < 0 && 100 * run >= total) p1 = v;
                        if (100 * run >= 99 * total) {
                            p99 = v;
                            break;
                        }
                    }
                    const std::size_t at = 3 * (static_cast<std::size_t>(j) * static_cast<std::size_t>(tone.columns) + static_cast<std::size_t>(i)) + c;
                    high[at] = SrgbToLinear(p99);
                    low[at] = SrgbToLinear(std::max(p1, 0));
                }
            }
        }
    });
    // The print's paper: cells whose white stands near the brightest (a
    // dark part of the picture, the table or a shadow's far side show less);
    // the others take their neighbours' light, filled in from the cells
    // trusted, ring by ring.
    std::vector<float> sorted;
    // A cell's brightness is the sum of its three channels' 99th percentiles in linear light, so
    // it runs from 0 to 3.
    for (std::size_t k = 0; k < cells; ++k) sorted.push_back(high[3 * k] + high[3 * k + 1] + high[3 * k + 2]);
    std::vector<float> order = sorted;
    // The reference is the 90th percentile and not the maximum, so that a few glaring cells don't
    // set it. Of 100 cells it is the one at index 90, with 9 cells ranked above it.
    std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(order.size() * 9 / 10), order.end());
    const float bright = order[order.size() * 9 / 10];
    std::vector<char> trusted(cells, 0);
    // With a reference of 2.0, a cell needs a sum of at least 1.2. The second test matters for an
    // all-black copy, where the reference is 0 and every cell would pass the first.
    for (std::size_t k = 0; k < cells; ++k) trusted[k] = sorted[k] >= 0.6f * bright && sorted[k] > 0;
    tone.white = high;
    std::vector<char> known = trusted;
    // Each round reaches one cell further in all directions, so any trusted cell fills the grid
    // well within this limit. The limit ends the loop when no cell is trusted and nothing can ever
    // be filled.
    for (int round = 0; round < 4 * static_cast<int>(std::max(tone.columns, tone.rows)); ++round) {
        bool missing = false;
        // Cells filled in this round are marked in next and not in known, so that they feed others
        // only from the following round. Without this the light would run along the scan's
        // direction within one round.
        std::vector<char> next = known;
        for (LONG j = 0; j < tone.rows; ++j)
            for (LONG i = 0; i < tone.columns; ++i) {
                const std::size_t k = static_cast<std::size_t>(j) * static_cast<std::size_t>(tone.columns) + static_cast<std::size_t>(i);
                if (known[k]) continue;
                float sum[3] = {0, 0, 0};
                int count = 0;
                for (LONG dj = -1; dj <= 1; ++dj)
                    for (LONG di = -1; di <= 1; ++di) {
                        const LONG a = i + di, b = j + dj;
                        if (a < 0 || b < 0 || a >= tone.columns || b >= tone.rows) continue;
                        const std::size_t q = static_cast<std::size_t>(b) * static_cast<std::size_t>(tone.columns) + static_cast<std::size_t>(a);
                        if (!known[q]) continue;
                        for (std::size_t c = 0; c < 3; ++c) sum[c] += tone.white[3 * q + c];
                        ++count;
                    }
                // No known neighbour yet: the cell waits for a later round, and the flag asks for
                // one.
                if (count == 0) {
                    missing = true;
                    continue;
                }
                // The plain mean of the known neighbours, between 1 and 8 of them. Writing into
                // tone.white at once is harmless, as this round reads only cells marked in known.
                for (std::size_t c = 0; c < 3; ++c) tone.white[3 * k + c] = sum[c] / static_cast<float>(count);
                next[k] = 1;
            }
        known.swap(next);
        if (!missing) break;
    }
    // Reached only when no cell was trusted: the white becomes full light everywhere.
    for (std::size_t k = 0; k < cells; ++k)
        if (!known[k])
            for (std::size_t c = 0; c < 3; ++c) tone.white[3 * k + c] = 1;
    // A light smoothing (3 x 3 cells), the cells' own percentiles being noisy.
    {
        // Written to a second buffer, so that each mean reads unsmoothed neighbours. At the
        // borders the count drops to the cells that exist, 4 in a corner of a larger grid.
        std::vector<float> smooth(tone.white.size());
        for (LONG j = 0; j < tone.rows; ++j)
            for (LONG i = 0; i < tone.columns; ++i)
                for (std::size_t c = 0; c < 3; ++c) {
                    float sum = 0;
                    int count = 0;
                    for (LONG dj = -1; dj <= 1; ++dj)
                        for (LONG di = -1; di <= 1; ++di) {
                            const LONG a = i + di, b = j + dj;
                            if (a < 0 || b < 0 || a >= tone.columns || b >= tone.rows) continue;
                            sum += tone.white[3 * (static_cast<std::size_t>(b) * static_cast<std::size_t>(tone.columns) + static_cast<std::size_t>(a)) + c];
                            ++count;
                        }
                    smooth[3 * (static_cast<std::size_t>(j) * static_cast<std::size_t>(tone.columns) + static_cast<std::size_t>(i)) + c] = sum / static_cast<float>(count);
                }
        tone.white.swap(smooth);
    }
    // The ink's black, as a part of the white: the trusted cells' darkest,
    // a low percentile of them (most cells hold no full ink).
    for (std::size_t c = 0; c < 3; ++c) {
        std::vector<float> ratios;
        // Only trusted cells count: a filled cell's white is borrowed, and its own measured levels
        // don't describe ink on lit paper. The ratio cancels the light, so cells in bright and dim
        // places compare directly: 0.04 over 0.8 and 0.02 over 0.4 both give 0.05.
        for (std::size_t k = 0; k < cells; ++k)
            if (trusted[k] && high[3 * k + c] > 0) ratios.push_back(low[3 * k + c] / high[3 * k + c]);
        // Without a ratio the channel's black stays as ToneMap initialised it.
        if (ratios.empty()) continue;
        std::nth_element(ratios.begin(), ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 10), ratios.end());
        // The upper bound keeps a copy without real ink from giving a black near its white, which
        // would leave almost no range between the two.
        tone.black[c] = std::clamp(ratios[ratios.size() / 10], 0.0f, 0.4f);
    }
    return tone;
}

// Decides whether the search through the tone map is worth a pass. Two tests must both hold: the
// centre has hardly any samples near zero, as ink on lit paper seldom reads as full black, and the
// whole frame has a wide enough spread of levels.
bool LooksPrinted(RgbView copy) {
    const LONG side = std::min<LONG>(512, std::min(copy.width, copy.height));
    if (side <= 0) return false;
    const LONG x0 = (copy.width - side) / 2, y0 = (copy.height - side) / 2;
    std::int64_t dark[3] = {0, 0, 0};
    for (LONG y = y0; y < y0 + side; ++y) {
        const std::uint8_t* p = copy.At(x0, y);
        for (LONG x = 0; x < side; ++x)
            for (int c = 0; c < 3; ++c) dark[c] += p[3 * x + c] <= 4;
    }
    // One sample in 200: a photo's sharpening or a clipped shadow gives a few.
    const std::int64_t few = std::int64_t{side} * side / 200;
    // Each channel is held to the limit by itself, so one clipped channel is enough to refuse. For
    // the full square of 512 the limit is 1310 of 262144 samples.
    if (dark[0] > few || dark[1] > few || dark[2] > few) return false;
    // And ink beside paper somewhere in the frame (every 4th pixel of every
    // 4th row): a flat picture's levels, stretched, would give its noise a lattice.
    std::array<std::int64_t, 256> levels{};
    std::int64_t samples = 0;
    for (LONG y = 0; y < copy.height; y += 4) {
        const std::uint8_t* p = copy.Row(y);
        for (LONG x = 0; x < copy.width; x += 4, ++samples)
            ++levels[static_cast<std::size_t>((p[3 * x] + p[3 * x + 1] + p[3 * x + 2]) / 3)];
    }
    std::int64_t run = 0;
    int low = -1, high = 0;
    for (int v = 0; v < 256; ++v) {
        run += levels[static_cast<std::size_t>(v)];
        if (low < 0 && 100 * run >= samples) low = v;
        // high ends as the last level whose running count is still within 99 percent, and low is
        // the first to reach 1 percent. On a flat picture at level 128 low is 128 and high 127, so
        // the test below fails; with low 40 and high 220 it passes, as 40 < 132.
        if (100 * run <= 99 * samples) high = v;
    }
    return low >= 0 && low < 0.6 * high;
}

// Grey with the print's light evened out: each channel is looked up in linear light, corrected by
// Level, and the three results averaged. The final cast doesn't clamp, so it relies on Level
// staying within 0 to 255.
GreyCopy MakeGreyCopy(RgbView copy, const ToneMap& tone) {
    GreyCopy out;
    out.width = copy.width;
    out.height = copy.height;
    out.grey.resize(static_cast<std::size_t>(copy.width) * static_cast<std::size_t>(copy.height));
    ParallelFor(copy.height, 64, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t y = begin; y < end; ++y) {
            const std::uint8_t* in = copy.Row(static_cast<std::int32_t>(y));
            BYTE* row = out.grey.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(copy.width);
            // The light changes little over a few pixels: taken every 8.
            float light[3] = {1, 1, 1};
            for (LONG x = 0; x < copy.width; ++x) {
                // Taken at the middle of the group of 8 pixels it serves: for x = 16 to 23 that is
                // 19.5.
                if ((x & 7) == 0) tone.Light(x + 3.5, static_cast<double>(y), light);
                float sum = 0;
                for (std::size_t c = 0; c < 3; ++c) sum += tone.Level(static_cast<int>(c), tone.linear[c][in[3 * static_cast<std::size_t>(x) + c]], light[c]);
                row[x] = static_cast<BYTE>(sum / 3 + 0.5f);
            }
        }
    });
    return out;
}

// The plain grey for a copy used as it is: the integer mean of the stored levels, rounded down,
// with no change of light.
GreyCopy MakeGreyCopy(RgbView copy) {
    GreyCopy out;
    out.width = copy.width;
    out.height = copy.height;
    out.grey.resize(static_cast<std::size_t>(copy.width) * static_cast<std::size_t>(copy.height));
    ParallelFor(copy.height, 64, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t y = begin; y < end; ++y) {
            const std::uint8_t* in = copy.Row(static_cast<std::int32_t>(y));
            BYTE* row = out.grey.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(copy.width);
            for (LONG x = 0; x < copy.width; ++x) {
                row[x] = static_cast<BYTE>((in[3 * x] + in[3 * x + 1] + in[3 * x + 2]) / 3);
            }
        }
    });
    return out;
}

// Bilinear grey at a point of the copy, in pixel-centre coordinates. Any point beyond the outer
// centres reads as white, and so does any point of an empty copy, since no x is both >= 0 and <=
// -1.
float SampleGrey(const GreyCopy& copy, double x, double y) {
    // The comparison is written so that a NaN lands outside too.
    if (!(x >= 0 && y >= 0 && x <= copy.width - 1 && y <= copy.height - 1)) return 255.0f;
    // Held at the last but one pixel, so that the right neighbour exists: at x = 99 in a width of
    // 100, ix is 98 and fx is 1, which gives pixel 99 exactly. Copies one pixel wide or high are
    // covered by the zero steps dx and dy below.
    const LONG ix = std::min<LONG>(static_cast<LONG>(x), copy.width - 2 < 0 ? 0 : copy.width - 2);
    const LONG iy = std::min<LONG>(static_cast<LONG>(y), copy.height - 2 < 0 ? 0 : copy.height - 2);
    const float fx = static_cast<float>(x - ix);
    const float fy = static_cast<float>(y - iy);
    const std::size_t stride = static_cast<std::size_t>(copy.width);
    const BYTE* p = copy.grey.data() + static_cast<std::size_t>(iy) * stride + static_cast<std::size_t>(ix);
    const LONG dx = copy.width > 1 ? 1 : 0;
    const std::size_t dy = copy.height > 1 ? stride : 0;
    const float top = p[0] + fx * (p[dx] - p[0]);
    const float bottom = p[dy] + fx * (p[dy + static_cast<std::size_t>(dx)] - p[dy]);
    return top + fy * (bottom - top);
}

// Fills a width x height window of the original's frame, starting at (x0, y0), with grey repeated
// in three channels, as the block decoder reads RGB. The caller's buffer must hold 3 * width *
// height bytes, packed without row padding.
void ResampleGreyRegion(const GreyCopy& copy, const AffineMap& map, double x0, double y0, LONG width, LONG height,
                        BYTE* rgb) {
    const std::size_t stride = static_cast<std::size_t>(copy.width);
    for (LONG j = 0; j < height; ++j) {
        const double y = y0 + j;
        // The map is worked out in full at each row's start and then advanced by its first column
        // per pixel, so rounding errors can build up along one row but not from row to row.
        double cx = map.a[0][0] * x0 + map.a[0][1] * y + map.t[0];
        double cy = map.a[1][0] * x0 + map.a[1][1] * y + map.t[1];
        BYTE* out = rgb + 3 * static_cast<std::size_t>(j) * static_cast<std::size_t>(width);
        for (LONG i = 0; i < width; ++i, cx += map.a[0][0], cy += map.a[1][0]) {
            BYTE b = 255;
            // Inside with a neighbour on each side: 8-bit weights, whole numbers only.
            if (cx >= 0 && cy >= 0 && cx < copy.width - 1 && cy < copy.height - 1) {
                const auto ix = static_cast<LONG>(cx);
                const auto iy = static_cast<LONG>(cy);
                const auto ax = static_cast<std::uint32_t>((cx - ix) * 256.0);
                const auto ay = static_cast<std::uint32_t>((cy - iy) * 256.0);
                const BYTE* p = copy.grey.data() + static_cast<std::size_t>(iy) * stride + static_cast<std::size_t>(ix);
                // The two weights of each pair add up to 256, so the two steps together scale by
                // 65536; adding 32768 before the shift rounds to nearest. With 100 and 200 at a
                // quarter, ax is 64 and top is 32000, which is 125 * 256.
                const std::uint32_t top = p[0] * (256 - ax) + p[1] * ax;
                const std::uint32_t bottom = p[stride] * (256 - ax) + p[stride + 1] * ax;
                b = static_cast<BYTE>((top * (256 - ay) + bottom * ay + 32768) >> 16);
            } else {
                // Takes the exact last row and column, where the fast path has no further
                // neighbour, and everything outside, NaN included, which comes back white.
                const float v = SampleGrey(copy, cx, cy);
                b = static_cast<BYTE>(std::clamp(v, 0.0f, 255.0f) + 0.5f);
            }
            out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = b;
        }
    }
}

// Describes one of the frame's orientations as a matrix p and an offset o. width and height are
// those of the turned frame, and the result carries the size before the turn.
FrameTurn TurnOf(Orientation orientation, LONG width, LONG height) {
    // The copy's pixel for the original's (x, y) goes through the turn's matrix.
    static const int kMatrices[kOrientations][2][2] = {
        {{1, 0}, {0, 1}},   {{0, -1}, {1, 0}},  {{-1, 0}, {0, -1}}, {{0, 1}, {-1, 0}},
        {{-1, 0}, {0, 1}},  {{1, 0}, {0, -1}},  {{0, 1}, {1, 0}},   {{0, -1}, {-1, 0}},
    };
    FrameTurn turn{};
    // The table is indexed by the orientation's numeric value, so its order must follow the enum:
    // the first four are rotations, the last four mirrored.
    const auto& m = kMatrices[static_cast<int>(orientation)];
    for (std::size_t r = 0; r < 2; ++r)
        for (std::size_t c = 0; c < 2; ++c) turn.p[r][c] = m[r][c];
    // A zero in the top left corner means that x and y change places, and so do the sides.
    const bool swap = m[0][0] == 0;
    turn.width = swap ? height : width;
    turn.height = swap ? width : height;
    // o so that the turned frame's corners land on the frame's.
    for (std::size_t r = 0; r < 2; ++r) {
        // The matrix alone sends some corners to negative coordinates; the lowest one is shifted
        // to 0. For the second matrix and a 100 x 50 frame the size becomes 50 x 100 and o is (99,
        // 0), so (x, y) goes to (99 - y, x), inside the 100 x 50 again.
        double low = 0;
        for (int corner = 0; corner < 4; ++corner) {
            const double cx = (corner & 1) ? turn.width - 1 : 0;
            const double cy = (corner & 2) ? turn.height - 1 : 0;
            low = std::min(low, m[r][0] * cx + m[r][1] * cy);
        }
        turn.o[r] = -low;
    }
    return turn;
}

// Applies the turn first and the map after it: A(Px + o) + t, which gives the matrix AP and the
// offset t + Ao.
AffineMap Turned(const AffineMap& map, const FrameTurn& turn) {
    AffineMap out;
    for (std::size_t r = 0; r < 2; ++r) {
        for (std::size_t c = 0; c < 2; ++c) out.a[r][c] = map.a[r][0] * turn.p[0][c] + map.a[r][1] * turn.p[1][c];
        out.t[r] = map.t[r] + map.a[r][0] * turn.o[0] + map.a[r][1] * turn.o[1];
    }
    return out;
}

// Undoes Turned for the same turn: Unturned(Turned(map, turn), turn) gives map back, up to
// rounding.
AffineMap Unturned(const AffineMap& map, const FrameTurn& turn) {
    // p is a signed permutation: its inverse is its transpose.
    AffineMap out;
    for (std::size_t r = 0; r < 2; ++r) {
        for (std::size_t c = 0; c < 2; ++c) out.a[r][c] = map.a[r][0] * turn.p[c][0] + map.a[r][1] * turn.p[c][1];
    }
    // Needs the finished out.a, since the offset to take away is the turn's o seen through the new
    // matrix; hence the second loop.
    for (std::size_t r = 0; r < 2; ++r) out.t[r] = map.t[r] - (out.a[r][0] * turn.o[0] + out.a[r][1] * turn.o[1]);
    return out;
}

// Corrects small sideways drifts that one grid for the whole raster can't follow. Only the
// evidence of the tiles that gain is replaced; the plane's offset and size stay. Blocks beyond the
// last whole tile are left alone: of 100 block columns, 96 are covered.
void RephaseTiles(RgbView raster, DecodedPlane& plane) {
    // Tiles of 16 x 16 blocks on the plane's grid; each read again a column
    // either way and kept where that votes clearly higher.
    constexpr LONG kTile = 16;
    // How far the plane's first block starts before the raster's edge: an offset of 1 gives 3
    // pixels, an offset of 0 none.
    const int padX = (4 - (plane.offset.dx & 3)) & 3, padY = (4 - (plane.offset.dy & 3)) & 3;
    const LONG tilesX = plane.blockColumns / kTile, tilesY = plane.blockRows / kTile;
    ParallelFor(std::int64_t{tilesX} * tilesY, 4, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t t = begin; t < end; ++t) {
            const LONG i0 = static_cast<LONG>(t % tilesX) * kTile, j0 = static_cast<LONG>(t / tilesX) * kTile;
            const LONG x0 = -padX + 4 * i0, y0 = -padY + 4 * j0;
            DecodedPlane best;
            double bestVote = -1, ownVote = 0;
            for (int e = -1; e <= 1; ++e) {
                const LONG x = x0 + e;
                // A read must lie wholly inside the raster, 64 x 64 pixels. Where none of the
                // three does, best stays empty and the size test below leaves the tile as it was.
                if (x < 0 || y0 < 0 || x + 4 * kTile > raster.width || y0 + 4 * kTile > raster.height) continue;
                const RgbView tile{raster.At(x, y0), 4 * kTile, 4 * kTile, raster.stride};
                // The shift is already in the tile's view, so the read always uses offset (0, 0)
                // and its blocks line up one to one with the plane's.
                DecodedPlane read = DecodeBlocksAt(tile, GridOffset{0, 0});
                const double vote = MeanStrength(read);
                if (e == 0) ownVote = vote;
                if (vote > bestVote) {
                    bestVote = vote;
                    best = std::move(read);
                }
            }
            // A shifted read always finds some strength in noise, hence the margin: against an own
            // vote of 100 it needs more than 120. The unshifted read can't pass against itself, so
            // a tile that is best in place isn't rewritten.
            if (!(bestVote > 1.2 * ownVote) || best.evidence.size() != static_cast<std::size_t>(kTile * kTile)) continue;
            for (LONG j = 0; j < kTile; ++j)
                for (LONG i = 0; i < kTile; ++i)
                    plane.evidence[static_cast<std::size_t>(j0 + j) * static_cast<std::size_t>(plane.blockColumns) + static_cast<std::size_t>(i0 + i)] =
                        best.evidence[static_cast<std::size_t>(j * kTile + i)];
        }
    });
}

// The mean size of the evidence without regard to sign: -3, 5 and -4 give 4. An empty plane gives
// 0 instead of a division by zero.
double MeanStrength(const DecodedPlane& plane) {
    if (plane.evidence.empty()) return 0;
    std::int64_t sum = 0;
    for (const std::int32_t e : plane.evidence) sum += std::abs(e);
    return static_cast<double>(sum) / static_cast<double>(plane.evidence.size());
}

}  // namespace registration

using namespace registration;

// Gives the original's frame as packed RGB, read from the copy through the registration. An empty
// vector means an unusable size, an empty copy or a frame above the pixel limit, which is tested
// before the buffer is allocated. The tone map, if there is one, decides the first branch; a local
// map takes precedence over the affine one in either case.
std::vector<BYTE> ResampleRegistered(RgbView copy, const Registration& registration) {
    const LONG width = registration.width;
    const LONG height = registration.height;
    if (width <= 0 || height <= 0 || copy.Empty()) return {};
    if (std::int64_t{width} * height > kMaxRegisterFramePixels) return {};
    std::vector<BYTE> out(3 * static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    const AffineMap& m = registration.map;
    const LONG cw = copy.width;
    const LONG ch = copy.height;
    auto sample = [&](double cx, double cy, BYTE* px) {
        // The copy's area is taken to reach half a pixel beyond its outer centres; further out is
        // white. NaN fails the comparison and ends up white too, before any cast to an integer.
        if (!(cx >= -0.5 && cy >= -0.5 && cx <= cw - 0.5 && cy <= ch - 0.5)) {
            px[0] = px[1] = px[2] = 255;
            return;
        }
        // Truncation of a value above -1, moved up by one, is the floor
        // plus one; the edge pixels are repeated half a pixel out.
        const LONG fx = static_cast<LONG>(cx + 1.0) - 1;
        const LONG fy = static_cast<LONG>(cy + 1.0) - 1;
        // Eight-bit weights, 0 to 255: at cx = -0.5, fx is -1 and ax is 128, and both corners are
        // then clamped to column 0, so the edge pixel comes out unchanged.
        const auto ax = static_cast<std::uint32_t>((cx - fx) * 256.0);
        const auto ay = static_cast<std::uint32_t>((cy - fy) * 256.0);
        const std::uint8_t* p00;
        const std::uint8_t* p10;
        const std::uint8_t* p01;
        const std::uint8_t* p11;
        if (fx >= 0 && fy >= 0 && fx + 1 < cw && fy + 1 < ch) {
            p00 = copy.At(fx, fy);
            p10 = p00 + 3;
            p01 = p00 + copy.stride;
            p11 = p01 + 3;
        } else {
            const LONG x0 = std::max<LONG>(fx, 0), x1 = std::min<LONG>(fx + 1, cw - 1);
            const LONG y0 = std::max<LONG>(fy, 0), y1 = std::min<LONG>(fy + 1, ch - 1);
            p00 = copy.At(x0, y0);
            p10 = copy.At(x1, y0);
            p01 = copy.At(x0, y1);
            p11 = copy.At(x1, y1);
        }
        for (int c = 0; c < 3; ++c) {
            const std::uint32_t top = p00[c] * (256 - ax) + p10[c] * ax;
            const std::uint32_t bottom = p01[c] * (256 - ax) + p11[c] * ax;
            px[c] = static_cast<BYTE>((top * (256 - ay) + bottom * ay + 32768) >> 16);
        }
    };
    if (registration.tone) {
        // Through the copy's tone: each corner's level in linear light, then
        // the light's correction at the point.
        const ToneMap& tone = *registration.tone;
        ParallelFor(height, 16, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t j = begin; j < end; ++j) {
                BYTE* row = out.data() + 3 * static_cast<std::size_t>(j) * static_cast<std::size_t>(width);
                // The light taken every 8 frame pixels, as it changes little.
                float light[3] = {1, 1, 1};
                // Eight behind the first pixel, so that the first one inside the copy always
                // fetches its light. Pixels outside skip the fetch, and after a gap of 8 or more
                // the next one inside renews it.
                LONG lightAt = -8;
                for (LONG i = 0; i < width; ++i) {
                    double cx, cy;
                    if (registration.local) {
                        registration.local->Apply(i, static_cast<double>(j), cx, cy);
                    } else {
                        cx = m.a[0][0] * i + m.a[0][1] * static_cast<double>(j) + m.t[0];
                        cy = m.a[1][0] * i + m.a[1][1] * static_cast<double>(j) + m.t[1];
                    }
                    BYTE* px = row + 3 * static_cast<std::size_t>(i);
                    if (!(cx >= -0.5 && cy >= -0.5 && cx <= cw - 0.5 && cy <= ch - 0.5)) {
                        px[0] = px[1] = px[2] = 255;
                        continue;
                    }
                    const LONG fx = static_cast<LONG>(cx + 1.0) - 1;
                    const LONG fy = static_cast<LONG>(cy + 1.0) - 1;
                    const auto ax = static_cast<float>(cx - fx), ay = static_cast<float>(cy - fy);
                    const LONG x0 = std::max<LONG>(fx, 0), x1 = std::min<LONG>(fx + 1, cw - 1);
                    const LONG y0 = std::max<LONG>(fy, 0), y1 = std::min<LONG>(fy + 1, ch - 1);
                    const std::uint8_t* p00 = copy.At(x0, y0);
                    const std::uint8_t* p10 = copy.At(x1, y0);
                    const std::uint8_t* p01 = copy.At(x0, y1);
                    const std::uint8_t* p11 = copy.At(x1, y1);
                    if (i - lightAt >= 8) {
                        tone.Light(cx, cy, light);
                        lightAt = i;
                    }
                    for (std::size_t c = 0; c < 3; ++c) {
                        const auto& lin = tone.linear[c];
                        // The levels are mixed after the lookup because Level corrects light: a
                        // mean of sRGB levels isn't the mean of their light, and edges between ink
                        // and paper would come out too dark.
                        const float top = lin[p00[c]] + ax * (lin[p10[c]] - lin[p00[c]]);
                        const float bottom = lin[p01[c]] + ax * (lin[p11[c]] - lin[p01[c]]);
                        px[c] = static_cast<BYTE>(tone.Level(static_cast<int>(c), top + ay * (bottom - top), light[c]) + 0.5f);
                    }
                }
            }
        });
        return out;
    }
    if (registration.local) {
        const LocalMap& local = *registration.local;
        ParallelFor(height, 16, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t j = begin; j < end; ++j) {
                BYTE* row = out.data() + 3 * static_cast<std::size_t>(j) * static_cast<std::size_t>(width);
                for (LONG i = 0; i < width; ++i) {
                    double cx, cy;
                    local.Apply(i, static_cast<double>(j), cx, cy);
                    sample(cx, cy, row + 3 * static_cast<std::size_t>(i));
                }
            }
        });
        return out;
    }
    // Steps along the row by the map's first column, as an affine map allows. A local map has no
    // constant step and so is applied pixel by pixel above.
    ParallelFor(height, 16, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t j = begin; j < end; ++j) {
            BYTE* row = out.data() + 3 * static_cast<std::size_t>(j) * static_cast<std::size_t>(width);
            const double y = static_cast<double>(j);
            double cx = m.a[0][1] * y + m.t[0];
            double cy = m.a[1][1] * y + m.t[1];
            for (LONG i = 0; i < width; ++i, cx += m.a[0][0], cy += m.a[1][0]) sample(cx, cy, row + 3 * static_cast<std::size_t>(i));
        }
    });
    return out;
}

double ScoreCandidate(const RegisteredDecode& candidate, const RegisterTarget& target) {
    return ScoreDecode(candidate.plane, candidate.folded, candidate.errors, candidate.gridContrast, target);
}

// Uses the strongest knowledge the target offers. With a known mark it is the share of bits that
// agree, or 0 if no comparison was possible; with a fold, the folded evidence's total size over
// the blocks' own, so 600 against 1000 gives 0.6; otherwise the grid contrast, where 4 gives 0.75.
// The three scales aren't comparable, so scores should be compared only between candidates of one
// target.
double ScoreDecode(const DecodedPlane& plane, const std::optional<FoldedPlane>& folded,
                   const std::optional<MarkErrors>& errors, double gridContrast, const RegisterTarget& target) {
    if (target.markPlane != nullptr) return errors ? 1.0 - errors->bitErrorRate : 0.0;
    if (folded) {
        std::int64_t together = 0;
        for (const std::int64_t e : folded->evidence) together += e < 0 ? -e : e;
        std::int64_t blocks = 0;
        for (const std::int32_t e : plane.evidence) blocks += std::abs(e);
        return blocks > 0 ? static_cast<double>(together) / static_cast<double>(blocks) : 0.0;
    }
    return gridContrast > 1 ? 1.0 - 1.0 / gridContrast : 0.0;
}

// How far the strongest grid position stands out from the runner-up: 1200 against 800 gives 1.5. A
// tie gives 1, as does a set with nothing above 0; a lone positive strength gives 1e9 in place of
// a division by zero.
double GridContrast(const std::array<std::int64_t, 16>& strengths) {
    std::int64_t best = 0, second = 0;
    for (const std::int64_t s : strengths) {
        if (s > best) {
            second = best;
            best = s;
        } else if (s > second) {
            second = s;
        }
    }
    if (best <= 0) return 1.0;
    return second > 0 ? static_cast<double>(best) / static_cast<double>(second) : 1e9;
}

// The first of equal scores wins, so the order in which candidates were found breaks ties. An
// empty list also gives 0, so the caller must check for one.
std::size_t ChooseCandidate(const std::vector<RegisteredDecode>& candidates) {
    std::size_t best = 0;
    for (std::size_t k = 1; k < candidates.size(); ++k) {
        if (candidates[k].score > candidates[best].score) best = k;
    }
    return best;
}

// Takes one registration from pixels to a score. If the frame can't be resampled, the plane comes
// back empty, which is how RegisterAndDecode knows to drop it.
RegisteredDecode DecodeRegistered(RgbView copy, const Registration& registration, const RegisterTarget& target) {
    RegisteredDecode decoded;
    decoded.registration = registration;
    {
        const std::vector<BYTE> raster = ResampleRegistered(copy, registration);
        if (raster.empty()) return decoded;
        std::array<std::int64_t, 16> strengths{};
        const RgbView view = RgbView::Packed(raster.data(), registration.width, registration.height);
        decoded.plane = DecodeBlocks(view, &strengths);
        decoded.gridContrast = GridContrast(strengths);
        // Must come before the folding, which reads the evidence changed here. The condition has
        // to match the one in RegisterAndDecode that counts an extra try.
        if (registration.local && registration.tone) RephaseTiles(view, decoded.plane);
    }
    if (target.markPlane != nullptr) {
        decoded.folded = FoldPlaneToMark(decoded.plane, target.markPlane, target.markWidth, target.markHeight);
        // The comparison needs the folded plane, so a fold that fails leaves errors unset and the
        // score at 0.
        if (decoded.folded) decoded.errors = CompareWithMark(decoded.plane, *decoded.folded, target.markPlane);
    } else if (target.foldWidth > 0 && target.foldHeight > 0) {
        decoded.folded = FoldPlane(decoded.plane, target.foldWidth, target.foldHeight);
    }
    decoded.score = ScoreCandidate(decoded, target);
    return decoded;
}

// The number of chances the search had to hit on something by luck, for weighing a result. Each
// factor counts as at least 1, and the product is taken in doubles so that it can't overflow: 8
// orientations, 3 candidates and 2 lattices give 48.
double RegistrationTries(const RegisterDecodeResult& result) {
    return std::max(1.0, static_cast<double>(std::max(result.orientationsSearched, 1)) *
                             static_cast<double>(std::max<std::size_t>(result.candidatesFound, 1)) *
                             static_cast<double>(std::max(result.latticesSearched, 1)));
}

RegisterDecodeResult RegisterAndDecode(RgbView copy, const RegisterTarget& target, std::int32_t window) {
    RegisterDecodeResult result;
    // A print's photo or scan is searched through its tone map first, and
    // as it is only when that gives nothing good enough: every candidate of
    // both searches counts as a try.
    const bool printed = LooksPrinted(copy);
    bool enough = false;
    // A copy that doesn't look printed starts at pass 1 and gets a single search. The second pass
    // is skipped once a candidate meets the target's stopping rule.
    for (int pass = printed ? 0 : 1; pass < 2 && !enough; ++pass) {
        if (pass == 1 && result.candidates.size() > 1) {
            // Of the tone map's candidates, none good enough, only the best
            // is kept beside the others: the planes held stay those of one
            // search (the memory budget counts on it).
            const std::size_t best = ChooseCandidate(result.candidates);
            RegisteredDecode kept = std::move(result.candidates[best]);
            result.candidates.clear();
            result.candidates.push_back(std::move(kept));
        }
        const RegisterResult found = FindRegistrationsIn(copy, target, window, pass == 0);
        // Once a pass has found something, a later pass can't overwrite that status.
        if (result.status != RegisterStatus::Found) result.status = found.status;
        // The larger of the two passes' counts is kept, while the candidates found are added up;
        // RegistrationTries multiplies them afterwards.
        result.orientationsSearched = std::max(result.orientationsSearched, found.orientationsSearched);
        result.latticesSearched = std::max(result.latticesSearched, found.latticesSearched);
        if (result.lineStrengthDb == 0) result.lineStrengthDb = found.lineStrengthDb;
        // A photo's local map is read twice over (its tiles moved a column
        // either way where that votes clearly higher): one more try each.
        result.candidatesFound += found.candidates.size();
        for (const Registration& registration : found.candidates) if (registration.local && registration.tone) ++result.candidatesFound;
        for (const Registration& registration : found.candidates) {
            RegisteredDecode decoded = DecodeRegistered(copy, registration, target);
            // A candidate that gave no plane is left out of the results but stays in the count of
            // tries.
            if (decoded.plane.evidence.empty()) continue;
            // Either rule ends the search: a known mark matched within stopAtErrors, which a
            // negative value turns off, or the caller's own test of the plane, if it set one. It
            // is evaluated before decoded is moved into the list.
            enough = (target.markPlane != nullptr && target.stopAtErrors >= 0 && decoded.errors &&
                      decoded.errors->bitErrorRate <= target.stopAtErrors) ||
                     (target.stopWhen && target.stopWhen(decoded.plane));
            result.candidates.push_back(std::move(decoded));
            if (enough) break;
        }
    }
    // Registrations were found but none yielded a plane, so the status must not promise a result.
    if (result.candidates.empty() && result.status == RegisterStatus::Found) result.status = RegisterStatus::TooLarge;
    // Chosen by score over all candidates kept, so it needn't be the one that ended the search.
    // chosen has a meaning only when the list isn't empty.
    if (!result.candidates.empty()) result.chosen = ChooseCandidate(result.candidates);
    return result;
}
