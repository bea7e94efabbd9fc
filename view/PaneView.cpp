// The two image panes: painting, scroll bar set-up and scrolling.

#include <algorithm>

#include "app/WatermarkDlg.h"

namespace {

constexpr int kCoverPane = 256;
constexpr int kMarkPane = 64;
constexpr int kLineStep = 1;
constexpr int kPageStep = 10;

// The position a scroll code asks for, clamped to 0 .. max.
int ScrolledPosition(UINT sbCode, UINT thumb, int pos, int max) {
    int next = pos;
    switch (sbCode) {
    case SB_LINELEFT: next = pos - kLineStep; break;
    case SB_LINERIGHT: next = pos + kLineStep; break;
    case SB_PAGELEFT: next = pos - kPageStep; break;
    case SB_PAGERIGHT: next = pos + kPageStep; break;
    case SB_THUMBPOSITION:
    case SB_THUMBTRACK: next = static_cast<int>(std::min<UINT>(thumb, 0x7FFFFFFF)); break;
    case SB_LEFT: next = 0; break;
    case SB_RIGHT: next = max; break;
    default: break;  // SB_ENDSCROLL and others leave it
    }
    if (next < 0) next = 0;
    if (next > max) next = max;
    return next;
}

void SetUpBar(CScrollBar& bar, LONG extent, int paneSize) {
    if (extent > paneSize) {
        bar.SetScrollRange(0, extent - paneSize, TRUE);
        bar.SetScrollPos(0, TRUE);
        bar.EnableWindow(TRUE);
    } else {
        bar.SetScrollPos(0, TRUE);
        bar.EnableWindow(FALSE);
    }
}

}  // namespace

CWatermarkDlg::PaneParts CWatermarkDlg::PartsOf(Pane pane) {
    if (pane == Pane::Cover) return {m_coverView, m_cover, kCoverPane, m_coverHScroll, m_coverVScroll};
    return {m_markView, m_watermark, kMarkPane, m_markHScroll, m_markVScroll};
}

void CWatermarkDlg::OnPaint() {
    if (IsIconic()) {
        OnPaintIconic();
        return;
    }
    Default();
    if (m_cover.IsEmpty()) return;
    DrawPaneImage(Pane::Cover);
    if (m_detectCheck.SendMessage(BM_GETCHECK) != 0) DrawDetectOverlay();
    if (!m_watermark.IsEmpty()) DrawPaneImage(Pane::Watermark);
}

void CWatermarkDlg::DrawPaneImage(Pane pane) {
    const PaneParts parts = PartsOf(pane);
    CDC* frameDC = parts.frame.GetDC();
    PAINTSTRUCT paint;
    BeginPaint(&paint);
    CDC memoryDC;
    memoryDC.CreateCompatibleDC(frameDC);

    const LONG width = parts.slot.Width();
    const LONG height = parts.slot.Height();
    const int w = std::min<LONG>(width, parts.size);
    const int h = std::min<LONG>(height, parts.size);
    const int y0 = parts.vScroll.GetScrollPos();
    const int x0 = parts.hScroll.GetScrollPos();

    // Only the visible window is converted, fresh from the slot's rows, so a
    // pass costs as much as the pane, whatever the size of the image.
    CBitmap bitmap;
    if (w > 0 && h > 0 && !parts.slot.IsEmpty() &&
        bitmap.CreateDIBitmap(parts.slot.pInfo->bmiHeader, parts.slot.pBits.get(), CRect(x0, y0, x0 + w, y0 + h))) {
        CBitmap* previous = memoryDC.SelectObject(&bitmap);
        frameDC->BitBlt(1, 1, w, h, &memoryDC, 0, 0, SRCCOPY);
        memoryDC.SelectObject(previous);
    }
    EndPaint(&paint);

    bitmap.DeleteObject();
    memoryDC.DeleteDC();
    parts.frame.ReleaseDC(frameDC);
}

void CWatermarkDlg::SetUpPaneScrollBars(Pane pane, LONG width, LONG height) {
    const PaneParts parts = PartsOf(pane);
    SetUpBar(parts.hScroll, width, parts.size);
    SetUpBar(parts.vScroll, height, parts.size);
}

void CWatermarkDlg::OnHScroll(UINT nSBCode, UINT nPos, CScrollBar* pScrollBar) {
    const int pos = pScrollBar->GetScrollPos();
    // The bound comes from the image in the slot, not from the bar's range.
    const int max = pScrollBar == &m_coverHScroll ? m_cover.Width() - kCoverPane : m_watermark.Width() - kMarkPane;
    pScrollBar->SetScrollPos(ScrolledPosition(nSBCode, nPos, pos, max), TRUE);
    OnPaint();
    CWnd::OnHScroll(nSBCode, nPos, pScrollBar);
}

void CWatermarkDlg::OnVScroll(UINT nSBCode, UINT nPos, CScrollBar* pScrollBar) {
    const int pos = pScrollBar->GetScrollPos();
    const int max = pScrollBar == &m_coverVScroll ? m_cover.Height() - kCoverPane : m_watermark.Height() - kMarkPane;
    pScrollBar->SetScrollPos(ScrolledPosition(nSBCode, nPos, pos, max), TRUE);
    OnPaint();
    CWnd::OnVScroll(nSBCode, nPos, pScrollBar);
}
