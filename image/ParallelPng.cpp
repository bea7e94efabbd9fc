#include "image/ParallelPng.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "image/ByteSink.h"
#include "image/Parallel.h"
#include "image/PixelRows.h"
#include "image/PngFilters.h"

namespace {

constexpr std::int64_t kWindow = 32768;  // deflate's dictionary: what a part may refer back to
constexpr std::size_t kMaxColours = 16;  // what 4 bits can index

// The fewest bits a pixel that index `colours` colours: PNG allows 1, 2 and 4 below 8.
int IndexBits(std::size_t colours) { return colours <= 2 ? 1 : colours <= 4 ? 2 : 4; }

void PutBigEndian(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// length, type, data, CRC of type and data.
std::vector<std::uint8_t> Chunk(const char (&type)[5], const std::uint8_t* data, std::size_t size) {
    // PNG's own bound on a chunk's length; it also keeps 12 + size from wrapping.
    if (size > 0x7FFFFFFFu) throw std::bad_alloc();
    std::vector<std::uint8_t> chunk(12 + size);
    PutBigEndian(chunk.data(), static_cast<std::uint32_t>(size));
    std::memcpy(chunk.data() + 4, type, 4);
    if (size > 0) std::memcpy(chunk.data() + 8, data, size);
    PutBigEndian(chunk.data() + 8 + size, static_cast<std::uint32_t>(crc32_z(0, chunk.data() + 4, 4 + size)));
    return chunk;
}

std::uint32_t PixelKey(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}

// Colours looked up by a multiplicative hash of their key, so that a pixel
// costs one probe instead of a search of the palette.
constexpr unsigned kSlotBits = 10;
constexpr std::uint32_t kNoKey = 0xFFFFFFFF;  // no pixel has it: keys have 24 bits
inline unsigned HashSlot(std::uint32_t key, std::uint32_t multiplier) {
    return (key * multiplier) >> (32 - kSlotBits);
}

// The picture's colours (as keys of its bytes in memory order) in the
// order they first appear; more than kMaxColours stops the count.
std::vector<std::uint32_t> CollectColours(const RgbView& view) {
    std::mutex mutex;
    std::map<std::int64_t, std::vector<std::uint32_t>> byRange;  // each range's colours, by its first row
    ParallelFor(view.height, MinRowsPerThread(static_cast<std::size_t>(view.width) * 3),
                [&](std::int64_t begin, std::int64_t end) {
                    std::vector<std::uint32_t> seen;
                    std::vector<std::uint32_t> known(std::size_t{1} << kSlotBits, kNoKey);  // a key seen, by slot
                    constexpr std::uint32_t kMultiplier = 0x9E3779B1u;
                    for (std::int64_t y = begin; y < end && seen.size() <= kMaxColours; ++y) {
                        const std::uint8_t* p = view.Row(static_cast<std::int32_t>(y));
                        for (std::int32_t x = 0; x < view.width; ++x, p += 3) {
                            const std::uint32_t key = PixelKey(p);
                            std::uint32_t& slot = known[HashSlot(key, kMultiplier)];
                            if (slot == key) continue;
                            slot = key;
                            if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
                            seen.push_back(key);
                            if (seen.size() > kMaxColours) break;
                        }
                    }
                    const std::lock_guard lock(mutex);
                    byRange.emplace(begin, std::move(seen));
                });
    std::vector<std::uint32_t> colours;
    for (const auto& [begin, seen] : byRange) {
        for (const std::uint32_t key : seen) {
            if (std::find(colours.begin(), colours.end(), key) == colours.end()) colours.push_back(key);
            if (colours.size() > kMaxColours) return colours;
        }
    }
    return colours;
}

}  // namespace

bool CollectPngColours(const RgbView& band, std::vector<std::uint32_t>& colours) {
    if (colours.size() > kMaxColours) return false;
    if (band.Empty()) return true;
    for (const std::uint32_t key : CollectColours(band)) {
        if (std::find(colours.begin(), colours.end(), key) == colours.end()) colours.push_back(key);
        if (colours.size() > kMaxColours) return false;
    }
    return true;
}

namespace {

struct Buffer {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;

    // Room for `bytes`, keeping the first `keep` bytes.
    void Reserve(std::size_t bytes, std::size_t keep = 0) {
        if (bytes <= size) return;
        auto grown = std::unique_ptr<std::uint8_t[]>(new std::uint8_t[bytes]);
        if (keep > 0) std::memcpy(grown.get(), data.get(), keep);
        data = std::move(grown);
        size = bytes;
    }
};

// One part in flight: its filtered bytes (after the dictionary before them)
// and its IDAT chunk, written from byte 0 (length and type) up to `chunkEnd`,
// which leaves room for the stream's Adler-32 and the chunk's CRC.
struct Slot {
    Buffer input;
    Buffer chunk;
    std::size_t chunkEnd = 0;
    std::uint32_t crc = 0;    // of the chunk's type and data so far
    std::uint32_t adler = 1;  // of the part's filtered bytes
    std::int64_t bytes = 0;
};

class Encoder {
public:
    Encoder(const PngPixels& pixels, const PngEncodeOptions& options, ByteSink& sink)
        : m_view(pixels.view), m_blueFirst(pixels.blueFirst), m_feed(pixels.feed), m_options(options), m_sink(sink) {
        if (pixels.colours != nullptr) m_givenColours = *pixels.colours;
        m_width = m_view.width;
        m_height = m_view.height;
    }

    PngEncodeResult Run() {
        const bool count = m_options.colours != PngColours::Truecolour ||
                           (m_options.filter && m_options.unfilteredWhenFew);
        if (count && m_feed != nullptr && !m_givenColours) return {PngEncodeStatus::NeedsWholePicture, 0};
        if (count) m_colours = m_feed != nullptr ? *m_givenColours : CollectColours(m_view);
        const bool few = count && m_colours.size() <= kMaxColours;
        if (m_options.colours == PngColours::Palette && !few) return {PngEncodeStatus::TooManyColours, 0};
        m_palette = m_options.colours != PngColours::Truecolour && few;
        m_filtered = !m_palette && m_options.filter && !(m_options.unfilteredWhenFew && few);
        m_bits = m_palette ? IndexBits(m_colours.size()) : 8;
        if (m_feed != nullptr && m_filtered) return {PngEncodeStatus::NeedsWholePicture, 0};
        Lay();
        if (m_palette) {
            MapColours();
        } else {
            ChooseFilters();
        }
        if (!WriteHeader()) return m_result;
        m_done.assign(static_cast<std::size_t>(m_parts), 0);
        m_held.resize(static_cast<std::size_t>(m_slots));
        if (m_feed != nullptr) StartFed();
        RunParts();
        if (!m_result.Ok()) return m_result;
        const std::vector<std::uint8_t> end = Chunk("IEND", nullptr, 0);
        if (!m_sink.Write(end.data(), end.size())) return {PngEncodeStatus::SinkFailed, m_sink.Error()};
        return m_result;
    }

private:
    // The stream's layout once the colour type is known.
    void Lay() {
        const PngEncodeOptions& options = m_options;
        m_rowBytes = m_palette ? (m_width * m_bits + 7) / 8 : std::int64_t{3} * m_width;
        m_lineBytes = m_rowBytes + 1;
        m_streamBytes = m_lineBytes * m_height;
        m_partBytes = options.partBytes > 0 ? std::min<std::int64_t>(options.partBytes, std::int64_t{1} << 30)
                                            : DefaultPngPartBytes(m_streamBytes);
        m_parts = (m_streamBytes + m_partBytes - 1) / m_partBytes;
        const std::int64_t threads = ParallelThreadLimit();
        // Enough parts held for every thread to go on while one part waits
        // to be written, but never more than a third of the stream.
        m_slots = std::min({m_parts, 4 * threads, std::max<std::int64_t>(2, m_streamBytes / (3 * m_partBytes))});
        // Fed, every part in flight holds its lines in the ring too: a few
        // more than the threads keep them all busy.
        if (m_feed != nullptr) m_slots = std::min(m_slots, std::max<std::int64_t>(2, m_options.feedWindowParts > 0 ? m_options.feedWindowParts : threads + 2));
        m_workers = std::min<std::int64_t>(threads, m_parts);
    }

    // libpng's choice for every row, before any part needs it: a part may
    // begin inside a row whose choice weighs the whole row.
    void ChooseFilters() {
        m_types.assign(static_cast<std::size_t>(m_height), static_cast<std::uint8_t>(PngFilter::None));
        const auto rowBytes = static_cast<std::size_t>(m_rowBytes);
        m_zeros.reset(static_cast<std::uint8_t*>(std::calloc(rowBytes, 1)));  // untouched pages cost nothing
        if (!m_zeros) throw std::bad_alloc();
        if (!m_filtered) return;
        const PngFilterMask allowed = DefaultPngFilters(m_width, m_height);
        ParallelFor(m_height, MinRowsPerThread(rowBytes), [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t y = begin; y < end; ++y) {
                m_types[static_cast<std::size_t>(y)] =
                    static_cast<std::uint8_t>(ChoosePngFilter(Row(y), Prev(y), rowBytes, 3, allowed));
            }
        });
    }

    const std::uint8_t* Row(std::int64_t y) const {
        if (m_feed != nullptr) return t_band.top + (y - t_band.first) * t_band.stride;
        return m_view.Row(static_cast<std::int32_t>(y));
    }
    // Fed rows are never filtered: their previous row is never read.
    const std::uint8_t* Prev(std::int64_t y) const { return y > 0 && m_feed == nullptr ? Row(y - 1) : m_zeros.get(); }

    bool WriteHeader() {
        std::vector<std::uint8_t> bytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        std::uint8_t ihdr[13] = {};
        PutBigEndian(ihdr, static_cast<std::uint32_t>(m_width));
        PutBigEndian(ihdr + 4, static_cast<std::uint32_t>(m_height));
        ihdr[8] = static_cast<std::uint8_t>(m_bits);  // bit depth
        ihdr[9] = m_palette ? 3 : 2;                  // colour type: indexed, truecolour
        // Compression, filter and interlace methods stay 0.
        const std::vector<std::uint8_t> head = Chunk("IHDR", ihdr, sizeof ihdr);
        bytes.insert(bytes.end(), head.begin(), head.end());
        if (m_palette) {
            std::vector<std::uint8_t> entries;
            for (const std::uint32_t key : m_colours) {
                std::uint8_t rgb[3] = {static_cast<std::uint8_t>(key >> 16), static_cast<std::uint8_t>(key >> 8),
                                       static_cast<std::uint8_t>(key)};
                if (m_blueFirst) std::swap(rgb[0], rgb[2]);
                entries.insert(entries.end(), rgb, rgb + 3);
            }
            const std::vector<std::uint8_t> plte = Chunk("PLTE", entries.data(), entries.size());
            bytes.insert(bytes.end(), plte.begin(), plte.end());
        }
        if (m_options.pixelsPerMetre > 0) {
            std::uint8_t phys[9] = {};
            PutBigEndian(phys, m_options.pixelsPerMetre);      // x
            PutBigEndian(phys + 4, m_options.pixelsPerMetre);  // y
            phys[8] = 1;                                       // the unit: the metre
            const std::vector<std::uint8_t> chunk = Chunk("pHYs", phys, sizeof phys);
            bytes.insert(bytes.end(), chunk.begin(), chunk.end());
        }
        if (!m_sink.Write(bytes.data(), bytes.size())) {
            m_result = {PngEncodeStatus::SinkFailed, m_sink.Error()};
            return false;
        }
        return true;
    }

    // Per worker: rows of the picture turned into PNG bytes.
    struct Scratch {
        Buffer filtered;
        Buffer swapped;
        Buffer band;  // a fed band's pixels
    };

    // The fed band this thread is turning into stream lines (Row reads it).
    struct FedBand {
        const std::uint8_t* top = nullptr;
        std::int64_t first = 0;
        std::ptrdiff_t stride = 0;
    };
    static thread_local FedBand t_band;

    // Bytes [from, to) of the filtered stream into out.
    void Produce(std::int64_t from, std::int64_t to, std::uint8_t* out, Scratch& scratch) const {
        std::int64_t y = from / m_lineBytes;
        while (from < to) {
            const std::int64_t lineStart = y * m_lineBytes;
            const std::int64_t segmentEnd = std::min(to, lineStart + m_lineBytes);
            if (from == lineStart) {
                *out++ = m_palette ? 0 : m_types[static_cast<std::size_t>(y)];
                ++from;
            }
            if (from < segmentEnd) {
                const auto begin = static_cast<std::size_t>(from - lineStart - 1);
                const auto end = static_cast<std::size_t>(segmentEnd - lineStart - 1);
                if (m_palette) {
                    IndexRow(y, begin, end, out);
                } else {
                    FilterRow(y, begin, end, out, scratch);
                }
                out += end - begin;
                from = segmentEnd;
            }
            ++y;
        }
    }

    // Bytes [begin, end) of row y filtered, in red-green-blue order.
    void FilterRow(std::int64_t y, std::size_t begin, std::size_t end, std::uint8_t* out, Scratch& scratch) const {
        const auto filter = static_cast<PngFilter>(m_types[static_cast<std::size_t>(y)]);
        if (!m_blueFirst) {
            if (filter == PngFilter::None) {
                std::memcpy(out, Row(y) + begin, end - begin);
            } else {
                ApplyPngFilter(filter, Row(y), Prev(y), begin, end, 3, out);
            }
            return;
        }
        // Filtering works on each channel alike, so the pixels are filtered
        // as they lie and their first and third bytes swapped afterwards.
        const std::size_t first = begin / 3;
        const std::size_t pixels = (end + 2) / 3 - first;
        scratch.filtered.Reserve(3 * pixels);
        ApplyPngFilter(filter, Row(y), Prev(y), 3 * first, 3 * (first + pixels), 3, scratch.filtered.data.get());
        if (begin == 3 * first && end == 3 * (first + pixels)) {
            SwapRedBlueRow(scratch.filtered.data.get(), out, pixels);
            return;
        }
        scratch.swapped.Reserve(3 * pixels);
        SwapRedBlueRow(scratch.filtered.data.get(), scratch.swapped.data.get(), pixels);
        std::memcpy(out, scratch.swapped.data.get() + (begin - 3 * first), end - begin);
    }

    // A hash under which the palette's colours take distinct slots, and
    // each slot's index; without one (a few tries almost always find one)
    // the palette is searched.
    void MapColours() {
        m_index.assign(std::size_t{1} << kSlotBits, 0);
        for (const std::uint32_t multiplier : {0x9E3779B1u, 0x85EBCA77u, 0xC2B2AE3Du, 0x27D4EB2Fu, 0x165667B1u,
                                               0xD3A2646Du, 0xFD7046C5u, 0xB55A4F09u}) {
            std::vector<std::uint32_t> taken(m_index.size(), kNoKey);
            bool distinct = true;
            for (std::size_t i = 0; i < m_colours.size() && distinct; ++i) {
                std::uint32_t& slot = taken[HashSlot(m_colours[i], multiplier)];
                distinct = slot == kNoKey;
                slot = m_colours[i];
                m_index[HashSlot(m_colours[i], multiplier)] = static_cast<std::uint8_t>(i);
            }
            if (distinct) {
                m_multiplier = multiplier;
                return;
            }
        }
        m_multiplier = 0;
    }

    // Bytes [begin, end) of row y as indices of m_bits bits, the first
    // pixel in the highest bits of its byte; a last byte's unused bits are 0.
    void IndexRow(std::int64_t y, std::size_t begin, std::size_t end, std::uint8_t* out) const {
        switch (m_bits) {
            case 1: return IndexRowOf<1>(y, begin, end, out);
            case 2: return IndexRowOf<2>(y, begin, end, out);
            default: return IndexRowOf<4>(y, begin, end, out);
        }
    }

    unsigned IndexOf(const std::uint8_t* pixel) const {
        const std::uint32_t key = PixelKey(pixel);
        // Every pixel's colour is in the palette, so its slot is its own.
        if (m_multiplier != 0) return m_index[HashSlot(key, m_multiplier)];
        return static_cast<unsigned>(std::find(m_colours.begin(), m_colours.end(), key) - m_colours.begin());
    }

    template <int Bits>
    void IndexRowOf(std::int64_t y, std::size_t begin, std::size_t end, std::uint8_t* out) const {
        constexpr std::size_t kPerByte = 8 / Bits;
        const std::uint8_t* row = Row(y);
        const auto width = static_cast<std::size_t>(m_width);
        // Whole bytes first, then the row's last byte when it is short.
        const std::size_t whole = std::min(end, width / kPerByte);
        std::size_t k = begin;
        for (const std::uint8_t* p = row + 3 * kPerByte * k; k < whole; ++k) {
            unsigned byte = 0;
            for (std::size_t j = 0; j < kPerByte; ++j, p += 3) byte = byte << Bits | IndexOf(p);
            *out++ = static_cast<std::uint8_t>(byte);
        }
        for (; k < end; ++k) {
            unsigned byte = 0;
            for (std::size_t j = 0; j < kPerByte; ++j) {
                const std::size_t x = kPerByte * k + j;
                byte = byte << Bits | (x < width ? IndexOf(row + 3 * x) : 0);
            }
            *out++ = static_cast<std::uint8_t>(byte);
        }
    }

    int Strategy() const { return m_filtered ? Z_FILTERED : Z_DEFAULT_STRATEGY; }

    // The two bytes before the deflate data, as zlib writes them for a
    // 32 KiB window at this level.
    std::array<std::uint8_t, 2> ZlibHeader() const {
        const int level = m_options.level;
        const unsigned levelFlags = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
        unsigned header = (0x78u << 8) | (levelFlags << 6);
        header += 31 - header % 31;
        return {static_cast<std::uint8_t>(header >> 8), static_cast<std::uint8_t>(header)};
    }

    bool Stopped() {
        const std::lock_guard lock(m_mutex);
        return m_stopped;
    }

    void Stop(PngEncodeResult why) {
        const std::lock_guard lock(m_mutex);
        if (!m_stopped && !why.Ok()) m_result = why;
        m_stopped = true;
        m_wake.notify_all();
    }

    // One worker: claims parts in order while fewer than m_slots are held,
    // deflates them, and writes whatever is next in order when it can.
    void Work() {
        z_stream zs{};
        const int init = deflateInit2(&zs, m_options.level, Z_DEFLATED, -15, 8, Strategy());
        if (init == Z_MEM_ERROR) throw std::bad_alloc();
        if (init != Z_OK) {
            Stop({PngEncodeStatus::ZlibFailed, 0});
            return;
        }
        struct End {
            z_stream* zs;
            ~End() { deflateEnd(zs); }
        } end{&zs};
        Scratch scratch;
        for (;;) {
            std::int64_t part = 0;
            {
                std::unique_lock lock(m_mutex);
                if (m_feed != nullptr) {
                    // A part whose rows are made, else a band that has room, else wait.
                    for (;;) {
                        if (m_stopped || m_next >= m_parts) return;
                        if (m_next < m_written + m_slots && m_bandsMade * m_bandRows >= EndRowOf(m_next)) break;
                        if (m_nextBand < m_bands && BandFits(m_nextBand)) {
                            const std::int64_t band = m_nextBand++;
                            lock.unlock();
                            const bool made = MakeBand(band, scratch);
                            lock.lock();
                            if (!made) {
                                if (!m_stopped) m_result = {PngEncodeStatus::FeedFailed, 0};
                                m_stopped = true;
                                m_wake.notify_all();
                                return;
                            }
                            m_bandDone[static_cast<std::size_t>(band)] = 1;
                            while (m_bandsMade < m_bands && m_bandDone[static_cast<std::size_t>(m_bandsMade)] != 0) {
                                ++m_bandsMade;
                            }
                            m_wake.notify_all();
                            continue;
                        }
                        m_wake.wait(lock);
                    }
                } else {
                    m_wake.wait(lock, [&] { return m_stopped || m_next >= m_parts || m_next < m_written + m_slots; });
                    if (m_stopped || m_next >= m_parts) return;
                }
                part = m_next++;
                // A written part's buffers first: a lone worker never needs a second set.
                if (m_free.empty()) {
                    m_slot.push_back(std::make_unique<Slot>());
                    m_free.push_back(m_slot.back().get());
                }
                m_held[static_cast<std::size_t>(part % m_slots)] = m_free.back();
                m_free.pop_back();
            }
            if (!Compress(part, zs, scratch)) return;
            {
                std::unique_lock lock(m_mutex);
                m_done[static_cast<std::size_t>(part)] = 1;
                if (m_writing) continue;
                m_writing = true;
                while (!m_stopped && m_written < m_parts && m_done[static_cast<std::size_t>(m_written)] != 0) {
                    const std::int64_t next = m_written;
                    lock.unlock();
                    const PngEncodeResult wrote = WritePart(next);
                    lock.lock();
                    if (!wrote.Ok()) {
                        m_result = wrote;
                        m_stopped = true;
                    }
                    m_free.push_back(m_held[static_cast<std::size_t>(next % m_slots)]);
                    ++m_written;
                    m_wake.notify_all();
                }
                m_writing = false;
            }
        }
    }

    // The parts over the pool, written in order.
    void RunParts() {
        ParallelFor(m_workers, 1, [this](std::int64_t, std::int64_t) {
            try {
                Work();
            } catch (...) {
                Stop({});  // the others must not wait for this one's part
                throw;
            }
        });
    }

    // A fed picture: its rows are made a band at a time, as tasks among
    // the parts' on the same threads, and each band turned at once into its
    // lines of the filtered stream, in a ring of lines; a part copies its
    // bytes (and its dictionary) from the ring, and the lines no part still
    // to copy needs make room for the next bands. The parts are those of a
    // whole picture, so the bytes are the same.
    void StartFed() {
        m_bandRows = std::max<std::int64_t>(4, m_feed->BandRows());
        m_bands = (m_height + m_bandRows - 1) / m_bandRows;
        m_bandDone.assign(static_cast<std::size_t>(m_bands), 0);
        m_copied.assign(static_cast<std::size_t>(m_parts), 0);
        // The parts in flight and the dictionary before them, and two bands.
        m_ringRows = std::min(m_height, (m_slots + 1) * m_partBytes / m_lineBytes + kWindow / m_lineBytes +
                                            2 * m_bandRows + 4);
        m_ring.Reserve(static_cast<std::size_t>(m_ringRows * m_lineBytes));
    }

    // The row after the last that part `part` reads, and the first it reads.
    std::int64_t EndRowOf(std::int64_t part) const {
        const std::int64_t end = std::min(m_streamBytes, (part + 1) * m_partBytes);
        return std::min(m_height, (end - 1) / m_lineBytes + 1);
    }
    std::int64_t FirstRowOf(std::int64_t part) const {
        return std::max<std::int64_t>(0, part * m_partBytes - kWindow) / m_lineBytes;
    }

    // Under m_mutex: whether band `band`'s lines are no longer needed in the ring.
    bool BandFits(std::int64_t band) const {
        const std::int64_t end = std::min(m_height, (band + 1) * m_bandRows);
        const std::int64_t needed = m_copiedPrefix >= m_parts ? m_height : FirstRowOf(m_copiedPrefix);
        return end - m_ringRows <= needed;
    }

    std::uint8_t* RingLine(std::int64_t y) const {
        return m_ring.data.get() + static_cast<std::size_t>((y % m_ringRows) * m_lineBytes);
    }

    bool MakeBand(std::int64_t band, Scratch& scratch) {
        const std::int64_t first = band * m_bandRows;
        const std::int64_t rows = std::min(m_bandRows, m_height - first);
        const auto rowBytes = static_cast<std::size_t>(3 * m_width);
        scratch.band.Reserve(static_cast<std::size_t>(rows) * rowBytes);
        if (!m_feed->MakeBand(first, rows, scratch.band.data.get(), static_cast<std::ptrdiff_t>(rowBytes))) return false;
        t_band = {scratch.band.data.get(), first, static_cast<std::ptrdiff_t>(rowBytes)};
        for (std::int64_t y = first; y < first + rows; ++y) {
            Produce(y * m_lineBytes, (y + 1) * m_lineBytes, RingLine(y), scratch);
        }
        t_band = {};
        return true;
    }

    // Bytes [from, to) of the stream from the ring.
    void CopyFromRing(std::int64_t from, std::int64_t to, std::uint8_t* out) const {
        while (from < to) {
            const std::int64_t y = from / m_lineBytes;
            const std::int64_t at = from - y * m_lineBytes;
            const std::int64_t n = std::min(to - from, m_lineBytes - at);
            std::memcpy(out, RingLine(y) + at, static_cast<std::size_t>(n));
            out += n;
            from += n;
        }
    }

    bool Compress(std::int64_t part, z_stream& zs, Scratch& scratch) {
        Slot& slot = *m_held[static_cast<std::size_t>(part % m_slots)];
        const std::int64_t start = part * m_partBytes;
        const std::int64_t end = std::min(m_streamBytes, start + m_partBytes);
        const std::int64_t from = std::max<std::int64_t>(0, start - kWindow);
        const auto dictionary = static_cast<std::size_t>(start - from);
        const auto bytes = static_cast<std::size_t>(end - start);
        slot.input.Reserve(dictionary + bytes);
        if (m_feed != nullptr) {
            CopyFromRing(from, end, slot.input.data.get());
            const std::lock_guard lock(m_mutex);
            m_copied[static_cast<std::size_t>(part)] = 1;
            while (m_copiedPrefix < m_parts && m_copied[static_cast<std::size_t>(m_copiedPrefix)] != 0) ++m_copiedPrefix;
            m_wake.notify_all();
        } else {
            Produce(from, end, slot.input.data.get(), scratch);
        }
        const std::uint8_t* input = slot.input.data.get();  // the dictionary, then the part's bytes
        const std::uint8_t* data = input + dictionary;
        slot.adler = static_cast<std::uint32_t>(adler32_z(1, data, bytes));
        slot.bytes = end - start;

        if (deflateReset(&zs) != Z_OK ||
            (dictionary > 0 &&
             deflateSetDictionary(&zs, input, static_cast<uInt>(dictionary)) != Z_OK)) {
            Stop({PngEncodeStatus::ZlibFailed, 0});
            return false;
        }
        const bool last = part == m_parts - 1;
        // Length and type, the zlib header in the first part, the data, and
        // room for the Adler-32 and the CRC.
        std::size_t at = 8;
        slot.chunk.Reserve(at + 2 + deflateBound(&zs, static_cast<uLong>(bytes)) + 64);
        std::memcpy(slot.chunk.data.get() + 4, "IDAT", 4);
        if (part == 0) {
            const auto header = ZlibHeader();
            std::memcpy(slot.chunk.data.get() + at, header.data(), header.size());
            at += header.size();
        }
        zs.next_in = const_cast<Bytef*>(data);
        zs.avail_in = static_cast<uInt>(bytes);
        for (;;) {
            if (slot.chunk.size - at < 16) slot.chunk.Reserve(slot.chunk.size + slot.chunk.size / 2 + 64, at);
            zs.next_out = slot.chunk.data.get() + at;
            zs.avail_out = static_cast<uInt>(std::min<std::size_t>(slot.chunk.size - at - 8, 1u << 30));
            const uInt before = zs.avail_out;
            const int rc = deflate(&zs, last ? Z_FINISH : Z_SYNC_FLUSH);
            at += before - zs.avail_out;
            if (rc == Z_STREAM_ERROR) {
                Stop({PngEncodeStatus::ZlibFailed, 0});
                return false;
            }
            // Done when the flush left output room to spare, or the stream ended.
            if (last ? rc == Z_STREAM_END : zs.avail_in == 0 && zs.avail_out > 0) break;
        }
        slot.chunkEnd = at;
        slot.crc = static_cast<std::uint32_t>(crc32_z(0, slot.chunk.data.get() + 4, at - 4));
        return true;
    }

    // Only ever one writer at a time, in order: m_adler is its own.
    PngEncodeResult WritePart(std::int64_t part) {
        Slot& slot = *m_held[static_cast<std::size_t>(part % m_slots)];
        m_adler = part == 0 ? slot.adler
                            : static_cast<std::uint32_t>(adler32_combine(m_adler, slot.adler, slot.bytes));
        std::uint8_t* chunk = slot.chunk.data.get();
        std::size_t at = slot.chunkEnd;
        std::uint32_t crc = slot.crc;
        if (part == m_parts - 1) {
            PutBigEndian(chunk + at, m_adler);
            crc = static_cast<std::uint32_t>(crc32_z(crc, chunk + at, 4));
            at += 4;
        }
        PutBigEndian(chunk, static_cast<std::uint32_t>(at - 8));
        PutBigEndian(chunk + at, crc);
        if (!m_sink.Write(chunk, at + 4)) return {PngEncodeStatus::SinkFailed, m_sink.Error()};
        if (m_options.progress) {
            const std::int64_t rows = std::min<std::int64_t>(m_height, (part * m_partBytes + slot.bytes) / m_lineBytes);
            if (!m_options.progress(static_cast<std::int32_t>(rows), static_cast<std::int32_t>(m_height))) {
                return {PngEncodeStatus::Cancelled, 0};
            }
        }
        return {};
    }

    RgbView m_view;
    bool m_blueFirst;
    PngRowFeed* m_feed;
    std::optional<std::vector<std::uint32_t>> m_givenColours;
    // Fed: the ring of stream lines (line y at y % m_ringRows) and, under
    // m_mutex, the bands made and the parts that have copied their bytes.
    Buffer m_ring;
    std::int64_t m_ringRows = 0;
    std::int64_t m_bandRows = 0;
    std::int64_t m_bands = 0;
    std::vector<char> m_bandDone;
    std::vector<char> m_copied;
    std::int64_t m_nextBand = 0;
    std::int64_t m_bandsMade = 0;     // bands [0, this) all made
    std::int64_t m_copiedPrefix = 0;  // parts [0, this) all copied
    const PngEncodeOptions& m_options;
    ByteSink& m_sink;
    std::int64_t m_width = 0;
    std::int64_t m_height = 0;
    std::int64_t m_rowBytes = 0;
    std::int64_t m_lineBytes = 0;  // a row and its filter byte
    std::int64_t m_streamBytes = 0;
    std::int64_t m_partBytes = 0;
    std::int64_t m_parts = 0;
    std::int64_t m_slots = 0;
    std::int64_t m_workers = 0;
    bool m_palette = false;                  // indexed colour
    bool m_filtered = false;                 // truecolour rows by libpng's choice
    int m_bits = 8;                          // bits a sample (an index, or a channel)
    std::vector<std::uint8_t> m_types;       // each row's filter
    std::vector<std::uint32_t> m_colours;    // the palette, as pixel keys
    std::vector<std::uint8_t> m_index;       // a colour's index, by its slot under m_multiplier
    std::uint32_t m_multiplier = 0;          // 0: none found, search the palette
    std::unique_ptr<std::uint8_t, decltype(&std::free)> m_zeros{nullptr, &std::free};  // above the first row


    std::mutex m_mutex;
    std::condition_variable m_wake;
    // Under m_mutex:
    std::vector<std::unique_ptr<Slot>> m_slot;  // every set of part buffers made, at most m_slots
    std::vector<Slot*> m_free;                  // those no part holds
    std::vector<Slot*> m_held;                  // part k's, at k % m_slots, from its claim until it is written
    std::vector<char> m_done;  // per part: deflated, waiting to be written
    std::int64_t m_next = 0;     // the next part to claim
    std::int64_t m_written = 0;  // parts written so far
    bool m_writing = false;
    bool m_stopped = false;
    PngEncodeResult m_result;
    // The writer's:
    std::uint32_t m_adler = 1;
};

thread_local Encoder::FedBand Encoder::t_band;

}  // namespace

std::int64_t DefaultPngPartBytes(std::int64_t streamBytes) {
    // Parts of a MiB keep 15 threads evenly busy on a large picture and cost
    // about 0.1 % in size (each restarts its Huffman codes); a small picture
    // gets fewer parts, not tinier ones.
    constexpr std::int64_t kSmallest = std::int64_t{256} << 10;
    constexpr std::int64_t kLargest = std::int64_t{1} << 20;
    return std::clamp((streamBytes + 63) / 64, kSmallest, kLargest);
}

PngEncodeResult EncodePng(const PngPixels& pixels, const PngEncodeOptions& options, ByteSink& sink) {
    if (pixels.view.Empty() || (pixels.view.data == nullptr && pixels.feed == nullptr)) {
        return {PngEncodeStatus::NoImage, 0};
    }
    // The filtered stream's size must fit 64 bits; any picture that can be held does.
    const std::int64_t lineBytes = std::int64_t{3} * pixels.view.width + 1;
    if (lineBytes > INT64_MAX / pixels.view.height) return {PngEncodeStatus::NoImage, 0};
    if (options.level < 0 || options.level > 9) return {PngEncodeStatus::ZlibFailed, 0};
    Encoder encoder(pixels, options, sink);
    return encoder.Run();
}
