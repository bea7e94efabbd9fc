#pragma once

// Hiding a text: its QR symbol (watermark/TextMark.h) chosen for a cover and
// embedded as the cover's watermark, and how long a text a cover takes.
// Figures and states only; the faces word the refusals.

#include <array>
#include <optional>
#include <string_view>

#include "image/BitmapRecords.h"
#include "image/Dib.h"
#include "watermark/TextMark.h"

enum class TextEmbedStatus {
    Embedded,
    TooLong,       // fewer than kQrMinTiles whole symbols each way at the level (or at every level)
    NotEncodable,  // the encoder refused the text (an empty one, for one)
};

struct TextSymbol {
    TextEmbedStatus status = TextEmbedStatus::NotEncodable;
    QrMark mark;  // when status is Embedded
};

// The symbol for a cover of coverWidth x coverHeight pixels: at `level`
// when given, else at DefaultQrLevel for the cover's blocks. std::bad_alloc
// when memory runs out.
TextSymbol MakeTextSymbol(std::string_view text, std::optional<QrLevel> level, LONG coverWidth, LONG coverHeight);

// MakeTextSymbol for the cover, then the symbol (QrMarkRaster) embedded as
// its watermark (EmbedWatermarkIntoCover): on any status but Embedded, and
// on std::bad_alloc, the cover is left as it was. `symbol`, when given,
// receives the symbol embedded.
TextEmbedStatus EmbedTextIntoCover(DibImage& cover, std::string_view text, std::optional<QrLevel> level,
                                   QrMark* symbol = nullptr);

// The longest text a cover takes at one level (LongestQrText), and the
// largest version that still tiles kQrMinTiles times each way (0 when none).
struct TextCapacity {
    QrLevel level = QrLevel::L;
    int longest = 0;
    int version = 0;
};
// L, M, Q and H, in that order.
std::array<TextCapacity, 4> TextCapacities(LONG coverWidth, LONG coverHeight);
