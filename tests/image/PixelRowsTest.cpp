// The vector row loops against the plain ones, over every width that meets
// a different tail, with random pixels, random alignment bytes and buffers
// that start at any address.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "image/Dib.h"
#include "image/PixelRows.h"
#include "image/RgbRaster.h"
#include "tests/image/BmpBuilder.h"

using testbmp::Bytes;

namespace {

// Restores the processor's own choice after a test has picked a set.
class KernelChoice {
public:
    // The initialiser reads the active set before the body replaces it.
    explicit KernelChoice(KernelSet kernels) : m_saved(ActivePixelKernels()) { UsePixelKernels(kernels); }
    // Runs on an early return from a failed ASSERT as well, so a chosen set does not leak into
    // later tests.
    ~KernelChoice() { UsePixelKernels(m_saved); }
    // A copy would restore the saved set a second time, at the end of its own life.
    KernelChoice(const KernelChoice&) = delete;
    KernelChoice& operator=(const KernelChoice&) = delete;

private:
    KernelSet m_saved;
};

const char* Name(KernelSet kernels) {
    return kernels == KernelSet::Avx2 ? "AVX2" : kernels == KernelSet::Ssse3 ? "SSSE3" : "plain";
}

// Empty when the processor supports neither set; callers must allow for that.
std::vector<KernelSet> VectorSets() {
    std::vector<KernelSet> sets;
    for (const KernelSet k : {KernelSet::Ssse3, KernelSet::Avx2}) {
        if (KernelSetSupported(k)) sets.push_back(k);
    }
    return sets;
}

Bytes Random(std::mt19937& rng, std::size_t n) {
    Bytes b(n);
    for (BYTE& v : b) v = static_cast<BYTE>(rng());
    return b;
}

// A copy of `bytes` at `offset` bytes into a larger buffer, and room to write around it.
struct Placed {
    Bytes storage;
    std::size_t offset;
    // Worked out on each call, because a stored pointer would go on naming the old storage after a
    // copy of the struct.
    BYTE* data() { return storage.data() + offset; }
    Bytes Contents(std::size_t n) const {
        return Bytes(storage.begin() + static_cast<std::ptrdiff_t>(offset),
                     storage.begin() + static_cast<std::ptrdiff_t>(offset + n));
    }
};

// The offset is 0 to 31, and the 32 spare bytes absorb it: 12 bytes with a guard of 16 take 60,
// and at offset 31 they still leave 17 behind them. The surroundings are random, so a stray write
// is likely to change them.
Placed Place(std::mt19937& rng, const Bytes& bytes, std::size_t guard) {
    Placed p{Random(rng, bytes.size() + 32 + guard), static_cast<std::size_t>(rng() % 32)};
    std::copy(bytes.begin(), bytes.end(), p.data());
    return p;
}

struct Outputs {
    Bytes raster;
    Bytes rows;      // RgbToDib over garbage
    Bytes expanded;  // ExpandPaletteToRgb in place
    Bytes thresholded;  // ThresholdRow over the raster
    Bytes storage;   // every buffer's surroundings, to see nothing was written outside
};

// The result depends only on the arguments and the active kernel set. Two runs with one seed draw
// the same numbers in the same order, so any difference comes from the kernels. Keep the draws
// independent of the set.
Outputs ConvertAll(std::uint32_t seed, LONG width, LONG height) {
    std::mt19937 rng(seed);
    const std::size_t stride = testbmp::Stride24(width);
    // The raster is packed while bitmap rows are padded to four bytes: at 5 by 2 it takes 30 bytes
    // against 32.
    const std::size_t rasterBytes = 3 * static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    const std::size_t pixelBytes = stride * static_cast<std::size_t>(height);
    Outputs out;

    const Bytes dib = Random(rng, pixelBytes);  // alignment bytes random too
    // No guard, as this buffer is only a source.
    Placed src = Place(rng, dib, 0);
    Placed raster = Place(rng, Bytes(rasterBytes), 16);
    DibToRgb(src.data(), width, height, raster.data());
    // Copied now because ThresholdRow later overwrites the same raster.
    out.raster = raster.Contents(rasterBytes);

    Placed rows = Place(rng, Random(rng, pixelBytes), 16);
    RgbToDib(raster.data(), width, height, rows.data());
    // Whole strides are kept, so the sets must agree on the alignment bytes as well as on the
    // pixels.
    out.rows = rows.Contents(pixelBytes);

    BITMAPINFO info{};
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;
    // A full 256 entries keep any random index byte within the table.
    info.bmiColors.resize(256);
    for (RGBQUAD& c : info.bmiColors) c = RGBQUAD{static_cast<BYTE>(rng()), static_cast<BYTE>(rng()),
                                                   static_cast<BYTE>(rng()), static_cast<BYTE>(rng())};
    Placed pal = Place(rng, Random(rng, pixelBytes), 16);  // indices first, the rest garbage
    ExpandPaletteToRgb(pal.data(), info);
    out.expanded = pal.Contents(pixelBytes);

    const Bytes thresholds = Random(rng, rasterBytes);
    const Bytes flip = Random(rng, rasterBytes);
    // The whole raster goes in as a single row, since it has no padding between rows.
    ThresholdRow(raster.data(), thresholds.data(), flip.data(), rasterBytes);
    out.thresholded = raster.Contents(rasterBytes);

    for (const Placed* p : {&src, &raster, &rows, &pal}) {
        out.storage.insert(out.storage.end(), p->storage.begin(), p->storage.begin() + static_cast<std::ptrdiff_t>(p->offset));
        // For the buffers with a guard of 16, these last bytes start at size + 32, past the
        // furthest possible end of size + 31.
        out.storage.insert(out.storage.end(), p->storage.end() - 16, p->storage.end());
    }
    return out;
}

}  // namespace

TEST(PixelRows, VectorFormsGiveThePlainBytes) {
    const std::vector<KernelSet> sets = VectorSets();
    if (sets.empty()) {
        GTEST_SKIP() << "no vector forms on this processor";
    }
    // At width 67 a row has 201 colour bytes, six 32-byte vectors and 9 over; the smallest widths
    // do not fill even one vector.
    for (LONG width = 1; width <= 67; ++width) {
        for (const LONG height : {1, 2, 5}) {
            // Distinct for each size, as the heights stay below 131: 1x5 gives 136 and 2x1 gives
            // 263. The plain and vector runs share it.
            const auto seed = static_cast<std::uint32_t>(width * 131 + height);
            Outputs plain;
            {
                const KernelChoice use(KernelSet::Plain);
                plain = ConvertAll(seed, width, height);
            }
            for (const KernelSet k : sets) {
                SCOPED_TRACE(std::string(Name(k)) + " " + std::to_string(width) + "x" + std::to_string(height));
                const KernelChoice use(k);
                const Outputs got = ConvertAll(seed, width, height);
                // Checked first because the rows and the thresholded bytes are made from the
                // raster, so an error there would show in them too.
                ASSERT_EQ(got.raster, plain.raster);
                ASSERT_EQ(got.rows, plain.rows);
                ASSERT_EQ(got.expanded, plain.expanded);
                ASSERT_EQ(got.thresholded, plain.thresholded);
                ASSERT_EQ(got.storage, plain.storage) << "a byte outside the buffers was written";
            }
        }
    }
}

TEST(PixelRows, ThresholdIsAStrictUnsignedComparison) {
    struct Case {
        BYTE value, threshold, flip, result;
    };
    // Equal values give 0. With threshold 8 and flip 0x80 the limit is 8 ^ 0x80 = 136, so 137
    // gives 255 and 136 gives 0. The pair 128 and 127 catches a signed comparison, which would
    // take 128 for -128 and answer 0.
    const Case cases[] = {
        {200, 200, 0, 0}, {201, 200, 0, 255}, {0, 0, 0, 0}, {255, 254, 0, 255}, {255, 255, 0, 0},
        {137, 8, 0x80, 255}, {136, 8, 0x80, 0}, {9, 8, 0, 255}, {128, 127, 0, 255}, {127, 128, 0, 0},
    };
    // Plain is always in the list, so the test has work even without vector support.
    std::vector<KernelSet> sets{KernelSet::Plain};
    for (const KernelSet k : VectorSets()) sets.push_back(k);
    for (const KernelSet k : sets) {
        const KernelChoice use(k);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(Name(k)) + " " + std::to_string(c.value) + " against " +
                         std::to_string(c.threshold) + " ^ " + std::to_string(c.flip));
            // Long enough for every vector width, the case in every lane.
            Bytes p(67, c.value);
            const Bytes t(67, c.threshold);
            const Bytes f(67, c.flip);
            // p is both input and output, hence a fresh one for each case.
            ThresholdRow(p.data(), t.data(), f.data(), p.size());
            EXPECT_EQ(p, Bytes(67, c.result));
        }
    }
}

// The expansion works in place in bands, whatever the set: every set
// against an expansion written out from a copy of the indices.
TEST(PixelRows, InPlaceExpansionMatchesACopy) {
    std::vector<KernelSet> sets{KernelSet::Plain};
    for (const KernelSet k : VectorSets()) sets.push_back(k);
    // Shared by all sets, which therefore see different data; that is fine because each result is
    // checked against its own want.
    std::mt19937 rng(7);
    for (const KernelSet k : sets) {
        const KernelChoice use(k);
        for (LONG width = 1; width <= 67; ++width) {
            for (const LONG height : {1, 2, 3, 10, 41}) {
                SCOPED_TRACE(std::string(Name(k)) + " " + std::to_string(width) + "x" + std::to_string(height));
                const std::size_t w = static_cast<std::size_t>(width);
                const std::size_t h = static_cast<std::size_t>(height);
                const std::size_t stride = testbmp::Stride24(width);
                // Index rows are padded to four bytes as well and sit together at the front of the
                // buffer: at width 5 they are 8 bytes apart, the finished rows 16.
                const std::size_t indexStride = testbmp::Stride8(width);
                BITMAPINFO info{};
                info.bmiHeader.biWidth = width;
                info.bmiHeader.biHeight = height;
                info.bmiColors.resize(256);
                for (RGBQUAD& c : info.bmiColors) {
                    c = RGBQUAD{static_cast<BYTE>(rng()), static_cast<BYTE>(rng()), static_cast<BYTE>(rng()),
                                static_cast<BYTE>(rng())};
                }
                Bytes buffer = Random(rng, stride * h);
                // Must be taken before the expansion, which writes over the indices.
                const Bytes indices(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(indexStride * h));
                // Starting from zeros makes the alignment bytes part of the check: at width 5 each
                // row must end in one 0 after its 15 colour bytes.
                Bytes want(stride * h, 0);
                for (std::size_t y = 0; y < h; ++y) {
                    for (std::size_t x = 0; x < w; ++x) {
                        // At width 5, pixel 2 of row 1 reads index byte 8 + 2 = 10 and lands at
                        // byte 16 + 6 = 22. The fourth byte of the palette entry is dropped.
                        const RGBQUAD& c = info.bmiColors[indices[y * indexStride + x]];
                        BYTE* d = want.data() + y * stride + 3 * x;
                        d[0] = c.rgbBlue;
                        d[1] = c.rgbGreen;
                        d[2] = c.rgbRed;
                    }
                }
                ExpandPaletteToRgb(buffer.data(), info);
                ASSERT_EQ(buffer, want);
            }
        }
    }
}
