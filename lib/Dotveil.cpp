// The library's surface over the core: arguments checked and worded, the
// core's own entries called (watermark/Detection.h and the others the
// command line calls), the results copied into the plain public structs.

#include "dotveil/dotveil.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "cli/ErrorText.h"
#include "cli/Quote.h"
#include "image/DibWriters.h"
#include "image/ImageInput.h"
#include "image/RgbRaster.h"
#include "watermark/BitPlane.h"
#include "watermark/Capacity.h"
#include "watermark/Combine.h"
#include "watermark/DetectOverlay.h"
#include "watermark/Detection.h"
#include "watermark/Embed.h"
#include "watermark/TextEmbed.h"

namespace dotveil {

namespace {

[[noreturn]] void Usage(const std::string& what) { throw Error(Error::Kind::Usage, what); }

// The view's pixels as packed rows: the caller's own when they are packed,
// else a copy in `keep`.
const std::uint8_t* Packed(ImageView view, std::vector<std::uint8_t>& keep) {
    // A row takes 3 bytes a pixel, so a width of 5 gives 15. The width is widened before the
    // multiplication by the height, so a large picture's byte count is not worked out in 32 bits.
    const std::size_t row = 3 * static_cast<std::size_t>(view.width);
    // The returned pointer is borrowed either way: from the caller's pixels here, from `keep`
    // below. `keep` must therefore outlive its use and not be resized meanwhile.
    if (view.stride == static_cast<std::ptrdiff_t>(row)) return view.data;
    keep.resize(row * static_cast<std::size_t>(view.height));
    for (std::int32_t y = 0; y < view.height; ++y) {
        std::memcpy(keep.data() + row * static_cast<std::size_t>(y), view.data + view.stride * y, row);
    }
    return keep.data();
}

// Run before a view's pixels are read, since the helpers here index by width, height and stride
// without looking again. `what` begins the message, so it is worded as the subject of a sentence.
void Check(ImageView view, const char* what) {
    if (view.empty() || view.data == nullptr) Usage(std::string(what) + " is an empty picture");
    // Padding after a row is accepted, overlap is not: at width 5 a stride of 15 or 16 passes and
    // 14 is refused. Negative strides, as for rows stored bottom-up, fail here too. The width is
    // widened first because three times a large 32-bit width need not fit 32 bits.
    if (view.stride < 3 * std::ptrdiff_t{view.width}) Usage(std::string(what) + "'s row stride is below 3 bytes a pixel");
}

// The result is always packed, whatever the view's stride: with width 5 and stride 16, 15 bytes of
// each row are taken and the last one is skipped. Embed and Reveal rely on this when they pass the
// copy on with a stride of 3 x width.
Image Copy(ImageView view) {
    Image image;
    image.width = view.width;
    image.height = view.height;
    const std::size_t row = 3 * static_cast<std::size_t>(view.width);
    if (view.stride == static_cast<std::ptrdiff_t>(row)) {
        image.pixels.assign(view.data, view.data + row * static_cast<std::size_t>(view.height));
        return image;
    }
    // Reserving the full size first means the row by row inserts do not reallocate.
    image.pixels.reserve(row * static_cast<std::size_t>(view.height));
    for (std::int32_t y = 0; y < view.height; ++y) {
        const std::uint8_t* p = view.data + view.stride * y;
        image.pixels.insert(image.pixels.end(), p, p + row);
    }
    return image;
}

::RgbView CoreView(ImageView view) { return ::RgbView{view.data, view.width, view.height, view.stride}; }

// Reads the raster as packed rows, 3 x width x height bytes in one run. The pixels are copied, so
// the result does not depend on the raster, which ends with the calling function.
Image FromRaster(const RgbImage& raster) {
    Image image;
    image.width = raster.width;
    image.height = raster.height;
    image.pixels.assign(raster.pixels.get(),
                        raster.pixels.get() + 3 * static_cast<std::size_t>(raster.width) * static_cast<std::size_t>(raster.height));
    return image;
}

// Called while the loader's arguments are being evaluated, so a bad option is reported as a usage
// error before the loader runs. A maxPixels of 0 is let through and handed on as it is.
DibLoadLimits Limits(const LoadOptions& options) {
    if (options.maxPixels < 0) Usage("maxPixels is below 0");
    DibLoadLimits limits;
    limits.requireComplete = !options.allowTruncated;
    limits.maxPixels = options.maxPixels;
    return limits;
}

QrLevel LevelOf(Ecc ecc) {
    switch (ecc) {
        case Ecc::L: return QrLevel::L;
        case Ecc::M: return QrLevel::M;
        case Ecc::Q: return QrLevel::Q;
        case Ecc::H: return QrLevel::H;
    }
    // Reached only by a value outside the four enumerators, such as a cast integer. Keeping this
    // outside the switch, with no default case, lets compilers warn when an enumerator is added
    // and not handled.
    return QrLevel::M;
}

Ecc EccOf(QrLevel level) {
    switch (level) {
        case QrLevel::L: return Ecc::L;
        case QrLevel::M: return Ecc::M;
        case QrLevel::Q: return Ecc::Q;
        case QrLevel::H: return Ecc::H;
    }
    return Ecc::M;
}

double Rate(double value, const char* name) {
    // Both ends are allowed. The isfinite test is what stops a NaN, since NaN compares false with
    // both 0 and 1 and would pass the range tests.
    if (!std::isfinite(value) || value < 0 || value > 1) Usage(std::string(name) + " is not from 0 to 1");
    return value;
}

template <typename Evidence>
Image Picture(const Array<Evidence>& evidence, std::int32_t width, std::int32_t height) {
    // Signs are tested before the casts, because a negative size would turn into a huge unsigned
    // one. A 4 x 3 picture needs exactly 12 values; 0 x 0 with an empty array is accepted.
    if (width < 0 || height < 0 ||
        static_cast<std::size_t>(width) * static_cast<std::size_t>(height) != evidence.size()) {
        Usage("the evidence does not hold width x height values");
    }
    Image image;
    image.width = width;
    image.height = height;
    // The leading :: picks the core's function; without it the name could mean this namespace's
    // own overloads, which call back into this template.
    const std::vector<BYTE> rgb = ::EvidencePicture(evidence.data(), evidence.size());
    image.pixels.assign(rgb.begin(), rgb.end());
    return image;
}

}  // namespace

const char* Version() noexcept { return DOTVEIL_VERSION_STRING; }

Error::Error(Kind kind, const std::string& message) : std::runtime_error(message), m_kind(kind) {}

Image Load(const std::string& path, const LoadOptions& options) {
    RgbImage raster;
    const LoadError load = LoadImageFile(path, raster, Limits(options));
    if (!load.Ok()) throw Error(Error::Kind::Load, QuoteName(path) + ": " + LoadErrorText(load));
    return FromRaster(raster);
}

Image LoadMemory(const void* data, std::size_t size, const LoadOptions& options) {
    RgbImage raster;
    const LoadError load = LoadImageMemory(static_cast<const BYTE*>(data), size, raster, Limits(options));
    if (!load.Ok()) throw Error(Error::Kind::Load, "the picture in memory: " + LoadErrorText(load));
    return FromRaster(raster);
}

// Arguments are refused before anything is written. Failures of the write itself come back as a
// stage, which the end of the function turns into exceptions.
void Save(const std::string& path, ImageView image, const SaveOptions& options) {
    Check(image, "the picture to save");
    if (path.empty()) Usage("empty file name");
    if (options.dpi < 0 || options.dpi > 100000) Usage("dpi is not from 0 to 100000");
    ::SaveOptions save;
    save.quietPngMessages = true;  // the failure is the Error's line, not libpng's too
    save.pngWriter = PngWriter::Parallel;
    save.pngColours = options.colours == PngColours::Palette      ? ::PngColours::Palette
                      : options.colours == PngColours::Truecolour ? ::PngColours::Truecolour
                                                                  : ::PngColours::PaletteWhenFew;
    save.pngUnfilteredWhenFew = true;  // a halftone's 0 and 255 deflate better unfiltered
    // Applied on top of the settings above: the lowest compression level that still compresses,
    // and no row filtering, trade file size for speed.
    if (options.fast) {
        save.pngCompressionLevel = 1;
        save.pngNoFilter = true;
    }
    // A dpi of 0 leaves the core's default resolution setting untouched.
    if (options.dpi > 0) save.pixelsPerMetre = PixelsPerMetreOfDpi(options.dpi);
    SaveTarget target = ResolveSaveTarget(path, FileExtOf(path));
    // An explicit format replaces the whole resolved target, so the path is used exactly as given:
    // "out.dat" with the PNG format writes a PNG under that name. With ByName the extension
    // decides through ResolveSaveTarget.
    if (options.format != Format::ByName) {
        target = SaveTarget{path, options.format == Format::Bmp ? SaveFormat::Bmp : SaveFormat::Png};
    }
    const SaveError saved = SaveDib(target, SavePixels(CoreView(image)), save);
    // Running out of memory is thrown as std::bad_alloc, not as Error, so a caller who handles
    // both kinds of failure must catch both.
    if (saved.stage == SaveStage::OutOfMemory) throw std::bad_alloc();
    if (saved.stage != SaveStage::Saved) throw Error(Error::Kind::Save, SaveErrorText(saved));
}

void EmbedInPlace(std::uint8_t* cover, std::int32_t width, std::int32_t height, ImageView watermark) {
    // The cover is taken as packed rows. The view is built just to reuse Check; its stride fits by
    // construction, so what can fail here is an empty size or a null pointer.
    Check(ImageView{cover, width, height, 3 * std::ptrdiff_t{width}}, "the cover");
    Check(watermark, "the watermark");
    EmbedWatermarkIntoRaster(cover, width, height, CoreView(watermark));
}

Image Embed(ImageView cover, ImageView watermark) {
    Check(cover, "the cover");
    // Checked before the copy, although EmbedInPlace checks again, so that a bad watermark does
    // not cost a copy of the whole cover.
    Check(watermark, "the watermark");
    Image out = Copy(cover);
    EmbedInPlace(out.pixels.data(), out.width, out.height, watermark);
    return out;
}

Image EmbedText(ImageView cover, std::string_view text, std::optional<Ecc> ecc) {
    Check(cover, "the cover");
    if (text.empty()) Usage("empty text");
    // An unset level stays unset, which leaves the choice to MakeTextSymbol.
    const std::optional<QrLevel> level = ecc ? std::optional<QrLevel>(LevelOf(*ecc)) : std::nullopt;
    const TextSymbol symbol = MakeTextSymbol(text, level, cover.width, cover.height);
    if (symbol.status == TextEmbedStatus::TooLong) {
        // With no level asked for, the limit is quoted for L, the QR level with the least error
        // correction and so the most room for text. The figures are in bytes, so one accented
        // letter in UTF-8 counts as two or more.
        const QrLevel at = level.value_or(QrLevel::L);
        const int longest = LongestQrText(at, BlockColumnsFor(cover.width), BlockRowsFor(cover.height));
        Usage("the text (" + std::to_string(text.size()) + " bytes) is too long for this cover: " +
              (longest == 0 ? std::string("it is too small for any text")
                            : "at most " + std::to_string(longest) + " bytes fit at level " + QrLevelLetter(at)));
    }
    if (symbol.status != TextEmbedStatus::Embedded) Usage("the text cannot be made into a QR symbol");
    const std::vector<BYTE> rgb = QrMarkRaster(symbol.mark);
    // The symbol is square and its rows are packed, hence one size for width, height and stride.
    // The view borrows `rgb`, which lives until Embed has returned its own picture.
    return Embed(cover, ImageView{rgb.data(), symbol.mark.size, symbol.mark.size, 3 * std::ptrdiff_t{symbol.mark.size}});
}

namespace {

// The options as the core takes them; `markPlane` holds the mark's plane.
DetectOptions DetectOptionsOf(const ExtractOptions& options, std::optional<std::vector<BYTE>>& markPlane) {
    // Counts the targets set: two or more are refused, and with none the core's default target
    // stays, since no branch below assigns one.
    const int targets = (options.mark ? 1 : 0) + (options.markSize ? 1 : 0) + (options.text ? 1 : 0);
    if (targets > 1) Usage("at most one of mark, markSize and text");
    DetectOptions detect;
    detect.maxErrors = Rate(options.maxErrors, "maxErrors");
    detect.maxFalseAlarm = Rate(options.maxFalseAlarm, "maxFalseAlarm");
    if (options.maxMemory < 0) Usage("maxMemory is below 0");
    // 0 means no wish of the caller's, so the core's own default stays in place.
    if (options.maxMemory > 0) detect.registrationMemory = options.maxMemory;
    switch (options.registration) {
        case Register::Auto: detect.registerPolicy = RegisterPolicy::Auto; break;
        case Register::Always: detect.registerPolicy = RegisterPolicy::Always; break;
        case Register::Never: detect.registerPolicy = RegisterPolicy::Never; break;
    }
    if (options.mark) {
        Check(*options.mark, "the mark");
        // detect.markPlane below is a bare pointer into this vector. The callers own the optional
        // and must keep it alive and unchanged until the detection is done, which is why it is
        // passed in rather than held here.
        markPlane = MarkBitPlane(CoreView(*options.mark));
        if (!markPlane) Usage("a mark of more than " + std::to_string(kMaxFoldPixels) + " pixels is too large to fold to");
        detect.target = DetectTarget::Mark;
        detect.markPlane = markPlane->data();
        detect.markWidth = options.mark->width;
        detect.markHeight = options.mark->height;
    } else if (options.markSize) {
        const auto [w, h] = *options.markSize;
        // Each side is tested first, so that -2 x -3 cannot pass as 6 pixels. The product is taken
        // in 64 bits because 65536 x 65536 does not fit 32.
        if (w < 1 || h < 1 || std::int64_t{w} * h > kMaxFoldPixels) {
            Usage("markSize wants two whole numbers from 1 with at most " + std::to_string(kMaxFoldPixels) +
                  " pixels in all");
        }
        detect.target = DetectTarget::FoldSize;
        detect.markWidth = w;
        detect.markHeight = h;
    } else if (options.text) {
        detect.target = DetectTarget::Text;
    }
    return detect;
}

Decision DecisionOf(MarkDecision decision) {
    // Whatever is neither Found nor NotFound comes out as Undecided.
    return decision == MarkDecision::Found      ? Decision::Found
           : decision == MarkDecision::NotFound ? Decision::NotFound
                                                : Decision::Undecided;
}

// Fills what a chosen registration and a mere candidate have in common. The candidate count and
// the orientations searched belong to the whole search, so FiguresOf adds them and a candidate's
// figures keep their defaults.
RegistrationFigures FiguresOfMap(const Registration& r) {
    const ::RegistrationFigures f = r.Figures();
    RegistrationFigures g;
    g.scale = f.scale;
    g.angle = f.angleDegrees;
    g.anisotropy = f.anisotropy;
    g.shear = f.shear;
    g.orientation = OrientationName(f.orientation);
    g.translation[0] = f.translation[0];
    g.translation[1] = f.translation[1];
    g.lineStrengthDb = r.lineStrengthDb;
    g.residualPx = r.residualPixels;
    g.model = RegistrationModelName(r.Model());
    g.worstResidualPx = r.worstResidualPixels;
    return g;
}

RegistrationFigures FiguresOf(const DetectRegistration& report) {
    RegistrationFigures g = FiguresOfMap(report.registration);
    g.candidates = report.candidates;
    g.orientationsSearched = report.orientationsSearched;
    return g;
}

// Copies the plain values out first, then moves the whole detection into shared ownership for the
// large arrays. An absent optional leaves the matching fields at their defaults, so the decision
// is set only when there is a statistic.
Extraction ExtractionOf(Detection&& d) {
    Extraction e;
    if (d.errors) {
        e.bitErrorRate = d.errors->bitErrorRate;
        e.blockErrorRate = d.errors->blockErrorRate;
    }
    if (d.statistic) {
        e.falseAlarmProbability = d.statistic->falseAlarmProbability;
        e.log10FalseAlarm = d.statistic->log10FalseAlarm;
        e.decision = DecisionOf(d.decision);
    }
    e.blocks = d.plane.Blocks();
    e.blocksWithBit = d.plane.BlocksWithBit();
    e.offset[0] = d.plane.offset.dx;
    e.offset[1] = d.plane.offset.dy;
    if (d.folded) e.markSize = std::make_pair(d.folded->width, d.folded->height);
    if (d.registration) {
        e.registration = FiguresOf(*d.registration);
        e.registrationModel = e.registration->model;
    }
    if (d.print) {
        std::vector<std::pair<double, double>> corners;
        for (const auto& c : d.print->corners) corners.emplace_back(c[0], c[1]);
        e.printCorners = std::move(corners);
        e.printCoverage = d.print->coverage;
    }
    e.halftone = !d.NoHalftone();
    for (const DetectCandidate& c : d.candidates) {
        RegistrationCandidate out;
        out.figures = FiguresOfMap(c.registration);
        out.refined = c.registration.refined;
        out.vote = c.registration.vote;
        out.score = c.score;
        out.bitErrorRate = c.bitErrorRate;
        out.outcome = CandidateOutcomeName(c.outcome);
        e.registrationCandidates.push_back(std::move(out));
    }
    e.candidatesNotDecoded = d.candidatesUndecoded;
    e.unreadableScale = d.unreadableScale;
    if (d.period) e.period = std::make_pair(d.period->width, d.period->height);
    e.alignments = d.alignments;
    if (d.text) {
        e.text = d.text->text;
        e.version = d.text->version;
        e.ecc = EccOf(d.text->level);
    }
    // The evidence stays where the core put it: the arrays share the detection.
    e.planeWidth = d.plane.blockColumns;
    e.planeHeight = d.plane.blockRows;
    // After this move `d` must not be read for its contents, so anything new taken from it belongs
    // above this line.
    const auto held = std::make_shared<Detection>(std::move(d));
    // This shared_ptr points at the evidence but owns the whole detection. Any one of the arrays,
    // or a copy sharing its pointer, therefore keeps all of the detection's memory alive, even
    // after the Extraction is gone. The address is taken from `held`, after the move.
    e.plane = Array<std::int32_t>(std::shared_ptr<const std::int32_t>(held, held->plane.evidence.data()),
                                  held->plane.evidence.size());
    if (held->folded) {
        e.foldWidth = held->folded->width;
        e.foldHeight = held->folded->height;
        e.folded = Array<std::int64_t>(std::shared_ptr<const std::int64_t>(held, held->folded->evidence.data()),
                                       held->folded->evidence.size());
    }
    return e;
}

}  // namespace

Extraction Extract(ImageView image, const ExtractOptions& options) {
    Check(image, "the picture");
    // Declared here so that the mark's plane outlives the Detect call that reads it through
    // `detect`.
    std::optional<std::vector<BYTE>> markPlane;
    const DetectOptions detect = DetectOptionsOf(options, markPlane);
    return ExtractionOf(Detect(CoreView(image), detect));
}

// The unqualified name is this namespace's constant and the one with :: is the core's. A change to
// one alone stops the build.
static_assert(kMaxCombinedCopies == ::kMaxCombinedCopies, "the library combines as many copies as the core");

CombinedExtraction ExtractCombined(const std::vector<ImageView>& copies, const ExtractOptions& options) {
    if (copies.size() < 2 || copies.size() > kMaxCombinedCopies) {
        Usage("ExtractCombined wants 2 to " + std::to_string(kMaxCombinedCopies) + " copies, not " +
              std::to_string(copies.size()));
    }
    for (const ImageView& copy : copies) Check(copy, "a copy");
    // Refusing markSize here leaves mark and text; setting both is refused later by
    // DetectOptionsOf.
    if (options.markSize) Usage("ExtractCombined takes mark or text, not markSize");
    // Blind, the copies' folds could be lined up but not judged.
    if (!options.mark && !options.text) Usage("ExtractCombined needs mark or text");
    std::optional<std::vector<BYTE>> markPlane;
    const DetectOptions detect = DetectOptionsOf(options, markPlane);

    std::vector<Detection> read;
    read.reserve(copies.size());
    // Each copy is read by itself under the same options, and the results are joined in one step
    // afterwards, in the order given.
    for (const ImageView& copy : copies) read.push_back(DetectForCombining(CoreView(copy), detect));
    CombinedDetection c = CombineDetections(std::move(read), detect);

    CombinedExtraction e;
    if (c.errors) {
        e.bitErrorRate = c.errors->bitErrorRate;
        e.blockErrorRate = c.errors->blockErrorRate;
    }
    if (c.statistic) {
        e.falseAlarmProbability = c.statistic->falseAlarmProbability;
        e.log10FalseAlarm = c.statistic->log10FalseAlarm;
        e.decision = DecisionOf(c.decision);
    }
    if (markPlane) e.markSize = std::make_pair(detect.markWidth, detect.markHeight);
    if (c.text) {
        // The decoded symbol's own side replaces any size set above, as the symbol is square.
        e.markSize = std::make_pair(c.text->size, c.text->size);
        e.text = c.text->text;
        e.version = c.text->version;
        e.ecc = EccOf(c.text->level);
    }
    e.conflict = c.textConflict;
    e.alignments = c.alignments;
    e.log10Alignments = c.log10Alignments;
    for (std::size_t k = 0; k < c.copies.size(); ++k) {
        CombinedCopy copy;
        copy.combined = c.joined[k];
        // The support list may be shorter than the list of copies; those beyond its end get 0.
        copy.support = k < c.support.size() ? c.support[k] : 0.0;
        // Moves this copy's detection out of `c`, so each entry of c.copies can be converted only
        // once. The arrays inside `alone` then keep that detection alive.
        copy.alone = ExtractionOf(std::move(c.copies[k]));
        e.copies.push_back(std::move(copy));
    }
    // The joined fold is handed out only when a mark was given or a text was decoded; otherwise
    // its fields keep their defaults.
    if (c.folded && (markPlane || c.text)) {
        e.foldWidth = c.folded->width;
        e.foldHeight = c.folded->height;
        // Only the fold is moved into shared ownership, so holding the array does not hold the
        // rest of the combined result. The sizes are read before the move.
        const auto held = std::make_shared<FoldedPlane>(std::move(*c.folded));
        e.folded = Array<std::int64_t>(std::shared_ptr<const std::int64_t>(held, held->evidence.data()), held->evidence.size());
    }
    return e;
}

// The 32-bit values fit Extraction's plane, with planeWidth x planeHeight; the 64-bit overload
// below fits the folded array, with foldWidth x foldHeight.
Image EvidencePicture(const Array<std::int32_t>& evidence, std::int32_t width, std::int32_t height) {
    return Picture(evidence, width, height);
}

Image EvidencePicture(const Array<std::int64_t>& evidence, std::int32_t width, std::int32_t height) {
    return Picture(evidence, width, height);
}

Image Reveal(ImageView image) {
    Check(image, "the picture");
    // The overlay is drawn into a packed copy, so the caller's picture is not changed.
    Image out = Copy(image);
    // The picture's own grid: parity 0 at its top-left pixel.
    ApplyDetectOverlay(out.pixels.data(), out.width, out.height, 3 * std::ptrdiff_t{out.width}, 0);
    return out;
}

CapacityReport Capacity(ImageView cover) {
    Check(cover, "the cover");
    std::vector<std::uint8_t> keep;
    // MeasureCapacity takes no stride, so padded rows must be closed up first. `keep` stays empty
    // when the view is already packed.
    const std::uint8_t* pixels = Packed(cover, keep);
    CapacityMap map = MeasureCapacity(pixels, cover.width, cover.height);
    CapacityReport report;
    report.blockColumns = map.blockColumns;
    report.blockRows = map.blockRows;
    report.blocksWithBit = map.blocksWithBit;
    for (std::size_t k = 0; k < map.histogram.size(); ++k) report.histogram[k] = map.histogram[k];
    const std::vector<BYTE> heat = CapacityHeatMap(map);
    report.heatMap.width = map.blockColumns;
    report.heatMap.height = map.blockRows;
    report.heatMap.pixels.assign(heat.begin(), heat.end());
    // The heat map is made from the whole map, so the counts may be moved out only after it.
    report.counts = std::move(map.counts);
    // The text limits follow from the cover's size alone, not from its pixels, and each entry
    // carries its own level.
    const std::array<::TextCapacity, 4> texts = TextCapacities(cover.width, cover.height);
    for (std::size_t k = 0; k < texts.size(); ++k) {
        report.texts[k] = TextCapacity{EccOf(texts[k].level), texts[k].longest, texts[k].version};
    }
    return report;
}

}  // namespace dotveil
