/*
 * Swaps red and blue, expands palette indices and thresholds bytes, one row a call. The public row
 * functions read one process-wide atomic kernel set on each call and branch to the matching loop.
 * A vector loop handles whole blocks, then passes the rest of the row to a narrower form, so an
 * AVX2 call can end in the plain code. Loads and stores stay within the row, which is why the loop
 * conditions test the full vector width although each step may advance by less.
 */
#include "image/PixelRows.h"

#ifdef DOTVEIL_X86_KERNELS
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

// Below about a megabyte per thread, waking the others costs more than it saves.
constexpr std::size_t kMinBytesPerThread = std::size_t{1} << 20;

void SwapRedBluePlain(const BYTE* __restrict src, BYTE* __restrict dst, std::size_t pixels) {
    for (std::size_t i = 0; i < pixels; ++i, src += 3, dst += 3) {
        const BYTE first = src[0];
        const BYTE second = src[1];
        const BYTE third = src[2];
        dst[0] = third;
        dst[1] = second;
        dst[2] = first;
    }
}

void ExpandIndexPlain(const BYTE* __restrict indices, const std::uint32_t* __restrict table, BYTE* __restrict dst,
                      std::size_t pixels) {
    for (std::size_t i = 0; i < pixels; ++i, dst += 3) {
        // The entry's lowest byte goes out first: 0x00112233 gives 0x33, 0x22, 0x11, and the top
        // byte is dropped. The four-byte stores of the x86 forms give the same order because x86
        // is little-endian.
        const std::uint32_t entry = table[indices[i]];
        dst[0] = static_cast<BYTE>(entry);
        dst[1] = static_cast<BYTE>(entry >> 8);
        dst[2] = static_cast<BYTE>(entry >> 16);
    }
}

void ThresholdPlain(BYTE* __restrict p, const BYTE* __restrict thresholds, const BYTE* __restrict flip,
                    std::size_t n) {
    // The comparison is strict, so a byte equal to its threshold becomes 0. A flip of 255 mirrors
    // the threshold: 120 against 100 gives 255, but with the flip the threshold is 155 and the
    // result 0.
    for (std::size_t k = 0; k < n; ++k) p[k] = p[k] > (thresholds[k] ^ flip[k]) ? 255 : 0;
}

#ifdef DOTVEIL_X86_KERNELS

// Four-byte stores, each spilling one byte into the next pixel, which the
// next store writes again; the last pixel is stored with three.
void ExpandIndexWide(const BYTE* __restrict indices, const std::uint32_t* __restrict table, BYTE* __restrict dst,
                     std::size_t pixels) {
    // Without this return, pixels - 1 would wrap around for an empty row and index far outside it.
    if (pixels == 0) return;
    for (std::size_t i = 0; i + 1 < pixels; ++i, dst += 3) std::memcpy(dst, &table[indices[i]], 4);
    std::memcpy(dst, &table[indices[pixels - 1]], 3);
}

// Each 16-byte step loads and stores 16 bytes but completes only the first
// five pixels; the sixteenth byte is written again by the next step, so no
// store reaches past the row.
__attribute__((target("ssse3"))) void SwapRedBlueSsse3(const BYTE* __restrict src, BYTE* __restrict dst,
                                                        std::size_t pixels) {
    const std::size_t bytes = 3 * pixels;
    // Index 15 copies the first byte of the sixth pixel unswapped; the next step or the plain tail
    // puts the right value there.
    const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
    std::size_t i = 0;
    // Six pixels are 18 bytes: one step runs at 0, then 15 + 16 exceeds 18 and the plain loop does
    // the last pixel. Five pixels are 15 bytes and take no vector step at all.
    for (; i + 16 <= bytes; i += 15) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_shuffle_epi8(v, order));
    }
    SwapRedBluePlain(src + i, dst + i, (bytes - i) / 3);
}

// Eight pixels a step: the 24 bytes are spread to 12 per 128-bit lane,
// swapped within the lanes, and gathered back; the store's last 8 bytes are
// written again by the next step.
__attribute__((target("avx2"))) void SwapRedBlueAvx2(const BYTE* __restrict src, BYTE* __restrict dst,
                                                      std::size_t pixels) {
    const std::size_t bytes = 3 * pixels;
    // The byte shuffle cannot cross the 128-bit lanes, so the four-byte groups 0 to 2 (pixels 0 to
    // 3) go to the low lane and 3 to 5 (pixels 4 to 7) to the high one. The fourth group of each
    // lane is filler, which the -1 entries of the shuffle turn to zero.
    const __m256i spread = _mm256_setr_epi32(0, 1, 2, 0, 3, 4, 5, 0);
    const __m256i order = _mm256_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, -1, -1, -1, -1,  //
                                           2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, -1, -1, -1, -1);
    // Groups 3 and 7 are the zeroed filler; leaving out 3 closes the gap between the lanes, and 7
    // fills the last two places.
    const __m256i gather = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
    std::size_t i = 0;
    // With 11 pixels, or 33 bytes, one step runs and 9 bytes remain. Those last three pixels
    // overwrite the 8 zero bytes the step stored beyond its 24, so the tail call must come after
    // the loop.
    for (; i + 32 <= bytes; i += 24) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        const __m256i swapped = _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(v, spread), order);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_permutevar8x32_epi32(swapped, gather));
    }
    SwapRedBlueSsse3(src + i, dst + i, (bytes - i) / 3);
}

// Eight table entries fetched at once, their fourth bytes dropped, and the
// 24 bytes stored as in SwapRedBlueAvx2.
__attribute__((target("avx2"))) void ExpandIndexAvx2(const BYTE* __restrict indices,
                                                      const std::uint32_t* __restrict table, BYTE* __restrict dst,
                                                      std::size_t pixels) {
    const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                          0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i gather = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
    const auto* entries = reinterpret_cast<const int*>(table);
    std::size_t i = 0;
    // 3 * i + 32 <= 3 * pixels: the spilled store stays inside the row.
    for (; 3 * i + 32 <= 3 * pixels; i += 8) {
        // The loop condition leaves at least 11 pixels here, so reading 8 indices stays inside the
        // row.
        const __m128i eight = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(indices + i));
        // Indices are widened without sign, so 200 stays 200 rather than becoming -56. The scale
        // of 4 is the size of a table entry in bytes.
        const __m256i colours = _mm256_i32gather_epi32(entries, _mm256_cvtepu8_epi32(eight), 4);
        const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(colours, pack), gather);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 3 * i), packed);
    }
    // At least three pixels remain after a vector step, enough to overwrite its 8 spilled bytes.
    // The tail may also be the whole row when it has fewer than 11 pixels.
    ExpandIndexWide(indices + i, table, dst + 3 * i, pixels - i);
}

// p > t as bytes without sign: not (max(p, t) == t).
__attribute__((target("ssse3"))) void ThresholdSsse3(BYTE* __restrict p, const BYTE* __restrict thresholds,
                                                      const BYTE* __restrict flip, std::size_t n) {
    const __m128i ones = _mm_set1_epi8(-1);
    std::size_t k = 0;
    for (; k + 16 <= n; k += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
        const __m128i t = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(thresholds + k)),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(flip + k)));
        // SSE and AVX2 compare bytes for greater-than only as signed values, hence the unsigned
        // maximum. For 200 against 100 the maximum differs from t, giving 0, which the xor turns
        // into 255; for 100 against 100 it equals t and the result is 0.
        const __m128i notAbove = _mm_cmpeq_epi8(_mm_max_epu8(v, t), t);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + k), _mm_xor_si128(notAbove, ones));
    }
    ThresholdPlain(p + k, thresholds + k, flip + k, n - k);
}

__attribute__((target("avx2"))) void ThresholdAvx2(BYTE* __restrict p, const BYTE* __restrict thresholds,
                                                    const BYTE* __restrict flip, std::size_t n) {
    const __m256i ones = _mm256_set1_epi8(-1);
    std::size_t k = 0;
    for (; k + 32 <= n; k += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k));
        const __m256i t = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(thresholds + k)),
                                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(flip + k)));
        const __m256i notAbove = _mm256_cmpeq_epi8(_mm256_max_epu8(v, t), t);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + k), _mm256_xor_si256(notAbove, ones));
    }
    ThresholdSsse3(p + k, thresholds + k, flip + k, n - k);
}

#endif  // DOTVEIL_X86_KERNELS

// The local static is set up on first use, and the language makes that safe when several threads
// arrive together.
std::atomic<KernelSet>& Active() {
    static std::atomic<KernelSet> active{BestKernelSet()};
    return active;
}

}  // namespace

// Relaxed order is enough because the value stands alone and publishes no other data. A row
// already in progress finishes with the set it read at its start.
void UsePixelKernels(KernelSet kernels) { Active().store(SupportedOrPlain(kernels), std::memory_order_relaxed); }

KernelSet ActivePixelKernels() { return Active().load(std::memory_order_relaxed); }

void SwapRedBlueRow(const BYTE* src, BYTE* dst, std::size_t pixels) {
#ifdef DOTVEIL_X86_KERNELS
    switch (ActivePixelKernels()) {
        case KernelSet::Avx2:
            SwapRedBlueAvx2(src, dst, pixels);
            return;
        case KernelSet::Ssse3:
            SwapRedBlueSsse3(src, dst, pixels);
            return;
        case KernelSet::Plain:
            break;
    }
#endif
    SwapRedBluePlain(src, dst, pixels);
}

void ExpandIndexRow(const BYTE* indices, const std::uint32_t* table, BYTE* dst, std::size_t pixels) {
#ifdef DOTVEIL_X86_KERNELS
    switch (ActivePixelKernels()) {
        case KernelSet::Avx2:
            ExpandIndexAvx2(indices, table, dst, pixels);
            return;
        case KernelSet::Ssse3:
            // The SSSE3 set has no shuffle-based expansion; it uses the overlapping four-byte
            // stores instead.
            ExpandIndexWide(indices, table, dst, pixels);
            return;
        case KernelSet::Plain:
            break;
    }
#endif
    ExpandIndexPlain(indices, table, dst, pixels);
}

void ThresholdRow(BYTE* p, const BYTE* thresholds, const BYTE* flip, std::size_t n) {
#ifdef DOTVEIL_X86_KERNELS
    switch (ActivePixelKernels()) {
        case KernelSet::Avx2:
            ThresholdAvx2(p, thresholds, flip, n);
            return;
        case KernelSet::Ssse3:
            ThresholdSsse3(p, thresholds, flip, n);
            return;
        case KernelSet::Plain:
            break;
    }
#endif
    ThresholdPlain(p, thresholds, flip, n);
}

std::int64_t MinRowsPerThread(std::size_t rowBytes) {
    // A 640-pixel row of 1920 bytes gives 1048576 / 1920 = 546 rows, more than a 480-row image
    // has. The inner maximum prevents division by zero for empty rows, and the outer one keeps the
    // result at 1 for rows longer than a megabyte.
    return static_cast<std::int64_t>(std::max<std::size_t>(1, kMinBytesPerThread / std::max<std::size_t>(1, rowBytes)));
}
