#pragma once

// Small rules of the main window's shell, apart so that they can be checked alone.

#include <QIcon>
#include <QPoint>
#include <string>

class QMenu;

// The application icon IDR_MAINFRAME in every size drawn for it.
QIcon LoadAppIcon();

// Appends a separator and the about entry (IDM_ABOUTBOX) with text to the
// system menu; with no menu or an empty text nothing is appended.
void AppendAboutBoxEntry(QMenu* systemMenu, const std::string& text);

// Where the icon of a minimised window is drawn: centred in the client area,
// in signed division truncating toward zero (negative when the client is
// smaller than the icon).
QPoint MinimisedIconOrigin(int clientWidth, int clientHeight, int iconWidth, int iconHeight);
