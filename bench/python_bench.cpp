// The core's own time for what dotveil.embed and dotveil.extract do, for
// bench/python_bench.py, which times the Python calls in the same run and
// prints the ratios.
//
//   dotveil_python_bench COVER WATERMARK MARKED REPEATS
//
// Reads the three pictures (the Python side hands it the files it made), then
// times REPEATS rounds, after one that is not counted (it starts the thread
// pool and faults the buffers in), of the core's own entries that libdotveil
// calls for dotveil.embed and dotveil.extract: a copy of the cover into a new
// buffer and EmbedWatermarkIntoRaster there; the watermark's bit plane and
// Detect of MARKED against it. Prints one line of
// JSON: the milliseconds of every counted round of each.

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "image/ImageBuffer.h"
#include "image/ImageInput.h"
#include "image/RgbRaster.h"
#include "watermark/Detection.h"
#include "watermark/Embed.h"

namespace {

RgbImage Load(const char* path) {
    RgbImage raster;
    const LoadError load = LoadImageFile(path, raster, DibLoadLimits{});
    if (!load.Ok()) {
        std::fprintf(stderr, "dotveil_python_bench: %s: cannot be read (%s)\n", path, LoadKindName(load.kind));
        std::exit(1);
    }
    return raster;
}

double Milliseconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

std::string List(const std::vector<double>& values) {
    std::string text = "[";
    for (std::size_t k = 0; k < values.size(); ++k) {
        char number[32];
        std::snprintf(number, sizeof number, "%s%.4f", k == 0 ? "" : ", ", values[k]);
        text += number;
    }
    return text + "]";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: dotveil_python_bench COVER WATERMARK MARKED REPEATS\n");
        return 2;
    }
    const RgbImage cover = Load(argv[1]);
    const RgbImage watermark = Load(argv[2]);
    const RgbImage marked = Load(argv[3]);
    const int repeats = std::atoi(argv[4]);
    if (repeats < 1 || !MarkBitPlane(watermark.View())) {
        std::fprintf(stderr, "dotveil_python_bench: bad REPEATS or watermark\n");
        return 2;
    }

    const std::size_t coverBytes = 3 * static_cast<std::size_t>(cover.width) * static_cast<std::size_t>(cover.height);
    std::vector<double> embed;
    std::vector<double> extract;
    int found = 0;
    for (int round = 0; round <= repeats; ++round) {
        // The result is freed after the clock stops, as the Python side's is.
        std::unique_ptr<BYTE[]> result;
        const auto start = std::chrono::steady_clock::now();
        {
            auto out = AllocateImageBuffer(coverBytes);
            std::memcpy(out.get(), cover.pixels.get(), coverBytes);
            EmbedWatermarkIntoRaster(out.get(), cover.width, cover.height, watermark.View());
            result = std::move(out);
        }
        const auto middle = std::chrono::steady_clock::now();
        const std::optional<std::vector<BYTE>> markPlane = MarkBitPlane(watermark.View());
        DetectOptions options;
        options.target = DetectTarget::Mark;
        options.markPlane = markPlane->data();
        options.markWidth = watermark.width;
        options.markHeight = watermark.height;
        std::optional<Detection> detection = Detect(marked.View(), options);
        const auto end = std::chrono::steady_clock::now();
        found += detection->Found() ? 1 : 0;
        detection.reset();
        result.reset();
        if (round == 0) continue;
        embed.push_back(Milliseconds(middle - start));
        extract.push_back(Milliseconds(end - middle));
    }
    std::printf("{\"embed_ms\": %s, \"extract_ms\": %s, \"found\": %d}\n", List(embed).c_str(), List(extract).c_str(),
                found);
    return 0;
}
