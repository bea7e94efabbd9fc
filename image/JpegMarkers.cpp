/*
 * Reads a JPEG's structure without decoding it, then judges whether its scans can plausibly carry
 * the picture the header declares. WalkJpegMarkers pulls bytes through a Cursor, hands frame, scan
 * and Exif segments to small parsers, and collects their results in a JpegLayout. CheckJpegScans
 * and the coefficient-buffer functions work from that layout alone, turning sizes and sampling
 * factors into counts of 8 x 8 blocks. The walk reports no errors: it stops early and returns what
 * it has, and files libjpeg would reject anyway mostly pass the check so that libjpeg gives the
 * message.
 */
#include "image/JpegMarkers.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// Sequential reads of a source through a buffer (or straight from its bytes
// when they are in memory).
class Cursor {
public:
    // The source is held by reference, so it must outlive the cursor. With bytes in memory the
    // window is the whole source and never moves; otherwise the three pointers start null and
    // equal, which makes the first Get() fill the buffer.
    explicit Cursor(const ByteSource& source) : m_source(source), m_size(source.Size()) {
        if (source.Data() != nullptr) {
            m_begin = source.Data();
            m_end = m_begin + m_size;
            m_next = m_begin;
            m_bufferStart = 0;
            m_inMemory = true;
        } else {
            m_buffer = std::make_unique<BYTE[]>(kBuffer);
        }
    }

    // The next byte, or -1 at the end.
    int Get() {
        if (m_next == m_end && !Fill()) return -1;
        return *m_next++;
    }
    // Skips n bytes; false when the bytes end first.
    bool Skip(std::uint64_t n) {
        const std::uint64_t here = Position();
        // Compared by subtraction, so a large n cannot overflow the sum. Skipping exactly to the
        // end succeeds; one byte more leaves the cursor at the end and fails.
        if (n > m_size - here) {
            Seek(m_size);
            return false;
        }
        Seek(here + n);
        return true;
    }
    // Reads n bytes; false when the bytes end first.
    bool ReadInto(BYTE* out, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            const int c = Get();
            if (c < 0) return false;
            out[i] = static_cast<BYTE>(c);
        }
        return true;
    }
    // Moves past bytes other than 0xFF; the next Get() gives a 0xFF or -1.
    std::uint64_t SkipToFF() {
        std::uint64_t skipped = 0;
        for (;;) {
            if (m_next == m_end && !Fill()) return skipped;
            const void* ff = std::memchr(m_next, 0xFF, static_cast<std::size_t>(m_end - m_next));
            // The cursor stops on the 0xFF, not after it, so the count returned leaves that byte
            // out and the caller must still read it.
            if (ff != nullptr) {
                skipped += static_cast<std::uint64_t>(static_cast<const BYTE*>(ff) - m_next);
                m_next = static_cast<const BYTE*>(ff);
                return skipped;
            }
            skipped += static_cast<std::uint64_t>(m_end - m_next);
            m_next = m_end;
        }
    }
    // The offset in the source of the next byte Get() will give, true in both modes, because
    // m_bufferStart is the source offset of m_begin.
    std::uint64_t Position() const { return m_bufferStart + static_cast<std::uint64_t>(m_next - m_begin); }

private:
    static constexpr std::size_t kBuffer = 1 << 16;

    void Seek(std::uint64_t to) {
        if (m_inMemory) {
            m_next = m_begin + to;
            return;
        }
        m_bufferStart = to;
        // Empties the window even when the target lies inside the buffer. With m_next equal to
        // m_begin, Position() gives the new offset, and the next Get() reads from there.
        m_begin = m_next = m_end = m_buffer.get();
    }
    // Called only with the window used up, so Position() is the offset just past it. A failed read
    // looks like the end of the bytes here; the JPEG reader asks the source's Failed() to tell
    // them apart.
    bool Fill() {
        if (m_inMemory) return false;
        const std::uint64_t at = Position();
        const std::size_t got = m_source.ReadAt(at, m_buffer.get(), kBuffer);
        if (got == 0) return false;
        m_bufferStart = at;
        m_begin = m_next = m_buffer.get();
        m_end = m_begin + got;
        return true;
    }

    const ByteSource& m_source;
    std::uint64_t m_size;
    std::unique_ptr<BYTE[]> m_buffer;
    const BYTE* m_begin = nullptr;
    const BYTE* m_next = nullptr;
    const BYTE* m_end = nullptr;
    std::uint64_t m_bufferStart = 0;
    bool m_inMemory = false;
};

// The three values left out lie inside the range but start no frame: C4 brings Huffman tables, C8
// is reserved and CC sets arithmetic conditioning.
bool IsFrameMarker(int m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }
// The range takes in CC as well, so this holds only for a marker that IsFrameMarker has accepted.
bool IsArithmeticFrame(int m) { return m >= 0xC9 && m <= 0xCF; }
bool IsProgressiveFrame(int m) { return m == 0xC2 || m == 0xC6 || m == 0xCA || m == 0xCE; }
// These markers have no length field after them; reading one would swallow two bytes of whatever
// follows.
bool IsStandalone(int m) { return m == 0x01 || (m >= 0xD0 && m <= 0xD7); }

// The payload is precision, height, width and component count, then three bytes per component.
// Height bytes 04 38 give 1080, and a sampling byte 22 gives h = 2, v = 2.
void ReadFrame(const BYTE* p, std::size_t n, int marker, JpegLayout& layout) {
    if (layout.frame || n < 6) return;  // libjpeg refuses a second frame
    layout.frame = true;
    layout.arithmetic = IsArithmeticFrame(marker);
    layout.progressive = IsProgressiveFrame(marker);
    layout.height = p[1] << 8 | p[2];
    layout.width = p[3] << 8 | p[4];
    const std::size_t count = p[5];
    // The count is the file's claim, so the segment's end bounds the loop too: a short segment
    // yields fewer components than it declares, not a read past it.
    for (std::size_t i = 0; i < count && 6 + 3 * i + 2 < n; ++i) {
        const BYTE* c = p + 6 + 3 * i;
        layout.components.push_back(JpegLayout::Component{c[0], c[1] >> 4, c[1] & 15});
    }
}

// The payload is a count, an id and a table byte per component, then three closing bytes. With
// three components it takes 10 bytes, ss at index 7 and ah in the high half of index 9. A shorter
// payload gives a scan with no components.
JpegLayout::Scan ReadScanHeader(const BYTE* p, std::size_t n, const JpegLayout& layout) {
    JpegLayout::Scan scan;
    if (n < 1) return scan;
    const std::size_t count = p[0];
    if (n < 1 + 2 * count + 3) return scan;
    for (std::size_t i = 0; i < count; ++i) {
        const int id = p[1 + 2 * i];
        int index = -1;
        for (std::size_t c = 0; c < layout.components.size(); ++c) {
            if (layout.components[c].id == id) index = static_cast<int>(c);
        }
        scan.components.push_back(index);
    }
    scan.ss = p[1 + 2 * count];
    scan.ah = p[3 + 2 * count] >> 4;
    return scan;
}

// Counts the entropy-coded bytes after a scan header, up to the next marker
// that is not a restart; returns that marker (or -1 at the end of the bytes).
int CountScanBytes(Cursor& in, std::uint64_t& bytes) {
    for (;;) {
        bytes += in.SkipToFF();
        if (in.Get() < 0) return -1;
        int next = in.Get();
        while (next == 0xFF) next = in.Get();  // fill bytes before a marker
        if (next < 0) return -1;
        // FF 00 is a data byte FF with its stuffing, and D0 to D7 are restarts inside the scan.
        // Both count as two bytes, so the total can only overstate the coded data and
        // CheckJpegScans errs towards accepting.
        if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
            bytes += 2;
            continue;
        }
        return next;
    }
}

std::uint16_t Get16(const BYTE* p, bool little) {
    return static_cast<std::uint16_t>(little ? p[0] | p[1] << 8 : p[0] << 8 | p[1]);
}
std::uint32_t Get32(const BYTE* p, bool little) {
    return little ? std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24
                  : std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

// Offsets inside the block count from the TIFF header, six bytes into the payload, and its first
// two letters set the byte order of every number after them.
int ExifOrientation(const BYTE* payload, std::size_t size) {
    static constexpr BYTE kExif[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (size < 6 + 8 || std::memcmp(payload, kExif, 6) != 0) return 0;
    const BYTE* tiff = payload + 6;
    const std::size_t n = size - 6;
    bool little;
    if (tiff[0] == 'I' && tiff[1] == 'I') {
        little = true;
    } else if (tiff[0] == 'M' && tiff[1] == 'M') {
        little = false;
    } else {
        return 0;
    }
    if (Get16(tiff + 2, little) != 42) return 0;
    const std::uint32_t ifd = Get32(tiff + 4, little);
    // The offset comes from the file, so it is checked before use, by subtraction to avoid
    // overflow; two bytes must remain for the entry count.
    if (ifd > n || n - ifd < 2) return 0;
    const std::size_t entries = Get16(tiff + ifd, little);
    for (std::size_t i = 0; i < entries; ++i) {
        // Entries are 12 bytes each after the two-byte count: with the directory at 8, entry 0 is
        // at 10 and entry 1 at 22. A directory cut short before the tag turns up gives 0.
        const std::size_t at = ifd + 2 + 12 * i;
        if (at > n || n - at < 12) return 0;
        const BYTE* e = tiff + at;
        if (Get16(e, little) != 0x0112) continue;
        // One SHORT, held in the entry itself.
        if (Get16(e + 2, little) != 3 || Get32(e + 4, little) != 1) return 0;
        // A SHORT sits in the first two bytes of the four-byte value field in either byte order,
        // so reading 16 bits here suits both.
        const int value = Get16(e + 8, little);
        return value >= 1 && value <= 8 ? value : 0;
    }
    return 0;
}

JpegLayout WalkJpegMarkers(const ByteSource& source, JpegWalk walk) {
    JpegLayout layout;
    Cursor in(source);
    if (in.Get() != 0xFF || in.Get() != 0xD8) return layout;
    bool sawExif = false;
    std::vector<BYTE> segment;
    int marker = -1;  // a marker already read by the scan counter
    for (;;) {
        if (marker < 0) {
            // Garbage before a marker is skipped, as libjpeg does (with a warning).
            in.SkipToFF();
            if (in.Get() < 0) break;
            marker = in.Get();
            while (marker == 0xFF) marker = in.Get();
            if (marker < 0) break;
            if (marker == 0x00) {
                marker = -1;
                continue;
            }
        }
        const int m = marker;
        // Cleared at once, so the next turn searches for a marker unless the scan branch below
        // leaves one here.
        marker = -1;
        if (m == 0xD9) break;  // end of image
        if (IsStandalone(m)) continue;
        const int hi = in.Get();
        const int lo = in.Get();
        if (hi < 0 || lo < 0) break;
        // The length counts its own two bytes, so a payload holds at most 65533.
        const std::size_t length = static_cast<std::size_t>(hi << 8 | lo);
        if (length < 2) {
            // libjpeg skips nothing of an application or comment segment too
            // short for its own length, and reads on after it; any other it refuses.
            if ((m >= 0xE0 && m <= 0xEF) || m == 0xFE) continue;
            break;
        }
        const std::size_t payload = length - 2;
        // Only an Exif segment before the first scan is taken, as the size
        // peek (UpToFirstScan) sees no further: both must turn alike.
        const bool keep = IsFrameMarker(m) || m == 0xDA || (m == 0xE1 && !sawExif && layout.scans.empty());
        if (!keep) {
            if (!in.Skip(payload)) break;
            continue;
        }
        segment.resize(payload);
        if (!in.ReadInto(segment.data(), payload)) break;
        if (IsFrameMarker(m)) {
            ReadFrame(segment.data(), payload, m, layout);
        } else if (m == 0xE1) {
            const int orientation = ExifOrientation(segment.data(), payload);
            // Set even when the tag was missing or invalid, so a later Exif segment cannot supply
            // another orientation. An APP1 holding something else, such as XMP, does not set it.
            if (payload >= 6 && std::memcmp(segment.data(), "Exif", 5) == 0) sawExif = true;
            if (orientation != 0) layout.orientation = orientation;
        } else {
            // Tested before the scan is added, so exactly kMaxJpegScans scans are kept and the
            // next one sets the flag.
            if (static_cast<int>(layout.scans.size()) == kMaxJpegScans) {
                layout.tooManyScans = true;
                break;
            }
            JpegLayout::Scan scan = ReadScanHeader(segment.data(), payload, layout);
            if (walk == JpegWalk::UpToFirstScan) {
                layout.scans.push_back(std::move(scan));
                break;
            }
            // The counter has already consumed the marker that ended the scan, so it is carried
            // into the next turn. The scan is stored even when the bytes ran out, letting
            // CheckJpegScans see how little it held.
            marker = CountScanBytes(in, scan.bytes);
            layout.scans.push_back(std::move(scan));
            if (marker < 0) break;
        }
    }
    return layout;
}

namespace {

// Whether libjpeg takes the frame's sampling factors (it refuses the others).
bool SamplingReadable(const JpegLayout& layout) {
    if (!layout.frame || layout.components.empty()) return false;
    for (const JpegLayout::Component& c : layout.components) {
        if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4) return false;
    }
    return true;
}

// Blocks of 8 x 8 samples of each component, as libjpeg counts them: the
// component's samples in blocks, or rounded up to whole units of its
// sampling (the blocks an interleaved scan and the coefficient buffer hold).
std::vector<std::uint64_t> ComponentBlocks(const JpegLayout& layout, bool wholeUnits) {
    // Both callers check SamplingReadable first, since a factor of 0 would divide by zero in
    // roundUp. Take 100 x 60 with factors 2x2, 1x1, 1x1: the first component is 13 x 8 = 104
    // blocks, or 14 x 8 = 112 in whole units; the others are 7 x 4 = 28 either way.
    int hMax = 1;
    int vMax = 1;
    for (const JpegLayout::Component& c : layout.components) {
        hMax = std::max(hMax, c.h);
        vMax = std::max(vMax, c.v);
    }
    const auto blocksOf = [](std::uint64_t side, int factor, int most) {
        const std::uint64_t f = static_cast<std::uint64_t>(factor);
        const std::uint64_t m = static_cast<std::uint64_t>(most);
        return ((side * f + m - 1) / m + 7) / 8;  // samples, then blocks, rounded up
    };
    const auto roundUp = [](std::uint64_t n, int unit) {
        const std::uint64_t u = static_cast<std::uint64_t>(unit);
        return (n + u - 1) / u * u;
    };
    std::vector<std::uint64_t> blocks;
    for (const JpegLayout::Component& c : layout.components) {
        std::uint64_t w = blocksOf(static_cast<std::uint64_t>(layout.width), c.h, hMax);
        std::uint64_t h = blocksOf(static_cast<std::uint64_t>(layout.height), c.v, vMax);
        if (wholeUnits) {
            w = roundUp(w, c.h);
            h = roundUp(h, c.v);
        }
        blocks.push_back(w * h);
    }
    return blocks;
}

}  // namespace

bool NeedsCoefficientBuffer(const JpegLayout& layout) {
    if (!layout.frame) return false;
    if (layout.progressive) return true;
    // Only the first scan is looked at, so the answer is the same after a walk that stopped there.
    return !layout.scans.empty() && layout.scans.front().components.size() < layout.components.size();
}

std::uint64_t CoefficientBufferBytes(const JpegLayout& layout) {
    if (!NeedsCoefficientBuffer(layout) || !SamplingReadable(layout)) return 0;
    std::uint64_t bytes = 0;
    // For the 100 x 60 example, 112 + 28 + 28 = 168 blocks make 21504 bytes.
    for (const std::uint64_t blocks : ComponentBlocks(layout, true)) bytes += 64 * 2 * blocks;
    return bytes;
}

LoadError CheckJpegScans(const JpegLayout& layout) {
    if (layout.tooManyScans) {
        return Refusal(DibInvalidImage, "more than " + std::to_string(kMaxJpegScans) + " scans");
    }
    if (!layout.frame || layout.components.empty()) return {};  // libjpeg says what is wrong
    if (layout.arithmetic) return Refusal(DibInvalidImage, "arithmetic-coded JPEG is not read");
    if (!SamplingReadable(layout)) return {};  // libjpeg refuses these
    // Two counts for two purposes: the unrounded one is the least a scan can code, so a valid scan
    // is not refused for padding, while the whole units measure the work of decoding.
    const std::vector<std::uint64_t> blocks = ComponentBlocks(layout, false);
    const std::vector<std::uint64_t> units = ComponentBlocks(layout, true);
    std::uint64_t allBlocks = 0;
    for (const std::uint64_t b : units) allBlocks += b;
    std::vector<bool> covered(layout.components.size(), false);
    std::uint64_t coded = 0;  // blocks the scans code, in all
    for (const JpegLayout::Scan& scan : layout.scans) {
        for (int index : scan.components) {
            if (index < 0) return {};  // libjpeg refuses an unknown component
            coded += units[static_cast<std::size_t>(index)];
        }
        // Only a first pass starting at coefficient 0 must spend a bit on every block. Later
        // passes can cover long runs of blocks with one code, so they are added to the work but
        // not tested for length.
        if (scan.ss != 0 || scan.ah != 0) continue;
        std::uint64_t need = 0;
        for (int index : scan.components) {
            need += blocks[static_cast<std::size_t>(index)];
            covered[static_cast<std::size_t>(index)] = true;
        }
        // One bit per block, rounded up to bytes: 104 + 28 + 28 = 160 blocks need at least 20
        // bytes.
        if (scan.bytes < (need + 7) / 8) {
            return Refusal(DibTruncated, "a scan of " + std::to_string(scan.bytes) + " bytes cannot hold the " +
                                             std::to_string(need) + " blocks of the " +
                                             SizeText(layout.width, layout.height) + " the header declares");
        }
    }
    // Also refuses a file with a frame but no scan at all, as nothing was marked covered.
    for (bool c : covered) {
        if (!c) return Refusal(DibTruncated, "a colour component has no scan");
    }
    // The fixed allowance of 4194304 blocks governs until the picture passes 65536 blocks; a 4096
    // x 4096 grey picture has 262144, so its limit is 64 times that, 16777216.
    if (coded > std::max(kMaxJpegPasses * allBlocks, kJpegFreeScanBlocks)) {
        return Refusal(DibInvalidImage, std::to_string(layout.scans.size()) + " scans over the " +
                                            SizeText(layout.width, layout.height) + " make more than " +
                                            std::to_string(kMaxJpegPasses) + " passes over the picture");
    }
    return {};
}
