/*
 * Translates Qt events into the numbers the main dialog filters on.
 * CWatermarkDlg::PreTranslateMessage swallows an event if a word from MessageWords is 13 or 27,
 * and only then asks IsSystemMenuKey. Nothing is stored between calls.
 */
#include "app/MessageFilter.h"

#include <QKeyEvent>
#include <QMouseEvent>

namespace {

unsigned KeyCode(int key) {
    switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter: return 13;
    case Qt::Key_Escape: return 27;
    case Qt::Key_Tab:
    case Qt::Key_Backtab: return 9;
    case Qt::Key_Backspace: return 8;
    // Qt's codes for keys such as F1 lie far above 0x80 and become 0, which the filter lets
    // through.
    default: return key < 0x80 ? static_cast<unsigned>(key) : 0;  // letters and digits are their own codes
    }
}

unsigned KeyState(const QMouseEvent& event) {
    unsigned state = 0;
    // The bits add up: left, right and middle held with Ctrl make 1 + 2 + 8 + 16 = 27, the same
    // number as Escape.
    if (event.buttons() & Qt::LeftButton) state |= 0x01;
    if (event.buttons() & Qt::RightButton) state |= 0x02;
    if (event.modifiers() & Qt::ShiftModifier) state |= 0x04;
    if (event.modifiers() & Qt::ControlModifier) state |= 0x08;
    if (event.buttons() & Qt::MiddleButton) state |= 0x10;
    return state;
}

}  // namespace

std::vector<unsigned> MessageWords(const QEvent& event) {
    switch (event.type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
        const auto& key = static_cast<const QKeyEvent&>(event);
        std::vector<unsigned> words{KeyCode(key.key())};
        const QString text = key.text();
        // The typed character can differ from the key code: the A key gives 65, then 97 for "a".
        if (event.type() == QEvent::KeyPress && text.size() == 1) words.push_back(text.at(0).unicode());
        return words;
    }
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove: return {KeyState(static_cast<const QMouseEvent&>(event))};
    default: return {};
    }
}

bool IsSystemMenuKey(const QEvent& event) {
    if (event.type() != QEvent::KeyPress) return false;
    const auto& key = static_cast<const QKeyEvent&>(event);
    // The keypad flag only tells where a key sits, so it is dropped before the exact comparisons,
    // which refuse extra modifiers such as Ctrl+Alt+Space.
    const Qt::KeyboardModifiers modifiers = key.modifiers() & ~Qt::KeypadModifier;
    return (key.key() == Qt::Key_Space && modifiers == Qt::AltModifier) ||
           (key.key() == Qt::Key_Menu && modifiers == Qt::NoModifier) ||
           (key.key() == Qt::Key_F10 && modifiers == Qt::ShiftModifier);
}
