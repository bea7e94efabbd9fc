#include "image/BandStream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <new>
#include <optional>
#include <vector>

#include "image/BmpWriter.h"
#include "image/ByteSink.h"
#include "image/FileReplace.h"
#include "image/ImageBuffer.h"
#include "image/ParallelPng.h"
#include "image/ParallelPngWriter.h"

namespace {

// Bands of 2 MiB: one band read, halftoned and written stays in the caches,
// where 8 MiB did not (an 8192-wide bitmap is saved about 5 % faster on one core).
constexpr std::size_t kBandBytes = std::size_t{2} << 20;
constexpr std::uint64_t kBmpHeaderBytes = 54;  // the file header and the info header, no colour table

// The bitmap: each band read into file order (bottom-up rows with their
// alignment bytes, made 0) and worked on while the band before it is
// written, on a thread of its own: the copy into the file is the larger
// part of the time, and needs one thread only. Bands from the bottom up,
// in the file's order, from a reader in any order; from the top down,
// each placed at its offset in the file (`placed`), from a decoder.
SaveError WriteBmpBands(ByteSink& sink, PlacedSink* placed, BandReader& reader, const BandWork& work,
                        const SaveOptions& options, LONG bandRows, LoadError& load) {
    const LONG width = reader.Width();
    const LONG height = reader.Height();
    const bool topDown = !reader.AnyOrder();
    if (topDown && placed == nullptr) return SaveError::At(SaveStage::NoImage);
    const auto stride = static_cast<std::ptrdiff_t>(DibRowStride(width));
    const std::size_t rowBytes = 3 * static_cast<std::size_t>(width);
    const std::size_t bandBytes = static_cast<std::size_t>(std::min(bandRows, height)) * static_cast<std::size_t>(stride);
    const std::unique_ptr<BYTE[]> bands[2] = {AllocateImageBuffer(bandBytes), AllocateImageBuffer(bandBytes)};
    BITMAPFILEHEADER fileHeader;
    BmpBandWriter writer(sink, width, height, options, fileHeader);
    if (topDown) {
        // The header first, at the start; the rows then go where they belong.
        placed->Seek(0);
        if (SaveError failed = writer.Write(nullptr, 0); !failed.Ok()) return failed;
    }

    std::mutex mutex;
    std::condition_variable changed;
    const BYTE* pending = nullptr;  // a band handed to the writer, until it is written
    LONG pendingRows = 0;
    std::uint64_t pendingAt = 0;    // where it goes, from a decoder
    bool finished = false;          // no more bands
    SaveError written;              // the writer's failure
    std::thread thread([&] {
        for (;;) {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return pending != nullptr || finished; });
            if (pending == nullptr) return;
            const BYTE* rows = pending;
            const LONG count = pendingRows;
            const std::uint64_t at = pendingAt;
            lock.unlock();
            if (topDown) placed->Seek(at);
            SaveError failed = writer.Write(rows, count);
            lock.lock();
            if (!failed.Ok() && written.Ok()) written = std::move(failed);
            pending = nullptr;
            changed.notify_all();
        }
    });
    const auto handOver = [&](const BYTE* rows, LONG count, std::uint64_t at) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return pending == nullptr; });
        if (!written.Ok()) return false;
        pending = rows;
        pendingRows = count;
        pendingAt = at;
        changed.notify_all();
        return true;
    };
    SaveError result;
    int next = 0;
    const LONG bandCount = (height - 1) / bandRows + 1;
    try {
        for (LONG n = 0; n < bandCount; ++n, next ^= 1) {
            const LONG k = topDown ? n : bandCount - 1 - n;
            const LONG first = k * bandRows;
            const LONG rows = std::min(bandRows, height - first);
            BYTE* band = bands[next].get();  // not the one being written
            BYTE* top = band + stride * (rows - 1);
            load = reader.ReadRows(first, rows, top, -stride);
            if (!load.Ok()) {
                result = SaveError::At(SaveStage::Cancelled);
                break;
            }
            work(top, -stride, first, rows);
            for (LONG r = 0; r < rows; ++r) {
                std::memset(band + stride * r + rowBytes, 0, static_cast<std::size_t>(stride) - rowBytes);
            }
            // The band's lowest row is the file's row height - first - rows, counted from the bottom.
            const std::uint64_t at = kBmpHeaderBytes + static_cast<std::uint64_t>(height - first - rows) *
                                                           static_cast<std::uint64_t>(stride);
            if (!handOver(band, rows, at)) break;
        }
    } catch (...) {
        {
            const std::lock_guard lock(mutex);
            finished = true;
            changed.notify_all();
        }
        thread.join();
        throw;
    }
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return pending == nullptr; });
        finished = true;
        changed.notify_all();
    }
    thread.join();
    if (!result.Ok()) return result;
    return written;
}

// The worked rows for the PNG encoder, a band at a time, from any thread.
// The encoder hands its bands out in order, each to the thread that makes
// it: a decoder's bands are read in that order, each waiting for the one
// before it, and worked on at once.
class BandFeed final : public PngRowFeed {
public:
    BandFeed(BandReader& reader, const BandWork& work, LONG bandRows)
        : m_reader(reader), m_work(work), m_bandRows(bandRows) {}

    std::int64_t BandRows() const override { return m_bandRows; }

    bool MakeBand(std::int64_t first, std::int64_t rows, std::uint8_t* out, std::ptrdiff_t stride) const override {
        LoadError read;
        if (m_reader.AnyOrder()) {
            read = m_reader.ReadRows(static_cast<LONG>(first), static_cast<LONG>(rows), out, stride);
        } else {
            // The failure is known before the next band's turn, which then gives up.
            std::unique_lock lock(m_mutex);
            m_turn.wait(lock, [&] { return m_nextRow >= first || !load.Ok(); });
            if (!load.Ok()) return false;
            if (m_nextRow != first) {  // a band asked for again: a decoder cannot go back
                load.kind = DibInvalidImage;
                m_turn.notify_all();
                return false;
            }
            read = m_reader.ReadRows(static_cast<LONG>(first), static_cast<LONG>(rows), out, stride);
            if (!read.Ok()) load = read;
            m_nextRow = first + rows;
            m_turn.notify_all();
            if (!read.Ok()) return false;
        }
        if (!read.Ok()) {
            const std::lock_guard lock(m_mutex);
            if (load.Ok()) load = std::move(read);
            m_turn.notify_all();
            return false;
        }
        m_work(out, stride, static_cast<LONG>(first), static_cast<LONG>(rows));
        return true;
    }

    mutable LoadError load;  // the first read that failed

private:
    BandReader& m_reader;
    const BandWork& m_work;
    LONG m_bandRows;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_turn;
    mutable std::int64_t m_nextRow = 0;  // a decoder's next band
};

// The colours of the worked picture in the order they first appear, band by
// band from the top, until the bound or more than 16 are seen; a decoder
// then starts again from the top.
LoadError CountColours(BandReader& reader, const BandWork& work, LONG bandRows, std::size_t maxColours,
                       std::vector<std::uint32_t>& colours) {
    const LONG width = reader.Width();
    const LONG height = reader.Height();
    const std::size_t rowBytes = 3 * static_cast<std::size_t>(width);
    {
        const std::unique_ptr<BYTE[]> band =
            AllocateImageBuffer(static_cast<std::size_t>(std::min(bandRows, height)) * rowBytes);
        for (LONG first = 0; first < height; first += bandRows) {
            const LONG rows = std::min(bandRows, height - first);
            const auto stride = static_cast<std::ptrdiff_t>(rowBytes);
            if (LoadError failed = reader.ReadRows(first, rows, band.get(), stride); !failed.Ok()) return failed;
            work(band.get(), stride, first, rows);
            if (!CollectPngColours(RgbView{band.get(), width, rows, stride}, colours)) break;
            if (maxColours > 0 && colours.size() >= maxColours) break;
        }
    }
    return reader.Restart();
}

// What a PNG save by bands needs before its file is made: the colours when
// the options count them.
struct PngPlan {
    std::optional<std::vector<std::uint32_t>> colours;
    bool wholeNeeded = false;
};

LoadError PlanPng(BandReader& reader, const BandWork& work, const SaveOptions& options, LONG bandRows,
                  std::size_t maxColours, PngPlan& plan) {
    const PngEncodeOptions encode = PngEncodeOptionsOf(options);
    const bool count = encode.colours != PngColours::Truecolour || (encode.filter && encode.unfilteredWhenFew);
    if (!count) {
        plan.wholeNeeded = encode.filter;
        return {};
    }
    plan.colours.emplace();
    if (LoadError failed = CountColours(reader, work, bandRows, maxColours, *plan.colours); !failed.Ok()) {
        return failed;
    }
    const bool few = plan.colours->size() <= 16;
    const bool palette = encode.colours != PngColours::Truecolour && few;
    plan.wholeNeeded = !palette && encode.filter && !(encode.unfilteredWhenFew && few);
    return {};
}

SaveError WritePngBands(ByteSink& sink, BandReader& reader, const BandWork& work, const SaveOptions& options,
                        const BandPlan& bands, LONG bandRows, const PngPlan& plan, LoadError& load) {
    // Bands of about a megabyte: every thread makes one at a time.
    const LONG feedRows = std::min(bandRows, std::max<LONG>(4, static_cast<LONG>((std::size_t{1} << 20) /
                                                                             static_cast<std::size_t>(DibRowStride(reader.Width())) / 4 * 4)));
    BandFeed feed(reader, work, feedRows);
    PngPixels pixels;
    pixels.view = RgbView{nullptr, reader.Width(), reader.Height(), 0};
    pixels.blueFirst = true;
    pixels.feed = &feed;
    if (plan.colours) pixels.colours = &*plan.colours;
    PngEncodeOptions encode = PngEncodeOptionsOf(options);
    encode.partBytes = bands.pngPartBytes;
    encode.feedWindowParts = bands.pngWindowParts;
    const PngEncodeResult result = EncodePng(pixels, encode, sink);
    if (result.status == PngEncodeStatus::FeedFailed) {
        load = feed.load;
        if (load.Ok()) load.kind = DibInvalidImage;  // past the span: a fault of ours, not the file's
        return SaveError::At(SaveStage::Cancelled);
    }
    return SaveErrorOf(result);
}

// `save`(write) makes the sink and hands it to write(sink, placed), the
// placed sink being null when the target takes bytes in order only.
template <typename Save>
BandSaveResult Bands(SaveFormat format, BandReader& reader, const BandWork& work, const SaveOptions& options,
                     const BandPlan& plan, const std::string& name, Save&& save) {
    BandSaveResult result;
    if (!reader.Banded() || !SavesByBands(format, options)) {
        result.save = SaveError::At(SaveStage::NoImage, 0, name);
        return result;
    }
    try {
        const LONG bandRows = BandRowsFor(reader.Width(), plan);
        PngPlan png;
        if (format == SaveFormat::Png) {
            result.load = PlanPng(reader, work, options, bandRows, plan.maxColours, png);
            if (!result.load.Ok() || png.wholeNeeded) {
                result.wholeNeeded = png.wholeNeeded;
                result.save = SaveError::At(png.wholeNeeded ? SaveStage::NoImage : SaveStage::Cancelled, 0, name);
                return result;
            }
        }
        result.save = save([&](ByteSink& sink, PlacedSink* placed) {
            return format == SaveFormat::Bmp
                       ? WriteBmpBands(sink, placed, reader, work, options, bandRows, result.load)
                       : WritePngBands(sink, reader, work, options, plan, bandRows, png, result.load);
        });
    } catch (const std::bad_alloc&) {
        result.save = SaveError::At(SaveStage::OutOfMemory, 0, name);
    }
    result.save.path = name;
    return result;
}

}  // namespace

bool SavesByBands(SaveFormat format, const SaveOptions& options) {
    if (format == SaveFormat::Bmp) return true;
    if (options.pngWriter != PngWriter::Parallel && options.pngColours == PngColours::Truecolour) return false;
    const PngEncodeOptions encode = PngEncodeOptionsOf(options);
    return !encode.filter || encode.unfilteredWhenFew || encode.colours != PngColours::Truecolour;
}

LONG BandRowsFor(LONG width, const BandPlan& plan) {
    if (plan.bandRows > 0) return (plan.bandRows + 3) / 4 * 4;
    const std::size_t stride = static_cast<std::size_t>(DibRowStride(width));
    return static_cast<LONG>(std::max<std::size_t>(4, kBandBytes / stride / 4 * 4));
}

bool PlacesBands(SaveFormat format, const BandReader& reader) {
    return format == SaveFormat::Bmp && !reader.AnyOrder();
}

BandSaveResult SaveBands(const SaveTarget& target, BandReader& reader, const BandWork& work,
                         const SaveOptions& options, const BandPlan& plan) {
    using Write = std::function<SaveError(ByteSink&, PlacedSink*)>;
    if (PlacesBands(target.format, reader)) {
        return Bands(target.format, reader, work, options, plan, target.path, [&](const Write& write) {
            return ReplaceFilePlaced(target.path, [&](PlacedSink& sink) { return write(sink, &sink); });
        });
    }
    return Bands(target.format, reader, work, options, plan, target.path, [&](const Write& write) {
        return ReplaceFile(target.path, [&](ByteSink& sink) { return write(sink, nullptr); });
    });
}

BandSaveResult WriteBandsToStream(std::FILE* stream, const std::string& name, SaveFormat format,
                                  BandReader& reader, const BandWork& work, const SaveOptions& options,
                                  const BandPlan& plan) {
    if (PlacesBands(format, reader)) {
        BandSaveResult result;
        result.wholeNeeded = true;
        result.save = SaveError::At(SaveStage::NoImage, 0, name);
        return result;
    }
    return Bands(format, reader, work, options, plan, name,
                 [&](const std::function<SaveError(ByteSink&, PlacedSink*)>& write) {
                     StreamSink sink(stream);
                     SaveError result = write(sink, nullptr);
                     if (result.Ok() && !sink.Flush()) result = SaveError::At(SaveStage::Write, sink.Error());
                     return result;
                 });
}
