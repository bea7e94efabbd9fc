#pragma once

// Small rules of the main window's shell, apart so that they can be checked alone.

#include <string>

#include "platform/qt/Afx.h"

// Appends a separator and the about entry (IDM_ABOUTBOX) with text to the
// system menu; with no menu or an empty text nothing is appended.
void AppendAboutBoxEntry(CMenu* systemMenu, const std::string& text);

// Where the icon of a minimised window is drawn: centred in the client area,
// in signed division truncating toward zero (negative when the client is
// smaller than the icon).
CPoint MinimisedIconOrigin(int clientWidth, int clientHeight, int iconWidth, int iconHeight);
