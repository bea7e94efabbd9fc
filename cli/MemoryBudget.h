#pragma once

// The memory a run may take (--max-memory, 2 GiB unless told), as image
// tools keep a budget: each command works out its peak from the sizes its
// pictures declare, before a reader allocates or inflates anything of them,
// and refuses with one line when the peak is over the budget. Covers done in
// parallel share it: a cover waits until the others leave room for it.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "image/ImageHeader.h"

inline constexpr std::int64_t kDefaultMaxMemory = std::int64_t{2} << 30;

class MemoryBudget {
public:
    std::int64_t limit = kDefaultMaxMemory;  // bytes, 0 for no budget (--max-memory)

    // Whether `bytes` can ever be had.
    bool Fits(std::int64_t bytes) const { return limit == 0 || bytes <= limit; }
    // Takes `bytes` (which Fits), waiting while others hold too much; Give
    // hands them back.
    void Take(std::int64_t bytes);
    void Give(std::int64_t bytes);

private:
    std::int64_t m_taken = 0;
    std::mutex m_mutex;
    std::condition_variable m_freed;
};

// Bytes taken from a budget for as long as it lives.
class MemoryHold {
public:
    MemoryHold() = default;
    MemoryHold(MemoryBudget& budget, std::int64_t bytes) : m_budget(&budget), m_bytes(bytes) { budget.Take(bytes); }
    MemoryHold(MemoryHold&& other) noexcept : m_budget(other.m_budget), m_bytes(other.m_bytes) {
        other.m_budget = nullptr;
    }
    MemoryHold& operator=(MemoryHold&& other) noexcept {
        if (this != &other) {
            Release();
            m_budget = other.m_budget;
            m_bytes = other.m_bytes;
            other.m_budget = nullptr;
        }
        return *this;
    }
    MemoryHold(const MemoryHold&) = delete;
    MemoryHold& operator=(const MemoryHold&) = delete;
    ~MemoryHold() { Release(); }

private:
    void Release() {
        if (m_budget != nullptr) m_budget->Give(m_bytes);
        m_budget = nullptr;
    }
    MemoryBudget* m_budget = nullptr;
    std::int64_t m_bytes = 0;
};

// ---- each command's peak ----------------------------------------------------
//
// Measured on 4096 x 4096 pictures (bench/cli_bench.sh gives the same for
// 8192 x 8192), in bytes of the declared picture's 24-bit pixels, rounded
// up: the loaded image, the copies and planes the work makes, and what the
// writer holds; on top, what each input's reader and its library hold while
// it loads (ImageHeader::readerBytes: a JPEG's coefficients, a TIFF's strip,
// a WebP's alpha plane). Standard input's bytes come on top (ReadPlan::need),
// twice over: the block that holds them grows by moving (cli/CliIo.cpp). An
// input whose size cannot be told (from its first bytes, a JPEG's frame, a
// TIFF's directory) counts nothing: its reader refuses it.

// 3 * width * height.
std::int64_t PixelBytes(const std::optional<ImageHeader>& header);
// What the reader holds besides the image while it loads (0 when not told).
std::int64_t ReaderBytes(const std::optional<ImageHeader>& header);
// The watermark as loaded, held through the run (the batch's covers share it).
std::int64_t WatermarkHeld(const std::optional<ImageHeader>& watermark);
// One cover's work: the cover held and converted (2.05 of it) and its reader's
// buffers, the watermark converted for it.
std::int64_t CoverWork(const std::optional<ImageHeader>& cover, const std::optional<ImageHeader>& watermark);
// The whole of one embedding: the baseline, the watermark held (and its
// reader's buffers while it loads), one cover's work.
std::int64_t EmbedNeed(const std::optional<ImageHeader>& cover, const std::optional<ImageHeader>& watermark);
// The same for a cover halftoned a band of rows at a time (cli/EmbedCommand.cpp,
// image/BandStream.h): a few bands, the PNG encoder's window of rows and its
// parts in flight, the block plane (at most the whole picture's work), and
// what a decoder holds (ReaderBytes: a bitmap's reader holds nothing).
std::int64_t BandedCoverWork(const std::optional<ImageHeader>& cover, const std::optional<ImageHeader>& watermark);
std::int64_t BandedEmbedNeed(const std::optional<ImageHeader>& cover, const std::optional<ImageHeader>& watermark);
// reveal of a picture a band of rows at a time: the same bands; enlarged
// (scale over 1), the enlarged picture's bands, made from the picture's rows.
std::int64_t BandedRevealNeed(const std::optional<ImageHeader>& image, int scale = 1);
// The raster, and the enlarged picture when scale is over 1.
std::int64_t RevealNeed(const std::optional<ImageHeader>& image, int scale);
// The raster, the block plane, the mark's raster and plane, the pictures at scale.
std::int64_t ExtractNeed(const std::optional<ImageHeader>& image, const std::optional<ImageHeader>& mark, int scale);
// Several copies read together (extract --combine): they are read one at a
// time, so the largest copy's extract, and every copy's block plane kept for
// the sum (4 bytes a block, a twelfth of its pixels, three times over for a
// registered frame of a downscaled copy) on top, with a fold of the mark per copy.
std::int64_t CombineNeed(const std::vector<std::optional<ImageHeader>>& copies,
                         const std::optional<ImageHeader>& mark);
// The raster, the block counts, the heat map at scale.
std::int64_t CapacityNeed(const std::optional<ImageHeader>& cover, int scale);

// "4.1 GiB", "512 MiB", "2 GiB": a size for people, in binary units.
std::string SizeText(std::int64_t bytes);

// What a process holds before any picture: code, libraries, stacks in use.
inline constexpr std::int64_t kBaselineMemory = std::int64_t{8} << 20;

// What the line says after the file's name when `need` is over the budget:
// the need, the budget and the switch.
std::string OverBudgetText(std::int64_t need, std::int64_t limit);

// The header of a regular file at `path` (as far into it as the size lies)
// and the file's size, read without blocking on anything else (a pipe, a device: no header, and the reader
// then refuses the file).
std::optional<ImageHeader> PeekImageHeader(const std::string& path, std::uint64_t& fileBytes);
