// Feeds arbitrary bytes to the WebP reader (fuzz/ScanReaderFuzz.h says what is checked).

#include <cstddef>
#include <cstdint>

#include "fuzz/ScanReaderFuzz.h"
#include "image/WebpReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    scanfuzz::Check(data, size, &LoadWebpSource, &LoadWebpSource, ImageFormat::Webp);
    return 0;
}
