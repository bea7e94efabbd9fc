// The Detect overlay over the cover pane.

#include "app/WatermarkDlg.h"
#include "view/DetectBitmaps.h"

namespace {

// The bitmaps are there before the first dialog paints.
[[maybe_unused]] const bool kDetectBitmapsRegistered = (RegisterDetectBitmaps(), true);

}  // namespace

void CWatermarkDlg::DrawDetectOverlay() {
    CDC* frameDC = m_coverView.GetDC();

    // Loaded afresh on every pass and released at its end.
    CBitmap mask;
    CBitmap pattern;
    const bool loaded = mask.LoadBitmap(IDB_DETECT_MASK) && pattern.LoadBitmap(IDB_DETECT_PATTERN);

    CDC memoryDC;
    memoryDC.CreateCompatibleDC(frameDC);
    CBitmap* previous = memoryDC.SelectObject(&mask);
    // Half an overlay would tint the cover: without both bitmaps this pass has none.
    if (loaded) {
        // Always the whole image area from (0, 0): the checkerboard is fixed
        // to the pane, whatever the cover's size and the scroll positions.
        frameDC->BitBlt(1, 1, kDetectBitmapSize, kDetectBitmapSize, &memoryDC, 0, 0, SRCAND);
        memoryDC.SelectObject(&pattern);
        frameDC->BitBlt(1, 1, kDetectBitmapSize, kDetectBitmapSize, &memoryDC, 0, 0, SRCPAINT);
    }

    memoryDC.SelectObject(previous);
    pattern.DeleteObject();
    mask.DeleteObject();
    memoryDC.DeleteDC();
    m_coverView.ReleaseDC(frameDC);
}

void CWatermarkDlg::OnDetect() {
    // Erase first, so clearing the tick also restores the background around a small cover.
    InvalidateRect(nullptr, TRUE);
    OnPaint();
}
