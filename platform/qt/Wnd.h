#pragma once

// CWnd: a window of the dialog code, a thin handle on one Qt widget.

#include <memory>
#include <string>

#include "platform/qt/WinDefs.h"

class QWidget;
class CWnd;
class CDC;
class CDialog;
class CMenu;
class CScrollBar;
struct PAINTSTRUCT;

// One message as the dialog code sees it.
struct Message {
    UINT message = 0;
    WPARAM wParam = 0;  // WM_COMMAND: id | code << 16; WM_H/VSCROLL: the scroll code
    LPARAM lParam = 0;
    UINT pos = 0;             // WM_H/VSCROLL: the thumb position, not cut to 16 bits
    CWnd* source = nullptr;   // the control sending WM_COMMAND / WM_H/VSCROLL
};

// A message as taken from the queue, for PreTranslateMessage: wParam is the
// key code (13 Enter, 27 Escape) of key messages and the MK_ key state of
// mouse messages.
struct MSG {
    QWidget* hwnd = nullptr;  // the widget the event is for
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};

class CWnd {
public:
    CWnd() = default;
    virtual ~CWnd();
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    // Binds this object to an existing widget (the dialog does this for its controls).
    void Attach(QWidget* widget, CDialog* owner, int id);
    QWidget* GetSafeHwnd() const { return m_widget; }
    int GetDlgCtrlID() const { return m_id; }

    BOOL EnableWindow(BOOL enable = TRUE);  // returns TRUE when the window was disabled
    BOOL IsWindowEnabled() const;
    BOOL IsWindowVisible() const;
    BOOL IsIconic() const;
    void SetWindowText(const std::string& text);
    std::string GetWindowText() const;
    void SetFocus();

    CWnd* GetDlgItem(int id) const;
    // x, y relative to the parent's client area (the screen for a top-level
    // window, whose width and height are then its outer size).
    void MoveWindow(int x, int y, int width, int height, BOOL repaint = TRUE);
    void MoveWindow(const CRect& rect, BOOL repaint = TRUE);
    void GetClientRect(CRect* rect) const;
    void GetWindowRect(CRect* rect) const;  // in screen coordinates, outer size for a top-level window

    // The whole window when rect is null; erase asks the next paint bracket
    // to clear the panes' image areas to the dialog background first.
    void InvalidateRect(const CRect* rect, BOOL erase = TRUE);
    void Invalidate(BOOL erase = TRUE) { InvalidateRect(nullptr, erase); }
    void UpdateWindow();

    // A drawing context on the client area (a pane frame's backing image;
    // drawing elsewhere is dropped). One per window at a time: give it back
    // with ReleaseDC, which also schedules the window's repaint.
    CDC* GetDC();
    int ReleaseDC(CDC* dc);
    // A paint bracket on the window's dialog: opening it validates the
    // dialog and first carries out a pending erase.
    CDC* BeginPaint(PAINTSTRUCT* paint);
    void EndPaint(const PAINTSTRUCT* paint);

    // Handled by the window's message map, then by Default().
    virtual LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    // The default handling of the message being processed.
    LRESULT Default();

    // The window's own menu of system commands (Move, Close); created on first use.
    CMenu* GetSystemMenu(BOOL revert);
    // Opens the system menu at a global position; false when the window has none.
    bool TrackSystemMenu(int x, int y);

    // Default handlers the dialog code passes messages on to.
    void OnHScroll(UINT sbCode, UINT pos, CScrollBar* scrollBar);
    void OnVScroll(UINT sbCode, UINT pos, CScrollBar* scrollBar);
    void OnDestroy();

protected:
    // Runs the message through the message map; false when no entry handled it.
    virtual bool OnWndMsg(const Message& msg, LRESULT* result);
    // What Default() does for a message no handler took.
    virtual LRESULT DefWindowProc(const Message& msg);
    // Dispatches msg as the message being processed.
    LRESULT Dispatch(const Message& msg);

    QWidget* m_widget = nullptr;
    CDialog* m_owner = nullptr;  // the dialog holding this control
    int m_id = 0;

private:
    const Message* m_current = nullptr;
    std::unique_ptr<CDC> m_windowDC;
    std::unique_ptr<CMenu> m_systemMenu;
    friend class CDialog;
};
