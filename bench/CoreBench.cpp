// Throughput of loading, conversion, the bit plane, the halftone, the whole
// embedding and both writers, on an 8192 x 8192 and a 512 x 512 24-bit cover,
// each at 1, 2, 4 and all threads. The reference is a single-threaded memcpy
// of the same pixel buffer, timed in the same run: every benchmark reports
// x_memcpy, its time per iteration as a multiple of that memcpy.
//
// Arguments are (cover side, threads); threads 0 means all of the machine's.
// Files go to a fresh folder under $DOTVEIL_BENCH_DIR (default: the system's
// temporary folder) and are removed at exit. The load reads a file that was
// just written, so it measures the loader from the page cache, not the disk;
// the writers sync their file before the rename, so they include the disk.

#include <benchmark/benchmark.h>
#include <png.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchImage.h"
#include "image/Dib.h"
#include "cli/ErrorText.h"
#include "image/DibWriters.h"
#include "image/Parallel.h"
#include "image/RgbRaster.h"
#include "watermark/BitPlane.h"
#include "watermark/Embed.h"

namespace fs = std::filesystem;

namespace {

constexpr LONG kWatermarkSide = 64;

std::size_t PixelBytes(const DibImage& image) {
    return static_cast<std::size_t>(DibRowStride(image.Width())) * static_cast<std::size_t>(image.Height());
}

std::size_t RasterBytes(const DibImage& image) {
    return static_cast<std::size_t>(image.Width()) * static_cast<std::size_t>(image.Height()) * 3;
}

// Built once per cover side, on first use, and shared by every benchmark.
struct Fixture {
    DibImage cover;
    DibImage watermark = MakeBenchImage(kWatermarkSide, kWatermarkSide);
    DibImage embedded;  // what the writers normally get: the halftone
    std::vector<BYTE> embeddedRaster;
    fs::path dir;
    fs::path coverFile;
    double memcpySeconds = 0;  // the best of several single-threaded copies

    explicit Fixture(LONG side) : cover(MakeBenchImage(side, side)), embedded(MakeBenchImage(side, side)) {
        const char* base = std::getenv("DOTVEIL_BENCH_DIR");
        std::string pattern = ((base != nullptr && *base != '\0') ? fs::path(base) : fs::temp_directory_path()) /
                              "dotveil-bench-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder for the files");
        dir = pattern;
        coverFile = dir / "cover.bmp";
        EmbedWatermarkIntoCover(embedded, watermark);
        embeddedRaster.resize(RasterBytes(embedded));
        DibToRgb(embedded.pBits.get(), side, side, embeddedRaster.data());
        BITMAPFILEHEADER header;
        const SaveError saved = SaveDib(SaveTarget{coverFile.string(), SaveFormat::Bmp}, cover, {}, &header);
        if (!saved.Ok()) throw std::runtime_error("cannot write the cover file: " + SaveErrorText(saved));

        const std::size_t bytes = PixelBytes(cover);
        std::vector<BYTE> target(bytes, 1);
        memcpySeconds = 1e9;
        for (int k = 0; k < 10; ++k) {
            const auto start = std::chrono::steady_clock::now();
            std::memcpy(target.data(), cover.pBits.get(), bytes);
            benchmark::DoNotOptimize(target.data());
            benchmark::ClobberMemory();
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            memcpySeconds = std::min(memcpySeconds, took.count());
        }
    }
    ~Fixture() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    Fixture(const Fixture&) = delete;
    Fixture& operator=(const Fixture&) = delete;
};

Fixture& Shared(LONG side) {
    static std::map<LONG, std::unique_ptr<Fixture>> fixtures;
    std::unique_ptr<Fixture>& f = fixtures[side];
    if (!f) f = std::make_unique<Fixture>(side);
    return *f;
}

LONG Side(const benchmark::State& state) { return static_cast<LONG>(state.range(0)); }

// Applies the thread argument for one benchmark and names it in the output.
class Threads {
public:
    explicit Threads(benchmark::State& state) : m_limit(static_cast<int>(state.range(1))) {
        state.SetLabel("threads=" + std::to_string(ParallelThreadLimit()));
    }

private:
    ScopedThreadLimit m_limit;
};

void Report(benchmark::State& state, const Fixture& f, std::size_t bytesPerIteration) {
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytesPerIteration));
    state.counters["x_memcpy"] = benchmark::Counter(static_cast<double>(state.iterations()) * f.memcpySeconds,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Memcpy(benchmark::State& state) {
    const Fixture& f = Shared(Side(state));
    const std::size_t bytes = PixelBytes(f.cover);
    std::vector<BYTE> target(bytes, 1);
    for (auto _ : state) {
        std::memcpy(target.data(), f.cover.pBits.get(), bytes);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    Report(state, f, bytes);
}

void BM_LoadDibFile(benchmark::State& state) {
    const Fixture& f = Shared(Side(state));
    const Threads threads(state);
    for (auto _ : state) {
        DibImage slot;
        if (LoadDibFile(f.coverFile.string(), slot) != DibLoaded) {
            state.SkipWithError("the cover file did not load");
            break;
        }
        benchmark::DoNotOptimize(slot.pBits.get());
    }
    Report(state, f, static_cast<std::size_t>(fs::file_size(f.coverFile)));
}

void BM_DibToRgb(benchmark::State& state) {
    const Fixture& f = Shared(Side(state));
    const Threads threads(state);
    std::vector<BYTE> raster(RasterBytes(f.cover));
    for (auto _ : state) {
        DibToRgb(f.cover.pBits.get(), f.cover.Width(), f.cover.Height(), raster.data());
        benchmark::DoNotOptimize(raster.data());
        benchmark::ClobberMemory();
    }
    Report(state, f, PixelBytes(f.cover));
}

void BM_RgbToDib(benchmark::State& state) {
    const Fixture& f = Shared(Side(state));
    const Threads threads(state);
    std::vector<BYTE> pixels(PixelBytes(f.cover));
    for (auto _ : state) {
        RgbToDib(f.embeddedRaster.data(), f.cover.Width(), f.cover.Height(), pixels.data());
        benchmark::DoNotOptimize(pixels.data());
        benchmark::ClobberMemory();
    }
    Report(state, f, PixelBytes(f.cover));
}

void BM_BuildWatermarkBitPlane(benchmark::State& state) {
    const Fixture& f = Shared(Side(state));
    const Threads threads(state);
    std::vector<BYTE> markRaster(RasterBytes(f.watermark));
    DibToRgb(f.watermark.pBits.get(), kWatermarkSide, kWatermarkSide, markRaster.data());
    const LONG columns = BlockColumnsFor(f.cover.Width());
    const LONG rows = BlockRowsFor(f.cover.Height());
    std::vector<BYTE> plane(static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows));
    for (auto _ : state) {
        BuildWatermarkBitPlane(markRaster.data(), kWatermarkSide, kWatermarkSide, columns, rows, plane.data());
        benchmark::DoNotOptimize(plane.data());
        benchmark::ClobberMemory();
    }
    Report(state, f, plane.size());
}

// The halftone alone, on a raster that is copied back in untimed.
void BM_EmbedWatermark(benchmark::State& state) {
    const Fixture& f = Shared(Side(state));
    const Threads threads(state);
    std::vector<BYTE> source(RasterBytes(f.cover));
    DibToRgb(f.cover.pBits.get(), f.cover.Width(), f.cover.Height(), source.data());
    std::vector<BYTE> raster(source.size());
    std::vector<BYTE> plane(static_cast<std::size_t>(BlockColumnsFor(f.cover.Width())) *
                                static_cast<std::size_t>(BlockRowsFor(f.cover.Height())),
                            1);
    for (std::size_t k = 0; k < plane.size(); k += 3) plane[k] = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(raster.data(), source.data(), source.size());
        state.ResumeTiming();
        EmbedWatermark(raster.data(), plane.data(), f.cover.Width(), f.cover.Height());
        benchmark::DoNotOptimize(raster.data());
        benchmark::ClobberMemory();
    }
    Report(state, f, source.size());
}

// The whole "Embedding" data flow: both conversions, the bit plane, the
// halftone and the write-back. Each pass starts from the untouched cover.
void BM_EmbedWatermarkIntoCover(benchmark::State& state) {
    const Fixture& f = Shared(Side(state));
    const Threads threads(state);
    const std::size_t bytes = PixelBytes(f.cover);
    DibImage work = MakeBenchImage(f.cover.Width(), f.cover.Height());
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(work.pBits.get(), f.cover.pBits.get(), bytes);
        state.ResumeTiming();
        EmbedWatermarkIntoCover(work, f.watermark);
        benchmark::DoNotOptimize(work.pBits.get());
        benchmark::ClobberMemory();
    }
    Report(state, f, bytes);
}

void BM_SaveDibAsBmp(benchmark::State& state) {
    const Fixture& f = Shared(Side(state));
    const Threads threads(state);
    const std::string path = (f.dir / "saved.bmp").string();
    for (auto _ : state) {
        BITMAPFILEHEADER header;
        const SaveError saved = SaveDib(SaveTarget{path, SaveFormat::Bmp}, f.embedded, {}, &header);
        if (!saved.Ok()) {
            state.SkipWithError(SaveErrorText(saved).c_str());
            break;
        }
    }
    Report(state, f, 54 + PixelBytes(f.cover));
}

// Counted as the raster handed to the compressor, not the smaller file.
// The halftone has eight colours, which is what decides zlib's speed here.
void BM_SaveDibAsPng(benchmark::State& state) {
    const Fixture& f = Shared(Side(state));
    const Threads threads(state);
    const std::string path = (f.dir / "saved.png").string();
    for (auto _ : state) {
        const SaveError saved = SaveDib(SaveTarget{path, SaveFormat::Png}, f.embedded);
        if (!saved.Ok()) {
            state.SkipWithError(SaveErrorText(saved).c_str());
            break;
        }
    }
    Report(state, f, RasterBytes(f.cover));
    state.counters["file_MiB"] =
        static_cast<double>(fs::exists(path) ? fs::file_size(path) : 0) / (1024.0 * 1024.0);
}

// Only plain locals around the recovery point, as in the writer itself.
bool WriteWithLibpng(const char* path, png_uint_32 width, png_uint_32 height, png_bytepp rows) {
    std::FILE* stream = std::fopen(path, "wb");
    if (stream == nullptr) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png == nullptr ? nullptr : png_create_info_struct(png);
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(stream);
        return false;
    }
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_init_io(png, stream);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
                 PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    const bool synced = std::fflush(stream) == 0 && ::fsync(::fileno(stream)) == 0;
    return std::fclose(stream) == 0 && synced;
}

// libpng by itself on the same raster with the same settings (its defaults),
// into a file that is synced at the end as a save's is: what the PNG save
// costs at the least.
void BM_LibpngAlone(benchmark::State& state) {
    const Fixture& f = Shared(Side(state));
    const std::string path = (f.dir / "libpng.png").string();
    const auto width = static_cast<png_uint_32>(f.embedded.Width());
    const auto height = static_cast<png_uint_32>(f.embedded.Height());
    std::vector<png_bytep> rows(height);
    for (png_uint_32 y = 0; y < height; ++y) {
        rows[y] = const_cast<png_bytep>(f.embeddedRaster.data()) + std::size_t{3} * width * y;
    }
    for (auto _ : state) {
        if (!WriteWithLibpng(path.c_str(), width, height, rows.data())) {
            state.SkipWithError("libpng could not write");
            break;
        }
    }
    Report(state, f, RasterBytes(f.cover));
}

// (side, threads) for every side and 1, 2, 4 and all threads.
void Grid(benchmark::internal::Benchmark* b) {
    for (const int side : {8192, 512}) {
        for (const int threads : {1, 2, 4, 0}) b->Args({side, threads});
    }
}

void Sides(benchmark::internal::Benchmark* b) {
    for (const int side : {8192, 512}) b->Args({side, 1});
}

BENCHMARK(BM_Memcpy)->Apply(Sides)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_LoadDibFile)->Apply(Grid)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_DibToRgb)->Apply(Grid)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_RgbToDib)->Apply(Grid)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_BuildWatermarkBitPlane)->Apply(Grid)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_EmbedWatermark)->Apply(Grid)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_EmbedWatermarkIntoCover)->Apply(Grid)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_SaveDibAsBmp)->Apply(Grid)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_SaveDibAsPng)->Apply(Grid)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_LibpngAlone)->Apply(Sides)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
