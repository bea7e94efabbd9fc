/*
 * Hides a text in a cover image as a QR symbol, and reports how long a text each correction level
 * can take. The cover's size is first turned into block columns and rows, which decide the default
 * level and whether the text fits. Only a finished symbol is drawn into a bitmap and embedded, so
 * a text refused on the way leaves the cover unchanged.
 */
#include "watermark/TextEmbed.h"

#include <vector>

#include "image/RgbRaster.h"
#include "watermark/BitPlane.h"
#include "watermark/Embed.h"

TextSymbol MakeTextSymbol(std::string_view text, std::optional<QrLevel> level, LONG coverWidth, LONG coverHeight) {
    const LONG columns = BlockColumnsFor(coverWidth);
    const LONG rows = BlockRowsFor(coverHeight);
    TextSymbol symbol;
    // A level named by the caller is used as given; a text that does not fit it is not retried at
    // another.
    const std::optional<QrLevel> chosen = level ? level : DefaultQrLevel(text.size(), columns, rows);
    if (!chosen || !QrTextFits(text.size(), *chosen, columns, rows)) {
        symbol.status = TextEmbedStatus::TooLong;
        return symbol;
    }
    std::optional<QrMark> mark = MakeQrMark(text, *chosen);
    if (!mark) return symbol;
    symbol.status = TextEmbedStatus::Embedded;
    symbol.mark = std::move(*mark);
    return symbol;
}

TextEmbedStatus EmbedTextIntoCover(DibImage& cover, std::string_view text, std::optional<QrLevel> level,
                                   QrMark* symbol) {
    TextSymbol made = MakeTextSymbol(text, level, cover.Width(), cover.Height());
    if (made.status != TextEmbedStatus::Embedded) return made.status;
    const QrMark& mark = made.mark;
    const std::vector<BYTE> rgb = QrMarkRaster(mark);
    DibImage watermark = MakeDib24(mark.size, mark.size);
    if (watermark.IsEmpty()) return TextEmbedStatus::NotEncodable;
    RgbToDib(rgb.data(), mark.size, mark.size, watermark.pBits.get());
    EmbedWatermarkIntoCover(cover, watermark);
    // mark refers to made.mark, so the move has to wait until the raster and bitmap are done.
    if (symbol) *symbol = std::move(made.mark);
    return TextEmbedStatus::Embedded;
}

std::array<TextCapacity, 4> TextCapacities(LONG coverWidth, LONG coverHeight) {
    const LONG columns = BlockColumnsFor(coverWidth);
    const LONG rows = BlockRowsFor(coverHeight);
    std::array<TextCapacity, 4> capacities{};
    const QrLevel levels[] = {QrLevel::L, QrLevel::M, QrLevel::Q, QrLevel::H};
    for (std::size_t k = 0; k < capacities.size(); ++k) {
        TextCapacity& c = capacities[k];
        c.level = levels[k];
        c.longest = LongestQrText(c.level, columns, rows);
        for (int v = kQrMinVersion; v <= kQrMaxVersion; ++v) {
            // Versions ascend, so the largest one that still gives kQrMinTiles tiles wins; if none
            // does, version keeps its initial value.
            if (QrTilesEachWay(columns, rows, v) >= kQrMinTiles) c.version = v;
        }
    }
    return capacities;
}
