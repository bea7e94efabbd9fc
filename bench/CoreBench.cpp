// Throughput of loading, conversion, embedding and both writers on an
// 8192 x 8192 24-bit cover, with memcpy of the same pixel buffer as the
// physical reference. Every benchmark reports bytes per second.
//
// Files go to a fresh folder under $DOTVEIL_BENCH_DIR (default: the system's
// temporary folder) and are removed at exit. The load reads a file that was
// just written, so it measures the loader from the page cache, not the disk;
// the writers sync their file before the rename, so they include the disk.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "image/Dib.h"
#include "image/DibWriters.h"
#include "image/RgbRaster.h"
#include "watermark/Embed.h"

namespace fs = std::filesystem;

namespace {

constexpr LONG kCoverSide = 8192;
constexpr LONG kWatermarkSide = 64;

// A 24-bit image with smooth ramps and some fine texture, so the halftone
// and the PNG compressor see something like a photograph, not a flat field.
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
    const std::size_t bytes = static_cast<std::size_t>(stride) * static_cast<std::size_t>(height);
    image.pBits = std::make_unique<BYTE[]>(bytes);
    std::uint32_t noise = 12345;
    for (LONG y = 0; y < height; ++y) {
        BYTE* row = image.pBits.get() + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
        for (LONG x = 0; x < width; ++x) {
            noise = noise * 1664525u + 1013904223u;
            const auto jitter = static_cast<int>(noise >> 28);  // 0..15
            row[3 * x] = static_cast<BYTE>((x * 255 / width + jitter) & 0xFF);
            row[3 * x + 1] = static_cast<BYTE>((y * 255 / height + jitter) & 0xFF);
            row[3 * x + 2] = static_cast<BYTE>(((x + y) * 127 / width + jitter) & 0xFF);
        }
    }
    image.fileHeader.bfType = 0x4D42;
    image.fileHeader.bfOffBits = 54;
    image.fileHeader.bfSize = 54 + h.biSizeImage;
    return image;
}

std::size_t PixelBytes(const DibImage& image) {
    return static_cast<std::size_t>(DibRowStride(image.Width())) * static_cast<std::size_t>(image.Height());
}

std::size_t RasterBytes(const DibImage& image) {
    return static_cast<std::size_t>(image.Width()) * static_cast<std::size_t>(image.Height()) * 3;
}

// Built once, on first use, and shared by every benchmark.
struct Fixture {
    DibImage cover = MakeImage(kCoverSide, kCoverSide);
    DibImage watermark = MakeImage(kWatermarkSide, kWatermarkSide);
    DibImage embedded;  // what the writers normally get: the halftone
    fs::path dir;
    fs::path coverFile;

    Fixture() {
        const char* base = std::getenv("DOTVEIL_BENCH_DIR");
        std::string pattern = ((base != nullptr && *base != '\0') ? fs::path(base) : fs::temp_directory_path()) /
                              "dotveil-bench-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder for the files");
        dir = pattern;
        coverFile = dir / "cover.bmp";
        embedded = MakeImage(kCoverSide, kCoverSide);
        EmbedWatermarkIntoCover(embedded, watermark);
        BITMAPFILEHEADER header;
        const SaveResult saved = SaveDibAsBmp(coverFile.string(), cover, header);
        if (!saved) throw std::runtime_error("cannot write the cover file: " + saved.message);
    }
    ~Fixture() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    Fixture(const Fixture&) = delete;
    Fixture& operator=(const Fixture&) = delete;
};

Fixture& Shared() {
    static Fixture fixture;
    return fixture;
}

void SetBytes(benchmark::State& state, std::size_t perIteration) {
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(perIteration));
}

void BM_Memcpy(benchmark::State& state) {
    const DibImage& cover = Shared().cover;
    const std::size_t bytes = PixelBytes(cover);
    std::vector<BYTE> target(bytes);
    for (auto _ : state) {
        std::memcpy(target.data(), cover.pBits.get(), bytes);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    SetBytes(state, bytes);
}

void BM_LoadDibFile(benchmark::State& state) {
    const Fixture& f = Shared();
    const auto fileBytes = static_cast<std::size_t>(fs::file_size(f.coverFile));
    for (auto _ : state) {
        DibImage slot;
        if (LoadDibFile(f.coverFile.string(), slot) != DibLoaded) {
            state.SkipWithError("the cover file did not load");
            break;
        }
        benchmark::DoNotOptimize(slot.pBits.get());
    }
    SetBytes(state, fileBytes);
}

void BM_DibToRgb(benchmark::State& state) {
    const DibImage& cover = Shared().cover;
    std::vector<BYTE> raster(RasterBytes(cover));
    for (auto _ : state) {
        DibToRgb(cover.pBits.get(), cover.Width(), cover.Height(), raster.data());
        benchmark::DoNotOptimize(raster.data());
        benchmark::ClobberMemory();
    }
    SetBytes(state, PixelBytes(cover));
}

void BM_RgbToDib(benchmark::State& state) {
    const DibImage& cover = Shared().cover;
    std::vector<BYTE> raster(RasterBytes(cover));
    DibToRgb(cover.pBits.get(), cover.Width(), cover.Height(), raster.data());
    std::vector<BYTE> pixels(PixelBytes(cover));
    for (auto _ : state) {
        RgbToDib(raster.data(), cover.Width(), cover.Height(), pixels.data());
        benchmark::DoNotOptimize(pixels.data());
        benchmark::ClobberMemory();
    }
    SetBytes(state, PixelBytes(cover));
}

// The whole "Embedding" data flow: both conversions, the bit plane, the
// halftone and the write-back. Each pass starts from the untouched cover.
void BM_EmbedWatermarkIntoCover(benchmark::State& state) {
    const Fixture& f = Shared();
    const std::size_t bytes = PixelBytes(f.cover);
    DibImage work = MakeImage(f.cover.Width(), f.cover.Height());
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(work.pBits.get(), f.cover.pBits.get(), bytes);
        state.ResumeTiming();
        EmbedWatermarkIntoCover(work, f.watermark);
        benchmark::DoNotOptimize(work.pBits.get());
        benchmark::ClobberMemory();
    }
    SetBytes(state, bytes);
}

void BM_SaveDibAsBmp(benchmark::State& state) {
    const Fixture& f = Shared();
    const std::string path = (f.dir / "saved.bmp").string();
    for (auto _ : state) {
        BITMAPFILEHEADER header;
        const SaveResult saved = SaveDibAsBmp(path, f.embedded, header);
        if (!saved) {
            state.SkipWithError(saved.message.c_str());
            break;
        }
    }
    SetBytes(state, 54 + PixelBytes(f.cover));
}

// Counted as the raster handed to the compressor, not the smaller file.
// The halftone has eight colours, which is what decides zlib's speed here.
void BM_SaveDibAsPng(benchmark::State& state) {
    const Fixture& f = Shared();
    const std::string path = (f.dir / "saved.png").string();
    for (auto _ : state) {
        const SaveResult saved = SaveDibAsPng(path, f.embedded);
        if (!saved) {
            state.SkipWithError(saved.message.c_str());
            break;
        }
    }
    SetBytes(state, RasterBytes(f.cover));
    state.counters["file_MiB"] =
        static_cast<double>(fs::exists(path) ? fs::file_size(path) : 0) / (1024.0 * 1024.0);
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_LoadDibFile)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_DibToRgb)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_RgbToDib)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_EmbedWatermarkIntoCover)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_SaveDibAsBmp)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SaveDibAsPng)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
