/*
 * Checks a picture, picks a BMP or PNG writer for it and runs that writer on a file to be replaced
 * or on an open stream. Both save functions take the same route: Usable first, then WriterFor,
 * which returns a function needing only a sink, then a call of that function. It holds references
 * to the pixels, options and file header, and may point into the raster buffer, so these must
 * outlive the call. Two path helpers find an extension and turn it into a target name and format.
 */
#include "image/DibWriters.h"

#include <functional>
#include <memory>
#include <new>

#include "image/BmpWriter.h"
#include "image/ByteSink.h"
#include "image/FileReplace.h"
#include "image/ImageBuffer.h"
#include "image/ParallelPngWriter.h"
#include "image/PngWriter.h"
#include "image/RgbRaster.h"

namespace {

bool Usable(const SavePixels& pixels) {
    if (const DibImage* dib = pixels.Dib(); dib != nullptr && dib->IsEmpty()) return false;
    if (pixels.Dib() == nullptr && pixels.Raster().data == nullptr) return false;
    // Rows that fit in 32 bits with their alignment bytes also keep the width * height * 3 product
    // in WriterFor from overflowing.
    return DibImageBytes(pixels.Width(), pixels.Height()).has_value();
}

// The writer for the format, as a function of the sink. PNG from a bitmap
// record needs its raster, made here, before any file exists.
std::function<SaveError(ByteSink&)> WriterFor(SaveFormat format, const SavePixels& pixels,
                                              BITMAPFILEHEADER& fileHeader, const SaveOptions& options,
                                              std::unique_ptr<BYTE[]>& raster) {
    if (format == SaveFormat::Bmp) {
        return [&pixels, &fileHeader, &options](ByteSink& sink) {
            return pixels.Dib() != nullptr ? WriteBmp(sink, *pixels.Dib(), fileHeader, options)
                                           : WriteBmp(sink, pixels.Raster(), fileHeader, options);
        };
    }
    // Colours other than Truecolour go this way even when pngWriter names the other writer, so the
    // code below handles truecolour alone.
    if (options.pngWriter == PngWriter::Parallel || options.pngColours != PngColours::Truecolour) {
        // It reads a bitmap record's rows in place: no raster to make.
        return [&pixels, &options](ByteSink& sink) { return WritePngInParallel(sink, pixels, options); };
    }
    RgbView view = pixels.Raster();
    if (const DibImage* dib = pixels.Dib(); dib != nullptr) {
        const LONG w = dib->Width();
        const LONG h = dib->Height();
        raster = AllocateImageBuffer(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
        DibToRgb(dib->pBits.get(), w, h, raster.get());
        view = RgbView::Packed(raster.get(), w, h);
    }
    return [view, &options](ByteSink& sink) { return WritePng(sink, view, options); };
}

SaveError Failed(SaveStage stage, const std::string& path) { return SaveError::At(stage, 0, path); }

}  // namespace

SaveTarget ResolveSaveTarget(const std::string& path, const std::string& ext) {
    if (ext.empty()) return SaveTarget{path + ".bmp", SaveFormat::Bmp};
    // The length test comes first, so the three index reads stay inside the string.
    const bool isBmp = ext.size() == 3 && (ext[0] == 'b' || ext[0] == 'B') && (ext[1] == 'm' || ext[1] == 'M') &&
                       (ext[2] == 'p' || ext[2] == 'P');
    return SaveTarget{path, isBmp ? SaveFormat::Bmp : SaveFormat::Png};
}

std::string FileExtOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = path.find_last_of('.');
    // For "/a.b/c" the name starts at 5 and the last dot is at 2, in a folder, so there is no
    // extension.
    if (dot == std::string::npos || dot <= nameStart) return {};
    return path.substr(dot + 1);
}

SaveError SaveDib(const SaveTarget& target, const SavePixels& pixels, const SaveOptions& options,
                  BITMAPFILEHEADER* fileHeader) {
    BITMAPFILEHEADER unused;
    if (!Usable(pixels)) return Failed(SaveStage::NoImage, target.path);
    try {
        std::unique_ptr<BYTE[]> raster;
        const auto write = WriterFor(target.format, pixels, fileHeader != nullptr ? *fileHeader : unused, options, raster);
        return ReplaceFile(target.path, write);
    } catch (const std::bad_alloc&) {
        // An allocation failure during writing lands here too; unwinding has by then destroyed
        // ReplaceFile's PendingFile, which removes its temporary file.
        return Failed(SaveStage::OutOfMemory, target.path);
    }
}

SaveError WriteDibToStream(std::FILE* stream, const std::string& name, SaveFormat format, const SavePixels& pixels,
                           const SaveOptions& options, BITMAPFILEHEADER* fileHeader) {
    BITMAPFILEHEADER unused;
    if (!Usable(pixels)) return Failed(SaveStage::NoImage, name);
    try {
        std::unique_ptr<BYTE[]> raster;
        const auto write = WriterFor(format, pixels, fileHeader != nullptr ? *fileHeader : unused, options, raster);
        StreamSink sink(stream);
        SaveError result = write(sink);
        // Flushing only after success keeps the writer's own error from being overwritten.
        if (result.Ok() && !sink.Flush()) result = SaveError::At(SaveStage::Write, sink.Error());
        result.path = name;
        return result;
    } catch (const std::bad_alloc&) {
        return Failed(SaveStage::OutOfMemory, name);
    }
}
