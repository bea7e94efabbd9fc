#pragma once

// A message map: a table of {message, command id, handler} entries of one
// dialog class, looked up in order. Commands match on their control id and
// the BN_CLICKED notification; other messages ignore the id.

#include <initializer_list>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/qt/Controls.h"
#include "platform/qt/Gdi.h"

template <class T>
struct MessageMapEntry {
    using Handler = std::variant<void (T::*)(),                          // WM_COMMAND, WM_PAINT, WM_DESTROY
                                 void (T::*)(UINT, LPARAM),              // WM_SYSCOMMAND
                                 void (T::*)(UINT, UINT, CScrollBar*),   // WM_HSCROLL, WM_VSCROLL
                                 HCURSOR (T::*)()>;                      // WM_QUERYDRAGICON
    UINT message;
    UINT id;  // control id for WM_COMMAND, 0 otherwise
    Handler handler;
};

template <class T>
class MessageMap {
public:
    MessageMap(std::initializer_list<MessageMapEntry<T>> entries) : m_entries(entries) {}

    // Calls the first matching handler; false when there is none.
    bool Dispatch(T& target, const Message& msg, LRESULT* result) const {
        for (const auto& entry : m_entries) {
            if (entry.message != msg.message) continue;
            if (msg.message == WM_COMMAND &&
                (entry.id != LOWORD(msg.wParam) || HIWORD(msg.wParam) != BN_CLICKED))
                continue;
            *result = 0;
            std::visit(
                [&](auto handler) {
                    using H = decltype(handler);
                    if constexpr (std::is_same_v<H, void (T::*)()>) {
                        (target.*handler)();
                    } else if constexpr (std::is_same_v<H, void (T::*)(UINT, LPARAM)>) {
                        (target.*handler)(static_cast<UINT>(msg.wParam), msg.lParam);
                    } else if constexpr (std::is_same_v<H, void (T::*)(UINT, UINT, CScrollBar*)>) {
                        (target.*handler)(static_cast<UINT>(msg.wParam), msg.pos,
                                          static_cast<CScrollBar*>(msg.source));
                    } else {
                        *result = reinterpret_cast<LRESULT>((target.*handler)());
                    }
                },
                entry.handler);
            return true;
        }
        return false;
    }

private:
    std::vector<MessageMapEntry<T>> m_entries;
};
