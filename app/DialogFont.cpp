/*
 * Resolves the dialogs' font and scales template coordinates by it. ResolveDialogFont asks
 * ChooseDialogFontFamily for a substitute only when given the templates' face. Callers pass the
 * resulting font to DialogUnitsToPixels, so controls grow with whichever family was found.
 */
#include "app/DialogFont.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <algorithm>

namespace {

constexpr const char* kTemplateFace = "ＭＳ Ｐゴシック";

}  // namespace

const QStringList& DialogFontFallbacks() {
    // Proportional gothics first, as the templates' face is one; then the
    // fixed-pitch ones, whose glyphs are still right.
    static const QStringList families = {
        QStringLiteral("IPAPGothic"),         QStringLiteral("Noto Sans CJK JP"), QStringLiteral("VL PGothic"),
        QStringLiteral("TakaoPGothic"),       QStringLiteral("IPAexGothic"),      QStringLiteral("IPAGothic"),
        QStringLiteral("VL Gothic"),          QStringLiteral("TakaoGothic"),      QStringLiteral("Noto Sans JP"),
        QStringLiteral("Source Han Sans JP"),
    };
    return families;
}

QString ChooseDialogFontFamily(const QStringList& installed) {
    // The fallbacks are the outer loop, so their order decides, not that of the installed list;
    // the installed spelling is returned.
    for (const QString& family : DialogFontFallbacks()) {
        for (const QString& have : installed)
            if (have.compare(family, Qt::CaseInsensitive) == 0) return have;
    }
    return {};
}

QFont ResolveDialogFont(const std::string& face, int points) {
    QFont font;
    if (face == kTemplateFace) {
        const QString family = ChooseDialogFontFamily(QFontDatabase::families());
        if (family.isEmpty()) {
            font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
            font.setStyleHint(QFont::SansSerif);
        } else {
            font = QFont(family);
        }
    } else {
        font = QFont(QString::fromStdString(face));
    }
    font.setPointSize(points);
    return font;
}

QFont DialogFont() { return ResolveDialogFont(kTemplateFace, 9); }

QRect DialogUnitsToPixels(const QFont& font, int x, int y, int cx, int cy) {
    const QFontMetrics metrics(font);
    const int letters = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // The 52 letters' width over 26 is twice the average, so adding 1 and halving rounds it: 312
    // gives 12, then 6. At least 1 keeps rectangles from collapsing.
    const int baseX = std::max(1, (letters / 26 + 1) / 2);
    const int baseY = std::max(1, metrics.height());
    const int left = x * baseX / 4;
    const int top = y * baseY / 8;
    // Both edges are scaled before subtracting, so neighbours sharing an edge still meet. With
    // baseX 6, x 39 and cx 119 give 237 - 58 = 179, not 178.
    return QRect(left, top, (x + cx) * baseX / 4 - left, (y + cy) * baseY / 8 - top);
}
