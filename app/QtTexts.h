#pragma once

// Qt's own texts in Japanese: Qt's catalogue, and the few texts Qt 6 asks for
// under names its catalogue does not have yet.

#include <QTranslator>

class QtTextsSupplement : public QTranslator {
public:
    // Looks the missing texts up in catalogue (Qt's loaded Japanese one),
    // where Qt 5 kept them.
    explicit QtTextsSupplement(const QTranslator& catalogue, QObject* parent = nullptr);

    QString translate(const char* context, const char* sourceText, const char* disambiguation = nullptr,
                      int n = -1) const override;
    bool isEmpty() const override { return false; }

private:
    const QTranslator& m_catalogue;
};
