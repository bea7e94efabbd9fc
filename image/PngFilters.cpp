/*
 * Weighs the five PNG filters for a row and writes the filtered bytes of a chosen one. Choosing
 * and applying are separate passes over the same unfiltered row and the row above it, so any byte
 * range can be filtered without the result of the range before it. Both passes branch on one
 * process-wide atomic kernel set. The AVX2 forms leave the first pixel, which has no left
 * neighbour, and the last bytes short of a full vector to the plain loops, so the plain and vector
 * arithmetic must agree exactly.
 */
#include "image/PngFilters.h"

#ifdef DOTVEIL_X86_KERNELS
#include <immintrin.h>
#endif

#include <atomic>
#include <cstdlib>

namespace {

// libpng's weight of a filtered byte: its distance from zero, bytes of 128
// and above counting as negative.
inline unsigned Cost(unsigned v) {
    // Residuals arrive as wrapped unsigned differences, so only the low byte counts: 3 - 5 becomes
    // 254, which costs 2.
    v &= 0xFF;
    return v < 128 ? v : 256 - v;
}

// The Paeth predictor as the PNG format defines it; ties go to a, then b.
inline unsigned Paeth(int a, int b, int c) {
    // With the estimate a + b - c, its distance to a is b - c, to b is a - c, and to c is the sum
    // of the two. For a = 10, b = 20, c = 12 the distances are 8, 2 and 6, so b is chosen.
    const int p = b - c;
    const int q = a - c;
    const int pa = std::abs(p);
    const int pb = std::abs(q);
    const int pc = std::abs(p + q);
    return static_cast<unsigned>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// The result may wrap below zero; callers keep its low eight bits, which is the modulo-256
// difference PNG stores.
inline unsigned Residual(PngFilter filter, unsigned x, unsigned a, unsigned b, unsigned c) {
    switch (filter) {
        case PngFilter::None:
            return x;
        case PngFilter::Sub:
            return x - a;
        case PngFilter::Up:
            return x - b;
        case PngFilter::Average:
            return x - ((a + b) >> 1);
        case PngFilter::Paeth:
            return x - Paeth(static_cast<int>(a), static_cast<int>(b), static_cast<int>(c));
    }
    return x;
}

// Adds the cost of bytes [from, n) under each filter to sums.
void SumsPlain(const std::uint8_t* row, const std::uint8_t* prev, std::size_t from, std::size_t n, std::size_t bpp,
               std::size_t (&sums)[5]) {
    for (std::size_t i = from; i < n; ++i) {
        const unsigned x = row[i];
        const unsigned b = prev[i];
        // Bytes left of the first pixel count as 0. Since i is an index into the whole row, a loop
        // starting at a later position still finds its real neighbours.
        const unsigned a = i >= bpp ? row[i - bpp] : 0;
        const unsigned c = i >= bpp ? prev[i - bpp] : 0;
        // The filter's enum value doubles as its index in sums, so the values must stay 0 to 4.
        for (int f = 0; f < 5; ++f) sums[f] += Cost(Residual(static_cast<PngFilter>(f), x, a, b, c));
    }
}

void ApplyPlain(PngFilter filter, const std::uint8_t* row, const std::uint8_t* prev, std::size_t begin,
                std::size_t end, std::size_t bpp, std::uint8_t* out) {
    for (std::size_t i = begin; i < end; ++i) {
        const unsigned a = i >= bpp ? row[i - bpp] : 0;
        const unsigned c = i >= bpp ? prev[i - bpp] : 0;
        out[i - begin] = static_cast<std::uint8_t>(Residual(filter, row[i], a, prev[i], c));
    }
}

#ifdef DOTVEIL_X86_KERNELS
// 32 bytes at i, for i >= bpp: the residuals in their own order.
struct Block {
    __m256i x, a, b, c;
};

__attribute__((target("avx2"))) inline Block Load(const std::uint8_t* row, const std::uint8_t* prev, std::size_t i,
                                                   std::size_t bpp) {
    return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i)),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i - bpp)),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(prev + i)),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(prev + i - bpp))};
}

// floor((a + b) / 2): the rounding-up average less the odd bit.
__attribute__((target("avx2"))) inline __m256i AverageOf(__m256i a, __m256i b) {
    // For 3 and 6 the rounding-up average is 5 and the operands differ in the lowest bit, so 1
    // comes off and gives 4, as (3 + 6) >> 1 does in the plain form.
    return _mm256_sub_epi8(_mm256_avg_epu8(a, b), _mm256_and_si256(_mm256_xor_si256(a, b), _mm256_set1_epi8(1)));
}

// The Paeth predictor of 16 pixels' bytes widened to 16 bits.
__attribute__((target("avx2"))) inline __m256i Paeth16(__m256i a, __m256i b, __m256i c) {
    // Differences of bytes span -255 to 255 and their sum up to 510 either way, which is why the
    // bytes are widened first.
    const __m256i p = _mm256_sub_epi16(b, c);
    const __m256i q = _mm256_sub_epi16(a, c);
    const __m256i pa = _mm256_abs_epi16(p);
    const __m256i pb = _mm256_abs_epi16(q);
    const __m256i pc = _mm256_abs_epi16(_mm256_add_epi16(p, q));
    // a where pa <= pb and pa <= pc; else b where pb <= pc; else c.
    const __m256i notA = _mm256_or_si256(_mm256_cmpgt_epi16(pa, pb), _mm256_cmpgt_epi16(pa, pc));
    // The comparison masks are all ones or all zeros across 16 bits, so the byte-wise blend moves
    // both halves of a value together.
    const __m256i bOrC = _mm256_blendv_epi8(b, c, _mm256_cmpgt_epi16(pb, pc));
    return _mm256_blendv_epi8(a, bOrC, notA);
}

__attribute__((target("avx2"))) inline __m256i Low16(__m256i v) {
    return _mm256_cvtepu8_epi16(_mm256_castsi256_si128(v));
}
__attribute__((target("avx2"))) inline __m256i High16(__m256i v) {
    return _mm256_cvtepu8_epi16(_mm256_extracti128_si256(v, 1));
}

__attribute__((target("avx2"))) inline __m256i PaethOf(__m256i a, __m256i b, __m256i c) {
    // Each predictor is one of the input bytes, so the saturating pack changes no value. It leaves
    // the eight-byte groups in the order 0, 2, 1, 3, and the permute swaps the middle two back.
    const __m256i packed =
        _mm256_packus_epi16(Paeth16(Low16(a), Low16(b), Low16(c)), Paeth16(High16(a), High16(b), High16(c)));
    return _mm256_permute4x64_epi64(packed, 0xD8);  // packus interleaves the lanes
}

__attribute__((target("avx2"))) inline __m256i ResidualAvx2(PngFilter filter, const Block& k) {
    switch (filter) {
        case PngFilter::None:
            return k.x;
        case PngFilter::Sub:
            return _mm256_sub_epi8(k.x, k.a);
        case PngFilter::Up:
            return _mm256_sub_epi8(k.x, k.b);
        case PngFilter::Average:
            return _mm256_sub_epi8(k.x, AverageOf(k.a, k.b));
        case PngFilter::Paeth:
            return _mm256_sub_epi8(k.x, PaethOf(k.a, k.b, k.c));
    }
    return k.x;
}

// Cost of 32 residual bytes, as four 64-bit partial sums: |v| as a signed
// byte is exactly libpng's weight (128 stays 128).
__attribute__((target("avx2"))) inline __m256i CostAvx2(__m256i v) {
    // The sum of absolute differences against zero adds each group of eight bytes, read as
    // unsigned, into a 64-bit lane.
    return _mm256_sad_epu8(_mm256_abs_epi8(v), _mm256_setzero_si256());
}

__attribute__((target("avx2"))) std::size_t Total(__m256i v) {
    const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return static_cast<std::size_t>(_mm_cvtsi128_si64(s)) +
           static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(s, s)));
}

__attribute__((target("avx2"))) void SumsAvx2(const std::uint8_t* row, const std::uint8_t* prev, std::size_t n,
                                               std::size_t bpp, std::size_t (&sums)[5]) {
    // The vector loads read bpp bytes back from i, so the first pixel must be summed separately.
    // The minimum covers a row shorter than one pixel.
    const std::size_t head = bpp < n ? bpp : n;
    SumsPlain(row, prev, 0, head, bpp, sums);
    __m256i acc[5] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                      _mm256_setzero_si256(), _mm256_setzero_si256()};
    std::size_t i = head;
    // For n = 100 and bpp = 3, bytes 0 to 2 are summed plainly, blocks start at 3, 35 and 67, and
    // byte 99 is left for the final plain call.
    for (; i + 32 <= n; i += 32) {
        const Block k = Load(row, prev, i, bpp);
        acc[0] = _mm256_add_epi64(acc[0], CostAvx2(k.x));
        acc[1] = _mm256_add_epi64(acc[1], CostAvx2(_mm256_sub_epi8(k.x, k.a)));
        acc[2] = _mm256_add_epi64(acc[2], CostAvx2(_mm256_sub_epi8(k.x, k.b)));
        acc[3] = _mm256_add_epi64(acc[3], CostAvx2(_mm256_sub_epi8(k.x, AverageOf(k.a, k.b))));
        acc[4] = _mm256_add_epi64(acc[4], CostAvx2(_mm256_sub_epi8(k.x, PaethOf(k.a, k.b, k.c))));
    }
    for (int f = 0; f < 5; ++f) sums[f] += Total(acc[f]);
    SumsPlain(row, prev, i, n, bpp, sums);
}

__attribute__((target("avx2"))) void ApplyAvx2(PngFilter filter, const std::uint8_t* row, const std::uint8_t* prev,
                                                std::size_t begin, std::size_t end, std::size_t bpp,
                                                std::uint8_t* out) {
    std::size_t i = begin;
    // A range may begin inside the first pixel, or end there too; a range starting at bpp or later
    // skips this step.
    if (i < bpp) {
        const std::size_t head = bpp < end ? bpp : end;
        ApplyPlain(filter, row, prev, i, head, bpp, out);
        i = head;
    }
    for (; i + 32 <= end; i += 32) {
        const __m256i residual = ResidualAvx2(filter, Load(row, prev, i, bpp));
        // Positions in out count from begin, whereas those in row and prev count from the start of
        // the row.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + (i - begin)), residual);
    }
    ApplyPlain(filter, row, prev, i, end, bpp, out + (i - begin));
}

#endif  // DOTVEIL_X86_KERNELS

// Only AVX2 has a vector form here.
KernelSet Usable(KernelSet set) {
    // Folding SSSE3 into the plain set here means the stored value, and so what
    // ActivePngFilterKernels reports, is either Avx2 or Plain.
    return SupportedOrPlain(set) == KernelSet::Avx2 ? KernelSet::Avx2 : KernelSet::Plain;
}

std::atomic<KernelSet>& Active() {
    static std::atomic<KernelSet> active{Usable(BestKernelSet())};
    return active;
}

#ifdef DOTVEIL_X86_KERNELS
bool UseAvx2() { return Active().load(std::memory_order_relaxed) == KernelSet::Avx2; }
#endif

}  // namespace

PngFilterMask DefaultPngFilters(std::int64_t width, std::int64_t height) {
    PngFilterMask mask = kAllPngFilters;
    const auto bit = [](PngFilter f) { return PngFilterMask{1} << static_cast<unsigned>(f); };
    // One row leaves None and Sub (0x03), one column leaves None and Up (0x05), and a single pixel
    // leaves None alone (0x01).
    if (height == 1) mask &= ~(bit(PngFilter::Up) | bit(PngFilter::Average) | bit(PngFilter::Paeth));
    if (width == 1) mask &= ~(bit(PngFilter::Sub) | bit(PngFilter::Average) | bit(PngFilter::Paeth));
    return mask != 0 ? mask : bit(PngFilter::None);
}

PngFilter ChoosePngFilter(const std::uint8_t* row, const std::uint8_t* prev, std::size_t n, int bpp,
                          PngFilterMask allowed) {
    // A value of -1 means no allowed filter seen yet, -2 means more than one, and 0 to 4 is the
    // sole candidate, which is returned without reading the row.
    int only = -1;
    for (int f = 0; f < 5; ++f) {
        if ((allowed & (1u << f)) == 0) continue;
        if (only >= 0) {
            only = -2;
            break;
        }
        only = f;
    }
    if (only >= 0) return static_cast<PngFilter>(only);  // nothing to weigh
    std::size_t sums[5] = {};
    const auto step = static_cast<std::size_t>(bpp);
#ifdef DOTVEIL_X86_KERNELS
    if (UseAvx2()) {
        // All five sums are computed whatever the mask allows; the mask is applied when the
        // smallest is picked.
        SumsAvx2(row, prev, n, step, sums);
    } else {
        SumsPlain(row, prev, 0, n, step, sums);
    }
#else
    SumsPlain(row, prev, 0, n, step, sums);
#endif
    int best = -1;
    for (int f = 0; f < 5; ++f) {
        // The strict comparison keeps the earlier filter on a tie: sums of 40, 30 and 30 for the
        // first three pick Sub over Up. The test for a negative best lets the first allowed filter
        // in.
        if ((allowed & (1u << f)) != 0 && (best < 0 || sums[f] < sums[best])) best = f;
    }
    return static_cast<PngFilter>(best);
}

void ApplyPngFilter(PngFilter filter, const std::uint8_t* row, const std::uint8_t* prev, std::size_t begin,
                    std::size_t end, int bpp, std::uint8_t* out) {
    const auto step = static_cast<std::size_t>(bpp);
#ifdef DOTVEIL_X86_KERNELS
    if (UseAvx2()) {
        ApplyAvx2(filter, row, prev, begin, end, step, out);
        return;
    }
#endif
    ApplyPlain(filter, row, prev, begin, end, step, out);
}

// The filters keep their own setting, separate from the one UsePixelKernels changes, so switching
// one leaves the other as it was.
void UsePngFilterKernels(KernelSet kernels) { Active().store(Usable(kernels), std::memory_order_relaxed); }

KernelSet ActivePngFilterKernels() { return Active().load(std::memory_order_relaxed); }
