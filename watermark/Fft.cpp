/*
 * Transforms in two passes: real transforms of the rows go straight into out, then complex
 * transforms run down its n / 2 + 1 columns in place. The column pass reads what the row pass
 * wrote, so every row must be finished first. Threads share out without locks because each writes
 * its own rows, then its own group of columns. A direct double-precision sum fills the same layout
 * for comparison.
 */
#include "watermark/Fft.h"

#include <kiss_fft.h>
#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <new>
#include <numbers>
#include <vector>

#include "image/Parallel.h"

namespace {

// RealFft2d casts out to kissfft's type, so a kissfft built with a wider scalar must not compile.
static_assert(sizeof(kiss_fft_cpx) == sizeof(std::complex<float>), "kissfft's complex must be two floats");

// kissfft keeps scratch space in its tables, so every thread makes its own.
struct FreeTable {
    void operator()(void* table) const { kiss_fft_free(table); }
};
using RealTable = std::unique_ptr<kiss_fftr_state, FreeTable>;
using ComplexTable = std::unique_ptr<kiss_fft_state, FreeTable>;

// The 0 selects the forward transform, and the null arguments make kissfft allocate the table
// itself.
RealTable MakeRealTable(int n) {
    RealTable table(kiss_fftr_alloc(n, 0, nullptr, nullptr));
    if (!table) throw std::bad_alloc();
    return table;
}

ComplexTable MakeComplexTable(int n) {
    ComplexTable table(kiss_fft_alloc(n, 0, nullptr, nullptr));
    if (!table) throw std::bad_alloc();
    return table;
}

// Columns transformed side by side, so every row of the gather reads one
// run of memory.
constexpr int kColumnGroup = 16;

}  // namespace

// n & (n - 1) clears the lowest set bit, so it is 0 for 16 but 8 for 12.
bool RealFft2dSize(std::int32_t n) { return n >= 8 && n <= 4096 && (n & (n - 1)) == 0; }

bool RealFft2d(const float* in, std::int32_t n, std::complex<float>* out) {
    if (!RealFft2dSize(n)) return false;
    const std::size_t size = static_cast<std::size_t>(n);
    const std::size_t half = size / 2 + 1;
    auto* cells = reinterpret_cast<kiss_fft_cpx*>(out);

    ParallelFor(n, 32, [&](std::int64_t begin, std::int64_t end) {
        const RealTable table = MakeRealTable(n);
        for (std::int64_t y = begin; y < end; ++y) {
            kiss_fftr(table.get(), in + static_cast<std::size_t>(y) * size, cells + static_cast<std::size_t>(y) * half);
        }
    });

    // Rounded up so that leftover columns get a group: n = 64 has 33 columns, hence 3 groups, the
    // last holding one.
    const std::int64_t groups = (static_cast<std::int64_t>(half) + kColumnGroup - 1) / kColumnGroup;
    ParallelFor(groups, 2, [&](std::int64_t begin, std::int64_t end) {
        const ComplexTable table = MakeComplexTable(n);
        std::vector<kiss_fft_cpx> column(kColumnGroup * size);
        std::vector<kiss_fft_cpx> transformed(size);
        for (std::int64_t g = begin; g < end; ++g) {
            const std::size_t u0 = static_cast<std::size_t>(g) * kColumnGroup;
            const std::size_t count = std::min<std::size_t>(kColumnGroup, half - u0);
            // Gathering turns each column into a contiguous run, as kiss_fft reads its input at
            // stride 1.
            for (std::size_t v = 0; v < size; ++v) {
                const kiss_fft_cpx* row = cells + v * half + u0;
                for (std::size_t k = 0; k < count; ++k) column[k * size + v] = row[k];
            }
            for (std::size_t k = 0; k < count; ++k) {
                // The output goes to a separate buffer because kiss_fft allocates a temporary one
                // when asked to work in place.
                kiss_fft(table.get(), column.data() + k * size, transformed.data());
                std::copy(transformed.begin(), transformed.end(), column.begin() + static_cast<std::ptrdiff_t>(k * size));
            }
            for (std::size_t v = 0; v < size; ++v) {
                kiss_fft_cpx* row = cells + v * half + u0;
                for (std::size_t k = 0; k < count; ++k) row[k] = column[k * size + v];
            }
        }
    });
    return true;
}

void RealDft2dReference(const float* in, std::int32_t n, std::complex<double>* out) {
    const std::size_t size = static_cast<std::size_t>(n);
    const std::size_t half = size / 2 + 1;
    for (std::size_t v = 0; v < size; ++v) {
        for (std::size_t u = 0; u < half; ++u) {
            std::complex<double> sum = 0;
            for (std::size_t y = 0; y < size; ++y) {
                for (std::size_t x = 0; x < size; ++x) {
                    // Whole turns are dropped in exact integers before the angle is formed, which
                    // keeps it precise: for n = 8, 29 becomes 5.
                    const double phase = -2 * std::numbers::pi * static_cast<double>((u * x + v * y) % size) /
                                         static_cast<double>(size);
                    sum += static_cast<double>(in[y * size + x]) * std::polar(1.0, phase);
                }
            }
            out[v * half + u] = sum;
        }
    }
}
