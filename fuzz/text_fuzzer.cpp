// Reads a text and the tile period from a small decoded plane of the
// fuzzer's choosing, and checks what a result must satisfy whatever the
// evidence: a read's size, version and shift agree, and the text encodes
// again to a symbol of that size.
//
// Input: block columns, block rows (one byte each, up to 127), then one
// evidence value per block as a signed byte (repeated when the input is
// shorter). The seeds in corpus-text/ with "symbol" in their name are a
// version 1 and a version 2 symbol tiled over the plane (MakeQrMark's own),
// so the reader's whole path is reached from the start.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "watermark/Decode.h"
#include "watermark/MarkPeriod.h"
#include "watermark/TextMark.h"
#include "watermark/TextRead.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kHeader = 2;
    if (size < kHeader) return 0;
    DecodedPlane plane;
    plane.blockColumns = data[0] % 128;
    plane.blockRows = data[1] % 128;
    plane.evidence.resize(static_cast<std::size_t>(plane.Blocks()));
    const std::size_t body = size - kHeader;
    for (std::size_t k = 0; k < plane.evidence.size(); ++k) {
        plane.evidence[k] = body > 0 ? static_cast<std::int8_t>(data[kHeader + k % body]) : 0;
    }

    if (const std::optional<TextMarkRead> read = ReadTextMark(plane)) {
        Check(!read->text.empty());
        Check(read->size == QrMarkSize(read->version));
        Check(read->size < plane.blockColumns && read->size < plane.blockRows);
        Check(read->shiftX >= 0 && read->shiftX < read->size && read->shiftY >= 0 && read->shiftY < read->size);
        Check(read->moduleAgreement >= 0.75 && read->moduleAgreement <= 1.0);
        const std::optional<QrMark> again = MakeQrMark(read->text, read->level);
        Check(again.has_value() && again->size == read->size);
    }
    if (const std::optional<MarkPeriod> period = FindMarkPeriod(plane)) {
        Check(period->width >= 1 && period->width < plane.blockColumns);
        Check(period->height >= 1 && period->height < plane.blockRows);
        Check(period->agreementAcross >= kMinPeriodAgreement - 1e-9 && period->agreementAcross <= 1.0 + 1e-6);
    }
    return 0;
}
