#pragma once

// Registration: finding the 4 x 4 halftone grid in a copy that was rescaled,
// rotated, flipped, or printed and scanned, and resampling the copy back onto
// the embedding's pixel grid, where the decoder (watermark/Decode.h) reads it.
//
// The halftone carries its own pilot lines. Bit 1 only swaps the matrix's
// columns in pairs, so every row of a block holds the same thresholds under
// both bits: the frequencies that depend on rows only, (0, 1/4) and
// (0, 1/2) in the embedding's pixels ((horizontal, vertical) cycles per
// pixel), are the same whatever the mark, and (+-1/4, 1/4) stand high too,
// though they carry part of the bits. In a copy x' = A x + t they sit at
// A^-T k. The steps:
//   1. the power spectrum of a central window of the copy's grey levels
//      (Hann window, mean removed, divided by its median over each ring of
//      equal radius, since a picture's own spectrum falls off with the
//      frequency and the lines do not); a wider window for an enlarged copy;
//   2. the lattice: every strong peak is tried as each pilot line, and the
//      lattice whose three period-4 lines stand highest is kept, then the
//      coarsest the lines allow (one at half the scale hits every other line);
//   3. the map: the lines located to a small part of a bin (the Hann
//      window's neighbour ratio, in a window twice as wide), and fitted by
//      least squares twice, as an affine map over all of them and as a
//      rotation and scale over the vertical ones alone; the fit whose
//      orientations vote higher is kept;
//   4. the orientation: the 8 rotations and flips of a central region, each
//      resampled at shifts of half a pixel around its best whole-pixel grid
//      offset and scored by the decoder's vote (mean |evidence| per block).
//      The lattice tells a quarter turn, not a turn by 180 degrees or a
//      flip; with a mark (or a fold size) the orientations that keep the
//      lattice's axes (and any voting higher) are decided by the mark's
//      agreement on a central crop, else by the vote;
//   5. refinement: widening rings of regions, each region's shift found the
//      same way and unwrapped (mod the 4-pixel period) against the last fit,
//      and an affine correction fitted to them after every ring, so slowly
//      varying distortion is followed.
//   6. the scale's ambiguity: the lattice's harmonics and near lattices (2,
//      1/2, 3, 1/3, 3/2, 2/3, 4/3, 3/4, 6/5, 5/6 times the scale, and
//      2 s / (4 s - 1), where the aliased 2-pixel line of a copy below 1 x
//      sits), and a lattice allowed a stretch and a shear (two peaks taken as
//      two period-4 lines), each fitted as in 3 and become frames; the frame
//      whose central region votes highest is kept (the vote, which knows
//      nothing of a mark, adds no try); on a large copy whose kept frame
//      reads poorly, every orientation and the next frames by vote are
//      judged by the target too, each frame so judged one more try, and the
//      spectrum's own frame, as it was judged before, still gives its
//      candidates after those of a frame preferred to it;
//   7. the map that varies over the copy (LocalMap): regions over the whole
//      frame, ring by ring from the centre, each read along its own lattice
//      (the pilot lines of a window around it) and placed from its neighbour
//      inside, its shift taken mod 2 (the vote cannot tell 2 pixels); a
//      perspective fitted to them by reweighted least squares (Tukey), and
//      what it leaves, beyond the regions' own noise, on a coarse mesh;
//   8. a print's photo or scan (no pixel of full ink at its centre) is
//      searched first through its tone map (ToneMap: linear light, the
//      paper's white per cell, the ink's black), where the decoder's count
//      of a block's lit pixels survives a blur, and its local map is fitted
//      otherwise: each ring's regions predicted by the map fitted to the
//      rings inside (a half ring first), read across mod 1 by the vote (a
//      block moved by a column reads nearly as strongly) and down mod 2 by
//      the phase of the pilot (0, 1/2) line, which is the same under both
//      bits and at every grey level; the map a perspective behind a lens's
//      radial distortion about the copy's centre, fitted to the regions'
//      places and their own lattices (which tell a change of scale long
//      before the places do); the plane read along it is read again tile
//      by tile a column either way, where that votes clearly higher. The
//      lattice turned by 45 degrees at sqrt(2) or 1 / sqrt(2) the scale is
//      a frame too (the mosaic leaves lines where the coarser one's stand).
//      Only when that gives nothing good enough is the copy searched as it is.
// The candidates kept are the lattice-only map (the fit and the central
// shift, to a quarter pixel) and the refined one, for the best orientation
// and, when close, the runner-up's, and the local map of the best one. A flip left-right of the halftone is bit
// 1 moved by two columns, so those two always vote alike and only a mark
// tells them apart.
//
// Limits: below about 0.8 x the (1/4, 1/4) lines pass the copy's Nyquist
// frequency; a copy whose total blur is beyond about 0.8 picture pixels has
// lost the 2-pixel detail the vote reads; a logo of large patches over a
// ramp biases the lines' places (the ramp switches the pilots on and off,
// the logo puts lines of the bits beside them), which a downscale to 0.8 or
// a turn of 0.5 degrees does not survive.
//
// Every function takes any raster and never crashes on one; sizes that would
// exceed the limits below are refused before anything is allocated.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "image/BitmapRecords.h"
#include "image/RasterView.h"
#include "watermark/Decode.h"

// The 8 ways a picture can be turned or mirrored, named by what the copy is
// relative to the original (turns are clockwise as the picture is viewed).
enum class Orientation : int {
    Identity,
    Rotate90,
    Rotate180,
    Rotate270,
    FlipLeftRight,
    FlipTopBottom,
    Transpose,   // mirrored about the top-left to bottom-right diagonal
    Transverse,  // mirrored about the other diagonal
};
inline constexpr int kOrientations = 8;

// "identity", "rotate-90", "rotate-180", "rotate-270", "flip-left-right",
// "flip-top-bottom", "transpose", "transverse".
const char* OrientationName(Orientation orientation);

// copy pixel (X, Y) = a * (x, y) + t for registered pixel (x, y); pixel
// centres at whole coordinates.
struct AffineMap {
    std::array<std::array<double, 2>, 2> a{{{1, 0}, {0, 1}}};
    std::array<double, 2> t{0, 0};
};

// What a registration found, for people. The linear part of the map is
// taken as (orientation's turn or flip) after scale * rotation(angle) *
// [[sqrt(anisotropy), 0], [0, 1 / sqrt(anisotropy)]] * [[1, shear], [0, 1]],
// with the angle in (-45, 45] degrees.
struct RegistrationFigures {
    double scale = 1;         // copy pixels per embedding pixel (square root of the area ratio)
    double angleDegrees = 0;  // clockwise as the picture is viewed (y runs down), as the turns
    double anisotropy = 1;    // horizontal over vertical scale
    double shear = 0;         // horizontal shift per vertical embedding pixel
    Orientation orientation = Orientation::Identity;
    std::array<double, 2> translation{0, 0};  // where registered pixel (0, 0) lies in the copy
};

RegistrationFigures Decompose(const AffineMap& map);

// A map that varies over the copy: frame pixel p goes to copy pixel
// L(h (p + mesh(p))) (homogeneous, so a perspective), where mesh(p) is the
// displacement at the nodes of a coarse grid (every `meshStep` frame pixels
// from (0, 0), meshColumns x meshRows nodes, row-major), interpolated
// bilinearly and held at the outer nodes beyond them; an empty mesh is 0.
// L is a camera lens's radial distortion about `lensCentre` (a photo's
// centre): c + (q - c) (1 + k2 r^2 + k4 r^4), r = |q - c| / lensRadius;
// 0 and 0 are none.
struct LocalMap {
    std::array<std::array<double, 3>, 3> h{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    std::array<double, 2> lensCentre{0, 0};
    double lensRadius = 1;
    double k2 = 0;
    double k4 = 0;
    LONG meshStep = 0;
    LONG meshColumns = 0;
    LONG meshRows = 0;
    std::vector<float> meshX;
    std::vector<float> meshY;
    void Apply(double x, double y, double& cx, double& cy) const;
};

// The copy's levels as the decoder wants them. A photo records light
// through a tone curve, with the paper's white and the ink's black well
// inside 0..255 and lit unevenly; the decoder counts a block's lit pixels
// from its mean, which a blur keeps only in linear light. Each channel is
// taken back to linear light (sRGB's curve), divided by the light falling
// there (a coarse grid of the paper's white, `cell` copy pixels a side,
// bilinear between the cells' centres) and stretched so that ink reads 0
// and paper 255.
struct ToneMap {
    std::array<std::array<float, 256>, 3> linear{};  // each channel's level in linear light
    std::array<float, 3> black{};                    // the ink's part of the paper's white, per channel
    LONG cell = 0;
    LONG columns = 0;
    LONG rows = 0;
    std::vector<float> white;  // columns * rows * 3: the paper's white per cell and channel, in linear light
    // The paper's white of each channel at copy point (x, y).
    void Light(double x, double y, float white[3]) const;
    // A channel's level, 0..255, for its linear value under that white.
    float Level(int channel, float linearValue, float paper) const {
        const float b = black[static_cast<std::size_t>(channel)];
        const float v = (linearValue / (paper > 1e-4f ? paper : 1e-4f) - b) / (1 - b > 1e-3f ? 1 - b : 1e-3f);
        return v <= 0 ? 0.0f : v >= 1 ? 255.0f : 255.0f * v;
    }
    // Both at once.
    float Apply(int channel, float linearValue, double x, double y) const;
};

// What model a registration's map is: "affine" (the map alone),
// "projective" (a local map without a mesh) or "mesh".
enum class RegistrationModel { Affine, Projective, Mesh };
const char* RegistrationModelName(RegistrationModel model);

struct Registration {
    AffineMap map;  // with a local map: its linearisation at the frame's centre
    // When set, the copy is read along it instead of `map`.
    std::optional<LocalMap> local;
    // When set, the copy's levels are read through it (a photo's).
    std::shared_ptr<const ToneMap> tone;
    LONG width = 0;   // the registered frame: the copy's bounding box mapped back
    LONG height = 0;
    bool refined = false;      // false: the spectrum's lattice and the central shift only
    double vote = 0;           // the central region's mean |evidence| per block at the map
    double lineStrengthDb = 0;  // the pilot lines over their ring's median power, in dB (median of the lines)
    double residualPixels = 0;  // RMS of the last ring's region shifts from the fit, in embedding pixels
    double worstResidualPixels = 0;  // the largest region's, with a local map
    RegistrationFigures Figures() const { return Decompose(map); }
    RegistrationModel Model() const {
        return !local ? RegistrationModel::Affine : local->meshX.empty() ? RegistrationModel::Projective : RegistrationModel::Mesh;
    }
};

enum class RegisterStatus {
    Found,
    TooSmall,   // a side below kMinRegisterSide
    TooLarge,   // the copy or the frame it maps back to exceeds the limits
    NoLattice,  // no halftone lattice in the spectrum
};

// The spectrum's window side by default: the lines stand some 35 dB above
// their ring even at 256, the fit is refined by the vote afterwards, and the
// FFT stage then costs about a conversion of the picture.
inline constexpr std::int32_t kRegisterWindow = 256;

// Copies smaller than this a side are not searched: too few lines and blocks.
inline constexpr LONG kMinRegisterSide = 64;
// The largest copy taken (its grey levels are held), and the largest frame
// resampled (3 bytes a pixel, and that once per candidate decoded).
inline constexpr std::int64_t kMaxRegisterCopyPixels = std::int64_t{1} << 28;
inline constexpr std::int64_t kMaxRegisterFramePixels = std::int64_t{1} << 28;

// The least scale a copy is searched at: below about 0.6 x the copy's
// Nyquist frequency lies under the halftone's period-4 detail, which is gone.
inline constexpr double kLeastRegisterScale = 0.6;

struct RegisterResult {
    RegisterStatus status = RegisterStatus::NoLattice;
    // Best guess first: the refined map of the strongest orientation, then
    // its lattice-only map, then the runner-up orientation's (when close).
    std::vector<Registration> candidates;
    int orientationsSearched = 0;  // 8 when a lattice was found
    // The frames (of the spectrum's lattice, its harmonics and near lattices,
    // and the lattice allowed a stretch) the target judged: each one more
    // try. Those chosen among by the vote alone, which is blind to the mark,
    // add none.
    int latticesSearched = 0;
    // The spectrum's figures, also when no lattice was found.
    double lineStrengthDb = 0;
};

// What the decoded candidates are compared by.
struct RegisterTarget {
    // The mark's own bit plane (markWidth * markHeight cells), or null.
    const BYTE* markPlane = nullptr;
    LONG markWidth = 0;
    LONG markHeight = 0;
    // Without a mark: fold to this size to score tile agreement (0: none).
    LONG foldWidth = 0;
    LONG foldHeight = 0;
    // With a mark: RegisterAndDecode stops at the first candidate whose
    // folded bit-error rate is at most this (negative: decodes them all).
    double stopAtErrors = -1;
    // When set, RegisterAndDecode stops at the first candidate whose plane
    // this accepts (a text, which checks itself, once one reads).
    std::function<bool(const DecodedPlane&)> stopWhen = nullptr;
    // A caller's memory budget: frames above this many pixels are refused
    // (TooLarge) before anything is allocated for them.
    std::int64_t maxFramePixels = kMaxRegisterFramePixels;
};

// The geometry only. The orientations are ranked by the target's score
// (ScoreCandidate) of a central crop decoded at each, when the target has a
// mark or a fold size, else by the vote alone. window: the spectrum's side
// (a power of two, 64 to 2048; smaller copies use the largest that fits).
// std::bad_alloc when memory runs out.
RegisterResult FindRegistrations(RgbView copy, const RegisterTarget& target, std::int32_t window = kRegisterWindow);

// The copy resampled onto a registration's frame (bilinear, in 8-bit
// weights: the attack table reads as well as with a cubic; outside the copy
// white), a packed top-down raster of width * height pixels. Empty when the
// frame is empty or above kMaxRegisterFramePixels.
std::vector<BYTE> ResampleRegistered(RgbView copy, const Registration& registration);

struct RegisteredDecode {
    Registration registration;
    DecodedPlane plane;
    std::optional<FoldedPlane> folded;  // with a mark or a fold size
    std::optional<MarkErrors> errors;   // with a mark
    double gridContrast = 1;            // GridContrast of its grid offset search
    double score = 0;                   // ScoreCandidate's
};

// How well one decoded candidate reads; larger is better. With a mark:
// 1 - folded bit-error rate; with a fold size: the tiles' agreement (the
// folded |evidence| over the summed |evidence| of the blocks); else the
// blind confidence, 1 - 1 / GridContrast: how far the grid the decode was
// read on stands out. All in 0..1.
double ScoreCandidate(const RegisteredDecode& candidate, const RegisterTarget& target);
// The same for any decode (the plain one too, to compare with).
double ScoreDecode(const DecodedPlane& plane, const std::optional<FoldedPlane>& folded,
                   const std::optional<MarkErrors>& errors, double gridContrast, const RegisterTarget& target);

// How far the best of the 16 grid offsets' votes (FindGridOffset's
// strengths) stands above the second: at least about 1.4 for a copy on the
// embedding's own grid, even after JPEG at quality 30, blur or noise; near
// 1 for a rescaled or rotated one, or a picture without a mark.
double GridContrast(const std::array<std::int64_t, 16>& strengths);
// Below this contrast, a copy without a mark to compare with is registered.
inline constexpr double kGridFoundContrast = 1.3;
// The index of the candidate to report (the highest score; ties to the
// earlier). candidates must not be empty.
std::size_t ChooseCandidate(const std::vector<RegisteredDecode>& candidates);

// The spectrum stage alone (the central window's grey levels, the Hann
// window, the FFT, the whitening and the lattice search): the pilot lines'
// strength in dB, 0 when no lattice stands out or the copy is too small.
// For measuring that stage; FindRegistrations does the same on its way.
double MeasurePilotLines(RgbView copy, std::int32_t window = kRegisterWindow);

// One registration resampled, decoded (its own grid offset search
// included), folded and scored; an empty plane when the frame is refused.
RegisteredDecode DecodeRegistered(RgbView copy, const Registration& registration, const RegisterTarget& target);

struct RegisterDecodeResult {
    RegisterStatus status = RegisterStatus::NoLattice;
    // Those decoded, in FindRegistrations' order (all of them, unless the
    // target's stopAtErrors ended the search early).
    std::vector<RegisteredDecode> candidates;
    std::size_t candidatesFound = 0;  // how many FindRegistrations gave
    std::size_t chosen = 0;                    // valid when candidates is not empty
    int orientationsSearched = 0;
    int latticesSearched = 0;
    double lineStrengthDb = 0;
};

// How many alignments a registration chose its result among, for a
// false-alarm bound: every orientation searched times every candidate found
// (those an early stop left undecoded count too) times every lattice whose
// frames were judged; at least 1.
double RegistrationTries(const RegisterDecodeResult& result);

// FindRegistrations, then every candidate resampled, decoded (its own grid
// offset search included), folded and scored; the copy's pixels are held
// once per candidate at a time. std::bad_alloc when memory runs out.
RegisterDecodeResult RegisterAndDecode(RgbView copy, const RegisterTarget& target, std::int32_t window = kRegisterWindow);
