/*
 * Lays out a 24-bit bitmap as a 54-byte header followed by rows from the bottom up, and sends it
 * to a byte sink. Both WriteBmp forms go through WriteRows, which asks them for one slice of rows
 * at a time and passes it to a BmpBandWriter; streamed saves drive that writer directly. The
 * writer holds the state of the save: whether the header is still to go, the rows done, and the
 * first failure, which ends the save.
 */
#include "image/BmpWriter.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <memory>

#include "image/ByteSink.h"
#include "image/ImageBuffer.h"
#include "image/PixelRows.h"

namespace {

// Stores the low byte first whatever the machine's own order: 0x4D42 becomes 42 4D, the letters
// "BM".
void PutWord(BYTE* p, WORD v) {
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
}
void PutDword(BYTE* p, DWORD v) {
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
    p[2] = static_cast<BYTE>(v >> 16);
    p[3] = static_cast<BYTE>(v >> 24);
}
void PutLong(BYTE* p, LONG v) { PutDword(p, static_cast<DWORD>(v)); }

using Header = std::array<BYTE, kFileHeaderBytes + kInfoHeaderBytes>;

// Dereferences the size from DibImageBytes unchecked, so the dimensions must already be known to
// be usable. For 5 by 3 pixels a row is 15 bytes padded to 16, giving 48 image bytes and a file
// size of 102.
Header MakeHeader(LONG width, LONG height, const SaveOptions& options, BITMAPFILEHEADER& fileHeader) {
    const DWORD imageBytes = static_cast<DWORD>(*DibImageBytes(width, height));
    fileHeader.bfType = 0x4D42;
    fileHeader.bfSize = imageBytes + 54;
    fileHeader.bfReserved1 = 0;
    fileHeader.bfReserved2 = 0;
    fileHeader.bfOffBits = 54;

    Header header{};
    // Fields go to their packed file offsets one by one, because the struct in memory has padding
    // after bfType.
    PutWord(&header[0], fileHeader.bfType);
    PutDword(&header[2], fileHeader.bfSize);
    PutWord(&header[6], fileHeader.bfReserved1);
    PutWord(&header[8], fileHeader.bfReserved2);
    PutDword(&header[10], fileHeader.bfOffBits);
    BYTE* info = header.data() + kFileHeaderBytes;
    PutDword(&info[0], 40);
    PutLong(&info[4], width);
    // A positive height declares the rows bottom-up, the order in which they are written.
    PutLong(&info[8], height);
    PutWord(&info[12], 1);
    PutWord(&info[14], 24);
    PutDword(&info[16], BI_RGB);
    PutDword(&info[20], imageBytes);
    if (options.pixelsPerMetre) {
        PutLong(&info[24], *options.pixelsPerMetre);  // biXPelsPerMeter
        PutLong(&info[28], *options.pixelsPerMetre);  // biYPelsPerMeter
    }
    // Otherwise the resolution stays 0, and the colour counts always do.
    return header;
}

// Writes the header with the first slice and then every slice of rows,
// bottom-up; `slice`(first, count) gives `count` file rows from row `first`
// (counted from the bottom) back to back.
template <typename Slice>
SaveError WriteRows(ByteSink& sink, LONG width, LONG height, BITMAPFILEHEADER& fileHeader,
                    const SaveOptions& options, Slice&& slice) {
    BmpBandWriter writer(sink, width, height, options, fileHeader);
    const std::size_t stride = static_cast<std::size_t>(DibRowStride(width));
    // In slices of rows, so that a progress callback is heard now and then.
    const LONG rowsPerSlice = static_cast<LONG>(std::max<std::size_t>(1, (std::size_t{1} << 20) / stride));
    // With a width of 1000 the stride is 3000 and a slice 349 rows, so 1000 rows go as 349, 349
    // and 302. The next slice is asked for only after the last has been written, which lets a
    // caller reuse one buffer.
    for (LONG done = 0; done < height;) {
        const LONG n = std::min(rowsPerSlice, height - done);
        if (SaveError failed = writer.Write(slice(done, n), n); !failed.Ok()) return failed;
        done += n;
    }
    return {};
}

}  // namespace

BmpBandWriter::BmpBandWriter(ByteSink& sink, LONG width, LONG height, const SaveOptions& options,
                             BITMAPFILEHEADER& fileHeader)
    : m_sink(sink), m_height(height), m_options(options), m_stride(static_cast<std::size_t>(DibRowStride(width))) {
    const Header header = MakeHeader(width, height, options, fileHeader);
    std::memcpy(m_header, header.data(), header.size());
}

SaveError BmpBandWriter::Write(const BYTE* rows, LONG count) {
    // A cancelled save counts as a failure too, so nothing more reaches the sink after it.
    if (!m_failed.Ok()) return m_failed;
    constexpr std::size_t kFlushBytes = std::size_t{16} << 20;
    // Header and first rows go out in one call; later the header part has length 0. A null `rows`
    // with a count of 0 sends the header alone.
    const iovec parts[2] = {{m_header, m_headerPending ? sizeof m_header : 0},
                            {const_cast<BYTE*>(rows), static_cast<std::size_t>(count) * m_stride}};
    m_headerPending = false;
    if (!m_sink.WriteParts(parts, 2)) return m_failed = SaveError::At(SaveStage::Write, m_sink.Error());
    m_done += count;
    // Starts the disk on what is written so far, so that the sync at the
    // end has less left to wait for. Only a hint: a pipe or a device
    // refuses it, and nothing depends on it.
    if (const int fd = m_sink.Descriptor(); fd >= 0) {
        const std::size_t written = static_cast<std::size_t>(m_done) * m_stride;
        // The last rows are flushed however few they are, since they may never fill a 16 MiB step.
        if (written - m_flushedTo >= kFlushBytes || m_done == m_height) {
            ::sync_file_range(fd, static_cast<off_t>(m_flushedTo), static_cast<off_t>(written - m_flushedTo),
                              SYNC_FILE_RANGE_WRITE);
            m_flushedTo = written;
        }
    }
    // Asked after the rows are written, so a refusal on the last slice still makes the save fail
    // as cancelled.
    if (m_options.progress && !m_options.progress(m_done, m_height)) {
        return m_failed = SaveError::At(SaveStage::Cancelled, 0);
    }
    return {};
}

SaveError WriteBmp(ByteSink& sink, const DibImage& image, BITMAPFILEHEADER& fileHeader, const SaveOptions& options) {
    const std::size_t stride = static_cast<std::size_t>(DibRowStride(image.Width()));
    const BYTE* const bits = image.pBits.get();
    // The image buffer already has the file's row order and padding, so slices are pointers into
    // it and nothing is copied.
    return WriteRows(sink, image.Width(), image.Height(), fileHeader, options,
                     [&](LONG first, LONG) { return bits + static_cast<std::size_t>(first) * stride; });
}

SaveError WriteBmp(ByteSink& sink, RgbView raster, BITMAPFILEHEADER& fileHeader, const SaveOptions& options) {
    const std::size_t w = static_cast<std::size_t>(raster.width);
    const std::size_t stride = static_cast<std::size_t>(DibRowStride(raster.width));
    // Must stay equal to the slice size in WriteRows, or a slice could overrun the buffer.
    const std::size_t rowsPerSlice = std::max<std::size_t>(1, (std::size_t{1} << 20) / stride);
    const std::unique_ptr<BYTE[]> buffer =
        AllocateImageBuffer(std::min(rowsPerSlice, static_cast<std::size_t>(raster.height)) * stride);
    return WriteRows(sink, raster.width, raster.height, fileHeader, options, [&](LONG first, LONG count) {
        for (LONG k = 0; k < count; ++k) {
            BYTE* row = buffer.get() + static_cast<std::size_t>(k) * stride;
            // File row first + k counts from the bottom: with height 10, first 4 and k 1, it is
            // raster row 4.
            SwapRedBlueRow(raster.Row(raster.height - 1 - (first + k)), row, w);
            // The buffer is reused, so without this the padding would carry stale bytes into the
            // file.
            std::memset(row + 3 * w, 0, stride - 3 * w);
        }
        return static_cast<const BYTE*>(buffer.get());
    });
}
