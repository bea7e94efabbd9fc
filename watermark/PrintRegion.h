#pragma once

// The print inside a registered copy: a photo's frame holds the page and
// what lies around it (a table, a hand, another picture), and only the
// picture itself carries the halftone. Once the copy is registered, the
// picture is an upright rectangle of the registered frame whose blocks vote
// far above the rest: the paper's white margin votes nothing, and a table,
// blurred by the lens and seen off the embedding's grid, little.
//
// FindPrintRect takes the blocks whose |evidence| stands above a tenth of
// the strong end of the frame's (its 90th percentile), keeps those with
// that much around them (a 5 x 5 majority, which a page edge's thin line
// does not reach), joins the parts of at least a quarter of the largest's
// size into one bounding box, and moves each of its sides to where the
// share of such blocks along it falls below half the inside's. Its sides
// lie on the block grid: the picture's own blocks start at its top-left
// corner, so the top and left edges are where the picture's are; the right
// and bottom ones may lie up to 3 pixels out when the picture's size is no
// multiple of 4.

#include <array>
#include <optional>

#include "watermark/Decode.h"
#include "watermark/Registration.h"

// The picture's edges in frame pixels (pixel centres at whole coordinates,
// so a picture whose first pixel is frame pixel 0 has its left edge at
// -0.5), the blocks they hold (columns firstColumn..lastColumn and rows
// firstRow..lastRow of the plane), and whether the blocks outside hold so
// little halftone that the rest of the frame is evidently not the picture
// (`apart`: a print within a larger photo, not a picture with quiet parts).
struct PrintRect {
    double left = 0;
    double top = 0;
    double right = 0;
    double bottom = 0;
    LONG firstColumn = 0;
    LONG lastColumn = 0;
    LONG firstRow = 0;
    LONG lastRow = 0;
    bool apart = false;
};

// Empty when no part of at least 16 blocks carries the halftone.
std::optional<PrintRect> FindPrintRect(const DecodedPlane& plane);

// Every block outside the rectangle set to unknown (evidence 0).
void KeepPrintBlocks(DecodedPlane& plane, const PrintRect& rect);

// The print inside a registered copy: the rectangle, its corners mapped
// through the registration (its local map when it has one) into the copy,
// in copy pixels (pixel centres at whole coordinates), in the picture's own
// order: top-left, top-right, bottom-right, bottom-left; and the share of
// the copy's area (copyWidth x copyHeight) inside them.
struct PrintRegion {
    PrintRect rect;
    std::array<std::array<double, 2>, 4> corners{};
    double coverage = 0;  // 0..1
};

PrintRegion PlacePrint(const PrintRect& rect, const Registration& registration, LONG copyWidth, LONG copyHeight);
