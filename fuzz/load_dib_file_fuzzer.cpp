// Feeds arbitrary bytes to the bitmap loader through its file path: the
// bytes go into an in-memory file (memfd) that is loaded by name, so that
// opening, the kind check, the file reads and seeks and the limits of the
// command line are fuzzed, not only the decoder. Every input is loaded under
// the command line's limits; one that claims no giant image is also loaded
// leniently, and must give exactly what loading it from memory gives.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/FuzzInputs.h"
#include "image/Dib.h"

namespace {

// One in-memory file for the whole run, refilled for every input.
struct MemoryFile {
    int fd = -1;
    std::string path;
    MemoryFile() {
        fd = ::memfd_create("dotveil-fuzz", MFD_CLOEXEC);
        if (fd < 0) {
            std::perror("memfd_create");
            std::abort();
        }
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    void Fill(const std::uint8_t* data, std::size_t size) const {
        if (::ftruncate(fd, 0) != 0) std::abort();
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
            if (n <= 0) std::abort();
            done += static_cast<std::size_t>(n);
        }
    }
};

bool SameImage(const DibImage& a, const DibImage& b) {
    if (a.IsEmpty() || b.IsEmpty()) return a.IsEmpty() == b.IsEmpty();
    const BITMAPINFOHEADER& x = a.pInfo->bmiHeader;
    const BITMAPINFOHEADER& y = b.pInfo->bmiHeader;
    if (x.biWidth != y.biWidth || x.biHeight != y.biHeight || x.biBitCount != y.biBitCount) return false;
    const std::size_t bytes = static_cast<std::size_t>(*DibImageBytes(x.biWidth, x.biHeight));
    return std::memcmp(a.pBits.get(), b.pBits.get(), bytes) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const MemoryFile file;
    file.Fill(data, size);

    // The command line's rules, with a pixel limit that keeps every image small.
    const DibLoadLimits strict{true, std::int64_t{1} << 20};
    DibImage fromFile;
    const LoadError result = LoadDibFile(file.path, fromFile, strict);
    const std::string& detail = result.detail;
    if ((result == DibLoaded) == fromFile.IsEmpty()) std::abort();
    if ((result == DibTruncated || result == DibTooLarge) && detail.empty()) std::abort();
    if (result == DibOpenFailed || result == DibNotRegularFile) std::abort();  // it is a regular file
    DibImage fromMemory;
    if (result.kind != LoadDibMemory(data, size, fromMemory, strict).kind) std::abort();
    if (!SameImage(fromFile, fromMemory)) std::abort();

    if (fuzzinputs::ClaimsGiantImage(data, size)) return 0;
    DibImage lenientFile;
    DibImage lenientMemory;
    const LoadError lenient = LoadDibFile(file.path, lenientFile);
    if (lenient.kind != LoadDibMemory(data, size, lenientMemory).kind) std::abort();
    if (!SameImage(lenientFile, lenientMemory)) std::abort();
    // What the strict load accepts, the lenient one loads the same way.
    if (result == DibLoaded && (lenient != DibLoaded || !SameImage(fromFile, lenientFile))) std::abort();
    return 0;
}
