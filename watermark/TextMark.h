#pragma once

// Texts as marks: a text (its UTF-8 bytes, taken as they are) becomes a QR
// symbol, and the symbol is the watermark picture, one module per mark pixel
// (so one 4 x 4 block of the cover). The symbol has a quiet zone of 2 light
// modules on every side; light modules are the mark's bit 1 (white), dark
// ones bit 0 (black). The text is one 8-bit segment without an ECI header,
// at the smallest version that holds it, so the same bytes and level always
// give the same symbol.
//
// A symbol of version v (1..40) has 17 + 4v modules a side, 21 + 4v with
// its quiet zone: the fold sizes 25, 29, ..., 181 a reader tries.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "image/BitmapRecords.h"

enum class QrLevel { L, M, Q, H };  // error correction: about 7, 15, 25, 30% of the codewords

// The level's letter, "L", "M", "Q" or "H", as QR symbols name them.
const char* QrLevelLetter(QrLevel level);

inline constexpr int kQrMinVersion = 1;
inline constexpr int kQrMaxVersion = 40;
inline constexpr LONG kQrQuietZone = 2;

// Modules a side, quiet zone included; 0 for a version outside 1..40.
LONG QrMarkSize(int version);
// The version whose mark has `size` modules a side; 0 when none has.
int QrVersionOfMarkSize(LONG size);

// The longest text in bytes that a version holds at a level; 0 for a version
// outside 1..40.
int QrTextCapacity(int version, QrLevel level);
// The smallest version that holds `bytes` at `level`; 0 when even version 40
// cannot.
int QrVersionFor(std::size_t bytes, QrLevel level);

// The symbol as a mark: size x size cells, row-major, row 0 at the top, 1 for
// light and 0 for dark.
struct QrMark {
    int version = 0;
    QrLevel level = QrLevel::M;
    LONG size = 0;
    std::vector<BYTE> plane;
};

// Empty for an empty text or one longer than version 40 holds at the level
// (the encoder's failures become that too). std::bad_alloc when memory runs
// out.
std::optional<QrMark> MakeQrMark(std::string_view text, QrLevel level);

// The mark as a top-down RGB raster (3 bytes a pixel: white or black), for
// the embedder and for writing the symbol as a picture.
std::vector<BYTE> QrMarkRaster(const QrMark& mark);

// How a text fits a cover of blockColumns x blockRows blocks: whole tiles of
// the mark each way, the fewer of the two.
LONG QrTilesEachWay(LONG blockColumns, LONG blockRows, int version);

// The fewest whole tiles each way a text mark must have (a reader needs one
// whole symbol with its quiet zone in any crop that keeps half the cover),
// and the number the default level aims at.
inline constexpr LONG kQrMinTiles = 2;
inline constexpr LONG kQrDefaultTiles = 4;

// The level for a text when none is asked for: the highest of H, Q and M
// whose symbol tiles the cover at least kQrDefaultTiles times each way;
// failing that M, or L when only L gives kQrMinTiles. Empty when the text
// gets fewer than kQrMinTiles each way even at L (or is empty).
std::optional<QrLevel> DefaultQrLevel(std::size_t bytes, LONG blockColumns, LONG blockRows);

// Whether a text of `bytes` at `level` gets kQrMinTiles each way.
bool QrTextFits(std::size_t bytes, QrLevel level, LONG blockColumns, LONG blockRows);

// The longest text in bytes that gets kQrMinTiles each way at `level`; 0
// when no version does (a cover below 100 x 100 pixels).
int LongestQrText(QrLevel level, LONG blockColumns, LONG blockRows);
