#pragma once

// Modal message boxes with the application's title as caption.

#include <string>

#include "platform/qt/WinDefs.h"

// text is UTF-8; flags: MB_OK etc. with an MB_ICON* value. Returns the button (IDOK ...).
int AfxMessageBox(const std::string& text, UINT flags = MB_OK);
