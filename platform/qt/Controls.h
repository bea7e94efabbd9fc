#pragma once

// The control classes of the dialogs: buttons and check boxes, static frames,
// texts and icons, and scroll bars.

#include <QImage>

#include "platform/qt/Wnd.h"

class QIcon;
using HICON = const QIcon*;

class CButton : public CWnd {
public:
    int GetCheck() const;  // BST_CHECKED or BST_UNCHECKED; always unchecked for a push button
    void SetCheck(int check);
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) override;
};

class CStatic : public CWnd {
public:
    // Icon statics: shows the icon at the control's size. Returns null (the previous icon is not kept).
    HICON SetIcon(HICON icon);

    // Black frames: the backing image of the client area, which GetDC draws
    // into and the frame shows inside its sunken edge. Pixel (0, 0) is the
    // top-left pixel inside the edge, on the frame's black line.
    const QImage* ClientImage() const;
    // Black frames: the mouse wheel over the frame turns these bars.
    void ScrollWithWheel(CScrollBar& horizontal, CScrollBar& vertical);
};

class CScrollBar : public CWnd {
public:
    void SetScrollRange(int minPos, int maxPos, BOOL redraw = TRUE);
    void GetScrollRange(int* minPos, int* maxPos) const;
    int SetScrollPos(int pos, BOOL redraw = TRUE);  // returns the previous position
    int GetScrollPos() const;
    bool IsVertical() const;

    // Delivers a scroll code to the owning dialog as the bar itself would
    // (the Qt bar's actions arrive here too).
    void SendScrollCode(UINT sbCode, UINT pos = 0);
};
