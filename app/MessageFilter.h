#pragma once

// What the main dialog's message filter reads from an event.

#include <QEvent>
#include <vector>

// The words (wParam) of the queued messages an event stands for: a key press
// or release stands for its key code (13 Enter, 27 Escape) and, pressed, also
// for the character it types; a mouse press, release, double click or move
// for the buttons held and the Shift and Ctrl keys (1 left, 2 right, 4 Shift,
// 8 Ctrl, 16 middle; so 13 is the left button with Shift and Ctrl). Other
// events stand for none.
std::vector<unsigned> MessageWords(const QEvent& event);

// Alt+Space, the context-menu key and Shift+F10 open the system menu.
bool IsSystemMenuKey(const QEvent& event);
