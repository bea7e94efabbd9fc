// PNG encoding of the benchmarks' 8192 x 8192 cover after embedding (the
// halftone, eight colours), into memory: libpng alone with its defaults on
// the top-down raster, against the parallel encoder at 1, 2, 4 and all
// threads, reading the bitmap's own rows in place as the command line does
// (and the raster, for a like-for-like row), in its truecolour form with
// libpng's row filters (the writer's before the palette became the command
// line's default), fast, the command line's default (a palette of the 8
// colours, 4 bits a pixel) and --truecolour (rows unfiltered). Every row
// carries the output size (`bytes`) and its time as a multiple of libpng's
// in the same run (`x_libpng`, below 1 is faster); libpng runs first for
// that reason, and pigz next.
//
// `pigz -6` (when installed) compresses the same raster, from a file in
// $DOTVEIL_BENCH_DIR (default /dev/shm) to /dev/null, on as many threads as
// the encoder may use: every encoder row gets `x_pigz`, its time as a
// multiple of pigz's. The default form's file is read back with libpng
// (`same_pixels`, 1 when it gives the raster's pixels).
//
// Arguments are (threads); 0 means all of the processors the bench may run
// on (taskset picks them). The machine's other load shows in the figures:
// run it when the machine is quiet. $DOTVEIL_PNG_BENCH_COVER names another
// cover (a bitmap, of any size) to embed into instead of the generated one,
// so that photographs can be measured as well.

#include <benchmark/benchmark.h>
#include <png.h>

#include <chrono>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/BenchImage.h"
#include "image/ByteSink.h"
#include "image/Dib.h"
#include "image/Parallel.h"
#include "image/ParallelPng.h"
#include "image/PngReader.h"
#include "image/RgbRaster.h"
#include "watermark/Embed.h"

namespace {

constexpr LONG kSide = 8192;

DibImage Cover() {
    const char* path = std::getenv("DOTVEIL_PNG_BENCH_COVER");
    if (path == nullptr || *path == '\0') return MakeBenchImage(kSide, kSide);
    DibImage cover;
    if (LoadDibFile(path, cover).kind != DibLoaded) {
        std::fprintf(stderr, "dotveil_png_bench: cannot load %s\n", path);
        std::exit(1);
    }
    return cover;
}

struct Fixture {
    DibImage halftone = Cover();
    LONG width = halftone.Width();
    LONG height = halftone.Height();
    std::vector<BYTE> raster;
    double libpngSeconds = 0;                 // set by BM_LibpngAlone
    std::map<int, double> pigzSeconds;        // by threads, set by BM_Pigz

    Fixture() {
        const DibImage mark = MakeBenchImage(64, 64);
        EmbedWatermarkIntoCover(halftone, mark);
        raster.resize(std::size_t{3} * static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
        DibToRgb(halftone.pBits.get(), width, height, raster.data());
    }

    PngPixels BitmapRows() const {
        const auto stride = static_cast<std::ptrdiff_t>(DibRowStride(width));
        return {RgbView{halftone.pBits.get() + stride * (height - 1), width, height, -stride}, true};
    }
    PngPixels RasterRows() const { return {RgbView::Packed(raster.data(), width, height), false}; }
};

Fixture& Shared() {
    static Fixture fixture;
    return fixture;
}

struct CountingSink : ByteSink {
    std::size_t bytes = 0;
    std::vector<std::uint8_t>* keep = nullptr;  // the file itself, when given
    bool Write(const void* data, std::size_t size) override {
        bytes += size;
        if (keep != nullptr) keep->insert(keep->end(), static_cast<const std::uint8_t*>(data),
                                          static_cast<const std::uint8_t*>(data) + size);
        return true;
    }
};

void CountBytes(png_structp png, png_bytep, png_size_t size) {
    *static_cast<std::size_t*>(png_get_io_ptr(png)) += size;
}
void NoFlush(png_structp) {}

// Only plain locals around the recovery point.
std::size_t EncodeWithLibpng(const std::vector<png_bytep>& rows, LONG width) {
    std::size_t bytes = 0;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png == nullptr ? nullptr : png_create_info_struct(png);
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return 0;
    }
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_write_fn(png, &bytes, &CountBytes, &NoFlush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(rows.size()), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
                 PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    png_write_image(png, const_cast<png_bytepp>(rows.data()));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return bytes;
}

void Counters(benchmark::State& state, double seconds, std::size_t bytes) {
    Fixture& f = Shared();
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["MB_per_s"] = static_cast<double>(f.raster.size()) / seconds / 1e6;
    if (f.libpngSeconds > 0) state.counters["x_libpng"] = seconds / f.libpngSeconds;
    const auto pigz = f.pigzSeconds.find(ParallelThreadLimit());
    if (pigz != f.pigzSeconds.end()) state.counters["x_pigz"] = seconds / pigz->second;
}

// pigz -6 of the raster on the threads the limit gives, best of three runs.
void BM_Pigz(benchmark::State& state) {
    Fixture& f = Shared();
    const ScopedThreadLimit limit(static_cast<int>(state.range(0)));
    const int threads = ParallelThreadLimit();
    state.SetLabel("threads=" + std::to_string(threads));
    if (std::system("command -v pigz > /dev/null") != 0) {
        state.SkipWithError("pigz is not installed (scripts/setup-deps.sh --test)");
        return;
    }
    const char* folder = std::getenv("DOTVEIL_BENCH_DIR");
    const std::string path = std::string(folder != nullptr ? folder : "/dev/shm") + "/dotveil_png_bench.rgb";
    if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
        const bool wrote = std::fwrite(f.raster.data(), 1, f.raster.size(), file) == f.raster.size();
        if (std::fclose(file) != 0 || !wrote) {
            state.SkipWithError("cannot write the raster for pigz");
            return;
        }
    }
    const std::string command = "pigz -6 -p " + std::to_string(threads) + " -c '" + path + "' > /dev/null";
    double best = 1e9;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("pigz failed");
            break;
        }
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::remove(path.c_str());
    f.pigzSeconds[threads] = best;
    state.counters["MB_per_s"] = static_cast<double>(f.raster.size()) / best / 1e6;
}

void BM_LibpngAlone(benchmark::State& state) {
    Fixture& f = Shared();
    std::vector<png_bytep> rows(static_cast<std::size_t>(f.height));
    const auto rowBytes = std::size_t{3} * static_cast<std::size_t>(f.width);
    for (std::size_t y = 0; y < rows.size(); ++y) rows[y] = f.raster.data() + y * rowBytes;
    std::size_t bytes = 0;
    double best = 1e9;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        bytes = EncodeWithLibpng(rows, f.width);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    f.libpngSeconds = best;
    state.SetLabel("threads=1");
    Counters(state, best, bytes);
}

enum Form { Default, Fast, Lean, Truecolour, DefaultFromRaster };

void Encode(benchmark::State& state, Form form) {
    Fixture& f = Shared();
    const ScopedThreadLimit limit(static_cast<int>(state.range(0)));
    state.SetLabel("threads=" + std::to_string(ParallelThreadLimit()));
    PngEncodeOptions options;
    if (form == Fast) {
        options.level = 1;
        options.filter = false;
    }
    if (form == Lean) options.colours = PngColours::PaletteWhenFew;
    options.unfilteredWhenFew = form == Lean || form == Truecolour;
    const PngPixels pixels = form == DefaultFromRaster ? f.RasterRows() : f.BitmapRows();
    std::size_t bytes = 0;
    double best = 1e9;
    for (auto _ : state) {
        CountingSink sink;
        const auto start = std::chrono::steady_clock::now();
        if (!EncodePng(pixels, options, sink).Ok()) {
            state.SkipWithError("the encoder failed");
            return;
        }
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        bytes = sink.bytes;
    }
    Counters(state, best, bytes);
    if (form == Lean) {  // once more, untimed, keeping the file
        std::vector<std::uint8_t> file;
        CountingSink sink;
        sink.keep = &file;
        if (!EncodePng(pixels, options, sink).Ok()) return;
        DibImage decoded;
        const LoadError loaded = LoadPngMemory(file.data(), file.size(), decoded, DibLoadLimits{});
        std::vector<BYTE> rgb(f.raster.size());
        if (loaded.kind == DibLoaded && decoded.Width() == f.width && decoded.Height() == f.height) {
            DibToRgb(decoded.pBits.get(), f.width, f.height, rgb.data());
        }
        state.counters["same_pixels"] = rgb == f.raster ? 1 : 0;
    }
}

void BM_ParallelPng(benchmark::State& state) { Encode(state, Default); }
void BM_ParallelPngFromRaster(benchmark::State& state) { Encode(state, DefaultFromRaster); }
void BM_ParallelPngFast(benchmark::State& state) { Encode(state, Fast); }
void BM_ParallelPngLean(benchmark::State& state) { Encode(state, Lean); }
void BM_ParallelPngTruecolour(benchmark::State& state) { Encode(state, Truecolour); }

void Threads(benchmark::internal::Benchmark* b) {
    for (const int threads : {1, 2, 4, 0}) b->Arg(threads);
}

// Each row's figure is its best pass, the least disturbed by the machine's other work.
BENCHMARK(BM_LibpngAlone)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Pigz)->Apply(Threads)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParallelPng)->Apply(Threads)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParallelPngFromRaster)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParallelPngFast)->Apply(Threads)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParallelPngLean)->Apply(Threads)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParallelPngTruecolour)->Apply(Threads)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
