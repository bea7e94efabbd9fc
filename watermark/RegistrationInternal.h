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
// The same through a tone map: the mean of its three levels.
GreyCopy MakeGreyCopy(RgbView copy, const ToneMap& tone);

// FindRegistrations, its search on the copy's grey levels as they are, or
// (toned) through the copy's tone map, which every candidate then carries.
RegisterResult FindRegistrationsIn(RgbView copy, const RegisterTarget& target, std::int32_t window, bool toned);

// Whether a copy looks like a photo or a scan of a print rather than a
// picture resampled: its central part holds (nearly) no pixel of full ink,
// which a digital halftone keeps in plenty whatever filter rescaled it.
bool LooksPrinted(RgbView copy);

// A photo's tone map (see ToneMap): the paper's white per cell from its
// levels' 99th percentile where that stands near the brightest cells', the
// rest filled from their neighbours; the ink's black from the cells' 1st.
ToneMap MakeToneMap(RgbView copy);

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

// A plane read along a map that may miss by a pixel here and there: each
// tile of 16 x 16 blocks read again a column to the left and to the right,
// and the reading that votes clearly highest (the vote, blind to any mark)
// kept for its blocks.
void RephaseTiles(RgbView raster, DecodedPlane& plane);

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

// Where a pair of block rows starts, mod 2, in frame pixels: the phase of
// the pilot (0, 1/2) line in the copy around frame point (x, y) through the
// map, over a Hann window of `side` frame pixels. The vote hardly tells a
// half-pixel shift down (a block's rows differ little under the bits); the
// line, the same under both bits and at every grey level, does. False where
// the line does not stand out of its neighbourhood or the window leaves the copy.
bool PilotRowPhase(const GreyCopy& copy, const AffineMap& map, double x, double y, LONG side, double& row);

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
// photo: the copy is a print's photo (read through its tone map): the
// regions' places are then predicted by the map fitted to the rings inside
// (a half ring first), each read across mod 1 by the vote and down mod 2 by
// the pilot (0, 1/2) line, and the map is a perspective behind a lens's
// radial distortion, fitted to the regions' places and their own lattices.
std::optional<LocalFit> FitLocal(const GreyCopy& copy, const AffineMap& start, LONG width, LONG height,
                                 const LocalLattice& localLattice, bool photo = false);

}  // namespace registration
