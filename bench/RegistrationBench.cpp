// Registration on a 2000 x 1500 copy turned by 2 degrees and enlarged by
// 1.25 (a 64 x 64 mark), beside the plain extract of the copy that was not
// attacked, both from their PNG files: the goal is at most 5 x. And the
// spectrum stage alone beside DibToRgb of the same picture: the goal is at
// most 1 x. Files go under $DOTVEIL_BENCH_DIR (default: the system's
// temporary folder).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchImage.h"
#include "image/Dib.h"
#include "image/DibWriters.h"
#include "image/ImageInput.h"
#include "image/Parallel.h"
#include "image/RgbRaster.h"
#include "watermark/BitPlane.h"
#include "watermark/Decode.h"
#include "watermark/Embed.h"
#include "watermark/Registration.h"

namespace fs = std::filesystem;

namespace {

constexpr LONG kWidth = 2000;
constexpr LONG kHeight = 1500;
constexpr LONG kMarkSide = 64;

// The attack: the marked picture turned about its centre and enlarged,
// sampled bilinearly onto a copy of the same size (white outside).
DibImage Attacked(const DibImage& marked, double degrees, double scale) {
    std::vector<BYTE> in(3 * static_cast<std::size_t>(kWidth) * kHeight);
    DibToRgb(marked.pBits.get(), kWidth, kHeight, in.data());
    std::vector<BYTE> out(in.size());
    const double a = degrees * std::numbers::pi / 180, c = std::cos(a) / scale, s = std::sin(a) / scale;
    const double cx = (kWidth - 1) / 2.0, cy = (kHeight - 1) / 2.0;
    for (LONG y = 0; y < kHeight; ++y)
        for (LONG x = 0; x < kWidth; ++x) {
            const double u = cx + c * (x - cx) + s * (y - cy), v = cy - s * (x - cx) + c * (y - cy);
            BYTE* px = out.data() + 3 * (static_cast<std::size_t>(y) * kWidth + static_cast<std::size_t>(x));
            if (u < 0 || v < 0 || u > kWidth - 2 || v > kHeight - 2) {
                px[0] = px[1] = px[2] = 255;
                continue;
            }
            const auto iu = static_cast<LONG>(u), iv = static_cast<LONG>(v);
            const double fu = u - iu, fv = v - iv;
            for (std::size_t ch = 0; ch < 3; ++ch) {
                auto at = [&](LONG xx, LONG yy) {
                    return in[3 * (static_cast<std::size_t>(yy) * kWidth + static_cast<std::size_t>(xx)) + ch];
                };
                const double top = at(iu, iv) * (1 - fu) + at(iu + 1, iv) * fu;
                const double bottom = at(iu, iv + 1) * (1 - fu) + at(iu + 1, iv + 1) * fu;
                px[ch] = static_cast<BYTE>(std::lround(top * (1 - fv) + bottom * fv));
            }
        }
    DibImage copy = MakeDib24(kWidth, kHeight);
    RgbToDib(out.data(), kWidth, kHeight, copy.pBits.get());
    return copy;
}

struct Fixture {
    DibImage marked = MakeBenchImage(kWidth, kHeight);
    std::vector<BYTE> markPlane = std::vector<BYTE>(static_cast<std::size_t>(kMarkSide) * kMarkSide);
    std::vector<BYTE> attackedRaster;
    fs::path dir;
    std::string plainFile;
    std::string attackedFile;

    Fixture() {
        const DibImage mark = MakeBenchImage(kMarkSide, kMarkSide);
        EmbedWatermarkIntoCover(marked, mark);
        std::vector<BYTE> markRaster(static_cast<std::size_t>(kMarkSide) * kMarkSide * 3);
        DibToRgb(mark.pBits.get(), kMarkSide, kMarkSide, markRaster.data());
        BuildWatermarkBitPlane(markRaster.data(), kMarkSide, kMarkSide, kMarkSide, kMarkSide, markPlane.data());
        const DibImage attacked = Attacked(marked, 2.0, 1.25);
        attackedRaster.resize(3 * static_cast<std::size_t>(kWidth) * kHeight);
        DibToRgb(attacked.pBits.get(), kWidth, kHeight, attackedRaster.data());

        const char* base = std::getenv("DOTVEIL_BENCH_DIR");
        std::string pattern = ((base != nullptr && *base != '\0') ? fs::path(base) : fs::temp_directory_path()) /
                              "dotveil-bench-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder for the files");
        dir = pattern;
        plainFile = (dir / "marked.png").string();
        attackedFile = (dir / "attacked.png").string();
        if (!SaveDib(SaveTarget{plainFile, SaveFormat::Png}, marked).Ok() ||
            !SaveDib(SaveTarget{attackedFile, SaveFormat::Png}, attacked).Ok()) {
            throw std::runtime_error("cannot write the pictures");
        }
    }
    ~Fixture() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

Fixture& Shared() {
    static Fixture fixture;
    return fixture;
}

// As the command line reads a picture: straight into a raster.
std::vector<BYTE> LoadRaster(const std::string& path, LONG& width, LONG& height) {
    RgbImage image;
    if (!LoadImageFile(path, image, DibLoadLimits{}).Ok()) throw std::runtime_error("cannot read " + path);
    width = image.width;
    height = image.height;
    return std::vector<BYTE>(image.pixels.get(), image.pixels.get() + 3 * static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
}

// Argument: the threads (0: all the machine's, as a limit of 0 is none). On
// a shared machine the figures at 1 thread are the steadier ratios.
int Threads(const benchmark::State& state) { return static_cast<int>(state.range(0)); }

// extract --mark on the copy that was not attacked: read, decode, fold, figures.
void BM_PlainExtract(benchmark::State& state) {
    const Fixture& f = Shared();
    const ScopedThreadLimit limit(Threads(state));
    for (auto _ : state) {
        LONG width = 0, height = 0;
        const std::vector<BYTE> raster = LoadRaster(f.plainFile, width, height);
        const DecodedPlane plane = DecodeBlocks(RgbView::Packed(raster.data(), width, height));
        const std::optional<FoldedPlane> folded = FoldPlaneToMark(plane, f.markPlane.data(), kMarkSide, kMarkSide);
        benchmark::DoNotOptimize(CompareWithMark(plane, *folded, f.markPlane.data()));
    }
}

// extract --mark on the attacked copy: the same, which misses, then registration.
void BM_RegisteredExtract(benchmark::State& state) {
    const Fixture& f = Shared();
    const RegisterTarget target{f.markPlane.data(), kMarkSide, kMarkSide, 0, 0, 0.05};
    const ScopedThreadLimit limit(Threads(state));
    double rate = 1;
    for (auto _ : state) {
        LONG width = 0, height = 0;
        const std::vector<BYTE> raster = LoadRaster(f.attackedFile, width, height);
        const DecodedPlane plane = DecodeBlocks(RgbView::Packed(raster.data(), width, height));
        const std::optional<FoldedPlane> folded = FoldPlaneToMark(plane, f.markPlane.data(), kMarkSide, kMarkSide);
        benchmark::DoNotOptimize(CompareWithMark(plane, *folded, f.markPlane.data()));
        const RegisterDecodeResult r = RegisterAndDecode(RgbView::Packed(raster.data(), width, height), target);
        rate = r.candidates.empty() || !r.candidates[r.chosen].errors ? 1 : r.candidates[r.chosen].errors->bitErrorRate;
    }
    state.counters["folded_ber"] = rate;
}

// Registration alone on the attacked raster in memory.
void BM_RegisterAndDecode(benchmark::State& state) {
    const Fixture& f = Shared();
    const RegisterTarget target{f.markPlane.data(), kMarkSide, kMarkSide, 0, 0, 0.05};
    for (auto _ : state) {
        const RegisterDecodeResult r = RegisterAndDecode(RgbView::Packed(f.attackedRaster.data(), kWidth, kHeight), target);
        benchmark::DoNotOptimize(r.candidates.data());
    }
}

// The geometry alone (no candidate decoded).
void BM_FindRegistrations(benchmark::State& state) {
    const Fixture& f = Shared();
    const RegisterTarget target{f.markPlane.data(), kMarkSide, kMarkSide, 0, 0, 0.05};
    for (auto _ : state) {
        const RegisterResult r = FindRegistrations(RgbView::Packed(f.attackedRaster.data(), kWidth, kHeight), target);
        benchmark::DoNotOptimize(r.candidates.data());
    }
}

void BM_DibToRgb(benchmark::State& state) {
    const Fixture& f = Shared();
    const ScopedThreadLimit limit(Threads(state));
    std::vector<BYTE> raster(3 * static_cast<std::size_t>(kWidth) * kHeight);
    for (auto _ : state) {
        DibToRgb(f.marked.pBits.get(), kWidth, kHeight, raster.data());
        benchmark::DoNotOptimize(raster.data());
        benchmark::ClobberMemory();
    }
}

// The spectrum stage: the 512 x 512 window's grey levels, Hann, FFT, whitening, lattice.
void BM_SpectrumStage(benchmark::State& state) {
    const Fixture& f = Shared();
    const ScopedThreadLimit limit(Threads(state));
    double db = 0;
    for (auto _ : state) db = MeasurePilotLines(RgbView::Packed(f.attackedRaster.data(), kWidth, kHeight));
    state.counters["line_db"] = db;
}

BENCHMARK(BM_PlainExtract)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_RegisteredExtract)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_RegisterAndDecode)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_FindRegistrations)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_DibToRgb)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_SpectrumStage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
