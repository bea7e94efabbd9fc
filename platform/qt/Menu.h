#pragma once

// Menus of system commands: a Qt menu whose entries send WM_SYSCOMMAND with
// their id to the window that owns the menu.

#include <memory>
#include <string>

#include "platform/qt/WinDefs.h"

class QMenu;
class CWnd;

inline constexpr UINT MF_STRING = 0x0000;
inline constexpr UINT MF_SEPARATOR = 0x0800;

class CMenu {
public:
    explicit CMenu(CWnd* owner);
    ~CMenu();
    CMenu(const CMenu&) = delete;
    CMenu& operator=(const CMenu&) = delete;

    // text is UTF-8; '&' marks the mnemonic.
    BOOL AppendMenu(UINT flags, UINT id = 0, const std::string& text = {});
    int GetMenuItemCount() const;
    UINT GetMenuItemID(int pos) const;  // 0 for a separator
    std::string GetMenuString(int pos) const;
    // Shows the menu at a global position; a chosen entry sends its command.
    void TrackPopupMenu(int x, int y);
    QMenu* GetQMenu() const { return m_menu.get(); }

private:
    CWnd* m_owner;
    std::unique_ptr<QMenu> m_menu;
};
