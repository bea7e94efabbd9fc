/*
 * Decodes a still WebP picture through libwebp into either image type. Load gets the bytes into
 * memory, checks the header and declared size, and only then allocates and decodes: opaque
 * pictures go straight into the new image, those with alpha through an RGBA buffer that is stored
 * row by row. The caller's slot is assigned last, so a failure leaves it as it was. The public
 * loaders pass the result through Answer, which settles the final error and format.
 */
#include "image/WebpReader.h"

#include <webp/decode.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "image/ImageBuffer.h"
#include "image/ReaderSupport.h"
#include "image/ByteSource.h"

namespace {

const char* StatusText(VP8StatusCode status) {
    switch (status) {
        case VP8_STATUS_OK: return "no error";
        case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
        case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
        case VP8_STATUS_BITSTREAM_ERROR: return "damaged WebP data";
        case VP8_STATUS_UNSUPPORTED_FEATURE: return "a WebP feature libwebp does not read";
        case VP8_STATUS_SUSPENDED: return "decoding suspended";
        case VP8_STATUS_USER_ABORT: return "decoding stopped";
        case VP8_STATUS_NOT_ENOUGH_DATA: return "the file ends before the image does";
    }
    // Reached only by a status outside the cases above.
    return "libwebp error";
}

// Running out of memory leaves as an exception, not as a LoadError; data that ends early counts as
// truncated, and every other status as an invalid image.
LoadError Refused(VP8StatusCode status) {
    if (status == VP8_STATUS_OUT_OF_MEMORY) throw std::bad_alloc();
    return Refusal(status == VP8_STATUS_NOT_ENOUGH_DATA ? DibTruncated : DibInvalidImage, StatusText(status));
}

// The decoder's configuration and what it allocated, freed on every way out.
struct Decoding {
    WebPDecoderConfig config;
    // Pixel buffers marked as external memory are not freed here; they stay with their owners.
    // make_unique zeroes config, so this also holds when initialisation fails.
    ~Decoding() { WebPFreeDecBuffer(&config.output); }
};

// Reads a little-endian value byte by byte, whatever the alignment: 24 01 00 00 in hex gives
// 0x124, or 292.
std::uint32_t Dword(const BYTE* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

template <typename Image>
LoadError Load(ByteSource& source, Image& slot, const DibLoadLimits& limits) {
    // libwebp decodes from bytes in memory: a file is read whole first. Only
    // the RIFF chunk is handed over, from memory too, so that what follows it
    // is never read as part of the picture, whichever way the bytes come.
    BYTE head[8] = {};
    if (source.ReadAt(0, head, sizeof head) < sizeof head) {
        if (source.Failed()) return ReadFailure(source);
        return Refused(VP8_STATUS_NOT_ENOUGH_DATA);
    }
    // The length field leaves out the 8 bytes of tag and length before it: 292 means a chunk of
    // 300 bytes. The sum is made in 64 bits so that a length near 2^32 cannot wrap.
    const std::uint64_t riff = std::uint64_t{Dword(head + 4)} + 8;
    std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(riff, source.Size()));
    std::vector<BYTE> read;
    const BYTE* data = source.Data();
    if (data == nullptr) {
        read.resize(size);
        // Shrinks the buffer to what was really read, so that libwebp never takes the zero fill
        // for file data.
        read.resize(source.ReadAt(0, read.data(), read.size()));
        if (source.Failed()) return ReadFailure(source);
        data = read.data();
        size = read.size();
    }

    auto decoding = std::make_unique<Decoding>();
    WebPDecoderConfig& config = decoding->config;
    if (WebPInitDecoderConfig(&config) == 0) return Refusal(DibInvalidImage, "libwebp version mismatch");
    // Parses the headers only; the size can thus be checked against the limits before any pixel
    // memory is allocated.
    if (const VP8StatusCode status = WebPGetFeatures(data, size, &config.input); status != VP8_STATUS_OK) {
        return Refused(status);
    }
    const WebPBitstreamFeatures& features = config.input;
    if (features.has_animation != 0) return Refusal(DibInvalidImage, "an animated WebP is not read");
    if (LoadError checked = CheckDeclaredSize(features.width, features.height, limits); !checked.Ok()) {
        return checked;
    }

    const LONG width = features.width;
    const LONG height = features.height;
    Image fresh;
    const PixelTarget target = MakePixelTarget(width, height, fresh);
    std::unique_ptr<BYTE[]> rgba;
    WebPDecBuffer& out = config.output;
    // libwebp writes into buffers owned here, so each branch below must set the pointer, stride
    // and size.
    out.is_external_memory = 1;
    if (features.has_alpha == 0) {
        // Straight into the image, bottom-up rows through libwebp's flip.
        out.colorspace = target.rgb ? MODE_RGB : MODE_BGR;
        const bool upward = target.step < 0;
        const std::size_t stride = static_cast<std::size_t>(upward ? -target.step : target.step);
        // With a negative step the last row has the lowest address, and libwebp needs that address
        // with a positive stride. For height 3 and step -12, the base is first - 24; the flip then
        // puts picture row 0 at base + 24, which is first.
        out.u.RGBA.rgba = upward ? target.Row(height - 1) : target.first;
        out.u.RGBA.stride = static_cast<int>(stride);
        out.u.RGBA.size = stride * static_cast<std::size_t>(height);
        config.options.flip = upward ? 1 : 0;
    } else {
        const std::size_t stride = 4 * static_cast<std::size_t>(width);
        rgba = AllocateImageBuffer(stride * static_cast<std::size_t>(height));
        out.colorspace = MODE_RGBA;
        out.u.RGBA.rgba = rgba.get();
        out.u.RGBA.stride = static_cast<int>(stride);
        out.u.RGBA.size = stride * static_cast<std::size_t>(height);
    }
    if (const VP8StatusCode status = WebPDecode(data, size, &config); status != VP8_STATUS_OK) return Refused(status);
    if (rgba) {
        const std::size_t stride = 4 * static_cast<std::size_t>(width);
        for (LONG y = 0; y < height; ++y) {
            // MODE_RGBA gives colour not multiplied by alpha, hence the false.
            StoreRgbaRow(rgba.get() + static_cast<std::size_t>(y) * stride, width, false, target, y);
        }
    }
    // A read failure overrides even a successful decode, before the slot is touched.
    if (source.Failed()) return ReadFailure(source);
    slot = std::move(fresh);
    return {};
}

// A read error of the source stands for whatever went wrong after it.
LoadError Answer(const ByteSource& source, LoadError load) {
    if (!load.Ok() && source.Failed()) load = ReadFailure(source);
    // Set on success and failure alike.
    load.format = ImageFormat::Webp;
    return load;
}

}  // namespace

bool HasWebpSignature(const BYTE* data, std::size_t size) {
    // Bytes 4 to 7 hold the chunk length, which varies, so only the two tags around it are
    // compared; both lie within the first 12 bytes.
    return data != nullptr && size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0;
}

LoadError LoadWebpSource(ByteSource& source, DibImage& slot, const DibLoadLimits& limits) {
    return Answer(source, Load(source, slot, limits));
}

LoadError LoadWebpSource(ByteSource& source, RgbImage& raster, const DibLoadLimits& limits) {
    return Answer(source, Load(source, raster, limits));
}

LoadError LoadWebpMemory(const BYTE* data, std::size_t size, DibImage& slot, const DibLoadLimits& limits) {
    MemorySource source(data, size);
    return LoadWebpSource(source, slot, limits);
}
