// The page's binding: what its worker (web/page/worker.js) calls. Each
// function is a call of the core (image/, watermark/) on the pictures the
// binding holds, with the result as plain figures; the page words them. The
// core runs on the worker's one thread.
//
// The binding holds three pictures: the cover and the watermark as loaded
// (a failed load leaves the slot as it was, as the core's loaders do), and
// the marked copy the last embedding made from them.

#include <emscripten/bind.h>
#include <emscripten/val.h>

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
#include "watermark/BitPlane.h"
#include "watermark/Embed.h"
#include "watermark/TextMark.h"

using emscripten::val;

namespace {

// The most pixels a picture may have here. The worker's memory ends at
// 2 GiB (a 32-bit WebAssembly heap), and checking a copy holds it several
// times over (the picture, its grey levels, a registered frame per
// candidate): about 40 bytes a pixel at worst.
constexpr std::int64_t kMaxPixels = 40'000'000;

DibImage g_cover;
DibImage g_watermark;
DibImage g_marked;
std::vector<BYTE> g_out;  // the last bytes handed to the page (a view of them)

DibImage& Slot(const std::string& which) { return which == "cover" ? g_cover : g_watermark; }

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
    DibImage& slot = Slot(which);
    try {
        const LoadError load = LoadImageMemory(reinterpret_cast<const BYTE*>(bytes.data()), bytes.size(), slot, limits);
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
    const LONG columns = BlockColumnsFor(g_cover.Width());
    const LONG rows = BlockRowsFor(g_cover.Height());
    const std::optional<QrLevel> chosen = level >= 0 ? std::optional<QrLevel>(LevelOf(level))
                                                     : DefaultQrLevel(text.size(), columns, rows);
    if (text.empty()) return Status("empty");
    if (!chosen || !QrTextFits(text.size(), *chosen, columns, rows)) {
        val out = Status("too-long");
        const QrLevel at = chosen.value_or(QrLevel::L);
        out.set("longest", LongestQrText(level >= 0 ? at : QrLevel::L, columns, rows));
        out.set("bytes", static_cast<int>(text.size()));
        return out;
    }
    try {
        const std::optional<QrMark> mark = MakeQrMark(text, *chosen);
        if (!mark) return Status("symbol");
        const std::vector<BYTE> rgb = QrMarkRaster(*mark);
        DibImage symbol = MakeDib24(mark->size, mark->size);
        if (symbol.IsEmpty()) return Status("symbol");
        RgbToDib(rgb.data(), mark->size, mark->size, symbol.pBits.get());
        DibImage marked = Copy(g_cover);
        if (marked.IsEmpty()) return Status("memory");
        EmbedWatermarkIntoCover(marked, symbol);
        g_marked = std::move(marked);
        val out = Marked();
        out.set("version", mark->version);
        out.set("level", static_cast<int>(mark->level));
        out.set("size", static_cast<int>(mark->size));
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
// its PNG writers. Empty when there is none or memory runs out.
val MarkedPng() {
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

}  // namespace

EMSCRIPTEN_BINDINGS(dotveil) {
    emscripten::function("peek", &Peek);
    emscripten::function("load", &Load);
    emscripten::function("setPixels", &SetPixels);
    emscripten::function("embed", &Embed);
    emscripten::function("embedText", &EmbedText);
    emscripten::function("markedPng", &MarkedPng);
    emscripten::function("rgba", &Rgba);
}
