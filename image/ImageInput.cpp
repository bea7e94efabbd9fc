/*
 * Tells a picture's kind from its first bytes and hands the same source on to the reader for that
 * kind. The public loaders are thin overloads over three templates, so a DIB and an RGB raster
 * take the same route: a path or a block of memory is wrapped in a source, and LoadSniffed picks
 * the reader. An open or read error is returned before any kind is guessed.
 */
#include "image/ImageInput.h"

#include <cstdint>

#include "image/ByteSource.h"
#include "image/JpegReader.h"
#include "image/PngReader.h"
#include "image/RgbRaster.h"
#include "image/TiffReader.h"
#include "image/WebpReader.h"

namespace {

// Little-endian whatever the host. Each byte is widened before its shift, so a top byte of 0x80 or
// more does not land in an int's sign bit.
std::uint32_t Dword(const BYTE* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

template <typename Image>
LoadError LoadSniffed(ByteSource& source, Image& slot, const DibLoadLimits& limits) {
    BYTE head[kImageSniffBytes];
    const std::size_t got = source.ReadAt(0, head, sizeof head);
    LoadError load;
    // Tested before sniffing: a failed read may leave too few bytes to match, and the error would
    // then come out as an unknown format.
    if (source.Failed()) {
        load.kind = DibReadFailed;
        load.error = source.Error();
        return load;
    }
    switch (SniffImageFormat(head, got)) {
        case ImageFormat::Bitmap:
            return LoadDibSource(source, slot, limits);
        case ImageFormat::Png:
            return LoadPngSource(source, slot, limits);
        case ImageFormat::Jpeg:
            return LoadJpegSource(source, slot, limits);
        case ImageFormat::Tiff:
            return LoadTiffSource(source, slot, limits);
        case ImageFormat::Webp:
            return LoadWebpSource(source, slot, limits);
        case ImageFormat::Unknown:
            break;
    }
    load.kind = DibUnknownFormat;
    return load;
}

template <typename Image>
LoadError LoadFile(const std::string& path, Image& slot, const DibLoadLimits& limits) {
    InputFile file;
    if (LoadError failed = file.Open(path); !failed.Ok()) return failed;
    // The source borrows the descriptor, so the file is declared first and outlives it.
    FileSource source(file.Descriptor(), file.Size());
    return LoadSniffed(source, slot, limits);
}

template <typename Image>
LoadError LoadMemory(const BYTE* data, std::size_t size, Image& slot, const DibLoadLimits& limits) {
    MemorySource source(data, size);
    return LoadSniffed(source, slot, limits);
}

}  // namespace

ImageFormat SniffImageFormat(const BYTE* head, std::size_t size) {
    if (HasPngSignature(head, size)) return ImageFormat::Png;
    if (size >= 2 && head[0] == 'B' && head[1] == 'M') return ImageFormat::Bitmap;
    if (HasJpegSignature(head, size)) return ImageFormat::Jpeg;
    if (HasTiffSignature(head, size)) return ImageFormat::Tiff;
    if (HasWebpSignature(head, size)) return ImageFormat::Webp;
    // The info header follows a 14-byte file header, and its size field ends at byte 18. Four
    // bytes are weak evidence, so this comes after the signatures. 28 00 00 00 there reads as 40,
    // a bitmap.
    if (size >= 18) {
        switch (Dword(head + 14)) {
            case 40: case 52: case 56: case 64: case 108: case 124:
                return ImageFormat::Bitmap;
            default:
                break;
        }
    }
    return ImageFormat::Unknown;
}

LoadError LoadImageFile(const std::string& path, DibImage& slot, const DibLoadLimits& limits) {
    return LoadFile(path, slot, limits);
}
LoadError LoadImageMemory(const BYTE* data, std::size_t size, DibImage& slot, const DibLoadLimits& limits) {
    return LoadMemory(data, size, slot, limits);
}
LoadError LoadImageSource(ByteSource& source, DibImage& slot, const DibLoadLimits& limits) {
    return LoadSniffed(source, slot, limits);
}

LoadError LoadImageFile(const std::string& path, RgbImage& raster, const DibLoadLimits& limits) {
    return LoadFile(path, raster, limits);
}
LoadError LoadImageMemory(const BYTE* data, std::size_t size, RgbImage& raster, const DibLoadLimits& limits) {
    return LoadMemory(data, size, raster, limits);
}
LoadError LoadImageSource(ByteSource& source, RgbImage& raster, const DibLoadLimits& limits) {
    return LoadSniffed(source, raster, limits);
}
