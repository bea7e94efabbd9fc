/*
 * Works out how large a QR symbol a text needs and how often it tiles a cover, and builds that
 * symbol through libqrencode. Byte counts become versions through the capacity table, versions
 * become side lengths through QrMarkSize, and tile counts follow by division. The fitting checks
 * and MakeQrMark share the same version lookup, so a level can be judged before anything is
 * encoded. Zero or an empty optional means that nothing fits.
 */
#include "watermark/TextMark.h"

#include <qrencode.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <new>

namespace {

// Bytes of an 8-bit segment that each version holds, per level (what the
// encoder itself accepts; the tests check it version by version).
constexpr std::array<std::array<int, kQrMaxVersion>, 4> kCapacity{{
    {17,   32,   53,   78,   106,  134,  154,  192,  230,  271,  321,  367,  425,  458,
     520,  586,  644,  718,  792,  858,  929,  1003, 1091, 1171, 1273, 1367, 1465, 1528,
     1628, 1732, 1840, 1952, 2068, 2188, 2303, 2431, 2563, 2699, 2809, 2953},
    {14,   26,   42,   62,   84,   106,  122,  152,  180,  213,  251,  287,  331,  362,
     412,  450,  504,  560,  624,  666,  711,  779,  857,  911,  997,  1059, 1125, 1190,
     1264, 1370, 1452, 1538, 1628, 1722, 1809, 1911, 1989, 2099, 2213, 2331},
    {11,  20,  32,  46,  60,  74,  86,  108, 130,  151,  177,  203,  241,  258,
     292, 322, 364, 394, 442, 482, 509, 565, 611,  661,  715,  751,  805,  868,
     908, 982, 1030, 1112, 1168, 1228, 1283, 1351, 1423, 1499, 1579, 1663},
    {7,   14,  24,  34,  44,  58,  64,  84,  98,  119, 137, 155, 177, 194,
     220, 250, 280, 310, 338, 382, 403, 439, 461, 511, 535, 593, 625, 658,
     698, 742, 790, 842, 898, 958, 983, 1051, 1093, 1139, 1219, 1273},
}};

QRecLevel EncoderLevel(QrLevel level) {
    switch (level) {
        case QrLevel::L: return QR_ECLEVEL_L;
        case QrLevel::M: return QR_ECLEVEL_M;
        case QrLevel::Q: return QR_ECLEVEL_Q;
        case QrLevel::H: return QR_ECLEVEL_H;
    }
    return QR_ECLEVEL_M;
}

// The symbol is allocated inside the C library, so it must go back through QRcode_free, which also
// releases its module data.
struct FreeSymbol {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

LONG QrMarkSize(int version) {
    if (version < kQrMinVersion || version > kQrMaxVersion) return 0;
    return 17 + 4 * version + 2 * kQrQuietZone;
}

int QrVersionOfMarkSize(LONG size) {
    const LONG modules = size - 2 * kQrQuietZone - 17;
    // The first test also stops zero and negative remainders, which can be multiples of 4: size 17
    // leaves -4. Size 29 leaves 8, so version 2; size 27 leaves 6 and is refused.
    if (modules < 4 || modules % 4 != 0 || modules / 4 > kQrMaxVersion) return 0;
    return static_cast<int>(modules / 4);
}

int QrTextCapacity(int version, QrLevel level) {
    if (version < kQrMinVersion || version > kQrMaxVersion) return 0;
    // The enum's value picks the row, so QrLevel and the table must keep the same order.
    return kCapacity[static_cast<std::size_t>(level)][static_cast<std::size_t>(version - 1)];
}

int QrVersionFor(std::size_t bytes, QrLevel level) {
    for (int version = kQrMinVersion; version <= kQrMaxVersion; ++version) {
        // Capacities rise with the version, so the first hit is the smallest: 20 bytes at M pass
        // over 14 and stop at 26, version 2. Zero bytes give version 1, so callers test for empty
        // text themselves.
        if (bytes <= static_cast<std::size_t>(QrTextCapacity(version, level))) return version;
    }
    return 0;
}

std::optional<QrMark> MakeQrMark(std::string_view text, QrLevel level) {
    if (text.empty()) return std::nullopt;
    const int version = QrVersionFor(text.size(), level);
    if (version == 0) return std::nullopt;
    // Cleared so that a stale ENOMEM cannot turn a refused text into std::bad_alloc.
    errno = 0;
    const std::unique_ptr<QRcode, FreeSymbol> code(
        QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), version,
                          EncoderLevel(level)));
    if (!code) {
        if (errno == ENOMEM) throw std::bad_alloc();
        return std::nullopt;
    }
    // The loops below index by width into a plane sized from the version, so the two must agree.
    if (code->version < kQrMinVersion || code->version > kQrMaxVersion || code->width != 17 + 4 * code->version) {
        return std::nullopt;
    }
    QrMark mark;
    mark.version = code->version;
    mark.level = level;
    mark.size = QrMarkSize(code->version);
    const std::size_t size = static_cast<std::size_t>(mark.size);
    const std::size_t width = static_cast<std::size_t>(code->width);
    const std::size_t quiet = static_cast<std::size_t>(kQrQuietZone);
    // Starting all light leaves the quiet zone done; only dark modules are written.
    mark.plane.assign(size * size, 1);
    for (std::size_t y = 0; y < width; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            // The encoder's lowest bit is a dark module.
            if ((code->data[y * width + x] & 1) != 0) mark.plane[(y + quiet) * size + x + quiet] = 0;
        }
    }
    return mark;
}

std::vector<BYTE> QrMarkRaster(const QrMark& mark) {
    std::vector<BYTE> rgb(3 * mark.plane.size());
    for (std::size_t k = 0; k < mark.plane.size(); ++k) {
        const BYTE v = mark.plane[k] != 0 ? 255 : 0;
        rgb[3 * k] = rgb[3 * k + 1] = rgb[3 * k + 2] = v;
    }
    return rgb;
}

LONG QrTilesEachWay(LONG blockColumns, LONG blockRows, int version) {
    const LONG size = QrMarkSize(version);
    // A zero size would divide by zero below.
    if (size == 0 || blockColumns <= 0 || blockRows <= 0) return 0;
    return std::min(blockColumns / size, blockRows / size);
}

bool QrTextFits(std::size_t bytes, QrLevel level, LONG blockColumns, LONG blockRows) {
    const int version = QrVersionFor(bytes, level);
    return bytes > 0 && version != 0 && QrTilesEachWay(blockColumns, blockRows, version) >= kQrMinTiles;
}

std::optional<QrLevel> DefaultQrLevel(std::size_t bytes, LONG blockColumns, LONG blockRows) {
    if (bytes == 0) return std::nullopt;
    // With 100 bytes on 200 x 200 blocks, H (side 61) and Q (53) tile 3 times and M (45) 4 times,
    // so M is chosen.
    for (const QrLevel level : {QrLevel::H, QrLevel::Q, QrLevel::M}) {
        const int version = QrVersionFor(bytes, level);
        if (version != 0 && QrTilesEachWay(blockColumns, blockRows, version) >= kQrDefaultTiles) return level;
    }
    for (const QrLevel level : {QrLevel::M, QrLevel::L}) {
        if (QrTextFits(bytes, level, blockColumns, blockRows)) return level;
    }
    return std::nullopt;
}

int LongestQrText(QrLevel level, LONG blockColumns, LONG blockRows) {
    int longest = 0;
    for (int version = kQrMinVersion; version <= kQrMaxVersion; ++version) {
        // Sides grow with the version, so the last fit overwrites shorter ones: 60 x 60 blocks at
        // M end at version 2, 26 bytes.
        if (QrTilesEachWay(blockColumns, blockRows, version) >= kQrMinTiles) longest = QrTextCapacity(version, level);
    }
    return longest;
}

const char* QrLevelLetter(QrLevel level) {
    switch (level) {
        case QrLevel::L: return "L";
        case QrLevel::M: return "M";
        case QrLevel::Q: return "Q";
        case QrLevel::H: return "H";
    }
    return "?";
}
