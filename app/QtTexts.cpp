#include "app/QtTexts.h"

#include <cstring>

QtTextsSupplement::QtTextsSupplement(const QTranslator& catalogue, QObject* parent)
    : QTranslator(parent), m_catalogue(catalogue) {}

QString QtTextsSupplement::translate(const char* context, const char* sourceText, const char* disambiguation,
                                     int n) const {
    // Qt 6 names the chooser's file types ("Folder", "Drive", "Shortcut",
    // "Unknown") under the icon provider; the catalogue still has them, in the
    // same words, under the chooser.
    if (context != nullptr && std::strcmp(context, "QAbstractFileIconProvider") == 0)
        return m_catalogue.translate("QFileDialog", sourceText, disambiguation, n);
    return {};
}
