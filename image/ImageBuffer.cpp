#include "image/ImageBuffer.h"

#include <sys/mman.h>

#include <cstdint>

namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

// Only the 2 MiB-aligned interior can be backed by huge pages. The advice is
// a hint: where the kernel or the allocator cannot take it, nothing changes.
void AdviseHugePages(BYTE* data, std::size_t bytes) {
    if (bytes < 2 * kHugePage) return;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = (start + bytes) & ~(kHugePage - 1);
    if (end <= begin) return;
#ifdef MADV_HUGEPAGE
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

}  // namespace

std::unique_ptr<BYTE[]> AllocateImageBuffer(std::size_t bytes) {
    // Default-initialised, not value-initialised: no byte is written here.
    std::unique_ptr<BYTE[]> buffer(new BYTE[bytes]);
    AdviseHugePages(buffer.get(), bytes);
    return buffer;
}
