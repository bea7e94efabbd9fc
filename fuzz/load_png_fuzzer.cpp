// Feeds arbitrary bytes to the command line's input loader (bitmap or PNG by
// the first bytes) under its limits, with a pixel limit that keeps every
// image small. libpng refuses a chunk whose checksum is wrong, which would
// stop almost every mutation at the first chunk, so an input that starts
// like a PNG is also loaded with its checksums made right. A PNG is read
// from a file descriptor as well (through the reader's buffer), and must give
// what it gives from memory; and every input read as a raster must give the
// pixels of its bitmap record. The band reader must give the loader's rows
// or its refusal (fuzz/BandFuzz.h).

#include <png.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/BandFuzz.h"
#include "image/ByteSource.h"
#include "image/Dib.h"
#include "image/ImageInput.h"
#include "image/PngReader.h"
#include "image/RgbRaster.h"

namespace {

const DibLoadLimits kLimits{true, std::int64_t{1} << 20};

std::uint32_t Big32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The same bytes with every whole chunk's checksum recomputed.
std::vector<std::uint8_t> WithRightChecksums(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> fixed(data, data + size);
    std::size_t at = 8;
    while (at + 12 <= size) {
        const std::uint64_t length = Big32(&fixed[at]);
        if (length > size - at - 12) break;
        const uLong crc = crc32(0, &fixed[at + 4], static_cast<uInt>(length + 4));
        const std::size_t end = at + 8 + static_cast<std::size_t>(length);
        for (std::size_t k = 0; k < 4; ++k) fixed[end + k] = static_cast<std::uint8_t>(crc >> (24 - 8 * k));
        at = end + 4;
    }
    return fixed;
}

bool SameImage(const DibImage& a, const DibImage& b) {
    if (a.IsEmpty() || b.IsEmpty()) return a.IsEmpty() == b.IsEmpty();
    if (a.Width() != b.Width() || a.Height() != b.Height()) return false;
    const std::size_t bytes = static_cast<std::size_t>(*DibImageBytes(a.Width(), a.Height()));
    return std::memcmp(a.pBits.get(), b.pBits.get(), bytes) == 0;
}

// The bytes in an in-memory file, for reading through a descriptor; -1 when none can be had.
int MemoryFile(const std::uint8_t* data, std::size_t size) {
    const int fd = ::memfd_create("dotveil-fuzz-png", MFD_CLOEXEC);
    if (fd < 0) return -1;
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
    return fd;
}

void LoadAndCheck(const std::uint8_t* data, std::size_t size) {
    DibImage slot;
    const LoadError load = LoadImageMemory(data, size, slot, kLimits);
    if (load.Ok() == slot.IsEmpty()) std::abort();
    RgbImage raster;
    const LoadError rasterLoad = LoadImageMemory(data, size, raster, kLimits);
    if (rasterLoad.kind != load.kind || rasterLoad.detail != load.detail) std::abort();
    if (load.Ok()) {
        std::vector<BYTE> rgb(static_cast<std::size_t>(slot.Width()) * static_cast<std::size_t>(slot.Height()) * 3);
        DibToRgb(slot.pBits.get(), slot.Width(), slot.Height(), rgb.data());
        if (raster.width != slot.Width() || raster.height != slot.Height() ||
            std::memcmp(rgb.data(), raster.pixels.get(), rgb.size()) != 0) {
            std::abort();
        }
    }
    if (load.format != ImageFormat::Png) return;
    if (!load.Ok() && (load.detail.empty() || load.detail.find('\n') != std::string::npos)) std::abort();
    if (load.Ok()) {
        const BITMAPINFOHEADER& h = slot.pInfo->bmiHeader;
        if (h.biBitCount != 24 || h.biWidth <= 0 || h.biHeight <= 0) std::abort();
        if (std::int64_t{h.biWidth} * h.biHeight > kLimits.maxPixels) std::abort();
    }
    const int fd = MemoryFile(data, size);
    if (fd < 0) return;
    FileSource source(fd, size);
    DibImage fromFile;
    const LoadError streamed = LoadPngSource(source, fromFile, kLimits);
    if (streamed.kind != load.kind || !SameImage(slot, fromFile)) std::abort();

    // The band reader over the same file, read through its buffer.
    FileSource again(fd, size);
    PngRowReader reader;
    const LoadError opened = reader.Open(again, kLimits);
    bandfuzz::Check(reader, opened, streamed, fromFile);
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    LoadAndCheck(data, size);
    if (HasPngSignature(data, size)) {
        const std::vector<std::uint8_t> fixed = WithRightChecksums(data, size);
        LoadAndCheck(fixed.data(), fixed.size());
    }
    return 0;
}
