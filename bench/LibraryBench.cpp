// The public library against the core it wraps, on a 4096 x 4096 marked
// picture (a 64 x 64 mark): dotveil::Extract against Detect on the same
// pixels, dotveil::Embed against the core's raster embedding (the cover's
// copy, the bit plane, the halftone), and memcpy of the picture as the
// machine's own reference. The goal: the library within a few per cent of
// the core. Every benchmark reports bytes of raster per second.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/BenchImage.h"
#include "dotveil/dotveil.h"
#include "image/Dib.h"
#include "image/RgbRaster.h"
#include "watermark/BitPlane.h"
#include "watermark/Detection.h"
#include "watermark/Embed.h"

namespace {

constexpr LONG kSide = 4096;
constexpr LONG kMarkSide = 64;

std::size_t RasterBytes() { return static_cast<std::size_t>(kSide) * static_cast<std::size_t>(kSide) * 3; }

std::vector<BYTE> RasterOf(const DibImage& image) {
    std::vector<BYTE> raster(3 * static_cast<std::size_t>(image.Width()) * static_cast<std::size_t>(image.Height()));
    DibToRgb(image.pBits.get(), image.Width(), image.Height(), raster.data());
    return raster;
}

// Built once and shared: the cover, the mark and the marked picture as rasters.
struct Fixture {
    std::vector<BYTE> cover;
    std::vector<BYTE> mark;
    std::vector<BYTE> marked;

    Fixture() {
        DibImage picture = MakeBenchImage(kSide, kSide);
        const DibImage markImage = MakeBenchImage(kMarkSide, kMarkSide);
        cover = RasterOf(picture);
        mark = RasterOf(markImage);
        EmbedWatermarkIntoCover(picture, markImage);
        marked = RasterOf(picture);
    }
    dotveil::ImageView Cover() const { return {cover.data(), kSide, kSide, 3 * std::ptrdiff_t{kSide}}; }
    dotveil::ImageView Mark() const { return {mark.data(), kMarkSide, kMarkSide, 3 * std::ptrdiff_t{kMarkSide}}; }
    dotveil::ImageView Marked() const { return {marked.data(), kSide, kSide, 3 * std::ptrdiff_t{kSide}}; }
};

Fixture& Shared() {
    static Fixture fixture;
    return fixture;
}

void SetBytes(benchmark::State& state) {
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(RasterBytes()));
}

void BM_Memcpy(benchmark::State& state) {
    const Fixture& f = Shared();
    std::vector<BYTE> copy(RasterBytes());
    for (auto _ : state) {
        std::memcpy(copy.data(), f.marked.data(), copy.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    SetBytes(state);
}

// What extract --mark does once the files are read: the mark's plane, the
// decode, the fold, the verdict (the copy decodes as it is: no registration).
void BM_CoreDetect(benchmark::State& state) {
    const Fixture& f = Shared();
    for (auto _ : state) {
        const std::optional<std::vector<BYTE>> plane = MarkBitPlane(RgbView::Packed(f.mark.data(), kMarkSide, kMarkSide));
        DetectOptions options;
        options.target = DetectTarget::Mark;
        options.markPlane = plane->data();
        options.markWidth = kMarkSide;
        options.markHeight = kMarkSide;
        const Detection d = Detect(RgbView::Packed(f.marked.data(), kSide, kSide), options);
        if (!d.Found()) state.SkipWithError("the mark was not found");
        benchmark::DoNotOptimize(d.plane.evidence.data());
    }
    SetBytes(state);
}

void BM_LibraryExtract(benchmark::State& state) {
    const Fixture& f = Shared();
    dotveil::ExtractOptions options;
    options.mark = f.Mark();
    for (auto _ : state) {
        const dotveil::Extraction e = dotveil::Extract(f.Marked(), options);
        if (e.decision != dotveil::Decision::Found) state.SkipWithError("the mark was not found");
        benchmark::DoNotOptimize(e.plane.data());
    }
    SetBytes(state);
}

// The core's embedding of a raster into a new buffer: the cover copied, the
// mark's plane tiled over it, the halftone.
void BM_CoreEmbed(benchmark::State& state) {
    const Fixture& f = Shared();
    for (auto _ : state) {
        std::vector<BYTE> out(f.cover);
        std::vector<BYTE> plane(static_cast<std::size_t>(BlockColumnsFor(kSide)) * static_cast<std::size_t>(BlockRowsFor(kSide)));
        BuildWatermarkBitPlane(f.mark.data(), kMarkSide, kMarkSide, BlockColumnsFor(kSide), BlockRowsFor(kSide),
                               plane.data());
        EmbedWatermark(out.data(), plane.data(), kSide, kSide);
        benchmark::DoNotOptimize(out.data());
    }
    SetBytes(state);
}

void BM_LibraryEmbed(benchmark::State& state) {
    const Fixture& f = Shared();
    for (auto _ : state) {
        const dotveil::Image out = dotveil::Embed(f.Cover(), f.Mark());
        benchmark::DoNotOptimize(out.pixels.data());
    }
    SetBytes(state);
}

}  // namespace

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_CoreDetect)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_LibraryExtract)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_CoreEmbed)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_LibraryEmbed)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK_MAIN();
