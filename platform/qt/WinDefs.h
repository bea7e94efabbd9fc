/*
 * Gives the dialog code plain integers and two small structs to work with, so messages, styles and
 * flags can be passed and compared without a native window system behind them. The word helpers
 * pack and unpack the two 16-bit halves of a wParam, and the key, button and scroll codes are
 * values that travel in messages. The one function left without a body here is defined in
 * platform/qt/Wnd.cpp.
 */
#pragma once

// Handle-free names for the messages, codes and flags that the dialog code is
// written against. Values follow the usual numbering so that a wParam of 13 or
// 27 means what the message filter expects.

#include <cstdint>

#include "image/BitmapRecords.h"

using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using INT_PTR = std::intptr_t;

// Keeps bits 0 to 15. For a WM_COMMAND wParam of 0x000103F3 this gives 0x03F3, the id 1011, and
// HIWORD gives the code 1.
constexpr WORD LOWORD(WPARAM v) { return static_cast<WORD>(v & 0xFFFFu); }
constexpr WORD HIWORD(WPARAM v) { return static_cast<WORD>((v >> 16) & 0xFFFFu); }
// The high word is widened before the shift, so a value of 0x8000 or more does not run into the
// sign bit of an int.
constexpr WPARAM MAKEWPARAM(WORD lo, WORD hi) { return static_cast<WPARAM>(lo) | (static_cast<WPARAM>(hi) << 16); }

// Window messages.
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_PAINT = 0x000F;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_ICONERASEBKGND = 0x0027;
inline constexpr UINT WM_QUERYDRAGICON = 0x0037;
inline constexpr UINT WM_SETICON = 0x0080;
inline constexpr UINT WM_KEYDOWN = 0x0100;
inline constexpr UINT WM_KEYUP = 0x0101;
inline constexpr UINT WM_CHAR = 0x0102;
inline constexpr UINT WM_COMMAND = 0x0111;
inline constexpr UINT WM_SYSCOMMAND = 0x0112;
inline constexpr UINT WM_HSCROLL = 0x0114;
inline constexpr UINT WM_VSCROLL = 0x0115;
inline constexpr UINT WM_MOUSEMOVE = 0x0200;
inline constexpr UINT WM_LBUTTONDOWN = 0x0201;
inline constexpr UINT WM_LBUTTONUP = 0x0202;
inline constexpr UINT WM_LBUTTONDBLCLK = 0x0203;
inline constexpr UINT WM_RBUTTONDOWN = 0x0204;
inline constexpr UINT WM_RBUTTONUP = 0x0205;
inline constexpr UINT WM_RBUTTONDBLCLK = 0x0206;
inline constexpr UINT WM_MBUTTONDOWN = 0x0207;
inline constexpr UINT WM_MBUTTONUP = 0x0208;
inline constexpr UINT WM_MBUTTONDBLCLK = 0x0209;

// Button messages and notifications.
inline constexpr UINT BM_GETCHECK = 0x00F0;
inline constexpr UINT BM_SETCHECK = 0x00F1;
inline constexpr UINT BN_CLICKED = 0;
inline constexpr int BST_UNCHECKED = 0;
inline constexpr int BST_CHECKED = 1;

// WM_SETICON
inline constexpr WPARAM ICON_SMALL = 0;
inline constexpr WPARAM ICON_BIG = 1;

// Key codes carried by key messages.
inline constexpr WPARAM VK_RETURN = 13;
inline constexpr WPARAM VK_ESCAPE = 27;
inline constexpr WPARAM VK_F1 = 0x70;

// Key state carried by mouse messages.
inline constexpr WPARAM MK_LBUTTON = 0x0001;
// Key states are single bits and combine by OR: the left button held with Control is 0x0009. Test
// them with &, not with ==.
inline constexpr WPARAM MK_RBUTTON = 0x0002;
inline constexpr WPARAM MK_SHIFT = 0x0004;
inline constexpr WPARAM MK_CONTROL = 0x0008;
inline constexpr WPARAM MK_MBUTTON = 0x0010;

// Scroll codes of WM_HSCROLL / WM_VSCROLL.
inline constexpr UINT SB_LINELEFT = 0;
// The horizontal and vertical names share one number, so a switch can list only one of each pair;
// the message tells the direction.
inline constexpr UINT SB_LINEUP = 0;
inline constexpr UINT SB_LINERIGHT = 1;
inline constexpr UINT SB_LINEDOWN = 1;
inline constexpr UINT SB_PAGELEFT = 2;
inline constexpr UINT SB_PAGEUP = 2;
inline constexpr UINT SB_PAGERIGHT = 3;
inline constexpr UINT SB_PAGEDOWN = 3;
inline constexpr UINT SB_THUMBPOSITION = 4;
inline constexpr UINT SB_THUMBTRACK = 5;
inline constexpr UINT SB_LEFT = 6;
inline constexpr UINT SB_TOP = 6;
inline constexpr UINT SB_RIGHT = 7;
inline constexpr UINT SB_BOTTOM = 7;
inline constexpr UINT SB_ENDSCROLL = 8;

// Standard system commands.
inline constexpr UINT SC_MOVE = 0xF010;
inline constexpr UINT SC_CLOSE = 0xF060;

// Window and control styles used by the dialog templates.
inline constexpr DWORD WS_TABSTOP = 0x00010000;
inline constexpr DWORD WS_GROUP = 0x00020000;
inline constexpr DWORD WS_DISABLED = 0x08000000;
inline constexpr DWORD SS_NOTIFY = 0x00000100;
inline constexpr DWORD SS_NOPREFIX = 0x00000080;
inline constexpr DWORD SS_SUNKEN = 0x00001000;

// Message box flags and results.
inline constexpr UINT MB_OK = 0x00000000;
inline constexpr UINT MB_OKCANCEL = 0x00000001;
inline constexpr UINT MB_YESNO = 0x00000004;
inline constexpr UINT MB_ICONERROR = 0x00000010;
inline constexpr UINT MB_ICONQUESTION = 0x00000020;
inline constexpr UINT MB_ICONWARNING = 0x00000030;
inline constexpr UINT MB_ICONINFORMATION = 0x00000040;
// The icon is a number within these four bits, not a set of flags: the warning value 0x30 contains
// the bits of both error (0x10) and question (0x20). Mask first, then compare for equality.
inline constexpr UINT MB_ICONMASK = 0x000000F0;
// Flags of 0x24 split into type 4 (yes and no) and icon 0x20 (question).
inline constexpr UINT MB_TYPEMASK = 0x0000000F;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// File chooser flags.
inline constexpr DWORD OFN_OVERWRITEPROMPT = 0x00000002;
inline constexpr DWORD OFN_HIDEREADONLY = 0x00000004;

// Raster operations of BitBlt.
inline constexpr DWORD SRCCOPY = 0x00CC0020;
inline constexpr DWORD SRCPAINT = 0x00EE0086;
inline constexpr DWORD SRCAND = 0x008800C6;

// GetSystemMetrics
inline constexpr int SM_CXICON = 11;
inline constexpr int SM_CYICON = 12;
int GetSystemMetrics(int index);

struct CPoint {
    int x = 0;
    int y = 0;
};

// The right and bottom edges lie just outside the area: (10, 20, 110, 70) is 100 wide and 50 high.
// Nothing orders the edges, so swapped ones give a negative size.
struct CRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    CRect() = default;
    CRect(int l, int t, int r, int b) : left(l), top(t), right(r), bottom(b) {}
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    // Compares the four edges, so two empty rectangles at different places are not equal.
    bool operator==(const CRect&) const = default;
};
