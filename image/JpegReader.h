#pragma once

// Reading JPEG files (through libjpeg-turbo) into the same 24-bit DibImage the
// bitmap loader makes, for the command line. Grey, YCbCr and RGB files are
// read, baseline, extended and progressive; CMYK and YCCK files are converted
// to RGB by the plain formula (no colour profile: R = (255 - C)(255 - K) / 255,
// with Adobe's inverted samples taken as such). The EXIF orientation (the
// tag 0x0112 of the first Exif APP1 segment before the first scan) is
// applied: the image is the picture
// as it is meant to be seen, its sides swapped for orientations 5 to 8 (such
// a file is decoded whole before it is laid out, so it takes twice the
// image's memory while it is read). libjpeg holds the whole picture's
// coefficients while it reads a progressive file or one whose scans each
// hold some of its components (image/JpegMarkers.h, CoefficientBufferBytes):
// image/ImageHeader.h counts both.
//
// All or nothing: the slot is replaced only when the whole image has been
// read. Refused, each with a short phrase in the result's detail:
// - DibTooLarge: the upright width * height above limits.maxPixels (when
//   set), or rows too large for a signed 32-bit size;
// - DibTruncated: a scan too short for the blocks it codes (every block of a
//   Huffman-coded sequential scan, or of the first DC pass of a progressive
//   one, takes at least one bit), or a component no scan covers: both
//   before any pixel is decoded; or a file that ends before the image does;
// - DibInvalidImage: whatever libjpeg refuses (its reason), arithmetic
//   coding (no size bound holds for it), more than 1000 scans, or scans that
//   code the picture's blocks more than 64 times over (a small file that
//   would take minutes).
// Warnings about damaged data that libjpeg reads past are not refusals.
// libjpeg never prints anything and never ends the program. Memory
// exhaustion raises std::bad_alloc, the slot unchanged. limits.requireComplete
// is not consulted: a short JPEG is always refused.

#include <cstddef>
#include <memory>

#include "image/BandReader.h"
#include "image/Dib.h"
#include "image/LoadError.h"

class ByteSource;
struct RgbImage;

LoadError LoadJpegSource(ByteSource& source, DibImage& slot, const DibLoadLimits& limits);
// The same pixels straight into a top-down RGB raster.
LoadError LoadJpegSource(ByteSource& source, RgbImage& raster, const DibLoadLimits& limits);
LoadError LoadJpegMemory(const BYTE* data, std::size_t size, DibImage& slot, const DibLoadLimits& limits);

// True when the bytes begin with a JPEG start-of-image marker and another marker (FF D8 FF).
bool HasJpegSignature(const BYTE* data, std::size_t size);

struct JpegDecoder;

// A JPEG file read a band of rows at a time (image/BandReader.h), in order
// from the top, as libjpeg makes its scanlines: the loader's checks and
// refusals under the same limits, then its rows, libjpeg holding a row of
// blocks. The band that holds the last row reads up to the end marker, and
// a file that ends early fails the band where it does. A file of several
// scans (libjpeg holds every coefficient before the first row) or with an
// orientation to apply is not banded. The source must outlive the reader.
class JpegRowReader final : public BandReader {
public:
    JpegRowReader();
    ~JpegRowReader() override;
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
    std::unique_ptr<JpegDecoder> m_decoder;
    bool m_banded = false;
    LONG m_width = 0;
    LONG m_height = 0;
};
