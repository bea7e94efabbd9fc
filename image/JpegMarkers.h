#pragma once

// A walk over a JPEG file's markers, without decoding anything, for what
// libjpeg does not tell before it allocates: how many bytes of entropy-coded
// data each scan holds, and the EXIF orientation tag. Used by the JPEG reader
// (image/JpegReader.h) only.

#include <cstdint>
#include <vector>

#include "image/ReaderSupport.h"
#include "image/ByteSource.h"

struct JpegLayout {
    struct Component {
        int id = 0;
        int h = 1;  // sampling factors
        int v = 1;
    };
    struct Scan {
        std::vector<int> components;  // indices into `components`; -1 for an id the frame lacks
        int ss = 0;                   // first coefficient: 0 for a sequential or DC scan
        int ah = 0;                   // successive approximation: 0 for a first pass
        std::uint64_t bytes = 0;      // entropy-coded bytes up to the next marker
    };
    bool frame = false;        // a start-of-frame marker was seen
    bool arithmetic = false;   // its kind is arithmetic-coded
    bool progressive = false;  // its kind is progressive
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::vector<Component> components;
    std::vector<Scan> scans;
    bool tooManyScans = false;  // more than kMaxJpegScans: the walk stopped
    int orientation = 1;        // EXIF orientation of the first Exif APP1 before any scan, 1 when none or invalid
};

// Far more than any encoder writes (a progressive file has about ten); each
// scan of a progressive file is a pass over the whole picture.
inline constexpr int kMaxJpegScans = 1000;
// What the scans may code in all, in blocks: this many passes over every
// block of every component (an encoder's progressive file makes about six),
// or kJpegFreeScanBlocks, whichever is more. Decoding time goes with it.
inline constexpr std::uint64_t kMaxJpegPasses = 64;
inline constexpr std::uint64_t kJpegFreeScanBlocks = std::uint64_t{1} << 22;

// Whether libjpeg holds the whole picture's coefficients while it reads: a
// progressive file, or one whose first scan lacks some components.
bool NeedsCoefficientBuffer(const JpegLayout& layout);
// The bytes of that buffer (a block of 64 two-byte coefficients per 8 x 8
// samples of each component, rounded up to whole units of its sampling), or
// 0 when it is not needed or the frame is not one libjpeg takes.
std::uint64_t CoefficientBufferBytes(const JpegLayout& layout);

// Walks from the start of the source to the end-of-image marker or the end
// of the bytes, or only up to the first scan's header (the size, the
// orientation before it, the first scan's components, none of its bytes
// counted). Never fails: what it cannot make sense of is left for libjpeg to
// refuse.
enum class JpegWalk { Whole, UpToFirstScan };
JpegLayout WalkJpegMarkers(const ByteSource& source, JpegWalk walk = JpegWalk::Whole);

// The EXIF orientation tag in an APP1 segment's payload (after the marker
// and length), or 0 when the payload is not EXIF or has no valid tag.
int ExifOrientation(const BYTE* payload, std::size_t size);

// Refuses a layout whose scans are too short for the blocks they code. A
// Huffman-coded sequential scan, or the first pass over the DC coefficients
// of a progressive one, codes every 8 x 8 block of its components with at
// least one bit, so a picture declared larger than its data can carry is
// refused (DibTruncated) before libjpeg allocates for it, as is one with a
// component that no such scan covers. Arithmetic coding has no such bound and
// is refused (DibInvalidImage), and so are more than kMaxJpegScans scans or
// scans that code more blocks than kMaxJpegPasses allows.
LoadError CheckJpegScans(const JpegLayout& layout);
