#pragma once

// Pieces of the registration shared by its two sources (Registration.cpp:
// spectrum, lattice and search; RegistrationResample.cpp: sampling and the
// decoded candidates). Not for use elsewhere.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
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

// A value taken mod 4 into (-2, 2].
double Unwrap(double value);

// The frame moved so that a block starts at its (0, 0): frame pixel x of the
// new map is frame pixel x + shift of the old one.
AffineMap Shifted(const AffineMap& map, double sx, double sy);

// The side of a square search region that fits the frame.
LONG SearchSide(LONG width, LONG height, LONG wanted);

// The best shift of the embedding grid in one region of a frame (side x side
// frame pixels from (x0, y0)): where a block starts, in frame pixels mod 4
// (unwrapped into (-2, 2]), and the vote there. The region is resampled at
// `steps` shifts a pixel each way (4: quarters; 2: halves, 4 times less
// work) around its best whole-pixel grid offset, and the vote's vertex taken.
struct RegionShift {
    double x = 0;
    double y = 0;
    double vote = 0;
};
RegionShift SearchRegion(const GreyCopy& copy, const AffineMap& map, LONG x0, LONG y0, LONG side, int steps = 4);

// Widening rings of regions over the frame; after each, the affine
// correction that the regions' shifts (unwrapped against the last fit, which
// predicts 0 everywhere) ask for, fitted by least squares weighted by the
// vote. residual: the last ring's RMS from its fit, in frame pixels.
struct Refined {
    AffineMap map;
    double residual = 0;
};
Refined Refine(const GreyCopy& copy, AffineMap map, LONG width, LONG height);

// The affine map that a local map is near (x, y).
AffineMap Linearised(const LocalMap& map, double x, double y);

// A map that varies over the frame, from a start that holds at its centre:
// the grid's shift in regions all over the frame, taken from the centre out
// (each predicted by the fit so far, so the 4-pixel period does not wrap), a
// perspective fitted to the regions that carry the halftone by reweighted
// least squares, and what it leaves on a mesh. Empty for a frame too small
// for a few regions each way.
struct LocalFit {
    LocalMap map;
    AffineMap linear;    // at the frame's centre
    double residual = 0;  // the regions' RMS miss from the perspective, frame pixels
    double worst = 0;
};
// The copy's own lattice near copy point (x, y), as the linear part of the
// map there, from a prediction of it; false where no halftone shows.
using Jacobian = std::array<std::array<double, 2>, 2>;
using LocalLattice = std::function<bool(double x, double y, const Jacobian& predicted, Jacobian& measured)>;
std::optional<LocalFit> FitLocal(const GreyCopy& copy, const AffineMap& start, LONG width, LONG height,
                                 const LocalLattice& localLattice);

}  // namespace registration
