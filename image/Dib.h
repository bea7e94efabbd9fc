#pragma once

// The in-memory bitmap record and the bitmap file loader.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "image/BandReader.h"
#include "image/BitmapRecords.h"
#include "image/LoadError.h"

class ByteSource;
struct RgbImage;

// A bitmap in device-independent form. A loaded image is always 24 bits per
// pixel, rows bottom-up, blue-green-red, DibRowStride(biWidth) bytes apart,
// with a positive width and height; its pixel buffer holds exactly
// DibRowStride(biWidth) * biHeight bytes. Both pointers are null when empty.
struct DibImage {
    std::unique_ptr<BYTE[]> pBits;
    std::unique_ptr<BITMAPINFO> pInfo;
    BITMAPFILEHEADER fileHeader;

    bool IsEmpty() const { return !pBits || !pInfo; }
    LONG Width() const { return pInfo ? pInfo->bmiHeader.biWidth : 0; }
    LONG Height() const { return pInfo ? pInfo->bmiHeader.biHeight : 0; }
};

// What a caller that reads files it did not make (the command line) refuses
// beyond the window's rules. The defaults are the window's leniency.
struct DibLoadLimits {
    // Refuse (DibTruncated) a file that lacks any byte of its pixels: the
    // uncompressed rows up to the last pixel of the last row (the alignment
    // bytes after it may be missing), or a run-length stream that ends before
    // its end-of-bitmap mark while a row is still open. The colour table is
    // not required: a short one reads as black, as it always has.
    bool requireComplete = false;
    std::int64_t maxPixels = 0;    // refuse width * height above this (DibTooLarge); 0: no limit
};

// Bytes of one 24-bit row with its alignment bytes: ((3 * width + 3) / 4) * 4.
LONG DibRowStride(LONG width);

// stride * height when it fits in a signed 32-bit value and both are positive.
std::optional<LONG> DibImageBytes(LONG width, LONG height);

// A new 24-bit image of width x height, its info block and file header as a
// loaded 24-bit file has them, its pixel buffer allocated but not written
// (image/ImageBuffer.h). Empty when DibImageBytes refuses the size;
// std::bad_alloc when memory runs out.
DibImage MakeDib24(LONG width, LONG height);

// Loads an 8- or 24-bit bitmap file into the slot. All or nothing: the slot
// is replaced only when the whole new image has been built; on every result
// other than DibLoaded, and when memory runs out (std::bad_alloc, the only
// exception), the slot's image is left as it was (its fileHeader included).
// A top-down file (negative height) is held bottom-up with a positive
// height; an 8-bit BI_RLE8 file is decoded and held uncompressed. Bytes a
// short file does not supply read as 0. A read error gives DibReadFailed
// with its errno.
// Only a regular file is read, after following links (image/ByteSource.h,
// InputFile): a folder gives DibOpenFailed with errno EISDIR, and a named
// pipe, device or socket gives DibNotRegularFile without being opened for
// reading, so nothing blocks. On DibOpenFailed the result holds the system's
// reason. The result's format is ImageFormat::Bitmap.
LoadError LoadDibFile(const std::string& path, DibImage& slot);
// The same under limits, checked before the image is allocated (a run-length
// stream is walked once without a pixel buffer to find where it ends). The
// result's detail is a short English phrase on DibTruncated, DibTooLarge and
// DibNotRegularFile (what is missing, how many pixels were declared, or what
// kind of file it is).
LoadError LoadDibFile(const std::string& path, DibImage& slot, const DibLoadLimits& limits);

// The same from bytes in memory (for the fuzz target, tests and standard input).
LoadError LoadDibMemory(const BYTE* data, std::size_t size, DibImage& slot);
LoadError LoadDibMemory(const BYTE* data, std::size_t size, DibImage& slot, const DibLoadLimits& limits);

// The same from a source that is already open (the sniffing entry hands over
// the one it looked at), read from its start.
LoadError LoadDibSource(ByteSource& source, DibImage& slot, const DibLoadLimits& limits);
// The same pixels straight into a top-down RGB raster (image/RgbRaster.h),
// in one layout pass from the file's rows, for callers that only work on
// pixels (the command line). All or nothing for `raster` too.
LoadError LoadDibSource(ByteSource& source, RgbImage& raster, const DibLoadLimits& limits);

// A bitmap file read a band of rows at a time, for a caller that never holds
// the whole picture (the command line's streamed embedding). Open reads and
// checks the headers as the loader does, with the same refusals under the
// same limits; the rows then come from the source's positional reads, so
// a bottom-up file is read from its end as readily as from its start.
class DibRowReader final : public BandReader {
public:
    LoadError Open(ByteSource& source, const DibLoadLimits& limits);
    // False for run-length data, whose rows can only be decoded in order
    // from the bottom: such a file is loaded whole.
    bool Banded() const override { return m_banded; }
    LONG Width() const override { return m_width; }
    LONG Height() const override { return m_height; }
    bool AnyOrder() const override { return true; }
    // Rows [y, y + count) counted from the top, as the loader would hold
    // them (24-bit blue-green-red, an 8-bit file through its colour table):
    // row y + k at out + k * stride (a negative stride lays them bottom-up),
    // 3 * Width() bytes each; the bytes after a row are not written, but
    // for a 24-bit file read with the file's own stride and row order
    // (DibRowStride(Width()), negative for a bottom-up file), whose rows are
    // read where they go with their alignment bytes. What
    // the file lacks reads as 0. Spread over the shared pool; a read error
    // gives DibReadFailed with its errno.
    LoadError ReadRows(LONG y, LONG count, BYTE* out, std::ptrdiff_t stride) override;

private:
    ByteSource* m_source = nullptr;
    bool m_banded = false;
    bool m_topDown = false;
    bool m_eight = false;
    LONG m_width = 0;
    LONG m_height = 0;
    std::uint64_t m_offBits = 0;
    std::size_t m_fileStride = 0;
    std::array<std::uint32_t, 256> m_table{};  // an 8-bit file's colours, blue first
};

// Expands 8-bit palette indices held at the start of the pixel buffer (rows of
// ((w + 3) / 4) * 4 bytes) into 24-bit rows through the info block's colour
// table, in place. The buffer must hold DibRowStride(w) * h bytes.
void ExpandPaletteToRgb(BYTE* pixels, const BITMAPINFO& info);
