// dotveil._dotveil: the public library (include/dotveil/dotveil.h) over numpy
// arrays. The public surface, its checks of plain arguments and its
// documentation are in dotveil/__init__.py; this file takes the arrays,
// releases the GIL while the library works, and hands the library's buffers
// to numpy without copying them.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Arrays.h"
#include "Failures.h"
#include "dotveil/dotveil.h"

namespace py = pybind11;

namespace {

const char* EccName(dotveil::Ecc ecc) {
    switch (ecc) {
        case dotveil::Ecc::L: return "L";
        case dotveil::Ecc::M: return "M";
        case dotveil::Ecc::Q: return "Q";
        case dotveil::Ecc::H: return "H";
    }
    // Reached only for a value outside the four levels.
    return "?";
}

// "" for none, else "L", "M", "Q" or "H" (checked by the caller).
std::optional<dotveil::Ecc> EccOf(const std::string& name) {
    if (name == "L") return dotveil::Ecc::L;
    if (name == "M") return dotveil::Ecc::M;
    if (name == "Q") return dotveil::Ecc::Q;
    if (name == "H") return dotveil::Ecc::H;
    // Not only "" ends here: an unknown spelling such as "l" also counts as no level, without an
    // error.
    return std::nullopt;
}

py::array Load(const std::string& path, bool allowTruncated, std::int64_t maxPixels) {
    dotveil::LoadOptions options;
    options.allowTruncated = allowTruncated;
    options.maxPixels = maxPixels;
    dotveil::Image image;
    {
        // The GIL is off only inside this block. The image is declared outside it because
        // GiveImage creates Python objects and needs the GIL back. If the library throws, leaving
        // the block retakes the GIL before the exception is translated.
        const py::gil_scoped_release unlocked;
        image = dotveil::Load(path, options);
    }
    return GiveImage(std::move(image));
}

// format: "" for the naming rule of "Save As ...", else "png" or "bmp";
// palette: -1 as the command line chooses, 0 truecolour, 1 indexed or fail.
void Save(const std::string& path, py::handle image, const std::string& format, bool fast, int palette, int dpi) {
    // Has to run before the GIL is released, as it calls into numpy. Rows may lie at any stride,
    // since the view carries it.
    const RgbInput input = TakeRgb(image, "image", false);
    dotveil::SaveOptions options;
    // Any string other than the two names falls through to ByName.
    options.format = format == "png" ? dotveil::Format::Png : format == "bmp" ? dotveil::Format::Bmp : dotveil::Format::ByName;
    options.fast = fast;
    options.colours = palette < 0    ? dotveil::PngColours::Auto
                      : palette == 0 ? dotveil::PngColours::Truecolour
                                     : dotveil::PngColours::Palette;
    options.dpi = dpi;
    // Declared after input, so it is destroyed first: the GIL is held again by the time input
    // drops its reference to the array.
    const py::gil_scoped_release unlocked;
    dotveil::Save(path, input.view, options);
}

// Into a new buffer: the cover copied in once, then embedded in place, so
// the result is the only copy made.
py::array Embed(py::handle cover, py::handle watermark) {
    const RgbInput c = TakeRgb(cover, "cover", false);
    const RgbInput m = TakeRgb(watermark, "watermark", false);
    const dotveil::ImageView cv = c.view;
    // Widened before multiplying: a 40000 x 30000 cover takes 3,600,000,000 bytes, more than a
    // signed 32-bit product can hold.
    const std::size_t row = 3 * static_cast<std::size_t>(cv.width);
    // A raw pointer that this function owns until GiveRgb takes it; whatever throws in between has
    // to pass through the catch below.
    std::uint8_t* out = AllocatePixels(row * static_cast<std::size_t>(cv.height));
    try {
        const py::gil_scoped_release unlocked;
        // A packed cover is copied in one piece. For a 40-pixel-wide crop of a 100-pixel-wide
        // array the stride is 300 and row is 120, so line y is read at 300 * y and written at 120
        // * y, which leaves the output without gaps.
        if (cv.stride == static_cast<std::ptrdiff_t>(row)) {
            std::memcpy(out, cv.data, row * static_cast<std::size_t>(cv.height));
        } else {
            for (std::int32_t y = 0; y < cv.height; ++y) {
                std::memcpy(out + row * static_cast<std::size_t>(y), cv.data + cv.stride * y, row);
            }
        }
        // Works on the copy, so the caller's cover is only read. The output rows must be back to
        // back, as no stride is passed.
        dotveil::EmbedInPlace(out, cv.width, cv.height, m.view);
    } catch (...) {
        FreePixels(out);
        throw;
    }
    // Stands outside the try on purpose: GiveRgb frees the buffer itself when it fails, and the
    // catch would free it a second time.
    return GiveRgb(out, cv.width, cv.height);
}

// pybind11 encodes a Python str as UTF-8 for text and passes bytes through unchanged.
py::array EmbedText(py::handle cover, const std::string& text, const std::string& level) {
    const RgbInput c = TakeRgb(cover, "cover", false);
    dotveil::Image image;
    {
        const py::gil_scoped_release unlocked;
        // EccOf touches no Python object, so it may run without the GIL.
        image = dotveil::EmbedText(c.view, text, EccOf(level));
    }
    return GiveImage(std::move(image));
}

py::array Reveal(py::handle image) {
    const RgbInput input = TakeRgb(image, "image", false);
    dotveil::Image out;
    {
        // When TakeRgb made no copy, the library reads numpy's own memory here while other Python
        // threads run, so none of them may write to the array until the call returns. The same
        // holds for the other functions that pass a view to the library.
        const py::gil_scoped_release unlocked;
        out = dotveil::Reveal(input.view);
    }
    return GiveImage(std::move(out));
}

py::dict Capacity(py::handle cover) {
    const RgbInput input = TakeRgb(cover, "cover", false);
    dotveil::CapacityReport report;
    {
        const py::gil_scoped_release unlocked;
        report = dotveil::Capacity(input.view);
    }
    py::dict result;
    result["block_columns"] = report.blockColumns;
    result["block_rows"] = report.blockRows;
    // One factor is widened first, so the product is computed in 64 bits.
    const std::int64_t blocks = std::int64_t{report.blockColumns} * report.blockRows;
    result["blocks"] = blocks;
    result["blocks_with_bit"] = report.blocksWithBit;
    // With no blocks the share is 0.0 instead of a division by zero; 30 of 120 blocks give 0.25.
    result["share_with_bit"] = blocks > 0 ? static_cast<double>(report.blocksWithBit) / static_cast<double>(blocks) : 0.0;
    // No owner is passed, so numpy copies the 49 values; it has to, because report ends with this
    // function.
    result["histogram"] = py::array_t<std::int64_t>(py::ssize_t{49}, report.histogram);
    py::dict longest;
    py::dict versions;
    // Both dictionaries share the level letters as keys, so longest["M"] and versions["M"]
    // describe the same entry.
    for (const dotveil::TextCapacity& text : report.texts) {
        longest[EccName(text.ecc)] = text.longest;
        versions[EccName(text.ecc)] = text.version;
    }
    result["longest_text"] = longest;
    result["text_version"] = versions;
    const py::ssize_t rows = report.blockRows;
    const py::ssize_t columns = report.blockColumns;
    // The shape is laid over the vector row by row without a check of its length, so counts must
    // hold rows x columns values. Moving it out leaves the sizes read above untouched.
    result["counts"] = GiveVector(std::move(report.counts), {rows, columns});
    result["heat_map"] = GiveImage(std::move(report.heatMap));
    return result;
}

// Both arguments are evaluated before the call, even when has is false. Callers therefore pass
// value_or(0), whose 0 is thrown away in favour of None; dereferencing an empty optional there
// would be undefined.
py::object Maybe(bool has, py::object value) { return has ? std::move(value) : py::none(); }

// The empty string stands for no decision and does not reach Python, because the callers wrap the
// result in Maybe under the same condition. The last branch takes every value that is neither
// Found nor NotFound.
const char* DecisionName(const std::optional<dotveil::Decision>& decision) {
    return !decision                                ? ""
           : *decision == dotveil::Decision::Found    ? "found"
           : *decision == dotveil::Decision::NotFound ? "not found"
                                                      : "undecided";
}

// The figures of the registration as a dictionary, or None when the reading has none, so Python
// tests the whole entry once instead of each figure.
py::object RegistrationDict(const std::optional<dotveil::RegistrationFigures>& figures) {
    if (!figures) return py::none();
    const dotveil::RegistrationFigures& r = *figures;
    py::dict registration;
    registration["scale"] = r.scale;
    registration["angle"] = r.angle;
    registration["anisotropy"] = r.anisotropy;
    registration["shear"] = r.shear;
    registration["orientation"] = r.orientation;
    registration["translation"] = py::make_tuple(r.translation[0], r.translation[1]);
    registration["line_strength_db"] = r.lineStrengthDb;
    registration["residual_px"] = r.residualPx;
    registration["candidates"] = r.candidates;
    registration["orientations_searched"] = r.orientationsSearched;
    registration["model"] = r.model;
    registration["worst_residual_px"] = r.worstResidualPx;
    // Hands the dictionary's reference over to the more general return type.
    return std::move(registration);
}

// Serves both a single reading and each copy of a combined one, so a change of keys shows in both
// results. Every key is set whatever was found, with None for a missing value, and Python code can
// index without testing for the key.
py::dict ExtractionDict(const dotveil::Extraction& found) {
    py::dict result;
    result["bit_error_rate"] = Maybe(found.bitErrorRate.has_value(), py::float_(found.bitErrorRate.value_or(0)));
    result["block_error_rate"] = Maybe(found.blockErrorRate.has_value(), py::float_(found.blockErrorRate.value_or(0)));
    result["false_alarm_probability"] =
        Maybe(found.falseAlarmProbability.has_value(), py::float_(found.falseAlarmProbability.value_or(0)));
    // The logarithm has no presence flag of its own and follows the probability's. It still tells
    // apart values too small for a double: 1e-400 rounds to 0, while its logarithm is -400.
    result["log10_false_alarm"] = Maybe(found.falseAlarmProbability.has_value(), py::float_(found.log10FalseAlarm));
    result["decision"] = Maybe(found.decision.has_value(), py::str(DecisionName(found.decision)));
    result["blocks"] = found.blocks;
    result["blocks_with_bit"] = found.blocksWithBit;
    result["offset"] = py::make_tuple(found.offset[0], found.offset[1]);
    // The explicit py::object gives both branches of the conditional a common type; a tuple and
    // None have none otherwise.
    result["mark_size"] = found.markSize ? py::object(py::make_tuple(found.markSize->first, found.markSize->second))
                                         : py::none();
    result["registration"] = RegistrationDict(found.registration);
    result["registration_model"] = found.registrationModel;
    if (found.printCorners) {
        py::list corners;
        for (const auto& [x, y] : *found.printCorners) corners.append(py::make_tuple(x, y));
        result["print_corners"] = py::tuple(corners);
    } else {
        result["print_corners"] = py::none();
    }
    result["print_coverage"] = Maybe(found.printCoverage.has_value(), py::float_(found.printCoverage.value_or(0)));
    result["halftone"] = found.halftone;
    py::list candidates;
    // Keeps the library's order. The figures are flattened next to vote and score under the same
    // key names that RegistrationDict uses, but only some of them are passed on.
    for (const dotveil::RegistrationCandidate& c : found.registrationCandidates) {
        py::dict candidate;
        candidate["model"] = c.figures.model;
        candidate["scale"] = c.figures.scale;
        candidate["angle"] = c.figures.angle;
        candidate["anisotropy"] = c.figures.anisotropy;
        candidate["shear"] = c.figures.shear;
        candidate["orientation"] = c.figures.orientation;
        candidate["refined"] = c.refined;
        candidate["residual_px"] = c.figures.residualPx;
        candidate["worst_residual_px"] = c.figures.worstResidualPx;
        candidate["vote"] = c.vote;
        candidate["score"] = c.score;
        candidate["bit_error_rate"] = Maybe(c.bitErrorRate.has_value(), py::float_(c.bitErrorRate.value_or(0)));
        candidate["outcome"] = c.outcome;
        candidates.append(candidate);
    }
    result["registration_candidates"] = py::tuple(candidates);
    result["candidates_not_decoded"] = found.candidatesNotDecoded;
    result["unreadable_scale"] =
        Maybe(found.unreadableScale.has_value(), py::float_(found.unreadableScale.value_or(0)));
    // Given as bytes because the text read need not be valid UTF-8; decoding is left to the Python
    // side.
    result["text"] = found.text ? py::object(py::bytes(*found.text)) : py::none();
    // The version is a plain number without a presence flag, so the text decides whether it means
    // anything. The level below has its own optional.
    result["version"] = found.text ? py::object(py::int_(found.version)) : py::none();
    result["ecc"] = found.ecc ? py::object(py::str(EccName(*found.ecc))) : py::none();
    result["period"] = found.period ? py::object(py::make_tuple(found.period->first, found.period->second)) : py::none();
    result["alignments"] = found.alignments;
    // The array shares ownership of the values through their shared_ptr, so it stays valid after
    // found is gone and no copy is made. The order is height, then width, as numpy expects for
    // rows.
    result["plane"] = GiveArray(found.plane, {found.planeHeight, found.planeWidth});
    // Depends on the mark size, not on the values: with a known size and no values, GiveArray
    // returns a new array of the fold's shape. ExtractCombined tests for emptiness instead and
    // gives None.
    result["folded"] = found.markSize ? py::object(GiveArray(found.folded, {found.foldHeight, found.foldWidth}))
                                      : py::none();
    return result;
}

dotveil::Register PolicyOf(const std::string& policy) {
    // Any other string, not only "auto", gives Auto.
    return policy == "always"  ? dotveil::Register::Always
           : policy == "never" ? dotveil::Register::Never
                               : dotveil::Register::Auto;
}

// The options of one reading; the mark's pixels, when there is one, are
// held in markInput for as long as the options are used.
dotveil::ExtractOptions OptionsOf(py::handle mark, std::int32_t foldWidth, std::int32_t foldHeight,
                                  const std::string& target, const std::string& policy, double maxErrors,
                                  double maxFalseAlarm, std::optional<RgbInput>& markInput) {
    dotveil::ExtractOptions options;
    options.registration = PolicyOf(policy);
    options.maxErrors = maxErrors;
    options.maxFalseAlarm = maxFalseAlarm;
    // At most one of mark, markSize and text is set; "blind" matches no branch and leaves all
    // three at their defaults.
    if (target == "mark") {
        // The mark is looked at only for this target, so the others may pass None. The view points
        // into the array held by markInput, which belongs to the caller because a local one would
        // be gone on return and leave the view dangling.
        markInput = TakeRgb(mark, "mark", false);
        options.mark = markInput->view;
    } else if (target == "size") {
        // Width comes first here, the reverse of an array's (height, width) shape.
        options.markSize = std::make_pair(foldWidth, foldHeight);
    } else if (target == "text") {
        options.text = true;
    }
    return options;
}

// target: "blind", "mark", "size" or "text"; policy: "auto", "always" or
// "never" (both checked by the caller).
py::dict Extract(py::handle image, py::handle mark, std::int32_t foldWidth, std::int32_t foldHeight,
                 const std::string& target, const std::string& policy, double maxErrors, double maxFalseAlarm) {
    // Taken before the mark, so when both are bad the error is about the image.
    const RgbInput copy = TakeRgb(image, "image", false);
    std::optional<RgbInput> markInput;
    // markInput is declared before the options and lives to the end of the function, past the
    // library call that reads the mark through them.
    const dotveil::ExtractOptions options =
        OptionsOf(mark, foldWidth, foldHeight, target, policy, maxErrors, maxFalseAlarm, markInput);
    dotveil::Extraction found;
    {
        const py::gil_scoped_release unlocked;
        found = dotveil::Extract(copy.view, options);
    }
    return ExtractionDict(found);
}

// Several copies: target "mark" or "text" (checked by the caller).
py::dict ExtractCombined(const py::sequence& images, py::handle mark, const std::string& target, const std::string& policy,
                         double maxErrors, double maxFalseAlarm) {
    std::vector<RgbInput> inputs;
    inputs.reserve(images.size());
    // Each entry keeps its own array, or the packed copy made of it, alive. If a later image is
    // refused, the vector releases those already taken.
    for (std::size_t k = 0; k < images.size(); ++k) inputs.push_back(TakeRgb(images[k], "image", false));
    std::optional<RgbInput> markInput;
    // The fold sizes are read only for target "size", which is not used here, so zeros do.
    const dotveil::ExtractOptions options = OptionsOf(mark, 0, 0, target, policy, maxErrors, maxFalseAlarm, markInput);
    // The library wants the views side by side, without the Python references. They borrow from
    // inputs, which must outlive the call.
    std::vector<dotveil::ImageView> views;
    for (const RgbInput& input : inputs) views.push_back(input.view);
    dotveil::CombinedExtraction found;
    {
        const py::gil_scoped_release unlocked;
        found = dotveil::ExtractCombined(views, options);
    }
    // These keys are written out separately from ExtractionDict; one that both results share has
    // to be renamed in both places.
    py::dict result;
    result["bit_error_rate"] = Maybe(found.bitErrorRate.has_value(), py::float_(found.bitErrorRate.value_or(0)));
    result["block_error_rate"] = Maybe(found.blockErrorRate.has_value(), py::float_(found.blockErrorRate.value_or(0)));
    result["false_alarm_probability"] =
        Maybe(found.falseAlarmProbability.has_value(), py::float_(found.falseAlarmProbability.value_or(0)));
    result["log10_false_alarm"] = Maybe(found.falseAlarmProbability.has_value(), py::float_(found.log10FalseAlarm));
    result["decision"] = Maybe(found.decision.has_value(), py::str(DecisionName(found.decision)));
    result["mark_size"] = found.markSize ? py::object(py::make_tuple(found.markSize->first, found.markSize->second))
                                         : py::none();
    result["text"] = found.text ? py::object(py::bytes(*found.text)) : py::none();
    result["version"] = found.text ? py::object(py::int_(found.version)) : py::none();
    result["ecc"] = found.ecc ? py::object(py::str(EccName(*found.ecc))) : py::none();
    result["conflict"] = found.conflict;
    result["alignments"] = found.alignments;
    result["log10_alignments"] = found.log10Alignments;
    py::list copies;
    for (const dotveil::CombinedCopy& copy : found.copies) {
        py::dict each;
        // The copy's own reading has the same keys as a result of extract.
        each["alone"] = ExtractionDict(copy.alone);
        each["combined"] = copy.combined;
        each["support"] = copy.support;
        copies.append(std::move(each));
    }
    result["copies"] = std::move(copies);
    result["folded"] = found.folded.empty() ? py::none()
                                            : py::object(GiveArray(found.folded, {found.foldHeight, found.foldWidth}));
    return result;
}

}  // namespace

// The name must match the file name of the built extension, or Python will not find its init
// function.
PYBIND11_MODULE(_dotveil, module) {
    module.doc() = "The Dotveil library over numpy arrays (use the dotveil package, not this module).";
    RegisterFailures(module);
    // No argument has a default in these definitions, so the Python side passes every one. The
    // names are the keywords it may use, and their order must follow the C++ parameters, since
    // pybind11 pairs them by position.
    module.def("load", &Load, py::arg("path"), py::arg("allow_truncated"), py::arg("max_pixels"));
    module.def("save", &Save, py::arg("path"), py::arg("image"), py::arg("format"), py::arg("fast"),
               py::arg("palette"), py::arg("dpi"));
    module.def("embed", &Embed, py::arg("cover"), py::arg("watermark"));
    module.def("embed_text", &EmbedText, py::arg("cover"), py::arg("text"), py::arg("level"));
    module.def("reveal", &Reveal, py::arg("image"));
    module.def("capacity", &Capacity, py::arg("cover"));
    module.def("extract", &Extract, py::arg("image"), py::arg("mark"), py::arg("fold_width"), py::arg("fold_height"),
               py::arg("target"), py::arg("policy"), py::arg("max_errors"), py::arg("max_false_alarm"));
    module.def("extract_combined", &ExtractCombined, py::arg("images"), py::arg("mark"), py::arg("target"),
               py::arg("policy"), py::arg("max_errors"), py::arg("max_false_alarm"));
    // ExtractCombined does not compare the number of images with this limit itself.
    module.attr("MAX_COMBINED_COPIES") = dotveil::kMaxCombinedCopies;
    module.attr("VERSION") = dotveil::Version();
}
