// The page's binding: what its worker (web/page/worker.js) calls. Each
// function is a call of the core (image/, watermark/) on the pictures the
// binding holds, with the result as plain figures; the page words them. The
// core runs on the worker's one thread.
//
// The binding holds the pictures of both panels: the cover and the
// watermark as loaded (a failed load leaves the slot as it was, as the
// core's loaders do), the marked copy the last embedding made from them, and
// the copy to check with the mark to check it for.

#include <emscripten/bind.h>
#include <emscripten/val.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "image/ByteSink.h"
#include "image/Dib.h"
#include "image/ImageHeader.h"
#include "image/ImageInput.h"
#include "image/Parallel.h"
#include "image/PngWriter.h"
#include "image/RgbRaster.h"
#include "watermark/Detection.h"
#include "watermark/Embed.h"
#include "watermark/TextEmbed.h"
#include "watermark/TextMark.h"

using emscripten::val;

namespace {

// The most pixels a picture may have here. The worker's memory ends at
// 2 GiB (a 32-bit WebAssembly heap), and checking a copy holds it several
// times over (the picture, its grey levels, a registered frame per
// candidate): about 40 bytes a pixel at worst.
constexpr std::int64_t kMaxPixels = 40'000'000;

// Registration's share of the heap, beyond the copy and its plain decode.
constexpr std::int64_t kRegistrationMemory = std::int64_t{1} << 30;

DibImage g_cover;
DibImage g_watermark;
DibImage g_marked;
RgbImage g_copy;       // the picture to check
RgbImage g_checkMark;  // the watermark to check it for
std::vector<BYTE> g_out;  // the last bytes handed to the page (a view of them)

DibImage& Slot(const std::string& which) { return which == "cover" ? g_cover : g_watermark; }
bool IsRaster(const std::string& which) { return which == "copy" || which == "checkmark"; }
RgbImage& RasterSlot(const std::string& which) { return which == "copy" ? g_copy : g_checkMark; }

const char* FormatName(ImageFormat format) {
    switch (format) {
        case ImageFormat::Bitmap: return "bmp";
        case ImageFormat::Png: return "png";
        case ImageFormat::Jpeg: return "jpeg";
        case ImageFormat::Tiff: return "tiff";
        case ImageFormat::Webp: return "webp";
        case ImageFormat::Unknown: return "unknown";
    }
    return "unknown";
}

val View(const std::vector<BYTE>& bytes) { return val(emscripten::typed_memory_view(bytes.size(), bytes.data())); }

// What a file declares before any of it is decoded: its kind and size, so a
// picture too large is refused before anything is allocated for it.
val Peek(const std::string& bytes) {
    ImageHeader header;
    const auto* data = reinterpret_cast<const BYTE*>(bytes.data());
    const bool known = ReadImageHeader(data, bytes.size(), header);
    val out = val::object();
    out.set("known", known);
    out.set("format", FormatName(known ? header.format : SniffImageFormat(data, bytes.size())));
    out.set("width", static_cast<double>(header.width));
    out.set("height", static_cast<double>(header.height));
    out.set("maxPixels", static_cast<double>(kMaxPixels));
    return out;
}

val Loaded(const LoadError& load, const DibImage& image) {
    val out = val::object();
    out.set("kind", LoadKindName(load.kind));
    out.set("format", FormatName(load.format));
    out.set("detail", load.detail);
    out.set("width", static_cast<int>(image.Width()));
    out.set("height", static_cast<int>(image.Height()));
    return out;
}

val Loaded(const LoadError& load, const RgbImage& image) {
    val out = val::object();
    out.set("kind", LoadKindName(load.kind));
    out.set("format", FormatName(load.format));
    out.set("detail", load.detail);
    out.set("width", static_cast<int>(image.width));
    out.set("height", static_cast<int>(image.height));
    return out;
}

val OutOfMemory() {
    val out = val::object();
    out.set("kind", "OutOfMemory");
    return out;
}

// A picture file into a slot, by the core's readers (any kind they know).
val Load(const std::string& which, const std::string& bytes) {
    const ScopedThreadLimit one(1);
    DibLoadLimits limits;
    limits.requireComplete = true;
    limits.maxPixels = kMaxPixels;
    const auto* data = reinterpret_cast<const BYTE*>(bytes.data());
    try {
        if (IsRaster(which)) {
            RgbImage& slot = RasterSlot(which);
            const LoadError load = LoadImageMemory(data, bytes.size(), slot, limits);
            return Loaded(load, slot);
        }
        DibImage& slot = Slot(which);
        const LoadError load = LoadImageMemory(data, bytes.size(), slot, limits);
        return Loaded(load, slot);
    } catch (const std::bad_alloc&) {
        return OutOfMemory();
    }
}

// Pixels the browser decoded (a kind the core does not read), as top-down
// RGB rows, into a slot.
val SetPixels(const std::string& which, const std::string& rgb, int width, int height) {
    const ScopedThreadLimit one(1);
    LoadError load;
    load.format = ImageFormat::Unknown;
    if (width <= 0 || height <= 0 || std::int64_t{width} * height > kMaxPixels ||
        rgb.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3) {
        load.kind = DibTooLarge;
        DibImage none;
        return Loaded(load, none);
    }
    try {
        if (IsRaster(which)) {
            RgbImage image;
            image.pixels.reset(new BYTE[rgb.size()]);
            std::memcpy(image.pixels.get(), rgb.data(), rgb.size());
            image.width = width;
            image.height = height;
            RasterSlot(which) = std::move(image);
            return Loaded(load, RasterSlot(which));
        }
        DibImage image = MakeDib24(width, height);
        if (image.IsEmpty()) {
            load.kind = DibTooLarge;
            return Loaded(load, image);
        }
        RgbToDib(reinterpret_cast<const BYTE*>(rgb.data()), width, height, image.pBits.get());
        Slot(which) = std::move(image);
        return Loaded(load, Slot(which));
    } catch (const std::bad_alloc&) {
        return OutOfMemory();
    }
}

DibImage Copy(const DibImage& image) {
    DibImage copy = MakeDib24(image.Width(), image.Height());
    if (!copy.IsEmpty()) {
        std::memcpy(copy.pBits.get(), image.pBits.get(), static_cast<std::size_t>(*DibImageBytes(image.Width(), image.Height())));
    }
    return copy;
}

val Status(const char* status) {
    val out = val::object();
    out.set("status", status);
    return out;
}

val Marked() {
    val out = Status("ok");
    out.set("width", static_cast<int>(g_marked.Width()));
    out.set("height", static_cast<int>(g_marked.Height()));
    return out;
}

// "Embedding": the watermark into a copy of the cover, which stays as loaded.
val Embed() {
    const ScopedThreadLimit one(1);
    if (g_cover.IsEmpty() || g_watermark.IsEmpty()) return Status("missing");
    try {
        DibImage marked = Copy(g_cover);
        if (marked.IsEmpty()) return Status("memory");
        EmbedWatermarkIntoCover(marked, g_watermark);
        g_marked = std::move(marked);
        return Marked();
    } catch (const std::bad_alloc&) {
        return Status("memory");
    }
}

QrLevel LevelOf(int level) {
    switch (level) {
        case 0: return QrLevel::L;
        case 1: return QrLevel::M;
        case 2: return QrLevel::Q;
        default: return QrLevel::H;
    }
}

// A text as a QR symbol into a copy of the cover: the level asked for (0..3
// for L, M, Q, H), or with -1 the default one for this cover.
val EmbedText(const std::string& text, int level) {
    const ScopedThreadLimit one(1);
    if (g_cover.IsEmpty()) return Status("missing");
    const std::optional<QrLevel> asked = level >= 0 ? std::optional<QrLevel>(LevelOf(level)) : std::nullopt;
    try {
        DibImage marked = Copy(g_cover);
        if (marked.IsEmpty()) return Status("memory");
        QrMark symbol;
        switch (EmbedTextIntoCover(marked, text, asked, &symbol)) {
            case TextEmbedStatus::Embedded: break;
            case TextEmbedStatus::TooLong: {
                val out = Status("too-long");
                const TextCapacity capacity = TextCapacities(g_cover.Width(), g_cover.Height())[static_cast<std::size_t>(
                    asked ? static_cast<int>(*asked) : 0)];
                out.set("longest", capacity.longest);
                out.set("bytes", static_cast<int>(text.size()));
                return out;
            }
            case TextEmbedStatus::NotEncodable: return Status("symbol");
        }
        g_marked = std::move(marked);
        val out = Marked();
        out.set("version", symbol.version);
        out.set("level", static_cast<int>(symbol.level));
        out.set("size", static_cast<int>(symbol.size));
        return out;
    } catch (const std::bad_alloc&) {
        return Status("memory");
    }
}

// Bytes into a buffer of ours, for the page to copy out.
class VectorSink final : public ByteSink {
public:
    explicit VectorSink(std::vector<BYTE>& bytes) : m_bytes(bytes) {}
    bool Write(const void* data, std::size_t count) override {
        try {
            const auto* from = static_cast<const BYTE*>(data);
            m_bytes.insert(m_bytes.end(), from, from + count);
            return true;
        } catch (const std::bad_alloc&) {
            return Fail(ENOMEM);
        }
    }

private:
    std::vector<BYTE>& m_bytes;
};

// The marked copy as the window saves it (libpng with its defaults): the
// very bytes of dotveil-cli embed --png-writer libpng, the pixels of any of
// its PNG writers. Empty when there is none or memory runs out. onRows(done,
// rows) hears how far the writing is.
val MarkedPng(val onRows) {
    const ScopedThreadLimit one(1);
    g_out.clear();
    if (g_marked.IsEmpty()) return View(g_out);
    try {
        RgbImage raster;
        raster.width = g_marked.Width();
        raster.height = g_marked.Height();
        raster.pixels.reset(new BYTE[static_cast<std::size_t>(raster.width) * static_cast<std::size_t>(raster.height) * 3]);
        DibToRgb(g_marked.pBits.get(), raster.width, raster.height, raster.pixels.get());
        SaveOptions options;
        options.quietPngMessages = true;
        // The rows written so far, for the page's progress bar, every 64 rows.
        options.progress = [&onRows](LONG done, LONG rows) {
            if (done % 64 == 0 || done == rows) onRows(static_cast<int>(done), static_cast<int>(rows));
            return true;
        };
        VectorSink sink(g_out);
        if (!WritePng(sink, raster.View(), options).Ok()) g_out.clear();
    } catch (const std::bad_alloc&) {
        g_out.clear();
    }
    return View(g_out);
}

// A held picture as RGBA rows for a canvas ("cover", "watermark" or "marked").
val Rgba(const std::string& which) {
    const ScopedThreadLimit one(1);
    g_out.clear();
    if (IsRaster(which)) {
        const RgbImage& raster = RasterSlot(which);
        if (raster.IsEmpty()) return View(g_out);
        try {
            const std::size_t pixels = static_cast<std::size_t>(raster.width) * static_cast<std::size_t>(raster.height);
            g_out.resize(pixels * 4);
            for (std::size_t k = 0; k < pixels; ++k) {
                g_out[4 * k] = raster.pixels[3 * k];
                g_out[4 * k + 1] = raster.pixels[3 * k + 1];
                g_out[4 * k + 2] = raster.pixels[3 * k + 2];
                g_out[4 * k + 3] = 255;
            }
        } catch (const std::bad_alloc&) {
            g_out.clear();
        }
        return View(g_out);
    }
    const DibImage& image = which == "marked" ? g_marked : Slot(which);
    if (image.IsEmpty()) return View(g_out);
    try {
        const std::size_t pixels = static_cast<std::size_t>(image.Width()) * static_cast<std::size_t>(image.Height());
        std::vector<BYTE> rgb(pixels * 3);
        DibToRgb(image.pBits.get(), image.Width(), image.Height(), rgb.data());
        g_out.resize(pixels * 4);
        for (std::size_t k = 0; k < pixels; ++k) {
            g_out[4 * k] = rgb[3 * k];
            g_out[4 * k + 1] = rgb[3 * k + 1];
            g_out[4 * k + 2] = rgb[3 * k + 2];
            g_out[4 * k + 3] = 255;
        }
    } catch (const std::bad_alloc&) {
        g_out.clear();
    }
    return View(g_out);
}

const char* DecisionName(MarkDecision decision) {
    switch (decision) {
        case MarkDecision::Found: return "found";
        case MarkDecision::NotFound: return "not found";
        case MarkDecision::Undecided: return "undecided";
    }
    return "undecided";
}

val PictureRgba(const std::vector<BYTE>& rgb) {
    const std::size_t pixels = rgb.size() / 3;
    std::vector<BYTE> rgba(pixels * 4);
    for (std::size_t k = 0; k < pixels; ++k) {
        rgba[4 * k] = rgb[3 * k];
        rgba[4 * k + 1] = rgb[3 * k + 1];
        rgba[4 * k + 2] = rgb[3 * k + 2];
        rgba[4 * k + 3] = 255;
    }
    return val::global("Uint8Array").new_(emscripten::typed_memory_view(rgba.size(), rgba.data()));
}

// Where the print lies in the copy, for drawing: the blocks that carry the
// mark clearly (at least a quarter of the strong blocks' evidence), the
// smallest rectangle that holds the rows and columns where a quarter of the
// blocks do, in the plane's pixels, mapped onto the copy. Empty when no
// block stands out.
std::vector<double> Outline(const Detection& detection) {
    const DecodedPlane& plane = detection.plane;
    const LONG columns = plane.blockColumns;
    const LONG rows = plane.blockRows;
    if (columns <= 0 || rows <= 0) return {};
    std::vector<std::int64_t> magnitude(plane.evidence.size());
    for (std::size_t k = 0; k < magnitude.size(); ++k) magnitude[k] = std::abs(std::int64_t{plane.evidence[k]});
    std::vector<std::int64_t> sorted = magnitude;
    const std::size_t at = sorted.size() * 9 / 10;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(at), sorted.end());
    const std::int64_t strong = sorted[at] / 4;
    if (strong <= 0) return {};
    std::vector<LONG> perColumn(static_cast<std::size_t>(columns));
    std::vector<LONG> perRow(static_cast<std::size_t>(rows));
    for (LONG y = 0; y < rows; ++y) {
        for (LONG x = 0; x < columns; ++x) {
            if (magnitude[static_cast<std::size_t>(y) * static_cast<std::size_t>(columns) + static_cast<std::size_t>(x)] >= strong) {
                ++perColumn[static_cast<std::size_t>(x)];
                ++perRow[static_cast<std::size_t>(y)];
            }
        }
    }
    const auto span = [](const std::vector<LONG>& counts, LONG across) {
        LONG first = -1;
        LONG last = -1;
        for (std::size_t k = 0; k < counts.size(); ++k) {
            if (4 * counts[k] >= across) {
                if (first < 0) first = static_cast<LONG>(k);
                last = static_cast<LONG>(k);
            }
        }
        return std::array<LONG, 2>{first, last};
    };
    const std::array<LONG, 2> xs = span(perColumn, rows);
    const std::array<LONG, 2> ys = span(perRow, columns);
    if (xs[0] < 0 || ys[0] < 0) return {};
    const double left = plane.offset.dx + 4.0 * xs[0] - (plane.offset.dx > 0 ? 4 : 0) - 0.5;
    const double top = plane.offset.dy + 4.0 * ys[0] - (plane.offset.dy > 0 ? 4 : 0) - 0.5;
    const double right = left + 4.0 * (xs[1] - xs[0] + 1);
    const double bottom = top + 4.0 * (ys[1] - ys[0] + 1);
    AffineMap map;
    if (detection.registration) map = detection.registration->registration.map;
    std::vector<double> outline;
    for (const auto& [x, y] : std::array<std::array<double, 2>, 4>{{{left, top}, {right, top}, {right, bottom}, {left, bottom}}}) {
        outline.push_back(map.a[0][0] * x + map.a[0][1] * y + map.t[0]);
        outline.push_back(map.a[1][0] * x + map.a[1][1] * y + map.t[1]);
    }
    return outline;
}

// Checks the copy: for the mark when withMark (its verdict), else for a text.
val Check(bool withMark) {
    const ScopedThreadLimit one(1);
    if (g_copy.IsEmpty()) return Status("missing");
    try {
        DetectOptions options;
        options.registrationMemory = kRegistrationMemory;
        std::optional<std::vector<BYTE>> markPlane;
        if (withMark) {
            if (g_checkMark.IsEmpty()) return Status("missing");
            markPlane = MarkBitPlane(g_checkMark.View());
            if (!markPlane) return Status("mark-too-large");
            options.target = DetectTarget::Mark;
            options.markPlane = markPlane->data();
            options.markWidth = g_checkMark.width;
            options.markHeight = g_checkMark.height;
        } else {
            options.target = DetectTarget::Text;
        }
        const Detection detection = Detect(g_copy.View(), options);
        val out = Status("ok");
        out.set("target", withMark ? "mark" : "text");
        out.set("found", withMark ? detection.Found() : detection.text.has_value());
        out.set("blocks", static_cast<double>(detection.plane.Blocks()));
        out.set("blocksWithBit", static_cast<double>(detection.plane.BlocksWithBit()));
        if (detection.statistic) {
            val statistic = val::object();
            statistic.set("falseAlarmProbability", detection.statistic->falseAlarmProbability);
            statistic.set("log10FalseAlarm", detection.statistic->log10FalseAlarm);
            statistic.set("decidedPixels", static_cast<double>(detection.statistic->decidedPixels));
            out.set("statistic", statistic);
            out.set("decision", DecisionName(detection.decision));
        } else {
            out.set("statistic", val::null());
            out.set("decision", val::null());
        }
        out.set("bitErrorRate", detection.errors ? val(detection.errors->bitErrorRate) : val::null());
        out.set("alignments", detection.alignments);
        out.set("text", detection.text ? val(detection.text->text) : val::null());
        if (detection.registration) {
            const Registration& r = detection.registration->registration;
            const RegistrationFigures f = r.Figures();
            val registration = val::object();
            registration.set("scale", f.scale);
            registration.set("angle", f.angleDegrees);
            registration.set("anisotropy", f.anisotropy);
            registration.set("shear", f.shear);
            registration.set("orientation", OrientationName(f.orientation));
            registration.set("lineStrengthDb", r.lineStrengthDb);
            registration.set("residualPixels", r.residualPixels);
            out.set("registration", registration);
        } else {
            out.set("registration", val::null());
        }
        if (detection.folded) {
            out.set("folded", PictureRgba(FoldPicture(*detection.folded)));
            out.set("foldedWidth", static_cast<int>(detection.folded->width));
            out.set("foldedHeight", static_cast<int>(detection.folded->height));
        }
        val outline = val::array();
        for (const double v : Outline(detection)) outline.call<void>("push", v);
        out.set("outline", outline);
        return out;
    } catch (const std::bad_alloc&) {
        return Status("memory");
    }
}

}  // namespace

EMSCRIPTEN_BINDINGS(dotveil) {
    emscripten::function("peek", &Peek);
    emscripten::function("load", &Load);
    emscripten::function("setPixels", &SetPixels);
    emscripten::function("embed", &Embed);
    emscripten::function("embedText", &EmbedText);
    emscripten::function("markedPng", &MarkedPng);
    emscripten::function("rgba", &Rgba);
    emscripten::function("check", &Check);
}
