// The Detect overlay over the cover pane.

#include "app/WatermarkDlg.h"

void CWatermarkDlg::DrawDetectOverlay() {}

void CWatermarkDlg::OnDetect() {
    // Erase first, so clearing the tick also restores the background around a small cover.
    InvalidateRect(nullptr, TRUE);
    OnPaint();
}
