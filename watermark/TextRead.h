#pragma once

// Reading a text mark (watermark/TextMark.h) back from a decoded plane.
//
// The fold size is found blindly: each QR mark size (25, 29, ..., 181) that
// the plane holds more than once each way is scored by the plane's
// agreement with itself at that lag (watermark/MarkPeriod.h), and the best
// few are read in turn. At one size the plane is folded, the symbol found in
// the fold by its fixed parts (the three finder patterns with their
// separators, the timing rows and the quiet zone) over every cyclic shift,
// and the fold rolled so that the symbol sits whole in view with its quiet
// zone: the same as the window of one symbol in the fold laid out 2 x 2.
// The fold is looked at as it is and in its 7 other turns and mirrors, each
// also inverted, and the form whose finders agree best is read: registration
// without the mark may give a copy turned, mirrored or inverted.
// Each module is the sign of its folded evidence; an unknown one is taken
// as light, like the quiet zone; the fixed parts are set as they must be
// (they carry no data). The QR reader (with its own Reed-Solomon check)
// reads that picture; failing that, the whole 2 x 2 layout.
//
// Never a wrong text: besides the reader's own check, a read counts only
// when the text, encoded again at the level read, gives a symbol of the very
// size folded to, and that symbol agrees with the fold's signs on at least
// 75% of the modules the fold knows (a plane that holds no such symbol
// agrees on about half).

#include <cstdint>
#include <optional>
#include <string>

#include "image/BitmapRecords.h"
#include "watermark/Decode.h"
#include "watermark/TextMark.h"

struct TextMarkRead {
    std::string text;  // the bytes as encoded (UTF-8 when an embedding wrote them)
    int version = 0;
    QrLevel level = QrLevel::M;
    LONG size = 0;    // the fold's size, quiet zone included
    LONG shiftX = 0;  // where the symbol's quiet zone begins in the fold (turned by `form`)
    LONG shiftY = 0;
    double moduleAgreement = 0;  // share of the fold's known modules that match the symbol
    // 0 when the fold holds the symbol as embedded; else it held it turned,
    // mirrored or inverted (a registered copy whose orientation could not be
    // told without the mark): twice the turn (0..3, 4..7 mirrored) plus 1 when
    // inverted.
    int form = 0;
};

// The least agreement (MarkPeriod.h) at which a size is read at all.
inline constexpr double kMinTextAgreement = 0.05;
// The most sizes read, best agreement first.
inline constexpr int kTextSizesTried = 4;

// Empty when no size gives a text (an unmarked picture, a picture mark, a
// copy too damaged). std::bad_alloc when memory runs out; the reader's own
// failures are an empty result.
std::optional<TextMarkRead> ReadTextMark(const DecodedPlane& plane);

// The same at one fold size only (any QR mark size; empty for another).
std::optional<TextMarkRead> ReadTextMarkAt(const DecodedPlane& plane, LONG size);
