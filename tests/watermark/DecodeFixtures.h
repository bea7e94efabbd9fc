/*
 * Builds synthetic pictures, embeds marks in them and degrades the result, so that a test knows
 * the right answer before it decodes. A test usually makes a cover and a mark, passes both to
 * Embedded, sends the marked picture through Crop, Blurred, Noisy or JpegCopy, and compares what
 * it decodes with MarkPlane or CoverPlane. Everything travels as a Picture by value or const
 * reference, so one marked picture can feed several kinds of damage. Randomness comes from
 * generators seeded by the caller, and the only outside state is the temporary folder of the JPEG
 * round trip.
 */
#pragma once

// Covers, marks and the damage done to a marked picture (lossy copies, blur,
// noise, crops), for the decoder's tests. Rasters are top-down RGB.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "image/Dib.h"
#include "image/RgbRaster.h"
#include "tests/image/BmpBuilder.h"
#include "watermark/BitPlane.h"
#include "watermark/Embed.h"

namespace decodetest {

using Bytes = std::vector<BYTE>;

// Rows follow each other without padding, so rgb must hold exactly 3 * width * height bytes; the
// default is a valid 0 x 0 picture.
struct Picture {
    LONG width = 0;
    LONG height = 0;
    Bytes rgb;

    // Points at the red byte, with green and blue after it. There is no range check, and the
    // pointer dies when rgb reallocates. The casts come first so that the product is formed in
    // size_t.
    BYTE* At(LONG x, LONG y) { return rgb.data() + 3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)); }
    const BYTE* At(LONG x, LONG y) const {
        return rgb.data() + 3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x));
    }
};

// Rounds to nearest, halves away from zero, and limits before narrowing: 254.5 gives 255, and 263
// gives 255 instead of wrapping to 7.
inline BYTE Clamp(double v) { return static_cast<BYTE>(std::clamp(std::lround(v), 0L, 255L)); }

inline Picture Make(LONG width, LONG height, const std::function<testbmp::Rgb(LONG, LONG)>& colour) {
    Picture p{width, height, Bytes(3 * static_cast<std::size_t>(width) * static_cast<std::size_t>(height))};
    for (LONG y = 0; y < height; ++y) {
        for (LONG x = 0; x < width; ++x) {
            // Called exactly once per pixel, row by row from the top. Callers that draw random
            // numbers in colour rely on this order for repeatable pictures.
            const testbmp::Rgb c = colour(x, y);
            BYTE* q = p.At(x, y);
            q[0] = c.r;
            q[1] = c.g;
            q[2] = c.b;
        }
    }
    return p;
}

// Smooth content with a little noise, as a photograph has.
enum class Scene {
    Gradient,    // ramps over the whole range, black and white corners included
    Waves,       // slow waves around mid-grey, different per channel
    Dark,        // mostly near black, some of it at or below 8
    Bright,      // mostly near white, some of it at or above 249
    Saturated,   // strong colours: one channel high, the others low
    Edges,       // flat shapes with sharp edges that cut through blocks
};

inline const char* SceneName(Scene s) {
    switch (s) {
        case Scene::Gradient: return "gradient";
        case Scene::Waves: return "waves";
        case Scene::Dark: return "dark";
        case Scene::Bright: return "bright";
        case Scene::Saturated: return "saturated";
        case Scene::Edges: return "edges";
    }
    return "?";
}

inline Picture Cover(Scene scene, LONG width, LONG height, unsigned seed, double noise = 3.0) {
    std::mt19937 random(seed);
    std::normal_distribution<double> jitter(0.0, noise);
    const double w = width;
    const double h = height;
    return Make(width, height, [&](LONG xi, LONG yi) {
        // Positions are fractions of the size, so a scene keeps its layout at any size. They stop
        // short of 1: at width 256 the last column is 255 / 256.
        const double x = xi / w;
        const double y = yi / h;
        double r = 0, g = 0, b = 0;
        switch (scene) {
            case Scene::Gradient:
                r = 255 * x;
                g = 255 * y;
                b = 255 * (1 - x) * (0.5 + 0.5 * y);
                break;
            case Scene::Waves:
                r = 128 + 90 * std::sin(6 * x + 2 * y);
                g = 120 + 80 * std::cos(5 * y - 3 * x);
                b = 135 + 70 * std::sin(4 * (x + y));
                break;
            case Scene::Dark:
                r = 40 * x + 12 * std::sin(7 * y);
                g = 30 * y + 4;
                b = 50 * x * y;
                break;
            case Scene::Bright:
                r = 255 - 40 * x;
                g = 255 - 30 * y - 8 * std::sin(5 * x);
                b = 250 - 50 * x * y;
                break;
            case Scene::Saturated:
                r = 200 + 40 * std::sin(4 * x);
                g = 30 + 25 * y;
                b = 60 * (1 - x);
                break;
            case Scene::Edges: {
                // 0.09 is 0.3 squared: a disc of radius 0.3 in fractions of the size, hence an
                // ellipse unless the picture is square. It overrides the slanted bands in red and
                // green, while blue follows the bands alone.
                const bool disc = (x - 0.4) * (x - 0.4) + (y - 0.5) * (y - 0.5) < 0.09;
                const bool band = std::fmod(3 * x + 2 * y, 1.0) < 0.37;
                r = disc ? 200 : band ? 60 : 150;
                g = disc ? 90 : band ? 170 : 40;
                b = band ? 230 : 110;
                break;
            }
        }
        // Without noise the generator is never drawn from, so the seed has no effect and the scene
        // comes out exactly. Cover8 needs this for its colour table.
        if (noise == 0) return testbmp::Rgb{Clamp(r), Clamp(g), Clamp(b)};
        return testbmp::Rgb{Clamp(r + jitter(random)), Clamp(g + jitter(random)), Clamp(b + jitter(random))};
    });
}

// The same scene through an 8-bit file: a 256-colour table along the scene's
// colours at the picture's diagonal, loaded and converted as the program does.
inline Picture Cover8(Scene scene, LONG width, LONG height, unsigned seed) {
    // A single row keeps y at 0, so entry k is the scene's colour at x = k / 256, y = 0.
    const Picture full = Cover(scene, 256, 1, seed, 0.0);
    testbmp::BmpFields s;
    s.width = width;
    s.height = height;
    s.bitCount = 8;
    // 256 entries of four bytes in the order blue, green, red, reserved; resize leaves the
    // reserved byte 0.
    s.colourTable.resize(1024);
    for (std::size_t k = 0; k < 256; ++k) {
        const BYTE* c = full.At(static_cast<LONG>(k), 0);
        s.colourTable[4 * k] = c[2];
        s.colourTable[4 * k + 1] = c[1];
        s.colourTable[4 * k + 2] = c[0];
    }
    std::mt19937 random(seed);
    s.pixels = testbmp::Rows8(width, height, [&](LONG x, LONG y) {
        // The index climbs from 0 at the top-left to 255 at the bottom-right, moved by -1, 0 or 1
        // at random. At 95 x 79 the last pixel gives 255 * 172 / 172 = 255, and Clamp holds a +1
        // there. Width and height must add up to more than 2.
        const double t = 255.0 * (x + y) / (width + height - 2) + static_cast<int>(random() % 3) - 1;
        return Clamp(t);
    });
    const Bytes file = testbmp::BuildBmp(s);
    DibImage image;
    EXPECT_EQ(LoadDibMemory(file.data(), file.size(), image), DibLoaded);
    Picture p{width, height, Bytes(3 * static_cast<std::size_t>(width) * static_cast<std::size_t>(height))};
    DibToRgb(image.pBits.get(), width, height, p.rgb.data());
    return p;
}

// A mark of black and white pixels with both bits in every row and column.
inline Picture Mark(LONG width, LONG height, unsigned seed) {
    std::mt19937 random(seed);
    return Make(width, height, [&](LONG x, LONG y) {
        // The inequality acts as an exclusive or: every third diagonal is white, and about a
        // quarter of the pixels are then flipped, which breaks the pattern's regular repeat.
        const bool white = ((x + y) % 3 == 0) != (random() % 4 == 0);
        const BYTE v = white ? 255 : 0;
        return testbmp::Rgb{v, v, v};
    });
}

// The mark's own bit plane, one cell per mark pixel.
inline Bytes MarkPlane(const Picture& mark) {
    Bytes plane(static_cast<std::size_t>(mark.width) * static_cast<std::size_t>(mark.height));
    BuildWatermarkBitPlane(mark.rgb.data(), mark.width, mark.height, mark.width, mark.height, plane.data());
    return plane;
}

// The plane the embedding used over a cover.
inline Bytes CoverPlane(const Picture& mark, LONG coverWidth, LONG coverHeight) {
    // Embedded takes its plane from here, so a test that calls this with the same mark and cover
    // size gets the very bits that were embedded, one byte per block.
    const LONG columns = BlockColumnsFor(coverWidth);
    const LONG rows = BlockRowsFor(coverHeight);
    Bytes plane(static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows));
    BuildWatermarkBitPlane(mark.rgb.data(), mark.width, mark.height, columns, rows, plane.data());
    return plane;
}

// The cover is taken by value and changed in place; the caller's picture stays unmarked.
inline Picture Embedded(Picture cover, const Picture& mark) {
    const Bytes plane = CoverPlane(mark, cover.width, cover.height);
    EmbedWatermark(cover.rgb.data(), plane.data(), cover.width, cover.height);
    return cover;
}

// Cuts `left` columns and `top` rows away, and `right` and `bottom` at the other side.
inline Picture Crop(const Picture& p, LONG left, LONG top, LONG right = 0, LONG bottom = 0) {
    // The cuts must leave no negative size. A 53 x 45 picture cut by 13, 22, 3 and 1 becomes 37 x
    // 22, starting at the old pixel (13, 22).
    Picture out;
    out.width = p.width - left - right;
    out.height = p.height - top - bottom;
    for (LONG y = 0; y < out.height; ++y) {
        const BYTE* row = p.At(left, y + top);
        out.rgb.insert(out.rgb.end(), row, row + 3 * static_cast<std::size_t>(out.width));
    }
    return out;
}

// A Gaussian blur of the given sigma, edges repeated, rounded to bytes.
inline Picture Blurred(const Picture& p, double sigma) {
    // Three sigmas to each side hold nearly all the weight: sigma 0.7 gives a radius of 3 and 7
    // weights. Sigma must be above 0.
    const int radius = static_cast<int>(std::ceil(3 * sigma));
    std::vector<double> kernel;
    double total = 0;
    for (int k = -radius; k <= radius; ++k) {
        kernel.push_back(std::exp(-k * k / (2 * sigma * sigma)));
        total += kernel.back();
    }
    // Weights that add up to 1 keep flat areas at their level.
    for (double& k : kernel) k /= total;
    // The blur runs across, then down, and stays in double between the passes so that rounding
    // happens only once, at the end.
    std::vector<double> across(p.rgb.size());
    std::vector<double> down(p.rgb.size());
    auto index = [&](LONG x, LONG y, int ch) {
        return 3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(p.width) + static_cast<std::size_t>(x)) +
               static_cast<std::size_t>(ch);
    };
    for (LONG y = 0; y < p.height; ++y)
        for (LONG x = 0; x < p.width; ++x)
            for (int ch = 0; ch < 3; ++ch) {
                double s = 0;
                for (int k = -radius; k <= radius; ++k) {
                    s += kernel[static_cast<std::size_t>(k + radius)] * p.rgb[index(std::clamp<LONG>(x + k, 0, p.width - 1), y, ch)];
                }
                across[index(x, y, ch)] = s;
            }
    for (LONG y = 0; y < p.height; ++y)
        for (LONG x = 0; x < p.width; ++x)
            for (int ch = 0; ch < 3; ++ch) {
                double s = 0;
                for (int k = -radius; k <= radius; ++k) {
                    s += kernel[static_cast<std::size_t>(k + radius)] * across[index(x, std::clamp<LONG>(y + k, 0, p.height - 1), ch)];
                }
                down[index(x, y, ch)] = s;
            }
    Picture out = p;
    for (std::size_t k = 0; k < out.rgb.size(); ++k) out.rgb[k] = Clamp(down[k]);
    return out;
}

inline Picture Noisy(Picture p, double sigma, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, sigma);
    // Each channel gets its own draw. Samples already at 0 or 255 lose the outward half of the
    // noise to the clamp.
    for (BYTE& v : p.rgb) v = Clamp(v + noise(random));
    return p;
}

// A private folder, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer and the
        // X's at the end. On failure m_path stays empty, which callers have to check.
        std::string pattern = (std::filesystem::temp_directory_path() / "dotveil-decode-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) m_path = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        // The error_code overload does not report failures by throwing, which matters because an
        // exception leaving a destructor ends the program.
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
    }
    // A copy would delete the folder while the other object still uses it.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

inline bool HaveJpegTools() { return std::system("command -v cjpeg >/dev/null 2>&1 && command -v djpeg >/dev/null 2>&1") == 0; }

// A JPEG copy at the given quality with 4:2:0 chroma, read back, through
// cjpeg and djpeg; empty when the tools failed.
inline std::optional<Picture> JpegCopy(const Picture& p, int quality) {
    TempFolder folder;
    if (folder.Path().empty()) return std::nullopt;
    const auto in = folder.Path() / "in.ppm";
    const auto jpeg = folder.Path() / "copy.jpg";
    const auto back = folder.Path() / "back.ppm";
    {
        // The enclosing braces close the stream, so the file is flushed before cjpeg opens it.
        std::ofstream out(in, std::ios::binary);
        out << "P6\n" << p.width << " " << p.height << "\n255\n";
        out.write(reinterpret_cast<const char*>(p.rgb.data()), static_cast<std::streamsize>(p.rgb.size()));
    }
    // The quotes keep a temporary path with spaces in one piece, and && stops djpeg from running
    // after a failed cjpeg.
    const std::string command = "cjpeg -quality " + std::to_string(quality) + " -sample 2x2,1x1,1x1 -outfile '" +
                                jpeg.string() + "' '" + in.string() + "' && djpeg -pnm -outfile '" + back.string() +
                                "' '" + jpeg.string() + "'";
    if (std::system(command.c_str()) != 0) return std::nullopt;
    std::ifstream read(back, std::ios::binary);
    std::string magic;
    int width = 0, height = 0, maxValue = 0;
    read >> magic >> width >> height >> maxValue;
    // Consumes the single whitespace byte that ends the header. Skipping more would be wrong,
    // since a first pixel byte such as 10 or 32 also looks like whitespace.
    read.get();
    if (magic != "P6" || width != p.width || height != p.height || maxValue != 255) return std::nullopt;
    Picture out{p.width, p.height, Bytes(p.rgb.size())};
    read.read(reinterpret_cast<char*>(out.rgb.data()), static_cast<std::streamsize>(out.rgb.size()));
    // A short read sets the stream's fail state, so a truncated file is not taken for a picture.
    if (!read) return std::nullopt;
    return out;
}

}  // namespace decodetest
