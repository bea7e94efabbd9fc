// dotveil._dotveil: the core's entry points over numpy arrays. The public
// surface, its checks of plain arguments and its documentation are in
// dotveil/__init__.py; this file takes the arrays, releases the GIL while the
// core works, and hands the core's buffers to numpy without copying them.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Arrays.h"
#include "Failures.h"
#include "image/Dib.h"
#include "image/DibWriters.h"
#include "image/ImageBuffer.h"
#include "image/ImageInput.h"
#include "image/RgbRaster.h"
#include "image/SaveOptions.h"
#include "watermark/BitPlane.h"
#include "watermark/Capacity.h"
#include "watermark/DetectOverlay.h"
#include "watermark/Detection.h"
#include "watermark/Embed.h"
#include "watermark/TextEmbed.h"
#include "watermark/TextMark.h"

namespace py = pybind11;

namespace {

const char* LevelName(QrLevel level) {
    switch (level) {
        case QrLevel::L: return "L";
        case QrLevel::M: return "M";
        case QrLevel::Q: return "Q";
        case QrLevel::H: return "H";
    }
    return "?";
}

QrLevel LevelOf(const std::string& name) {
    if (name == "L") return QrLevel::L;
    if (name == "M") return QrLevel::M;
    if (name == "Q") return QrLevel::Q;
    return QrLevel::H;
}

std::size_t RgbBytes(RgbView view) {
    return 3 * static_cast<std::size_t>(view.width) * static_cast<std::size_t>(view.height);
}

// A packed copy of the view's pixels, into a buffer of the core's.
std::unique_ptr<BYTE[]> PackedCopy(RgbView view) {
    auto pixels = AllocateImageBuffer(RgbBytes(view));
    const std::size_t rowBytes = 3 * static_cast<std::size_t>(view.width);
    if (view.stride == static_cast<std::ptrdiff_t>(rowBytes)) {
        std::memcpy(pixels.get(), view.data, RgbBytes(view));
    } else {
        for (std::int32_t y = 0; y < view.height; ++y) {
            std::memcpy(pixels.get() + static_cast<std::size_t>(y) * rowBytes, view.Row(y), rowBytes);
        }
    }
    return pixels;
}

py::array Load(const std::string& path, bool allowTruncated, std::int64_t maxPixels) {
    DibLoadLimits limits;
    limits.requireComplete = !allowTruncated;
    limits.maxPixels = maxPixels;
    RgbImage raster;
    LoadError load;
    {
        const py::gil_scoped_release unlocked;
        load = LoadImageFile(path, raster, limits);
    }
    if (!load.Ok()) throw LoadFailure{path, load};
    return GiveRgb(std::move(raster.pixels), raster.width, raster.height);
}

// format: "" for the naming rule of "Save As ...", else "png" or "bmp".
// Returns the path written (the rule may have added ".bmp"), as bytes.
py::bytes Save(const std::string& path, py::handle image, const std::string& format, bool fast, bool palette,
                 int dpi, bool libpng) {
    const RgbInput input = TakeRgb(image, "image", false);
    SaveTarget target = ResolveSaveTarget(path, FileExtOf(path));
    if (format == "png") target = SaveTarget{path, SaveFormat::Png};
    if (format == "bmp") target = SaveTarget{path, SaveFormat::Bmp};
    SaveOptions options;
    options.quietPngMessages = true;  // the failure is the exception, not libpng's lines on stderr
    options.pngWriter = libpng ? PngWriter::Libpng : PngWriter::Parallel;
    options.pngPalette = palette;
    if (fast) {
        options.pngCompressionLevel = 1;
        options.pngNoFilter = true;
    }
    if (dpi > 0) options.pixelsPerMetre = PixelsPerMetreOfDpi(dpi);
    SaveError saved;
    {
        const py::gil_scoped_release unlocked;
        saved = SaveDib(target, SavePixels(input.view), options);
    }
    if (!saved.Ok()) throw SaveFailure{saved};
    return py::bytes(target.path);
}

// The cover halftoned with the watermark's plane, into a new packed buffer:
// the core's embedding over rasters (the bit plane, then the halftone in
// place), the cover only read. Both buffers exist before any work.
std::unique_ptr<BYTE[]> EmbedRaster(RgbView cover, RgbView watermark) {
    const LONG columns = BlockColumnsFor(cover.width);
    const LONG rows = BlockRowsFor(cover.height);
    auto plane = AllocateImageBuffer(static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows));
    auto out = PackedCopy(cover);
    BuildWatermarkBitPlane(watermark.data, watermark.width, watermark.height, columns, rows, plane.get());
    EmbedWatermark(out.get(), plane.get(), cover.width, cover.height);
    return out;
}

py::array Embed(py::handle cover, py::handle watermark) {
    const RgbInput c = TakeRgb(cover, "cover", false);
    const RgbInput m = TakeRgb(watermark, "watermark", true);
    std::unique_ptr<BYTE[]> out;
    {
        const py::gil_scoped_release unlocked;
        out = EmbedRaster(c.view, m.view);
    }
    return GiveRgb(std::move(out), c.view.width, c.view.height);
}

py::array Reveal(py::handle image) {
    const RgbInput input = TakeRgb(image, "image", false);
    const RgbView view = input.view;
    std::unique_ptr<BYTE[]> out;
    {
        const py::gil_scoped_release unlocked;
        out = PackedCopy(view);
        // The image's own grid: parity 0 at its top-left pixel.
        ApplyDetectOverlay(out.get(), view.width, view.height, 3 * static_cast<std::ptrdiff_t>(view.width), 0);
    }
    return GiveRgb(std::move(out), view.width, view.height);
}

py::dict Capacity(py::handle cover) {
    const RgbInput input = TakeRgb(cover, "cover", true);
    const RgbView view = input.view;
    CapacityMap map;
    std::vector<BYTE> heat;
    {
        const py::gil_scoped_release unlocked;
        map = MeasureCapacity(view.data, view.width, view.height);
        heat = CapacityHeatMap(map);
    }
    py::dict result;
    result["block_columns"] = map.blockColumns;
    result["block_rows"] = map.blockRows;
    result["blocks"] = map.Blocks();
    result["blocks_with_bit"] = map.blocksWithBit;
    result["share_with_bit"] = map.ShareWithBit();
    result["histogram"] = py::array_t<std::int64_t>(static_cast<py::ssize_t>(map.histogram.size()), map.histogram.data());
    const py::ssize_t rows = map.blockRows;
    const py::ssize_t columns = map.blockColumns;
    result["counts"] = GiveVector(std::move(map.counts), {rows, columns});
    result["heat_map"] = GiveVector(std::move(heat), {rows, columns, 3});
    py::dict longest;
    py::dict versions;
    for (const TextCapacity& level : TextCapacities(view.width, view.height)) {
        longest[LevelName(level.level)] = level.longest;
        versions[LevelName(level.level)] = level.version;
    }
    result["longest_text"] = longest;
    result["text_version"] = versions;
    return result;
}

// level: "" for the default level, else "L", "M", "Q" or "H" (checked by the caller).
py::array EmbedText(py::handle cover, const std::string& text, const std::string& level) {
    const RgbInput c = TakeRgb(cover, "cover", false);
    const RgbView cv = c.view;
    const std::optional<QrLevel> asked = level.empty() ? std::nullopt : std::optional<QrLevel>(LevelOf(level));
    std::unique_ptr<BYTE[]> out;
    TextEmbedStatus status = TextEmbedStatus::NotEncodable;
    {
        const py::gil_scoped_release unlocked;
        const TextSymbol symbol = MakeTextSymbol(text, asked, cv.width, cv.height);
        status = symbol.status;
        if (status == TextEmbedStatus::Embedded) {
            const std::vector<BYTE> raster = QrMarkRaster(symbol.mark);
            out = EmbedRaster(cv, RgbView::Packed(raster.data(), symbol.mark.size, symbol.mark.size));
        }
    }
    if (status == TextEmbedStatus::TooLong) {
        const QrLevel at = asked.value_or(QrLevel::L);
        const int longest = LongestQrText(at, BlockColumnsFor(cv.width), BlockRowsFor(cv.height));
        std::string line = "the text (" + std::to_string(text.size()) + " bytes of UTF-8) is too long for this cover: ";
        if (longest == 0) {
            line += "the cover is too small for any text (at least 197 x 197 pixels are needed)";
        } else {
            line += "at most " + std::to_string(longest) + " bytes fit at level " + LevelName(at);
        }
        throw UsageFailure(line);
    }
    if (status != TextEmbedStatus::Embedded) throw UsageFailure("the text cannot be made into a QR symbol");
    return GiveRgb(std::move(out), cv.width, cv.height);
}

py::object Optional(bool has, py::object value) { return has ? std::move(value) : py::none(); }

// target: "blind", "mark", "size" or "text"; policy: "auto", "always" or "never"
// (both checked by the caller).
py::dict Extract(py::handle image, py::handle mark, std::int32_t foldWidth, std::int32_t foldHeight,
                 const std::string& target, const std::string& policy, double maxErrors, double maxFalseAlarm) {
    const RgbInput copy = TakeRgb(image, "image", false);
    DetectOptions options;
    options.registerPolicy = policy == "always"  ? RegisterPolicy::Always
                             : policy == "never" ? RegisterPolicy::Never
                                                 : RegisterPolicy::Auto;
    options.maxErrors = maxErrors;
    options.maxFalseAlarm = maxFalseAlarm;
    std::optional<std::vector<BYTE>> markPlane;
    if (target == "mark") {
        const RgbInput m = TakeRgb(mark, "mark", false);
        if (std::int64_t{m.view.width} * m.view.height > kMaxFoldPixels) {
            throw UsageFailure("mark is too large to fold to: more than " + std::to_string(kMaxFoldPixels) +
                               " pixels");
        }
        {
            const py::gil_scoped_release unlocked;
            markPlane = MarkBitPlane(m.view);
        }
        if (!markPlane) throw UsageFailure("mark cannot be folded to");
        options.target = DetectTarget::Mark;
        options.markPlane = markPlane->data();
        options.markWidth = m.view.width;
        options.markHeight = m.view.height;
    } else if (target == "size") {
        options.target = DetectTarget::FoldSize;
        options.markWidth = foldWidth;
        options.markHeight = foldHeight;
    } else if (target == "text") {
        options.target = DetectTarget::Text;
    }
    Detection found;
    {
        const py::gil_scoped_release unlocked;
        found = Detect(copy.view, options);
    }

    py::dict result;
    const bool counted = found.errors.has_value();
    result["bit_error_rate"] = Optional(counted, py::float_(counted ? found.errors->bitErrorRate : 0));
    result["block_error_rate"] = Optional(counted, py::float_(counted ? found.errors->blockErrorRate : 0));
    const bool decided = found.statistic.has_value();
    result["false_alarm_probability"] =
        Optional(decided, py::float_(decided ? found.statistic->falseAlarmProbability : 0));
    const char* decision = found.decision == MarkDecision::Found      ? "found"
                           : found.decision == MarkDecision::NotFound ? "not found"
                                                                      : "undecided";
    result["decision"] = Optional(decided, py::str(decision));
    result["blocks"] = found.plane.Blocks();
    result["blocks_with_bit"] = found.plane.BlocksWithBit();
    result["offset"] = py::make_tuple(found.plane.offset.dx, found.plane.offset.dy);
    if (found.folded) {
        result["mark_size"] = py::make_tuple(found.folded->width, found.folded->height);
        result["folded_shift"] = py::make_tuple(found.folded->shiftX, found.folded->shiftY);
    } else {
        result["mark_size"] = py::none();
        result["folded_shift"] = py::none();
    }
    if (found.registration) {
        const Registration& r = found.registration->registration;
        const RegistrationFigures f = r.Figures();
        py::dict registration;
        registration["scale"] = f.scale;
        registration["angle"] = f.angleDegrees;
        registration["anisotropy"] = f.anisotropy;
        registration["shear"] = f.shear;
        registration["orientation"] = OrientationName(f.orientation);
        registration["translation"] = py::make_tuple(f.translation[0], f.translation[1]);
        registration["line_strength_db"] = r.lineStrengthDb;
        registration["residual_px"] = r.residualPixels;
        registration["candidates"] = found.registration->candidates;
        registration["orientations_searched"] = found.registration->orientationsSearched;
        result["registration"] = registration;
    } else {
        result["registration"] = py::none();
    }
    if (found.text) {
        result["text"] = py::bytes(found.text->text);
        result["version"] = found.text->version;
        result["ecc"] = LevelName(found.text->level);
    } else {
        result["text"] = py::none();
        result["version"] = py::none();
        result["ecc"] = py::none();
    }
    result["period"] = found.period ? py::object(py::make_tuple(found.period->width, found.period->height)) : py::none();
    result["alignments"] = found.alignments;
    result["grid_contrast"] = found.gridContrast;
    result["registration_tried"] = found.registrationTried;
    if (decided) {
        result["decided_pixels"] = found.statistic->decidedPixels;
        result["log10_false_alarm"] = found.statistic->log10FalseAlarm;
    } else {
        result["decided_pixels"] = py::none();
        result["log10_false_alarm"] = py::none();
    }
    const py::ssize_t rows = found.plane.blockRows;
    const py::ssize_t columns = found.plane.blockColumns;
    result["plane"] = GiveVector(std::move(found.plane.evidence), {rows, columns});
    if (found.folded) {
        const py::ssize_t h = found.folded->height;
        const py::ssize_t w = found.folded->width;
        result["folded"] = GiveVector(std::move(found.folded->evidence), {h, w});
    } else {
        result["folded"] = py::none();
    }
    return result;
}

}  // namespace

PYBIND11_MODULE(_dotveil, module) {
    module.doc() = "The Dotveil core over numpy arrays (use the dotveil package, not this module).";
    RegisterFailures(module);
    module.def("load", &Load, py::arg("path"), py::arg("allow_truncated"), py::arg("max_pixels"));
    module.def("save", &Save, py::arg("path"), py::arg("image"), py::arg("format"), py::arg("fast"),
               py::arg("palette"), py::arg("dpi"), py::arg("libpng"));
    module.def("embed", &Embed, py::arg("cover"), py::arg("watermark"));
    module.def("reveal", &Reveal, py::arg("image"));
    module.def("capacity", &Capacity, py::arg("cover"));
    module.def("embed_text", &EmbedText, py::arg("cover"), py::arg("text"), py::arg("level"));
    module.def("extract", &Extract, py::arg("image"), py::arg("mark"), py::arg("fold_width"), py::arg("fold_height"),
               py::arg("target"), py::arg("policy"), py::arg("max_errors"), py::arg("max_false_alarm"));
    module.attr("MAX_FOLD_PIXELS") = kMaxFoldPixels;
    module.attr("VERSION") = DOTVEIL_VERSION;
}
