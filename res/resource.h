/*
 * Plain numbers that dialogs, controls and resources are looked up by. Control ids must stay
 * distinct within a dialog, because CWnd::GetDlgItem is given nothing but the id.
 */
#pragma once

// Identifiers of the dialogs, controls, strings, icons and bitmaps.

#define IDOK 1
#define IDCANCEL 2

#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_MAIN 102
#define IDR_MAINFRAME 128
#define IDB_DETECT_PATTERN 129
#define IDB_DETECT_MASK 131

#define IDC_COVER_IMAGE 1000
#define IDC_WATERMARK 1001
#define IDC_EMBEDDING 1002
#define IDC_SAVE_AS 1003
#define IDC_COVER_HSCROLL 1004
#define IDC_COVER_VSCROLL 1005
#define IDC_MARK_HSCROLL 1006
#define IDC_MARK_VSCROLL 1007
#define IDC_COVER_VIEW 1008
#define IDC_MARK_VIEW 1009
#define IDC_HOMEPAGE_ICON 1010
#define IDC_DETECT 1011

#define IDM_ABOUTBOX 0x0010
