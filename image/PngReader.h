#pragma once

// Reading PNG files into the same 24-bit DibImage the bitmap loader makes, for
// the command line. Every colour type and bit depth is read: palettes and
// transparency keys are expanded, 16-bit samples scaled to 8 bits, alpha
// composited over white (no gamma is applied: samples are taken as they are
// stored), and interlaced files are read too. The window never reads PNG.
//
// All or nothing, like LoadDibFile: the slot is replaced only when the whole
// image has been read. A PNG that ends early, has a bad checksum on a chunk
// the image needs, or that libpng refuses for any other reason gives
// DibInvalidImage with libpng's reason in the result's detail (a read error
// of the source: DibReadFailed with its errno); nothing a file holds is ever
// printed. Chunks the image does not need (text, colour profiles, other
// metadata) are skipped unread but for their checksum, never inflated or
// kept; nor is the image data after the last row: once the picture is
// complete the rest is walked chunk by chunk to IEND, the image data's
// checksums checked (a file whose data inflates to gigabytes past its rows
// costs its bytes, not the inflating). Sizes are refused before the image is allocated:
// DibTooLarge when width * height exceeds limits.maxPixels (when set) or the
// rows would not fit in a signed 32-bit size, DibTruncated when the file is
// too short to hold the compressed pixels its header declares at deflate's
// best ratio. limits.requireComplete is not consulted: a short PNG is always
// refused. Memory exhaustion raises std::bad_alloc, the slot unchanged. The
// result's format is ImageFormat::Png.

#include <cstddef>
#include <memory>

#include "image/BandReader.h"
#include "image/Dib.h"
#include "image/LoadError.h"

class ByteSource;
struct RgbImage;

// Reads the source from its start (the sniffing entry hands over the one it
// looked at).
LoadError LoadPngSource(ByteSource& source, DibImage& slot, const DibLoadLimits& limits);
// The same pixels straight into a top-down RGB raster, each row laid out
// once as libpng gives it.
LoadError LoadPngSource(ByteSource& source, RgbImage& raster, const DibLoadLimits& limits);
LoadError LoadPngMemory(const BYTE* data, std::size_t size, DibImage& slot, const DibLoadLimits& limits);

// True when the bytes begin with the eight-byte PNG signature.
bool HasPngSignature(const BYTE* data, std::size_t size);

struct PngDecoder;

// A PNG file read a band of rows at a time (image/BandReader.h), in order
// from the top, as libpng makes them: the loader's checks and refusals
// under the same limits, then its rows, a row of libpng's at a time. The
// last band also reads the rest of the file as the loader does, so a file
// the loader refuses fails there at the latest. An interlaced file is not
// banded. The source must outlive the reader.
class PngRowReader final : public BandReader {
public:
    PngRowReader();
    ~PngRowReader() override;
    LoadError Open(ByteSource& source, const DibLoadLimits& limits);
    bool Banded() const override { return m_banded; }
    LONG Width() const override { return m_width; }
    LONG Height() const override { return m_height; }
    bool AnyOrder() const override { return false; }
    LoadError ReadRows(LONG y, LONG count, BYTE* out, std::ptrdiff_t stride) override;
    LoadError Restart() override;

private:
    ByteSource* m_source = nullptr;
    DibLoadLimits m_limits;
    std::unique_ptr<PngDecoder> m_decoder;
    bool m_banded = false;
    LONG m_width = 0;
    LONG m_height = 0;
};
