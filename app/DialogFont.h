#pragma once

// The dialogs' font. The templates name "ＭＳ Ｐゴシック" at 9 points, a face
// Linux does not have; it is resolved to an installed Japanese proportional
// gothic so that every Japanese text is drawn with real glyphs.

#include <QFont>
#include <QRect>
#include <QStringList>
#include <string>

// The families tried for the templates' face, best first.
const QStringList& DialogFontFallbacks();

// The first fallback among the installed families (compared without regard
// to case), or an empty string when none is installed.
QString ChooseDialogFontFamily(const QStringList& installed);

// The dialog font for a template's face and size; the default sans when no
// Japanese gothic is installed. A face other than the templates' is taken as it is.
QFont ResolveDialogFont(const std::string& face, int points);

// The font of both dialogs: the templates' face at 9 points.
QFont DialogFont();

// A rectangle in dialog units to pixels: a horizontal unit is a quarter of
// the font's average letter width, a vertical unit an eighth of its height.
QRect DialogUnitsToPixels(const QFont& font, int x, int y, int cx, int cy);
