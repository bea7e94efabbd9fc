#pragma once

// Reading TIFF files (through libtiff) into the same 24-bit DibImage the
// bitmap loader makes, for the command line. The first page (image file
// directory) is read; later pages are ignored. Whatever libtiff's RGBA
// interface reads is accepted: grey (min-is-black or min-is-white), RGB,
// palette, CMYK, YCbCr and CIE L*a*b*, 1 to 16 bits a sample (16-bit samples
// rounded to 8), in strips or tiles, chunky or planar, under any compression
// libtiff was built with. Alpha is laid over white. The Orientation tag is
// applied, all eight values (the sides swapped for 5 to 8; such a file is
// decoded whole before it is turned, so it takes twice the image's memory
// while it is read).
//
// A tiled file that is not in memory is read into memory whole first: libtiff
// misreads tiles through its RGBA interface from a file it has not mapped.
//
// All or nothing: the slot is replaced only when the whole image has been
// read. Refused, each with a short phrase in the result's detail:
// - DibTooLarge: the upright width * height above limits.maxPixels (when
//   set), or rows too large for a signed 32-bit size;
// - DibTruncated: before any pixel is decoded, a strip or tile that lies
//   past the end of the file, a palette page whose colour map the file cuts
//   off (libtiff would read its indices as grey), or strips too small to hold the declared
//   samples: uncompressed, or compressed at better than the codec's best
//   ratio (PackBits 128, deflate 1032, LZW 4096; other codecs have no such
//   bound and are not checked);
// - DibInvalidImage: whatever libtiff refuses (its first error message), and
//   a palette page without a colour map that can be read.
// libtiff never prints anything: its handlers are silenced for every file,
// and globally for the messages that name no file. Memory exhaustion in the
// reader raises std::bad_alloc, the slot unchanged (an allocation libtiff
// itself fails is refused with its message). limits.requireComplete is not
// consulted: a short TIFF is always refused.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "image/BandReader.h"
#include "image/Dib.h"
#include "image/LoadError.h"

class ByteSource;
struct RgbImage;

LoadError LoadTiffSource(ByteSource& source, DibImage& slot, const DibLoadLimits& limits);
// The same pixels straight into a top-down RGB raster.
LoadError LoadTiffSource(ByteSource& source, RgbImage& raster, const DibLoadLimits& limits);
LoadError LoadTiffMemory(const BYTE* data, std::size_t size, DibImage& slot, const DibLoadLimits& limits);

// What the first page declares, read by libtiff from the directory alone
// (no strip, tile or pixel is read): its upright size (its Orientation
// applied), and the most bytes its load holds besides the image it makes
// (a strip or tile decoded and as stored, libtiff's pixels for a band, the
// stored picture when it is turned). False when libtiff cannot open the
// bytes (too few of them too) or the page has no size.
struct TiffDeclared {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::uint64_t heldBytes = 0;
};
bool ReadTiffDeclared(const ByteSource& source, TiffDeclared& declared);

struct TiffDecoder;

// A TIFF file's first page read a band of rows at a time
// (image/BandReader.h), in any order, one call at a time whichever threads
// ask: the loader's checks and refusals under the same limits, then its
// rows, decoded in the loader's own bands (a strip's rows, a row of tiles),
// of which the last one decoded is kept. A tiled file not in memory is
// held whole, as the loader holds it. A page with an orientation to apply
// is not banded. The source must outlive the reader.
class TiffRowReader final : public BandReader {
public:
    TiffRowReader();
    ~TiffRowReader() override;
    LoadError Open(ByteSource& source, const DibLoadLimits& limits);
    bool Banded() const override { return m_banded; }
    LONG Width() const override { return m_width; }
    LONG Height() const override { return m_height; }
    bool AnyOrder() const override { return true; }
    LoadError ReadRows(LONG y, LONG count, BYTE* out, std::ptrdiff_t stride) override;

private:
    ByteSource* m_source = nullptr;
    std::unique_ptr<TiffDecoder> m_decoder;
    std::mutex m_mutex;
    LoadError m_failed;
    bool m_banded = false;
    LONG m_width = 0;
    LONG m_height = 0;
};

// True for the two byte orders of TIFF ("II*\0", "MM\0*") and of BigTIFF
// ("II+\0", "MM\0+").
bool HasTiffSignature(const BYTE* data, std::size_t size);
