// Decoding and measuring capacity of an 8192 x 8192 marked picture (a 64 x 64
// mark), beside DibToRgb of the same picture as the reference: the goal is
// extract and capacity each within twice DibToRgb's time. Every benchmark
// reports bytes of raster per second.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "bench/BenchImage.h"
#include "image/Dib.h"
#include "image/RgbRaster.h"
#include "watermark/BitPlane.h"
#include "watermark/Capacity.h"
#include "watermark/Decode.h"
#include "watermark/Embed.h"

namespace {

constexpr LONG kSide = 8192;
constexpr LONG kMarkSide = 64;

std::size_t RasterBytes() { return static_cast<std::size_t>(kSide) * static_cast<std::size_t>(kSide) * 3; }

// Built once and shared: the marked picture as a bitmap and as a raster, and
// the mark's bit plane.
struct Fixture {
    DibImage picture = MakeBenchImage(kSide, kSide);
    std::vector<BYTE> raster = std::vector<BYTE>(RasterBytes());
    std::vector<BYTE> markPlane = std::vector<BYTE>(static_cast<std::size_t>(kMarkSide) * kMarkSide);

    Fixture() {
        const DibImage mark = MakeBenchImage(kMarkSide, kMarkSide);
        EmbedWatermarkIntoCover(picture, mark);
        DibToRgb(picture.pBits.get(), kSide, kSide, raster.data());
        std::vector<BYTE> markRaster(static_cast<std::size_t>(kMarkSide) * kMarkSide * 3);
        DibToRgb(mark.pBits.get(), kMarkSide, kMarkSide, markRaster.data());
        BuildWatermarkBitPlane(markRaster.data(), kMarkSide, kMarkSide, kMarkSide, kMarkSide, markPlane.data());
    }
};

Fixture& Shared() {
    static Fixture fixture;
    return fixture;
}

void SetBytes(benchmark::State& state) {
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(RasterBytes()));
}

void BM_DibToRgb(benchmark::State& state) {
    const Fixture& f = Shared();
    std::vector<BYTE> raster(RasterBytes());
    for (auto _ : state) {
        DibToRgb(f.picture.pBits.get(), kSide, kSide, raster.data());
        benchmark::DoNotOptimize(raster.data());
        benchmark::ClobberMemory();
    }
    SetBytes(state);
}

// What extract does with a picture: find the grid, decode every block.
void BM_DecodeBlocks(benchmark::State& state) {
    const Fixture& f = Shared();
    for (auto _ : state) {
        const DecodedPlane plane = DecodeBlocks(RgbView::Packed(f.raster.data(), kSide, kSide));
        benchmark::DoNotOptimize(plane.evidence.data());
    }
    SetBytes(state);
}

// The same with each kernel (0 plain, 1 SSSE3, 2 AVX2), as on processors
// without the best one; skipped where the processor lacks it.
void BM_DecodeBlocksKernel(benchmark::State& state) {
    const Fixture& f = Shared();
    const auto kernel = static_cast<KernelSet>(state.range(0));
    if (!KernelSetSupported(kernel)) {
        state.SkipWithError("not supported by this processor");
        return;
    }
    UseDecodeKernel(kernel);
    for (auto _ : state) {
        const DecodedPlane plane = DecodeBlocks(RgbView::Packed(f.raster.data(), kSide, kSide));
        benchmark::DoNotOptimize(plane.evidence.data());
    }
    UseDecodeKernel(BestKernelSet());
    SetBytes(state);
}

// Its two parts.
void BM_FindGridOffset(benchmark::State& state) {
    const Fixture& f = Shared();
    for (auto _ : state) benchmark::DoNotOptimize(FindGridOffset(RgbView::Packed(f.raster.data(), kSide, kSide)));
    SetBytes(state);
}

void BM_DecodeBlocksAt(benchmark::State& state) {
    const Fixture& f = Shared();
    for (auto _ : state) {
        const DecodedPlane plane = DecodeBlocksAt(RgbView::Packed(f.raster.data(), kSide, kSide), GridOffset{});
        benchmark::DoNotOptimize(plane.evidence.data());
    }
    SetBytes(state);
}

// extract --mark beyond the decode: the fold with its shift search, and the figures.
void BM_FoldToMark(benchmark::State& state) {
    const Fixture& f = Shared();
    const DecodedPlane plane = DecodeBlocks(RgbView::Packed(f.raster.data(), kSide, kSide));
    for (auto _ : state) {
        const std::optional<FoldedPlane> folded = FoldPlaneToMark(plane, f.markPlane.data(), kMarkSide, kMarkSide);
        benchmark::DoNotOptimize(CompareWithMark(plane, *folded, f.markPlane.data()));
    }
    SetBytes(state);
}

// All of extract --mark: grid search, decode, fold with its shift search, figures.
void BM_ExtractWithMark(benchmark::State& state) {
    const Fixture& f = Shared();
    for (auto _ : state) {
        const DecodedPlane plane = DecodeBlocks(RgbView::Packed(f.raster.data(), kSide, kSide));
        const std::optional<FoldedPlane> folded = FoldPlaneToMark(plane, f.markPlane.data(), kMarkSide, kMarkSide);
        benchmark::DoNotOptimize(CompareWithMark(plane, *folded, f.markPlane.data()));
    }
    SetBytes(state);
}

void BM_MeasureCapacity(benchmark::State& state) {
    const Fixture& f = Shared();
    for (auto _ : state) {
        const CapacityMap map = MeasureCapacity(f.raster.data(), kSide, kSide);
        benchmark::DoNotOptimize(map.counts.data());
    }
    SetBytes(state);
}

BENCHMARK(BM_DibToRgb)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_DecodeBlocks)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_DecodeBlocksKernel)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_FindGridOffset)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_DecodeBlocksAt)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_FoldToMark)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_ExtractWithMark)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_MeasureCapacity)->Unit(benchmark::kMillisecond)->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
