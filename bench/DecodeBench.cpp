// Decoding and measuring capacity of an 8192 x 8192 marked picture (a 64 x 64
// mark), beside DibToRgb of the same picture as the reference: the goal is
// extract and capacity each within twice DibToRgb's time. Every benchmark
// reports bytes of raster per second.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "image/Dib.h"
#include "image/RgbRaster.h"
#include "watermark/BitPlane.h"
#include "watermark/Capacity.h"
#include "watermark/Decode.h"
#include "watermark/Embed.h"

namespace {

constexpr LONG kSide = 8192;
constexpr LONG kMarkSide = 64;

// Smooth ramps with some fine texture, like a photograph.
DibImage MakeImage(LONG width, LONG height) {
    const LONG stride = DibRowStride(width);
    DibImage image;
    image.pInfo = std::make_unique<BITMAPINFO>();
    BITMAPINFOHEADER& h = image.pInfo->bmiHeader;
    h.biSize = 40;
    h.biWidth = width;
    h.biHeight = height;
    h.biPlanes = 1;
    h.biBitCount = 24;
    h.biCompression = BI_RGB;
    h.biSizeImage = static_cast<DWORD>(stride) * static_cast<DWORD>(height);
    image.pInfo->bmiColors.resize(1);
    image.pBits = std::make_unique<BYTE[]>(static_cast<std::size_t>(stride) * static_cast<std::size_t>(height));
    std::uint32_t noise = 12345;
    for (LONG y = 0; y < height; ++y) {
        BYTE* row = image.pBits.get() + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
        for (LONG x = 0; x < width; ++x) {
            noise = noise * 1664525u + 1013904223u;
            const auto jitter = static_cast<int>(noise >> 28);
            row[3 * x] = static_cast<BYTE>((x * 255 / width + jitter) & 0xFF);
            row[3 * x + 1] = static_cast<BYTE>((y * 255 / height + jitter) & 0xFF);
            row[3 * x + 2] = static_cast<BYTE>(((x + y) * 127 / width + jitter) & 0xFF);
        }
    }
    return image;
}

std::size_t RasterBytes() { return static_cast<std::size_t>(kSide) * static_cast<std::size_t>(kSide) * 3; }

// Built once and shared: the marked picture as a bitmap and as a raster, and
// the mark's bit plane.
struct Fixture {
    DibImage picture = MakeImage(kSide, kSide);
    std::vector<BYTE> raster = std::vector<BYTE>(RasterBytes());
    std::vector<BYTE> markPlane = std::vector<BYTE>(static_cast<std::size_t>(kMarkSide) * kMarkSide);

    Fixture() {
        const DibImage mark = MakeImage(kMarkSide, kMarkSide);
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
        const DecodedPlane plane = DecodeBlocks(f.raster.data(), kSide, kSide);
        benchmark::DoNotOptimize(plane.evidence.data());
    }
    SetBytes(state);
}

// The same with each kernel (0 plain, 1 SSSE3, 2 AVX2), as on processors
// without the best one; skipped where the processor lacks it.
void BM_DecodeBlocksKernel(benchmark::State& state) {
    const Fixture& f = Shared();
    const auto kernel = static_cast<DecodeKernel>(state.range(0));
    if (!DecodeKernelSupported(kernel)) {
        state.SkipWithError("not supported by this processor");
        return;
    }
    UseDecodeKernel(kernel);
    for (auto _ : state) {
        const DecodedPlane plane = DecodeBlocks(f.raster.data(), kSide, kSide);
        benchmark::DoNotOptimize(plane.evidence.data());
    }
    UseDecodeKernel(BestDecodeKernel());
    SetBytes(state);
}

// Its two parts.
void BM_FindGridOffset(benchmark::State& state) {
    const Fixture& f = Shared();
    for (auto _ : state) benchmark::DoNotOptimize(FindGridOffset(f.raster.data(), kSide, kSide));
    SetBytes(state);
}

void BM_DecodeBlocksAt(benchmark::State& state) {
    const Fixture& f = Shared();
    for (auto _ : state) {
        const DecodedPlane plane = DecodeBlocksAt(f.raster.data(), kSide, kSide, GridOffset{});
        benchmark::DoNotOptimize(plane.evidence.data());
    }
    SetBytes(state);
}

// extract --mark beyond the decode: the fold with its shift search, and the figures.
void BM_FoldToMark(benchmark::State& state) {
    const Fixture& f = Shared();
    const DecodedPlane plane = DecodeBlocks(f.raster.data(), kSide, kSide);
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
        const DecodedPlane plane = DecodeBlocks(f.raster.data(), kSide, kSide);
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
