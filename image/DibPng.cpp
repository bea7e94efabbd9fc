/*
 * Hands a bottom-up bitmap to the PNG encoder with a sink that lives for one EncodePng call and
 * whose Write returns 0 or an errno value.
 */
#include "image/DibPng.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace {

class FdSink final : public PngSink {
public:
    explicit FdSink(int fd) : m_fd(fd) {}
    int Write(const std::uint8_t* data, std::size_t size) override {
        while (size > 0) {
            const ssize_t wrote = ::write(m_fd, data, size);
            if (wrote < 0) {
                // The call was interrupted before any byte went out, so the same range is tried
                // again.
                if (errno == EINTR) continue;
                return errno;
            }
            if (wrote == 0) return EIO;
            // A write may be short: if 4 of 10 bytes go out, the next round sends the other 6.
            data += wrote;
            size -= static_cast<std::size_t>(wrote);
        }
        return 0;
    }

private:
    int m_fd;
};

class StreamSink final : public PngSink {
public:
    explicit StreamSink(std::FILE* stream) : m_stream(stream) {}
    int Write(const std::uint8_t* data, std::size_t size) override {
        // Cleared so that an old errno is not reported; a short fwrite that sets none becomes EIO.
        errno = 0;
        if (std::fwrite(data, 1, size, m_stream) == size) return 0;
        return errno != 0 ? errno : EIO;
    }

private:
    std::FILE* m_stream;
};

}  // namespace

PngPixels DibPngPixels(const DibImage& image) {
    const LONG width = image.Width();
    const LONG height = image.Height();
    const auto stride = static_cast<std::ptrdiff_t>(DibRowStride(width));
    // With 3 rows the view starts 2 strides into the buffer, and the negative stride walks back to
    // row 0.
    const BYTE* top = image.pBits.get() + stride * (height - 1);  // the last row held is the top one
    return PngPixels{RgbView{top, width, height, -stride}, true};
}

PngEncodeResult WriteDibAsPngToFd(int fd, const DibImage& image, const PngEncodeOptions& options) {
    FdSink sink(fd);
    return EncodePng(DibPngPixels(image), options, sink);
}

PngEncodeResult WriteDibAsPngToStream(std::FILE* stream, const DibImage& image, const PngEncodeOptions& options) {
    StreamSink sink(stream);
    return EncodePng(DibPngPixels(image), options, sink);
}
