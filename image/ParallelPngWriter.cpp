/*
 * Translates a save's pixels and options into the encoder's structures, runs the encoder, and maps
 * its status back to a SaveError. Nothing is kept between calls. The translated pixels and
 * progress callback still refer to the caller's objects, which must outlive the encoding.
 */
#include "image/ParallelPngWriter.h"

#include <cstddef>

#include "image/ParallelPng.h"

namespace {

PngPixels PixelsOf(const SavePixels& pixels) {
    const DibImage* dib = pixels.Dib();
    if (dib == nullptr) return PngPixels{pixels.Raster(), false};
    const LONG width = dib->Width();
    const LONG height = dib->Height();
    const auto stride = static_cast<std::ptrdiff_t>(DibRowStride(width));
    // With a stride of 12 and a height of 3, this points at offset 24, and the negated stride then
    // reads offsets 24, 12 and 0.
    const BYTE* top = dib->pBits.get() + stride * (height - 1);  // the last row held is the top one
    return PngPixels{RgbView{top, width, height, -stride}, true};
}

}  // namespace

PngEncodeOptions PngEncodeOptionsOf(const SaveOptions& options) {
    PngEncodeOptions encode;
    // Any negative level means the default, while 0 stays 0.
    encode.level = options.pngCompressionLevel < 0 ? 6 : options.pngCompressionLevel;  // zlib's default
    encode.filter = !options.pngNoFilter;
    encode.unfilteredWhenFew = options.pngUnfilteredWhenFew;
    encode.colours = options.pngColours;
    if (options.pixelsPerMetre) encode.pixelsPerMetre = static_cast<std::uint32_t>(*options.pixelsPerMetre);
    if (options.progress) {
        // Captures by reference, so the SaveOptions must outlive the returned options.
        encode.progress = [&options](std::int32_t rowsDone, std::int32_t rows) {
            return options.progress(rowsDone, rows);
        };
    }
    return encode;
}

SaveError WritePngInParallel(ByteSink& sink, const SavePixels& pixels, const SaveOptions& options) {
    return SaveErrorOf(EncodePng(PixelsOf(pixels), PngEncodeOptionsOf(options), sink));
}

SaveError SaveErrorOf(const PngEncodeResult& result) {
    switch (result.status) {
        case PngEncodeStatus::Ok:
            return {};
        case PngEncodeStatus::NoImage:
            return SaveError::At(SaveStage::NoImage);
        case PngEncodeStatus::TooManyColours:
            return SaveError::At(SaveStage::TooManyColours);
        case PngEncodeStatus::SinkFailed:
            return SaveError::At(SaveStage::Write, result.error);
        case PngEncodeStatus::Cancelled:
            return SaveError::At(SaveStage::Cancelled);
        // These share the general PngWrite stage below; the first two cannot come from
        // WritePngInParallel, which sets no feed.
        case PngEncodeStatus::FeedFailed:
        case PngEncodeStatus::NeedsWholePicture:
        case PngEncodeStatus::ZlibFailed:
            break;
    }
    return SaveError::At(SaveStage::PngWrite);
}
