// The window shell of the main dialog: system menu, icon, minimised painting
// and destruction.

#include <QMenu>
#include <QWidget>

#include "app/AboutDlg.h"
#include "app/DialogFont.h"
#include "app/WatermarkDlg.h"
#include "app/WindowShell.h"
#include "res/StringTable.h"

namespace {

// The templates' face is resolved before the first dialog is made.
[[maybe_unused]] const bool kDialogFontInstalled = (SetDialogFontResolver(&ResolveDialogFont), true);

}  // namespace

void AppendAboutBoxEntry(CMenu* systemMenu, const std::string& text) {
    if (!systemMenu || text.empty()) return;
    systemMenu->AppendMenu(MF_SEPARATOR);
    systemMenu->AppendMenu(MF_STRING, IDM_ABOUTBOX, text);
}

CPoint MinimisedIconOrigin(int clientWidth, int clientHeight, int iconWidth, int iconHeight) {
    return {(clientWidth - iconWidth + 1) / 2, (clientHeight - iconHeight + 1) / 2};
}

void CWatermarkDlg::SetUpSystemMenuAndIcon() {
    CMenu* systemMenu = GetSystemMenu(FALSE);
    AppendAboutBoxEntry(systemMenu, LoadResourceString(IDS_ABOUTBOX));
    // The menu is a window of its own: give it the dialog's Japanese font too.
    if (systemMenu && GetSafeHwnd()) systemMenu->GetQMenu()->setFont(GetSafeHwnd()->font());
    SendMessage(WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
}

void CWatermarkDlg::OnSysCommand(UINT nID, LPARAM) {
    // The low four bits of a system command are the system's own.
    if ((nID & 0xFFF0u) == IDM_ABOUTBOX) {
        CAboutDlg dlgAbout;
        dlgAbout.DoModal();
    } else {
        Default();
    }
}

void CWatermarkDlg::OnDestroy() {
    // No help viewer runs on Linux (the program opens no help), so there is none to tell we are leaving.
    CWnd::OnDestroy();
}

HCURSOR CWatermarkDlg::OnQueryDragIcon() { return m_hIcon; }

void CWatermarkDlg::OnPaintIconic() {
    CPaintDC dc(this);
    SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(&dc), 0);
    const int cxIcon = GetSystemMetrics(SM_CXICON);
    const int cyIcon = GetSystemMetrics(SM_CYICON);
    CRect rect;
    GetClientRect(&rect);
    const CPoint at = MinimisedIconOrigin(rect.Width(), rect.Height(), cxIcon, cyIcon);
    dc.DrawIcon(at.x, at.y, m_hIcon);
}
