// Feeds arbitrary bytes to the JPEG reader (fuzz/ScanReaderFuzz.h says what is checked).

#include <cstddef>
#include <cstdint>

#include "fuzz/ScanReaderFuzz.h"
#include "image/JpegReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    scanfuzz::Check<JpegRowReader>(data, size, &LoadJpegSource, &LoadJpegSource, ImageFormat::Jpeg);
    return 0;
}
