#pragma once

// Pieces of the registration shared by its two sources (Registration.cpp:
// spectrum, lattice and search; RegistrationResample.cpp: sampling and the
// decoded candidates). Not for use elsewhere.

#include <cstdint>
#include <vector>

#include "image/BitmapRecords.h"
#include "image/RasterView.h"
#include "watermark/Registration.h"

namespace registration {

// The copy's grey levels, (R + G + B) / 3, packed.
struct GreyCopy {
    std::vector<BYTE> grey;
    LONG width = 0;
    LONG height = 0;
};

GreyCopy MakeGreyCopy(RgbView copy);

// The copy's grey level at (X, Y), bilinear; 255 outside.
float SampleGrey(const GreyCopy& copy, double x, double y);

// width x height registered pixels from frame pixel (x0 + qx, y0 + qy) on, each
// grey level written to all three channels of a packed RGB raster.
void ResampleGreyRegion(const GreyCopy& copy, const AffineMap& map, double x0, double y0, LONG width, LONG height,
                        BYTE* rgb);

// x = p * x' + o for the pixels of a frame turned by an orientation.
struct FrameTurn {
    int p[2][2];
    double o[2];
    LONG width;
    LONG height;
};
FrameTurn TurnOf(Orientation orientation, LONG width, LONG height);
// The map of the turned frame: a p, t + a o.
AffineMap Turned(const AffineMap& map, const FrameTurn& turn);
// The other way: the map of the frame before the turn.
AffineMap Unturned(const AffineMap& map, const FrameTurn& turn);

// Mean |evidence| per block of a decoded plane.
double MeanStrength(const DecodedPlane& plane);

}  // namespace registration
