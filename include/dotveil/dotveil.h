#pragma once

// Dotveil's library: hide a picture or a text inside a cover image by 4 x 4
// ordered-dither halftoning, and read it back, with the same functions the
// command line and the window use.
//
//     dotveil::Image cover = dotveil::Load("cover.png");
//     dotveil::Image mark = dotveil::Load("mark.png");
//     dotveil::Image marked = dotveil::Embed(cover, mark);
//     dotveil::Save("marked.png", marked);
//     dotveil::ExtractOptions options;
//     options.mark = mark;
//     dotveil::Extraction found = dotveil::Extract(dotveil::Load("copy.jpg"), options);
//     if (found.decision == dotveil::Decision::Found) ...
//
// Pictures are 8-bit RGB, rows top-down, 3 bytes a pixel (red, green, blue).
// An Image owns its pixels; an ImageView looks at pixels held elsewhere with
// any row stride, so a caller's buffer is read where it lies. Sizes are
// signed 32-bit.
//
// Failures throw dotveil::Error (what(): one English line; kind(): what
// failed); running out of memory throws std::bad_alloc. Nothing else is
// thrown, and a failed call leaves its arguments and any existing file as
// they were. Every function may be called from several threads at once;
// each spreads its own work over the processors.
//
// Link with Dotveil::dotveil (CMake: find_package(Dotveil)) or with
// `pkg-config --cflags --libs dotveil`.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dotveil/export.h"
#include "dotveil/version.h"

namespace dotveil {

// The release of the library the program runs with ("3.5.0.1").
DOTVEIL_API const char* Version() noexcept;

class DOTVEIL_API Error : public std::runtime_error {
public:
    enum class Kind {
        Load,   // a picture could not be read (missing, unreadable, not a picture, damaged, too large)
        Save,   // a picture could not be written
        Usage,  // an argument is wrong (an empty picture, options that contradict, a rate outside 0..1)
    };
    Error(Kind kind, const std::string& message);
    Kind kind() const noexcept { return m_kind; }

private:
    Kind m_kind;
};

struct ImageView {
    const std::uint8_t* data = nullptr;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::ptrdiff_t stride = 0;  // bytes from one row to the next, at least 3 * width

    bool empty() const noexcept { return width <= 0 || height <= 0; }
};

struct Image {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> pixels;  // 3 * width * height bytes, rows packed

    bool empty() const noexcept { return width <= 0 || height <= 0; }
    operator ImageView() const noexcept { return {pixels.data(), width, height, 3 * std::ptrdiff_t{width}}; }
};

// Values the library made and holds (shared by every copy of the Array, and
// kept alive by owner(), so a binding can hand them on without a copy).
template <typename T>
class Array {
public:
    Array() = default;
    Array(std::shared_ptr<const T> data, std::size_t size) noexcept : m_data(std::move(data)), m_size(size) {}

    const T* data() const noexcept { return m_data.get(); }
    std::size_t size() const noexcept { return m_size; }
    bool empty() const noexcept { return m_size == 0; }
    const T& operator[](std::size_t k) const noexcept { return m_data.get()[k]; }
    const T* begin() const noexcept { return m_data.get(); }
    const T* end() const noexcept { return m_data.get() + m_size; }
    const std::shared_ptr<const T>& owner() const noexcept { return m_data; }

private:
    std::shared_ptr<const T> m_data;
    std::size_t m_size = 0;
};

// ---- Files ----

struct LoadOptions {
    // Refuse a picture of more pixels before anything of it is allocated, as
    // dotveil-cli's --max-pixels does by default (0: no limit of its own).
    std::int64_t maxPixels = 1000000000;
    bool allowTruncated = false;  // read a file that lacks some of its pixels (they read as 0)
};

// A bitmap (8 or 24 bits), PNG, JPEG (EXIF orientation applied), TIFF or
// WebP file, told by its first bytes.
DOTVEIL_API Image Load(const std::string& path, const LoadOptions& options = {});
DOTVEIL_API Image LoadMemory(const void* data, std::size_t size, const LoadOptions& options = {});

enum class Format {
    ByName,  // "bmp" as extension (any case) gives a bitmap; none gets ".bmp" appended; else PNG
    Png,
    Bmp,
};

enum class PngColours {
    Auto,        // indexed when the picture has at most 16 colours (a halftone has 8), else truecolour
    Palette,     // indexed, 1, 2 or 4 bits a pixel by the colour count; more than 16 colours: a Save Error
    Truecolour,  // 8-bit RGB
};

// The defaults write what `dotveil-cli` writes.
struct SaveOptions {
    Format format = Format::ByName;
    bool fast = false;  // PNG at zlib level 1, rows unfiltered
    PngColours colours = PngColours::Auto;
    int dpi = 0;  // the resolution written (1..100000); 0: none
};

// Written to a temporary beside the file and put in its place only once
// complete: a failure leaves any existing file as it was and nothing behind.
DOTVEIL_API void Save(const std::string& path, ImageView image, const SaveOptions& options = {});

// ---- Embedding ----

// The cover halftoned with the watermark's bit plane (its grey levels
// thresholded at half scale, tiled from the top-left, one bit per 4 x 4
// block). The same bytes as `dotveil-cli embed`.
DOTVEIL_API Image Embed(ImageView cover, ImageView watermark);
// The same into the cover's own pixels (rows of 3 * width bytes, packed),
// for callers that made the output buffer themselves.
DOTVEIL_API void EmbedInPlace(std::uint8_t* cover, std::int32_t width, std::int32_t height, ImageView watermark);

enum class Ecc { L, M, Q, H };  // QR error correction: about 7, 15, 25, 30% may be lost

// The text's UTF-8 bytes as a QR symbol, one module per block, embedded as
// the watermark; without `ecc` the highest level whose symbol still repeats
// 4 times each way. Error(Usage) when the text is empty or too long for the
// cover (Capacity tells the longest).
DOTVEIL_API Image EmbedText(ImageView cover, std::string_view text, std::optional<Ecc> ecc = std::nullopt);

// ---- Reading back ----

enum class Register { Auto, Always, Never };
enum class Decision { Found, NotFound, Undecided };

struct ExtractOptions {
    // At most one of mark, markSize and text.
    std::optional<ImageView> mark;  // the original watermark: a verdict
    std::optional<std::pair<std::int32_t, std::int32_t>> markSize;  // fold to (width, height), no verdict
    bool text = false;              // read the text EmbedText hid
    Register registration = Register::Auto;
    double maxErrors = 0.05;       // with mark: the folded bit-error rate above which it is not found
    double maxFalseAlarm = 1e-6;   // with mark: the false-alarm bound above which it is not found
    // Bytes registration may use beyond the picture itself (0: no limit of its own).
    std::int64_t maxMemory = 0;
};

struct RegistrationFigures {
    double scale = 1;          // copy pixels per embedded pixel
    double angle = 0;          // degrees, clockwise as viewed, in (-45, 45]
    double anisotropy = 1;     // horizontal over vertical scale
    double shear = 0;
    std::string orientation;   // "identity", "rotate-90", ..., "flip-left-right", "transpose", ...
    double translation[2] = {0, 0};  // where embedded pixel (0, 0) lies in the copy
    double lineStrengthDb = 0;
    double residualPx = 0;
    std::size_t candidates = 0;
    int orientationsSearched = 0;
    // Appended, so the fields above keep their places:
    std::string model = "affine";  // "affine", "projective" (a perspective) or "mesh" (and a mesh on it)
    double worstResidualPx = 0;    // the worst region's miss from the map, embedded pixels (with a local map)
};

// One registered candidate as the reading judged it (`--json`'s registration_candidates).
struct RegistrationCandidate {
    RegistrationFigures figures;  // candidates and orientationsSearched left 0
    bool refined = false;         // false: the spectrum's lattice and the central shift only
    double vote = 0;              // the decoder's mean |evidence| per block on the central region
    double score = 0;             // 0..1, larger is better (with mark: 1 - folded bit-error rate)
    std::optional<double> bitErrorRate;  // with mark
    std::string outcome;  // "kept", "outscored", "plain-better", "plain-repeats-better" or "no-text"
};

// The fields of `dotveil-cli extract --json`, with the same values.
struct Extraction {
    std::optional<double> bitErrorRate;           // with mark
    std::optional<double> blockErrorRate;         // with mark
    std::optional<double> falseAlarmProbability;  // with mark (when a fold was made)
    double log10FalseAlarm = 0;                   // the same as a power of ten, below what a double holds
    std::optional<Decision> decision;             // with mark (when a fold was made)
    std::int64_t blocks = 0;
    std::int64_t blocksWithBit = 0;
    std::int32_t offset[2] = {0, 0};  // pixel (dx, dy) starts a block
    std::optional<std::pair<std::int32_t, std::int32_t>> markSize;  // the fold's (width, height)
    std::optional<RegistrationFigures> registration;                // when a registered copy was read
    std::optional<std::pair<std::int32_t, std::int32_t>> period;    // without mark, size or text: when found
    double alignments = 0;                                          // tried, for the bound
    // With text: the text read (its bytes as embedded), its symbol's version and level.
    std::optional<std::string> text;
    int version = 0;
    std::optional<Ecc> ecc;
    // The evidence per block (positive: 1, negative: 0, 0: unknown),
    // planeWidth x planeHeight, row-major; and the fold's, foldWidth x
    // foldHeight (empty when there is no fold).
    std::int32_t planeWidth = 0;
    std::int32_t planeHeight = 0;
    Array<std::int32_t> plane;
    std::int32_t foldWidth = 0;
    std::int32_t foldHeight = 0;
    Array<std::int64_t> folded;
    // Appended, so the fields above keep their places:
    std::string registrationModel = "none";  // or registration->model
    // A registered copy: the print's corners in the copy (top-left, top-right,
    // bottom-right, bottom-left of the picture, x then y, pixel centres at
    // whole numbers) and the share of the copy's area it covers, 0..1.
    std::optional<std::vector<std::pair<double, double>>> printCorners;
    std::optional<double> printCoverage;
    // False when the picture shows no halftone at all (never marked, or a
    // photo with no print in it): nothing could have been found.
    bool halftone = true;
    std::vector<RegistrationCandidate> registrationCandidates;
    std::size_t candidatesNotDecoded = 0;
    // With mark, not found: the scale the copy was seen at when that is
    // below about 0.6 x, where the halftone's detail cannot be read.
    std::optional<double> unreadableScale;
};

DOTVEIL_API Extraction Extract(ImageView image, const ExtractOptions& options = {});

// ---- Several copies of one print ----

// One copy of a combination, as `dotveil-cli extract --combine --json` lists it.
struct CombinedCopy {
    // The copy read alone, as Extract reads it. With text, when it reads none
    // alone, the plane it gave the sum instead (its plain or a registered
    // one, with that registration).
    Extraction alone;
    bool combined = false;  // whether its evidence joined the sum
    // With text: how far its evidence agrees with the text read, in standard
    // deviations above chance on the symbol's data modules (0: not measured).
    double support = 0;
};

// The fields of `dotveil-cli extract IMAGE... --combine --json`.
struct CombinedExtraction {
    // With mark: the sum against it, as Extraction's fields of the same names.
    std::optional<double> bitErrorRate;
    std::optional<double> blockErrorRate;
    std::optional<double> falseAlarmProbability;
    double log10FalseAlarm = 0;
    std::optional<Decision> decision;
    std::optional<std::pair<std::int32_t, std::int32_t>> markSize;  // the sum's (width, height)
    // With text: the text the copies give, with its symbol's version and
    // level; conflict when copies read different texts alone, or the sum one
    // a copy read alone contradicts (then no text).
    std::optional<std::string> text;
    int version = 0;
    std::optional<Ecc> ecc;
    bool conflict = false;
    // The alignments counted (with mark: those the bound allows for), and
    // their log10, which holds where the product passes what a double holds.
    double alignments = 0;
    double log10Alignments = 0;
    std::vector<CombinedCopy> copies;
    // The sum's evidence, foldWidth x foldHeight, row-major (empty when
    // nothing was summed or, with text, no text read).
    std::int32_t foldWidth = 0;
    std::int32_t foldHeight = 0;
    Array<std::int64_t> folded;
};

// At most this many copies are combined.
inline constexpr std::size_t kMaxCombinedCopies = 8;

// 2 to kMaxCombinedCopies copies of one print (a burst of photos, several
// scans) read together, with options' mark or text (not markSize, and not
// neither: a sum with nothing to judge it by would tell nothing): each copy
// registered as Extract does, their evidence lined up by itself and added,
// and the sum judged (with mark: the bound counts every copy's search) or
// read (with text: every copy in the sum must carry the text, and a text
// read alone must be the same). The same figures as the command line.
// Error(Usage) for another number of copies, an empty one, or such options.
DOTVEIL_API CombinedExtraction ExtractCombined(const std::vector<ImageView>& copies, const ExtractOptions& options);

// The evidence as a picture, one pixel per value: white for 1, black for 0,
// mid-grey where unknown (what extract's OUTPUT and --folded write).
DOTVEIL_API Image EvidencePicture(const Array<std::int32_t>& evidence, std::int32_t width, std::int32_t height);
DOTVEIL_API Image EvidencePicture(const Array<std::int64_t>& evidence, std::int32_t width, std::int32_t height);

// The window's Detect checkerboard over the whole picture: every pixel whose
// x + y is even turns RGB(10, 36, 106).
DOTVEIL_API Image Reveal(ImageView image);

struct TextCapacity {
    Ecc ecc = Ecc::L;
    int longest = 0;  // bytes of UTF-8; 0: the cover is too small
    int version = 0;  // the largest QR version that still tiles twice each way
};

struct CapacityReport {
    std::int32_t blockColumns = 0;
    std::int32_t blockRows = 0;
    std::vector<std::uint8_t> counts;  // per block, row-major: samples (of 48) that differ between the bits
    std::int64_t histogram[49] = {};   // blocks per count
    std::int64_t blocksWithBit = 0;
    TextCapacity texts[4];             // L, M, Q, H
    Image heatMap;                     // one pixel per block, as `dotveil-cli capacity` writes it
};

DOTVEIL_API CapacityReport Capacity(ImageView cover);

}  // namespace dotveil
