// Splitting work over threads: every index once, small work at home,
// exceptions back to the caller, and the same bytes at any thread limit.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "image/Dib.h"
#include "image/DibWriters.h"
#include "image/Parallel.h"
#include "tests/image/BmpBuilder.h"
#include "watermark/Embed.h"

using testbmp::Bytes;

namespace {

// Hands ParallelFor callbacks that leave evidence behind and inspects it once the call has
// returned. The counting tests bump a counter per index or add up range lengths, so a lost or
// repeated index becomes a wrong number. The last test feeds fixed pseudo-random pictures through
// loading, watermarking and bitmap writing, and compares the bytes with those from a run limited
// to one thread. The checks do no waiting of their own, so they rely on ParallelFor returning only
// after its ranges have finished.
struct Visits {
    // Atomic because two ranges that wrongly shared an index would otherwise race; here the
    // overlap shows up as a count of 2.
    std::vector<std::atomic<int>> counts;
    // Guards threads and calls, which several ranges may update at once; counts needs no lock.
    std::mutex mutex;
    std::set<std::thread::id> threads;
    int calls = 0;
    explicit Visits(std::int64_t n) : counts(static_cast<std::size_t>(n)) {}
};

void CountVisits(Visits& v, std::int64_t count, std::int64_t minPerThread) {
    ParallelFor(count, minPerThread, [&](std::int64_t begin, std::int64_t end) {
        // Counted before the lock is taken, so ranges can still overlap in time.
        for (std::int64_t i = begin; i < end; ++i) ++v.counts[static_cast<std::size_t>(i)];
        const std::lock_guard lock(v.mutex);
        v.threads.insert(std::this_thread::get_id());
        ++v.calls;
    });
}

}  // namespace

TEST(ParallelFor, EveryIndexOnceAndSmallWorkAtHome) {
    struct Case {
        std::int64_t count;
        std::int64_t minPerThread;
        int limit;  // 0: no limit
        // True demands one call on the calling thread. False demands nothing about where the work
        // ran, since a single processor may keep it all at home.
        bool onCaller;
    };
    // 7 indices at 4 per thread fill only one share, as do 1000 at 600, so both stay home. 8 at 4
    // would fill two, but the limit of 1 keeps them together. A minimum of 0 must be accepted too.
    const Case cases[] = {
        {1, 1, 0, true},     {7, 4, 0, true},      {8, 4, 1, true},      {1000, 1, 1, true},
        {1000, 600, 0, true}, {1000, 1, 2, false}, {1000, 1, 0, false}, {1001, 3, 4, false},
        {37, 0, 0, false},   {100000, 10, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " by " + std::to_string(c.minPerThread) + ", limit " +
                     std::to_string(c.limit));
        const ScopedThreadLimit limit(c.limit);
        Visits v(c.count);
        CountVisits(v, c.count, c.minPerThread);
        // ASSERT stops at the first wrong index instead of reporting up to 100000 of them.
        for (const auto& n : v.counts) ASSERT_EQ(n.load(), 1);
        if (c.onCaller) {
            EXPECT_EQ(v.calls, 1);
            EXPECT_EQ(v.threads, std::set<std::thread::id>{std::this_thread::get_id()});
        }
        if (c.limit > 0) {
            // Counts distinct threads, not calls: one thread may take several ranges.
            EXPECT_LE(static_cast<int>(v.threads.size()), c.limit);
        }
    }
    bool called = false;
    ParallelFor(0, 1, [&](std::int64_t, std::int64_t) { called = true; });
    ParallelFor(-5, 1, [&](std::int64_t, std::int64_t) { called = true; });
    EXPECT_FALSE(called);
}

TEST(ParallelFor, ExceptionsReachTheCaller) {
    // With one thread the whole range starts at 0, so the first callback below would never throw.
    if (ParallelThreadLimit() < 2) {
        GTEST_SKIP() << "one processor";
    }
    EXPECT_THROW(ParallelFor(64, 1,
                             [](std::int64_t begin, std::int64_t) {
                                 if (begin != 0) throw std::bad_alloc();
                             }),
                 std::bad_alloc);
    // Several ranges may throw at once here, and the caller must still receive one exception of
    // that type.
    EXPECT_THROW(ParallelFor(64, 1, [](std::int64_t, std::int64_t) { throw std::runtime_error("every range"); }),
                 std::runtime_error);
    // The helpers are still there for the next call: each range waits (a
    // while at most) for a second thread to arrive.
    std::atomic<int> arrived{0};
    std::atomic<bool> met{false};
    ParallelFor(2, 1, [&](std::int64_t, std::int64_t) {
        // Announced before waiting; the other way round, both ranges would wait for each other
        // until the deadline.
        ++arrived;
        // The deadline turns a missing helper into a failed expectation rather than a hang.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (arrived.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        if (arrived.load() >= 2) met = true;
    });
    EXPECT_TRUE(met.load());
}

TEST(ParallelFor, NestedAndConcurrentCallsFinish) {
    std::atomic<std::int64_t> sum{0};
    ParallelFor(16, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i) {
            // Inner calls start while outer ranges hold their threads, so a scheme that waited for
            // a free helper could hang here. 16 outer indices times 100 inner ones make 1600.
            ParallelFor(100, 1, [&](std::int64_t b, std::int64_t e) { sum += e - b; });
        }
    });
    EXPECT_EQ(sum.load(), 1600);

    std::vector<std::int64_t> totals(4, 0);
    {
        // Leaving the block joins the threads, which must happen before totals is read. Each
        // caller writes only its own slot, so the slots need no lock.
        std::vector<std::jthread> callers;
        for (std::size_t t = 0; t < totals.size(); ++t) {
            // t is copied because the loop goes on changing it while the thread runs.
            callers.emplace_back([&totals, t] {
                for (int round = 0; round < 50; ++round) {
                    std::atomic<std::int64_t> n{0};
                    ParallelFor(1000, 1, [&](std::int64_t b, std::int64_t e) { n += e - b; });
                    totals[t] += n.load();
                }
            });
        }
    }
    for (const std::int64_t total : totals) EXPECT_EQ(total, 50000);
}

namespace {

Bytes RandomBytes(std::mt19937& rng, std::size_t n) {
    Bytes b(n);
    for (BYTE& v : b) v = static_cast<BYTE>(rng());
    return b;
}

Bytes PixelsOf(const DibImage& image) {
    const std::size_t n = static_cast<std::size_t>(*DibImageBytes(image.Width(), image.Height()));
    return Bytes(image.pBits.get(), image.pBits.get() + n);
}

Bytes BmpStreamOf(const DibImage& image) {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> stream(std::tmpfile(), &std::fclose);
    if (!stream) throw std::runtime_error("no temporary file");
    BITMAPFILEHEADER header{};
    if (!WriteDibToStream(stream.get(), "tmp", SaveFormat::Bmp, image, SaveOptions{}, &header).Ok()) {
        throw std::runtime_error("the bitmap was not written");
    }
    // Writing left the position at the end, and C requires a repositioning between writing to a
    // stream and reading from it.
    std::rewind(stream.get());
    Bytes out;
    BYTE chunk[65536];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, stream.get())) > 0;) {
        out.insert(out.end(), chunk, chunk + got);
    }
    return out;
}

// Everything the split touches, on images big enough to use many threads.
std::vector<Bytes> Everything() {
    // The fixed seed gives each call the same inputs, without which results from different limits
    // could not be compared.
    std::mt19937 rng(99);
    constexpr LONG kWidth = 2403;
    constexpr LONG kHeight = 2201;
    std::vector<Bytes> out;
    auto load = [&](const Bytes& file) {
        DibImage image;
        if (LoadDibMemory(file.data(), file.size(), image) != DibLoaded) throw std::runtime_error("not loaded");
        return image;
    };
    testbmp::BmpFields s;
    s.width = kWidth;
    s.height = kHeight;
    s.pixels = RandomBytes(rng, testbmp::Stride24(kWidth) * kHeight);
    DibImage cover = load(testbmp::BuildBmp(s));
    out.push_back(PixelsOf(cover));
    s.height = -kHeight;  // the same rows, top-down
    out.push_back(PixelsOf(load(testbmp::BuildBmp(s))));
    s.height = kHeight;
    s.bitCount = 8;
    s.colourTable = RandomBytes(rng, 1024);
    s.pixels = RandomBytes(rng, testbmp::Stride8(kWidth) * kHeight - 5);  // short: the end reads as 0
    out.push_back(PixelsOf(load(testbmp::BuildBmp(s))));

    testbmp::BmpFields m;
    m.width = 301;
    m.height = 203;
    m.pixels = RandomBytes(rng, testbmp::Stride24(m.width) * static_cast<std::size_t>(m.height));
    const DibImage mark = load(testbmp::BuildBmp(m));
    // Changes cover in place, so its loaded pixels had to be saved before this point.
    EmbedWatermarkIntoCover(cover, mark);
    out.push_back(PixelsOf(cover));
    out.push_back(BmpStreamOf(cover));
    return out;
}

}  // namespace

TEST(ParallelFor, SameBytesAtEveryThreadLimit) {
    std::vector<Bytes> one;
    {
        const ScopedThreadLimit limit(1);
        one = Everything();
    }
    for (const int threads : {2, 0}) {
        SCOPED_TRACE(threads == 0 ? std::string("all threads") : std::to_string(threads) + " threads");
        const ScopedThreadLimit limit(threads);
        const std::vector<Bytes> got = Everything();
        ASSERT_EQ(got.size(), one.size());
        // Compared inside EXPECT_TRUE so that a mismatch does not print two buffers of many
        // megabytes.
        for (std::size_t k = 0; k < got.size(); ++k) EXPECT_TRUE(got[k] == one[k]) << "result " << k;
    }
}
