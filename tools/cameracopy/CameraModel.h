#pragma once

// A phone camera's photo of a printed picture, as a model with every
// parameter written down: the print laid on a background (a table or another
// picture), seen in perspective through a lens with radial distortion,
// blurred by defocus and motion, lit unevenly and vignetted, recorded through
// a Bayer mosaic with shot and read noise, demosaiced, denoised, sharpened
// and written as JPEG. Deterministic for a given shot (the noise is seeded
// per row, so threads do not change it).
//
// Geometry: the page (the picture plus a white margin, in picture pixels,
// centred on 0) is turned in its own plane by `rollDegrees`, tilted by
// `tiltDegrees` about an axis in the page at `tiltAxisDegrees`, and seen by
// a pinhole camera of focal length `focal` camera pixels from a distance
// that gives `density` camera pixels per picture pixel at the page's centre.
// The page's centre lands at (`centreX`, `centreY`) of the frame, in frame
// fractions. The lens: a sensor point at normalised radius r (over half
// the frame's diagonal) sees the ideal point at (1 + k1 r^2) times its
// distance from the centre: k1 > 0 is barrel distortion, k1 < 0 pincushion.

#include <cstdint>
#include <string>
#include <vector>

namespace camera {

// A packed top-down RGB picture, 3 bytes a pixel.
struct Rgb {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

struct Shot {
    // The frame.
    int frameWidth = 2000;
    int frameHeight = 1500;
    // The print.
    double marginFraction = 0.06;  // white paper around the picture, of its longer side
    double inkSpread = 0.3;        // Gaussian sigma in picture pixels
    double paperWhite = 0.86;      // reflectance of the paper
    double inkBlack = 0.04;        // reflectance of full ink
    // The pose.
    double density = 2.0;  // camera pixels per picture pixel at the page's centre
    double rollDegrees = 0;
    double tiltDegrees = 0;
    double tiltAxisDegrees = 0;
    double focalOverWidth = 0.8;  // the focal length over the frame's width
    double centreX = 0.5;
    double centreY = 0.5;
    // The lens.
    double k1 = 0;              // radial distortion, see above
    double opticsSigma = 0.45;  // the lens's own blur, camera pixels
    double defocusRadius = 0;   // a disk, camera pixels
    double motionLength = 0;    // a line, camera pixels
    double motionDegrees = 0;
    // The light.
    double vignetting = 0.2;       // falloff at the frame's corner, 0..1
    double lightGradient = 0.1;    // linear falloff across the frame, 0..1
    double lightDegrees = 30;      // the direction it falls off toward
    double shadowDepth = 0;        // a soft shadow over part of the frame, 0..1
    double shadowOffset = 0.3;     // where its edge crosses, frame fraction from the centre
    double shadowDegrees = 120;
    double shadowSoftness = 0.08;  // the edge's width, frame fraction
    double exposure = 0.9;         // the paper's white lands at this part of full scale
    // The sensor.
    double fullWell = 5000;    // electrons at full scale
    double readNoise = 3;      // electrons
    // The phone's processing.
    double denoise = 0.6;      // 0..1: how much of a 3 x 3 edge-keeping smoothing is taken
    double chromaBlur = 1.0;   // box radius over the colour difference, pixels (0: none)
    double sharpenAmount = 0.6;
    double sharpenSigma = 1.0;
    int jpegQuality = 90;
    // The background.
    int backgroundKind = 0;     // 0: a wooden table, 1: the given background picture
    std::uint64_t seed = 1;
};

// The shots the attack table uses, drawn from seeded ranges:
//  Phone: 1.5-2.5 camera px per picture px, tilt up to 5 degrees, defocus
//   (up to 1 picture px radius) or motion (up to 2 picture px), light
//   falloff up to 30 %, the print covering 25-90 % of the frame on a table.
//  FlatSharp: 1.5-2.5, tilt up to 0.5 degrees, in focus, even light.
//  TiltedSharp: 1.2-3, tilt 5-10 degrees, in focus.
//  Any: the whole range: 1.2-3, tilt up to 10 degrees, any blur up to 1
//   picture pixel, JPEG 85-95.
enum class Preset { Phone, FlatSharp, TiltedSharp, Any };
Shot DrawShot(Preset preset, int pictureWidth, int pictureHeight, std::uint64_t seed);

// The photo of `picture` (sRGB) as the shot takes it, before JPEG.
// background: used when backgroundKind is 1 (stretched over the frame).
Rgb TakePhoto(const Rgb& picture, const Shot& shot, const Rgb* background = nullptr);

// Where the picture's four corners (outer edges of its corner pixels, top
// left, top right, bottom right, bottom left) land in the frame.
std::vector<double> PictureCorners(const Rgb& picture, const Shot& shot);

// The true map, for measuring a registration against it: where picture
// pixel (px, py) (pixel centres at whole numbers) lands in the frame, and
// the picture point a frame point sees (false where it sees no page).
void FramePointOf(const Shot& shot, int pictureWidth, int pictureHeight, double px, double py, double& fx, double& fy);
bool PicturePointOf(const Shot& shot, int pictureWidth, int pictureHeight, double fx, double fy, double& px, double& py);

// JPEG at the shot's quality, 4:2:0 as phones write it; false when it fails.
bool WriteJpeg(const std::string& path, const Rgb& photo, int quality);
// The same in memory.
std::vector<std::uint8_t> EncodeJpeg(const Rgb& photo, int quality);
// Back to pixels; false when it is not a JPEG.
bool DecodeJpeg(const std::vector<std::uint8_t>& bytes, Rgb& out);

// A deterministic source of numbers (not the standard distributions, whose
// results differ between libraries).
struct Random {
    std::uint64_t state;
    explicit Random(std::uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
    std::uint64_t Next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double Uniform() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }
    double Uniform(double lo, double hi) { return lo + (hi - lo) * Uniform(); }
    double Normal();
};

}  // namespace camera
