// The window shell of the main dialog: system menu, icon, minimised painting
// and destruction.

#include "app/WatermarkDlg.h"

void CWatermarkDlg::SetUpSystemMenuAndIcon() {}

void CWatermarkDlg::OnSysCommand(UINT, LPARAM) { Default(); }

void CWatermarkDlg::OnDestroy() { CWnd::OnDestroy(); }

HCURSOR CWatermarkDlg::OnQueryDragIcon() { return m_hIcon; }

void CWatermarkDlg::OnPaintIconic() { CPaintDC dc(this); }
