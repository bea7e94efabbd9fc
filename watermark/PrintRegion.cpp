/*
 * Finds the rectangle of 4-pixel blocks whose evidence is strong, blanks the blocks outside it,
 * and maps it into the copy. In FindPrintRect a threshold turns evidence into active flags, a 5 x
 * 5 count of those gives region, and region's connected parts give a first box, whose sides are
 * then settled on the active flags again through the same summed-area table. The resulting
 * PrintRect serves the other two functions: KeepPrintBlocks reads its block indices, PlacePrint
 * its pixel edges. ClipSide and Area work out PlacePrint's coverage.
 */
#include "watermark/PrintRegion.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// Frame pixel where block column (or row) i starts, for a grid offset d.
double BlockStart(LONG i, int d) {
    if (d == 0) return 4.0 * i;
    // With a nonzero offset, block 0 is the partial one of d pixels: for d = 3 the blocks start at
    // 0, 3, 7, 11.
    return i == 0 ? 0.0 : d + 4.0 * (i - 1);
}

// The part of a polygon inside x >= lo (axis 0) or the like, one side at a time.
using Polygon = std::vector<std::array<double, 2>>;
Polygon ClipSide(const Polygon& in, std::size_t axis, double limit, bool keepAbove) {
    Polygon out;
    const auto inside = [&](const std::array<double, 2>& p) { return keepAbove ? p[axis] >= limit : p[axis] <= limit; };
    for (std::size_t k = 0; k < in.size(); ++k) {
        const std::array<double, 2>& a = in[k];
        const std::array<double, 2>& b = in[(k + 1) % in.size()];
        if (inside(a)) out.push_back(a);
        if (inside(a) != inside(b)) {
            // The divisor cannot be zero here: one end is inside the limit and the other is not,
            // so their coordinates on this axis differ.
            const double t = (limit - a[axis]) / (b[axis] - a[axis]);
            out.push_back({a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1])});
        }
    }
    return out;
}

double Area(const Polygon& p) {
    double twice = 0;
    for (std::size_t k = 0; k < p.size(); ++k) {
        const std::array<double, 2>& a = p[k];
        const std::array<double, 2>& b = p[(k + 1) % p.size()];
        twice += a[0] * b[1] - b[0] * a[1];
    }
    // The signed sum depends on which way round the corners run, and a flipped copy reverses that,
    // hence the absolute value. An empty polygon gives 0.
    return std::abs(twice) / 2;
}

}  // namespace

std::optional<PrintRect> FindPrintRect(const DecodedPlane& plane) {
    const LONG columns = plane.blockColumns, rows = plane.blockRows;
    if (columns < 4 || rows < 4 || plane.evidence.size() != static_cast<std::size_t>(plane.Blocks())) return std::nullopt;
    const std::size_t count = plane.evidence.size();
    const auto at = [&](LONG i, LONG j) { return static_cast<std::size_t>(j) * static_cast<std::size_t>(columns) + static_cast<std::size_t>(i); };

    // The strong end of the frame's votes: the print's, when it fills a
    // tenth of the frame or more.
    std::int64_t threshold = 0;
    {
        std::vector<std::int64_t> sizes(count);
        // Widened before abs, since the most negative value of a narrower type has no positive
        // counterpart. The sizes are a separate vector because nth_element reorders it, while
        // evidence must keep its block order.
        for (std::size_t k = 0; k < count; ++k) sizes[k] = std::abs(std::int64_t{plane.evidence[k]});
        const auto p90 = sizes.begin() + static_cast<std::ptrdiff_t>(count * 9 / 10);
        std::nth_element(sizes.begin(), p90, sizes.end());
        // Whole-number division: a 90th percentile of 250 gives 25, so a block needs 26 to be
        // active, and one below 10 gives 0, which ends the search.
        threshold = *p90 / 10;
    }
    if (threshold <= 0) return std::nullopt;
    std::vector<BYTE> active(count);
    for (std::size_t k = 0; k < count; ++k) active[k] = std::abs(std::int64_t{plane.evidence[k]}) > threshold ? 1 : 0;

    // A 5 x 5 majority, from a summed-area table.
    const std::size_t sw = static_cast<std::size_t>(columns) + 1;
    // One extra row and column of zeros, so that entry (i + 1, j + 1) counts the active blocks in
    // columns 0..i and rows 0..j, and a box touching the frame's edge needs no special case.
    std::vector<std::int32_t> sum(sw * (static_cast<std::size_t>(rows) + 1), 0);
    for (LONG j = 0; j < rows; ++j)
        for (LONG i = 0; i < columns; ++i)
            sum[static_cast<std::size_t>(j + 1) * sw + static_cast<std::size_t>(i + 1)] =
                active[at(i, j)] + sum[static_cast<std::size_t>(j) * sw + static_cast<std::size_t>(i + 1)] +
                sum[static_cast<std::size_t>(j + 1) * sw + static_cast<std::size_t>(i)] - sum[static_cast<std::size_t>(j) * sw + static_cast<std::size_t>(i)];
    const auto boxSum = [&](LONG i0, LONG j0, LONG i1, LONG j1) {  // inclusive, clamped
        i0 = std::max<LONG>(i0, 0), j0 = std::max<LONG>(j0, 0), i1 = std::min(i1, columns - 1), j1 = std::min(j1, rows - 1);
        if (i0 > i1 || j0 > j1) return std::int64_t{0};
        const auto s = [&](LONG i, LONG j) { return std::int64_t{sum[static_cast<std::size_t>(j) * sw + static_cast<std::size_t>(i)]}; };
        return s(i1 + 1, j1 + 1) - s(i0, j1 + 1) - s(i1 + 1, j0) + s(i0, j0);
    };
    std::vector<BYTE> region(count);
    // The 13 stays the same where the box is cut off by the frame: a corner block sees only 9
    // blocks and can never pass. The sides may therefore move outwards again further down.
    for (LONG j = 0; j < rows; ++j)
        for (LONG i = 0; i < columns; ++i) region[at(i, j)] = boxSum(i - 2, j - 2, i + 2, j + 2) >= 13 ? 1 : 0;

    // Its connected parts (4-neighbours), and the bounding box of the large ones.
    struct Part {
        std::int64_t size = 0;
        LONG i0, j0, i1, j1;
    };
    std::vector<Part> parts;
    std::vector<std::int32_t> label(count, -1);
    std::vector<std::size_t> stack;
    for (std::size_t start = 0; start < count; ++start) {
        if (!region[start] || label[start] >= 0) continue;
        // The box starts inside out, so the first block taken from the stack sets all four sides.
        Part part{0, columns, rows, -1, -1};
        const auto id = static_cast<std::int32_t>(parts.size());
        // Blocks are labelled when pushed, not when popped, so none enters the stack twice and
        // size counts each once.
        label[start] = id;
        stack.push_back(start);
        while (!stack.empty()) {
            const std::size_t k = stack.back();
            stack.pop_back();
            const LONG i = static_cast<LONG>(k % static_cast<std::size_t>(columns)), j = static_cast<LONG>(k / static_cast<std::size_t>(columns));
            ++part.size;
            part.i0 = std::min(part.i0, i), part.i1 = std::max(part.i1, i);
            part.j0 = std::min(part.j0, j), part.j1 = std::max(part.j1, j);
            const LONG ni[4] = {i - 1, i + 1, i, i}, nj[4] = {j, j, j - 1, j + 1};
            for (int n = 0; n < 4; ++n) {
                // Must come before at(): column -1 would otherwise index the last block of the row
                // above.
                if (ni[n] < 0 || nj[n] < 0 || ni[n] >= columns || nj[n] >= rows) continue;
                const std::size_t q = at(ni[n], nj[n]);
                if (region[q] && label[q] < 0) {
                    label[q] = id;
                    stack.push_back(q);
                }
            }
        }
        parts.push_back(part);
    }
    std::int64_t largest = 0;
    for (const Part& p : parts) largest = std::max(largest, p.size);
    // Also catches the case of no parts at all, where largest is still 0.
    if (largest < 16) return std::nullopt;
    LONG i0 = columns, j0 = rows, i1 = -1, j1 = -1;
    for (const Part& p : parts) {
        // With a largest part of 400 blocks, one of 100 still widens the box and one of 99 does
        // not.
        if (4 * p.size < largest) continue;
        i0 = std::min(i0, p.i0), i1 = std::max(i1, p.i1), j0 = std::min(j0, p.j0), j1 = std::max(j1, p.j1);
    }

    // Each side to where the blocks along it that carry the halftone fall
    // below half the inside's share; the majority may have moved it by up
    // to two blocks either way.
    const auto columnShare = [&](LONG i) { return static_cast<double>(boxSum(i, j0, i, j1)) / (j1 - j0 + 1); };
    const auto rowShare = [&](LONG j) { return static_cast<double>(boxSum(i0, j, i1, j)) / (i1 - i0 + 1); };
    const double inside = static_cast<double>(boxSum(i0, j0, i1, j1)) / (static_cast<double>(i1 - i0 + 1) * (j1 - j0 + 1));
    const double half = inside / 2;
    // Each side starts up to two blocks outside the box and moves inwards: for i0 = 10, left
    // starts at 8 and stops at 12 at the latest.
    LONG left = std::max<LONG>(i0 - 2, 0), right = std::min(i1 + 2, columns - 1);
    LONG top = std::max<LONG>(j0 - 2, 0), bottom = std::min(j1 + 2, rows - 1);
    while (left < i0 + 2 && columnShare(left) < half) ++left;
    while (right > i1 - 2 && columnShare(right) < half) --right;
    while (top < j0 + 2 && rowShare(top) < half) ++top;
    while (bottom > j1 - 2 && rowShare(bottom) < half) --bottom;
    if (left >= right || top >= bottom) return std::nullopt;

    PrintRect rect;
    rect.firstColumn = left;
    rect.lastColumn = right;
    rect.firstRow = top;
    rect.lastRow = bottom;


    rect.left = BlockStart(left, plane.offset.dx) - 0.5;
    rect.top = BlockStart(top, plane.offset.dy) - 0.5;
    // The start of the block after the last one is the far edge. With dx = 3 and columns 2..5 the
    // edges are 6.5 and 22.5, four blocks of 4 pixels.
    rect.right = BlockStart(right + 1, plane.offset.dx) - 0.5;
    rect.bottom = BlockStart(bottom + 1, plane.offset.dy) - 0.5;
    // Outside it, the share of blocks that carry the halftone: a print
    // within a photo leaves next to none.
    const std::int64_t all = boxSum(0, 0, columns - 1, rows - 1);
    const std::int64_t in = boxSum(left, top, right, bottom);
    const std::int64_t outsideBlocks = static_cast<std::int64_t>(count) - std::int64_t{right - left + 1} * (bottom - top + 1);
    // With an inside share of 0.8 and 1000 blocks outside, fewer than 80 of those may be active. A
    // rectangle that fills the frame is never apart.
    rect.apart = outsideBlocks > 0 && static_cast<double>(all - in) < 0.1 * inside * static_cast<double>(outsideBlocks);
    return rect;
}

// Changes the plane in place. The rectangle's block indices are inclusive and must refer to this
// plane's grid.
void KeepPrintBlocks(DecodedPlane& plane, const PrintRect& rect) {
    for (LONG j = 0; j < plane.blockRows; ++j)
        for (LONG i = 0; i < plane.blockColumns; ++i)
            if (i < rect.firstColumn || i > rect.lastColumn || j < rect.firstRow || j > rect.lastRow)
                plane.evidence[static_cast<std::size_t>(j) * static_cast<std::size_t>(plane.blockColumns) + static_cast<std::size_t>(i)] = 0;
}

PrintRegion PlacePrint(const PrintRect& rect, const Registration& registration, LONG copyWidth, LONG copyHeight) {
    PrintRegion region;
    region.rect = rect;
    // The frame ends at its last pixel, whatever the blocks' grid.
    const double right = std::min(rect.right, registration.width - 0.5);
    const double bottom = std::min(rect.bottom, registration.height - 0.5);
    region.rect.right = right;
    region.rect.bottom = bottom;
    const double frame[4][2] = {{rect.left, rect.top}, {right, rect.top}, {right, bottom}, {rect.left, bottom}};
    for (std::size_t k = 0; k < 4; ++k) {
        const double x = frame[k][0], y = frame[k][1];
        double cx, cy;
        if (registration.local) {
            registration.local->Apply(x, y, cx, cy);
        } else {
            const AffineMap& m = registration.map;
            cx = m.a[0][0] * x + m.a[0][1] * y + m.t[0];
            cy = m.a[1][0] * x + m.a[1][1] * y + m.t[1];
        }
        region.corners[k] = {cx, cy};
    }
    const double area = static_cast<double>(copyWidth) * static_cast<double>(copyHeight);
    if (area > 0) {
        // Clipping works on a duplicate: region.corners keeps the mapped corners even where they
        // lie outside the copy.
        Polygon p(region.corners.begin(), region.corners.end());
        // The copy's area runs from -0.5 to its size less 0.5 on each axis. In a 100 x 100 copy, a
        // print of full height from x = -20.5 to 49.5 is cut to 50 pixels wide, a coverage of 0.5.
        p = ClipSide(p, 0, -0.5, true);
        p = ClipSide(p, 0, copyWidth - 0.5, false);
        p = ClipSide(p, 1, -0.5, true);
        p = ClipSide(p, 1, copyHeight - 0.5, false);
        region.coverage = std::clamp(Area(p) / area, 0.0, 1.0);
    }
    return region;
}
