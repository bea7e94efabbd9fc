// Feeds arbitrary bytes to the header peek the memory budget rests on. From
// the first bytes, from the whole bytes and through a source never seen whole
// (as a file is read) it must agree; and whatever a reader then loads must
// have been declared, at its very size, for the budget never to count less
// than the reader takes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "image/ByteSource.h"
#include "image/ImageHeader.h"
#include "image/ImageInput.h"
#include "image/RgbRaster.h"
#include "tests/image/StreamedSource.h"

namespace {

bool Same(const ImageHeader& a, const ImageHeader& b) {
    return a.format == b.format && a.width == b.width && a.height == b.height && a.maxFileBytes == b.maxFileBytes &&
           a.minFileBytes == b.minFileBytes && a.readerBytes == b.readerBytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ImageHeader whole;
    const bool known = ReadImageHeader(data, size, whole);
    if (known && (whole.width <= 0 || whole.height <= 0 || whole.minFileBytes > whole.maxFileBytes ||
                  whole.readerBytes < 0)) {
        std::abort();
    }
    MemorySource memory(data, size);
    ImageHeader fromMemory;
    if (ReadImageHeader(memory, fromMemory) != known || (known && !Same(fromMemory, whole))) std::abort();
    StreamedSource streamed(data, size);
    ImageHeader fromStream;
    if (ReadImageHeader(streamed, fromStream) != known || (known && !Same(fromStream, whole))) std::abort();
    // The first bytes alone tell the same, or nothing.
    ImageHeader head;
    if (ReadImageHeader(data, size < kImageHeaderBytes ? size : kImageHeaderBytes, head) && !Same(head, whole)) {
        std::abort();
    }

    RgbImage raster;
    const DibLoadLimits limits{true, std::int64_t{1} << 20};
    if (LoadImageMemory(data, size, raster, limits).Ok()) {
        if (!known || raster.width != whole.width || raster.height != whole.height) std::abort();
        // Bytes after the picture are allowed (a WebP's after its RIFF chunk), but none may lack.
        if (size < whole.minFileBytes) std::abort();
    }
    return 0;
}
