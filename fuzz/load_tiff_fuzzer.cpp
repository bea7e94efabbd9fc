// Feeds arbitrary bytes to the TIFF reader (fuzz/ScanReaderFuzz.h says what is checked).

#include <cstddef>
#include <cstdint>

#include "fuzz/ScanReaderFuzz.h"
#include "image/TiffReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    scanfuzz::Check<TiffRowReader>(data, size, &LoadTiffSource, &LoadTiffSource, ImageFormat::Tiff);
    return 0;
}
