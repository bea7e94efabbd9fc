#include "cli/MemoryBudget.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "image/ByteSource.h"

void MemoryBudget::Take(std::int64_t bytes) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // An idle budget admits any request, so one larger than the limit runs alone instead of
    // waiting forever. With a limit of 100 and 60 taken, a request for 50 waits until at most 50
    // is held.
    if (limit != 0) m_freed.wait(lock, [&] { return m_taken == 0 || m_taken + bytes <= limit; });
    m_taken += bytes;
}

void MemoryBudget::Give(std::int64_t bytes) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_taken -= bytes;
    }
    // Waiters ask for different amounts, so all are woken: a single one might still not fit while
    // another would.
    m_freed.notify_all();
}

namespace {

// A share of a picture's pixel bytes, in hundredths, rounded up.
std::int64_t Share(std::int64_t bytes, std::int64_t hundredths) { return (bytes * hundredths + 99) / 100; }

// The pixel bytes of a picture enlarged `scale` times, or 0 when it could not
// be made at all (past 32-bit sizes): that refusal is the output's own.
std::int64_t EnlargedBytes(std::int64_t width, std::int64_t height, int scale) {
    const std::int64_t w = width * scale;
    const std::int64_t h = height * scale;
    // Rows are padded to a multiple of 4 bytes for the size check only: 5 pixels make 15 bytes,
    // padded to 16.
    const std::int64_t stride = (3 * w + 3) / 4 * 4;
    if (w > 0x7FFFFFFF || h > 0x7FFFFFFF || stride * h > 0x7FFFFFFF) return 0;
    return 3 * w * h;
}

// The same for a picture with a pixel per block of 4 x 4.
std::int64_t BlockPictureBytes(const ImageHeader& header, int scale) {
    // A partial block at the edge counts as a whole one: a width of 10 gives 3 blocks.
    return EnlargedBytes((header.width + 3) / 4, (header.height + 3) / 4, scale);
}

}  // namespace

std::int64_t PixelBytes(const std::optional<ImageHeader>& header) {
    return header ? 3 * header->width * header->height : 0;
}

std::int64_t ReaderBytes(const std::optional<ImageHeader>& header) { return header ? header->readerBytes : 0; }

std::int64_t WatermarkHeld(const std::optional<ImageHeader>& watermark) { return Share(PixelBytes(watermark), 110); }

std::int64_t CoverWork(const std::optional<ImageHeader>& cover, const std::optional<ImageHeader>& watermark) {
    return Share(PixelBytes(cover), 210) + ReaderBytes(cover) + Share(PixelBytes(watermark), 130);
}

std::int64_t EmbedNeed(const std::optional<ImageHeader>& cover, const std::optional<ImageHeader>& watermark) {
    return kBaselineMemory + WatermarkHeld(watermark) + ReaderBytes(watermark) + CoverWork(cover, watermark);
}

std::int64_t BandedCoverWork(const std::optional<ImageHeader>& cover, const std::optional<ImageHeader>& watermark) {
    // Bands of 8 MiB (two for a bitmap: one read while one is written), the
    // PNG encoder's ring of stream lines, its parts in flight and a band of a
    // megabyte a thread: bench/stream_bench.sh measured 38 MiB to a bitmap
    // and 94 MiB to a PNG on a 16384 x 16384 cover, 53 and 106 MiB at 23000.
    // A decoder's own (ImageHeader::readerBytes: libpng's rows and zlib's
    // window, libjpeg's row of blocks, a TIFF's strip or its whole tiled
    // file) comes on top, as it does for the whole picture.
    constexpr std::int64_t kBands = std::int64_t{128} << 20;
    const std::int64_t plane = cover ? ((cover->width + 3) / 4) * ((cover->height + 3) / 4) : 0;
    return std::min(Share(PixelBytes(cover), 210), kBands) + ReaderBytes(cover) + plane +
           Share(PixelBytes(watermark), 130);
}

std::int64_t BandedEmbedNeed(const std::optional<ImageHeader>& cover, const std::optional<ImageHeader>& watermark) {
    return kBaselineMemory + WatermarkHeld(watermark) + ReaderBytes(watermark) + BandedCoverWork(cover, watermark);
}

std::int64_t BandedRevealNeed(const std::optional<ImageHeader>& image, int scale) {
    if (scale <= 1) return kBaselineMemory + BandedCoverWork(image, std::nullopt);
    // The bands are the enlarged picture's, made from a band of the
    // picture's rows (and no block plane: the overlay needs none).
    constexpr std::int64_t kBands = std::int64_t{128} << 20;
    const std::int64_t enlarged = image ? EnlargedBytes(image->width, image->height, scale) : 0;
    const std::int64_t sourceRows = image ? std::min(PixelBytes(image), kBands / 4) : 0;
    return kBaselineMemory + std::min(Share(enlarged, 210), kBands) + sourceRows + ReaderBytes(image);
}

std::int64_t RevealNeed(const std::optional<ImageHeader>& image, int scale) {
    const std::int64_t pixels = PixelBytes(image);
    return kBaselineMemory + Share(pixels, 115) + ReaderBytes(image) +
           (image && scale > 1 ? EnlargedBytes(image->width, image->height, scale) : 0);
}

std::int64_t ExtractNeed(const std::optional<ImageHeader>& image, const std::optional<ImageHeader>& mark, int scale) {
    return kBaselineMemory + Share(PixelBytes(image), 125) + ReaderBytes(image) + Share(PixelBytes(mark), 240) +
           ReaderBytes(mark) + (image ? 2 * BlockPictureBytes(*image, scale) : 0);
}

std::int64_t CombineNeed(const std::vector<std::optional<ImageHeader>>& copies,
                         const std::optional<ImageHeader>& mark) {
    std::int64_t largest = 0;
    std::int64_t planes = 0;
    for (const std::optional<ImageHeader>& copy : copies) {
        largest = std::max(largest, ExtractNeed(copy, mark, 1));
        // The plane, and the mark-sized folds made from it (16 bytes a pixel, twice).
        // A registered plane is the frame's, up to 1 / 0.6^2 of the copy's own
        // blocks for a copy taken at the least scale searched: three times.
        planes += 3 * (PixelBytes(copy) / 12) + 2 * 16 * (PixelBytes(mark) / 3);
    }
    return largest + planes;
}

std::int64_t CapacityNeed(const std::optional<ImageHeader>& cover, int scale) {
    return kBaselineMemory + Share(PixelBytes(cover), 115) + ReaderBytes(cover) +
           (cover ? BlockPictureBytes(*cover, scale) : 0);
}

std::string SizeText(std::int64_t bytes) {
    static const char* const kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    int unit = 0;
    double value = static_cast<double>(bytes);
    // Stops at index 6, the last entry of kUnits.
    while (value >= 1024 && unit < 6) {
        value /= 1024;
        ++unit;
    }
    char text[48];
    // Whole values drop the decimal: 2048 gives "2 KiB", 1536 gives "1.5 KiB".
    if (unit == 0 || value == static_cast<double>(static_cast<std::int64_t>(value))) {
        std::snprintf(text, sizeof text, "%lld %s", static_cast<long long>(value), kUnits[unit]);
    } else {
        std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    }
    return text;
}

std::string OverBudgetText(std::int64_t need, std::int64_t limit) {
    const std::string tail = " (--max-memory SIZE raises it; 0 for none)";
    std::string needText = SizeText(need);
    // "2.0 GiB" over a budget of "2 GiB" reads as no excess at all: then as
    // many more digits as show it, rounded down so they never overstate it,
    // else the bytes themselves.
    int unit = 0;
    double scale = 1;
    while (static_cast<double>(need) / scale >= 1024 && unit < 6) {
        scale *= 1024;
        ++unit;
    }
    const double value = static_cast<double>(need) / scale;
    const double limitValue = static_cast<double>(limit) / scale;
    if (unit > 0 && need > limit && std::round(value * 10) / 10 <= limitValue) {
        static const char* const kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
        needText.clear();
        for (int digits = 2; digits <= 4 && needText.empty(); ++digits) {
            const double power = std::pow(10.0, digits);
            const double shown = std::floor(value * power) / power;
            if (shown > limitValue) {
                char text[48];
                std::snprintf(text, sizeof text, "%.*f %s", digits, shown, kUnits[unit]);
                needText = text;
            }
        }
        if (needText.empty()) {
            return "needs " + std::to_string(need) + " bytes of memory, over the budget of " + std::to_string(limit) +
                   " bytes" + tail;
        }
    }
    return "needs about " + needText + " of memory, over the budget of " + SizeText(limit) + tail;
}

std::optional<ImageHeader> PeekImageHeader(const std::string& path, std::uint64_t& fileBytes) {
    struct stat named {};
    if (::stat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return std::nullopt;  // nothing opened
    // O_NONBLOCK keeps the open from hanging if the path has become a pipe since the stat;
    // O_NOCTTY keeps a terminal from becoming the controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    ImageHeader header;
    bool known = false;
    // Checks the file actually opened, since the path may name another by now.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // Set even when no header is recognised afterwards, but left untouched by the earlier
        // returns.
        fileBytes = static_cast<std::uint64_t>(st.st_size);
        // As far as the size lies: a JPEG's frame, a TIFF's first directory.
        const FileSource source(fd, fileBytes);
        known = ReadImageHeader(source, header) && !source.Failed();
    }
    ::close(fd);
    if (!known) return std::nullopt;
    return header;
}
