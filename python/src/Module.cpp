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
#include "watermark/Embed.h"
#include "watermark/TextMark.h"

namespace py = pybind11;

namespace {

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
// Returns the path written (the rule may have added ".bmp").
std::string Save(const std::string& path, py::handle image, const std::string& format, bool fast, bool palette,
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
    return target.path;
}

py::array Embed(py::handle cover, py::handle watermark) {
    const RgbInput c = TakeRgb(cover, "cover", false);
    const RgbInput m = TakeRgb(watermark, "watermark", true);
    const RgbView cv = c.view;
    const RgbView mv = m.view;
    std::unique_ptr<BYTE[]> out;
    {
        const py::gil_scoped_release unlocked;
        const LONG columns = BlockColumnsFor(cv.width);
        const LONG rows = BlockRowsFor(cv.height);
        // Both buffers before any work, as the core's own embedding does.
        auto plane = AllocateImageBuffer(static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows));
        out = PackedCopy(cv);
        BuildWatermarkBitPlane(mv.data, mv.width, mv.height, columns, rows, plane.get());
        EmbedWatermark(out.get(), plane.get(), cv.width, cv.height);
    }
    return GiveRgb(std::move(out), cv.width, cv.height);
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
    {
        const py::gil_scoped_release unlocked;
        map = MeasureCapacity(view.data, view.width, view.height);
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
    py::dict longest;
    for (const auto& [name, level] : {std::pair{"L", QrLevel::L}, std::pair{"M", QrLevel::M},
                                      std::pair{"Q", QrLevel::Q}, std::pair{"H", QrLevel::H}}) {
        longest[name] = LongestQrText(level, map.blockColumns, map.blockRows);
    }
    result["longest_text"] = longest;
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
}
