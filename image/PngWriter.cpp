#include "image/PngWriter.h"

#include <png.h>

#include <csetjmp>
#include <cstddef>
#include <memory>

#include "image/ByteSink.h"

namespace {

// What a PNG write reports back through libpng's error pointer. Plain data:
// longjmp leaves through the functions that hold it.
struct PngProgress {
    const SaveOptions* options = nullptr;
    ByteSink* sink = nullptr;
    LONG rows = 0;
    bool cancelled = false;
};

void PngRowWritten(png_structp png, png_uint_32 row, int /*pass*/) {
    auto* progress = static_cast<PngProgress*>(png_get_error_ptr(png));
    if (!progress->options->progress(static_cast<LONG>(row), progress->rows)) {
        progress->cancelled = true;
        png_longjmp(png, 1);  // quietly: the default error handler would print
    }
}

// libpng's bytes into the sink; a failed write is an error to libpng, with
// the words its own stream writer uses.
void PngWriteData(png_structp png, png_bytep data, png_size_t length) {
    auto* progress = static_cast<PngProgress*>(png_get_io_ptr(png));
    if (!progress->sink->Write(data, length)) png_error(png, "Write Error");
}
void PngFlush(png_structp /*png*/) {}  // the caller flushes the sink once, at the end

// Silent stand-ins for libpng's default handlers: the error still unwinds to
// the recovery point, as the default one does after printing.
void QuietPngError(png_structp png, png_const_charp /*message*/) { png_longjmp(png, 1); }
void QuietPngWarning(png_structp /*png*/, png_const_charp /*message*/) {}

// The recovery point lives here alone and every local is a plain pointer or
// integer, so a longjmp out of libpng skips no destructor.
SaveStage WriteRows(png_uint_32 width, png_uint_32 height, png_bytepp rows, PngProgress& progress) {
    const bool quiet = progress.options->quietPngMessages;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &progress, quiet ? &QuietPngError : nullptr,
                                              quiet ? &QuietPngWarning : nullptr);
    if (png == nullptr) return SaveStage::PngStart;
    // libpng's own default limit is a million pixels a side; the format's is 2^31 - 1.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_infop volatile info = nullptr;
    if (setjmp(png_jmpbuf(png))) {
        png_infop infoToFree = info;
        png_destroy_write_struct(&png, &infoToFree);
        return progress.cancelled ? SaveStage::Cancelled : SaveStage::PngWrite;
    }
    info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return SaveStage::PngStart;
    }
    png_set_write_fn(png, &progress, &PngWriteData, &PngFlush);
    const SaveOptions& options = *progress.options;
    if (options.pngCompressionLevel >= 0) png_set_compression_level(png, options.pngCompressionLevel);
    if (options.pngNoFilter) png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    if (options.progress) png_set_write_status_fn(png, &PngRowWritten);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
                 PNG_FILTER_TYPE_BASE);
    if (options.pixelsPerMetre) {
        const auto ppm = static_cast<png_uint_32>(*options.pixelsPerMetre);
        png_set_pHYs(png, info, ppm, ppm, PNG_RESOLUTION_METER);
    }
    png_write_info(png, info);  // the pHYs chunk, when set, goes out here, before IDAT
    png_write_image(png, rows);
    png_write_end(png, info);
    png_infop infoToFree = info;
    png_destroy_write_struct(&png, &infoToFree);
    return SaveStage::Saved;
}

}  // namespace

SaveError WritePng(ByteSink& sink, RgbView raster, const SaveOptions& options) {
    const std::size_t h = static_cast<std::size_t>(raster.height);
    const std::unique_ptr<png_bytep[]> rowTable(new png_bytep[h]);
    for (std::size_t i = 0; i < h; ++i) rowTable[i] = const_cast<png_bytep>(raster.Row(static_cast<std::int32_t>(i)));
    BufferedSink buffered(sink);
    PngProgress progress{&options, &buffered, raster.height, false};
    const SaveStage stage = WriteRows(static_cast<png_uint_32>(raster.width), static_cast<png_uint_32>(raster.height),
                                      rowTable.get(), progress);
    if (stage == SaveStage::Saved && !buffered.Flush()) return SaveError::At(SaveStage::Write, buffered.Error());
    // A write that failed under libpng leaves its reason in the sink.
    return SaveError::At(stage, stage == SaveStage::PngWrite ? buffered.Error() : 0);
}
