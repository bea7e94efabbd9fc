/*
 * Carries out the dialog code's window and control calls on the Qt widget that Attach bound to the
 * object. Most calls do nothing or return a neutral value while no widget is bound, and those for
 * one kind of control find it by a dynamic cast. A message runs from SendMessage through Dispatch
 * to the message map, and on to DefWindowProc when no entry takes it. For drawing, InvalidateRect
 * leaves an erase request with the dialog, BeginPaint has it carried out, and GetDC and ReleaseDC
 * enclose drawing into a pane's backing image.
 */
#include "platform/qt/Wnd.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QIcon>
#include <QLabel>
#include <QScreen>
#include <QWindow>

#include "platform/qt/Controls.h"
#include "platform/qt/Dialog.h"
#include "platform/qt/Gdi.h"
#include "platform/qt/Menu.h"
#include "platform/qt/Widgets_p.h"

namespace {

// The outer size of a top-level window is its client size plus a standard
// frame of 3 pixels on each side and a 19-pixel caption.
constexpr int kFrameSide = 3;
constexpr int kCaptionHeight = 19;

}  // namespace

int GetSystemMetrics(int index) {
    switch (index) {
    case SM_CXICON:
    case SM_CYICON: return 32;
    default: return 0;
    }
}

// Defined here because the header only declares CDC and CMenu, and the unique_ptr members need the
// complete types to delete them.
CWnd::~CWnd() = default;

// Stores bare pointers and takes no ownership: destroying this object leaves the widget alive.
void CWnd::Attach(QWidget* widget, CDialog* owner, int id) {
    m_widget = widget;
    m_owner = owner;
    m_id = id;
}

BOOL CWnd::EnableWindow(BOOL enable) {
    if (!m_widget) return FALSE;
    // Qt also reports a widget as disabled when a parent is, so the result can be TRUE for a
    // control that was not disabled itself.
    const BOOL wasDisabled = m_widget->isEnabled() ? FALSE : TRUE;
    m_widget->setEnabled(enable != FALSE);
    return wasDisabled;
}

BOOL CWnd::IsWindowEnabled() const { return m_widget && m_widget->isEnabled() ? TRUE : FALSE; }
BOOL CWnd::IsWindowVisible() const { return m_widget && m_widget->isVisible() ? TRUE : FALSE; }
// Asks the top-level window, so a control answers for the dialog it sits in.
BOOL CWnd::IsIconic() const { return m_widget && m_widget->window()->isMinimized() ? TRUE : FALSE; }

void CWnd::SetWindowText(const std::string& text) {
    if (!m_widget) return;
    const QString qtext = QString::fromStdString(text);
    // Buttons and labels show their text themselves; for other widgets the text is the window
    // title. GetWindowText makes the same choice, so the two must stay in step.
    if (auto* button = dynamic_cast<QAbstractButton*>(m_widget))
        button->setText(qtext);
    else if (auto* label = dynamic_cast<QLabel*>(m_widget))
        label->setText(qtext);
    else
        m_widget->setWindowTitle(qtext);
}

std::string CWnd::GetWindowText() const {
    if (!m_widget) return {};
    if (auto* button = dynamic_cast<QAbstractButton*>(m_widget)) return button->text().toStdString();
    if (auto* label = dynamic_cast<QLabel*>(m_widget)) return label->text().toStdString();
    return m_widget->windowTitle().toStdString();
}

void CWnd::SetFocus() {
    if (m_widget) m_widget->setFocus(Qt::OtherFocusReason);
}

CWnd* CWnd::GetDlgItem(int id) const {
    const CDialog* dialog = dynamic_cast<const CDialog*>(this);
    return dialog ? dialog->GetItem(id) : nullptr;
}

void CWnd::MoveWindow(int x, int y, int width, int height, BOOL repaint) {
    if (!m_widget) return;
    if (m_widget->isWindow()) {
        // Turns the outer size into the client size Qt wants: 206 x 125 becomes 200 x 100. The
        // clamp keeps a size smaller than the frame from going negative, and the fixed size also
        // stops the user from resizing the window.
        const int clientWidth = std::max(0, width - 2 * kFrameSide);
        const int clientHeight = std::max(0, height - 2 * kFrameSide - kCaptionHeight);
        m_widget->setFixedSize(clientWidth, clientHeight);
        m_widget->move(x, y);
    } else {
        m_widget->setGeometry(x, y, width, height);
    }
    if (repaint) m_widget->update();
}

void CWnd::MoveWindow(const CRect& rect, BOOL repaint) {
    MoveWindow(rect.left, rect.top, rect.Width(), rect.Height(), repaint);
}

void CWnd::GetClientRect(CRect* rect) const {
    if (!m_widget) {
        *rect = CRect();
        return;
    }
    int w = m_widget->width();
    int h = m_widget->height();
    if (dynamic_cast<PaneFrame*>(m_widget)) {  // the sunken edge lies outside the client area
        w = std::max(0, w - 2);
        h = std::max(0, h - 2);
    }
    *rect = CRect(0, 0, w, h);
}

void CWnd::GetWindowRect(CRect* rect) const {
    if (!m_widget) {
        *rect = CRect();
        return;
    }
    if (m_widget->isWindow()) {
        // The position is that of the outer frame, while the size adds the same nominal frame that
        // MoveWindow takes off. A size read here and passed back therefore leaves the client area
        // unchanged, whatever frame the desktop draws.
        const QPoint origin = m_widget->pos();
        *rect = CRect(origin.x(), origin.y(), origin.x() + m_widget->width() + 2 * kFrameSide,
                      origin.y() + m_widget->height() + 2 * kFrameSide + kCaptionHeight);
        return;
    }
    const QPoint origin = m_widget->mapToGlobal(QPoint(0, 0));
    *rect = CRect(origin.x(), origin.y(), origin.x() + m_widget->width(), origin.y() + m_widget->height());
}

// The rectangle is ignored and the whole widget is updated. The erase request goes to the dialog,
// which is this object itself or else the owner of the control.
void CWnd::InvalidateRect(const CRect*, BOOL erase) {
    if (!m_widget) return;
    CDialog* dialog = dynamic_cast<CDialog*>(this);
    if (!dialog) dialog = m_owner;
    if (erase && dialog) dialog->RequestErase();
    m_widget->update();
}

void CWnd::UpdateWindow() {
    // Paints at once, where update() only queues a paint for the event loop.
    if (m_widget) m_widget->repaint();
}

// The context object is created once and reused, so a second call before ReleaseDC resets and
// returns the same one.
CDC* CWnd::GetDC() {
    if (!m_windowDC) m_windowDC = std::make_unique<CDC>();
    CDC& dc = *m_windowDC;
    dc.m_memory = false;
    dc.m_selected = nullptr;
    dc.m_painter = nullptr;
    dc.m_window = m_widget;
    auto* frame = dynamic_cast<PaneFrame*>(m_widget);
    // Only a pane frame has an image to draw into; for other widgets the target stays null.
    dc.m_target = frame ? &frame->Surface() : nullptr;
    return &dc;
}

int CWnd::ReleaseDC(CDC* dc) {
    if (!dc || dc != m_windowDC.get()) return 0;
    // The repaint is scheduled before the pointers are cleared, since it needs the widget held in
    // the context.
    if (dc->m_window) dc->m_window->update();
    dc->m_target = nullptr;
    dc->m_window = nullptr;
    return 1;
}

CDC* CWnd::BeginPaint(PAINTSTRUCT* paint) {
    CDialog* dialog = dynamic_cast<CDialog*>(this);
    if (!dialog) dialog = m_owner;
    // Read before ValidateAndErase, which carries the request out, so that fErase reports the
    // state at the start of the bracket.
    const bool erase = dialog && dialog->ErasePending();
    if (dialog) dialog->ValidateAndErase();
    if (paint) {
        paint->hdc = nullptr;
        paint->fErase = erase ? TRUE : FALSE;
        GetClientRect(&paint->rcPaint);
    }
    // The bracket supplies no drawing context; drawing goes through GetDC.
    return nullptr;
}

void CWnd::EndPaint(const PAINTSTRUCT*) {}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    Message msg;
    msg.message = message;
    msg.wParam = wParam;
    msg.lParam = lParam;
    return Dispatch(msg);
}

LRESULT CWnd::Dispatch(const Message& msg) {
    // Handlers may send further messages while this one is being processed. Restoring the outer
    // message afterwards lets a later Default() in the outer handler act on its own message, and
    // not on a nested one that no longer exists.
    const Message* previous = m_current;
    m_current = &msg;
    LRESULT result = 0;
    if (!OnWndMsg(msg, &result)) result = DefWindowProc(msg);
    m_current = previous;
    return result;
}

// Valid inside a handler; outside a dispatch there is no message and the result is 0.
LRESULT CWnd::Default() { return m_current ? DefWindowProc(*m_current) : 0; }

bool CWnd::OnWndMsg(const Message&, LRESULT*) { return false; }
LRESULT CWnd::DefWindowProc(const Message& msg) {
    // WM_SETICON: lParam is the HICON; the window shows it in its title bar and the taskbar.
    if (msg.message == WM_SETICON && m_widget && m_widget->isWindow()) {
        // lParam carries a pointer, and null removes the icon. wParam is not looked at, so
        // ICON_SMALL and ICON_BIG set the same icon and the later call wins.
        const auto* icon = reinterpret_cast<HICON>(msg.lParam);
        m_widget->setWindowIcon(icon ? *icon : QIcon());
    }
    return 0;
}

// The argument is ignored, so entries added by a caller stay in the menu. The window owns the
// menu.
CMenu* CWnd::GetSystemMenu(BOOL) {
    if (!m_systemMenu) {
        m_systemMenu = std::make_unique<CMenu>(this);
        m_systemMenu->AppendMenu(MF_STRING, SC_MOVE, "移動(&M)");
        m_systemMenu->AppendMenu(MF_STRING, SC_CLOSE, "閉じる(&C)\tAlt+F4");
    }
    return m_systemMenu.get();
}

bool CWnd::TrackSystemMenu(int x, int y) {
    // Does not create the menu: until GetSystemMenu has been called once, there is nothing to
    // open.
    if (!m_systemMenu) return false;
    m_systemMenu->TrackPopupMenu(x, y);
    return true;
}

void CWnd::OnHScroll(UINT, UINT, CScrollBar*) {}
void CWnd::OnVScroll(UINT, UINT, CScrollBar*) {}
void CWnd::OnDestroy() {}

// Controls.

int CButton::GetCheck() const {
    auto* box = dynamic_cast<QCheckBox*>(m_widget);
    return box && box->isChecked() ? BST_CHECKED : BST_UNCHECKED;
}

void CButton::SetCheck(int check) {
    if (auto* box = dynamic_cast<QCheckBox*>(m_widget)) box->setChecked(check != BST_UNCHECKED);
}

// The two check messages are answered directly and do not pass through Dispatch; others take the
// usual route.
LRESULT CButton::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case BM_GETCHECK: return GetCheck();
    case BM_SETCHECK: SetCheck(static_cast<int>(wParam)); return 0;
    default: return CWnd::SendMessage(message, wParam, lParam);
    }
}

HICON CStatic::SetIcon(HICON icon) {
    auto* label = dynamic_cast<QLabel*>(m_widget);
    if (!label) return nullptr;
    if (icon) {
        // The icon is fitted to the shorter side, so a 40 x 32 label gets 32. A label without a
        // size yet also gets 32.
        const int side = std::min(label->width(), label->height());
        label->setPixmap(icon->pixmap(side > 0 ? side : 32));
    } else {
        label->clear();
    }
    // The previous icon is not reported; null comes back on success too.
    return nullptr;
}

const QImage* CStatic::ClientImage() const {
    auto* frame = dynamic_cast<PaneFrame*>(m_widget);
    return frame ? &frame->Surface() : nullptr;
}

void CStatic::ScrollWithWheel(CScrollBar& horizontal, CScrollBar& vertical) {
    if (auto* frame = dynamic_cast<PaneFrame*>(m_widget)) {
        frame->SetWheelBars(dynamic_cast<ScrollBarWidget*>(horizontal.GetSafeHwnd()),
                            dynamic_cast<ScrollBarWidget*>(vertical.GetSafeHwnd()));
    }
}

void CScrollBar::SetScrollRange(int minPos, int maxPos, BOOL redraw) {
    auto* bar = dynamic_cast<QScrollBar*>(m_widget);
    if (!bar) return;
    // A maximum below the minimum collapses the range to one position: (5, 2) becomes 5 to 5.
    bar->setRange(minPos, std::max(minPos, maxPos));
    if (redraw) bar->update();
}

void CScrollBar::GetScrollRange(int* minPos, int* maxPos) const {
    auto* bar = dynamic_cast<QScrollBar*>(m_widget);
    *minPos = bar ? bar->minimum() : 0;
    *maxPos = bar ? bar->maximum() : 0;
}

int CScrollBar::SetScrollPos(int pos, BOOL redraw) {
    auto* bar = dynamic_cast<QScrollBar*>(m_widget);
    if (!bar) return 0;
    const int previous = bar->value();
    bar->setValue(pos);
    // setValue clamps to the range, so the slider follows the stored value and not pos: with a
    // range of 0 to 10, a pos of 15 puts both at 10.
    bar->setSliderPosition(bar->value());
    if (redraw) bar->update();
    return previous;
}

int CScrollBar::GetScrollPos() const {
    auto* bar = dynamic_cast<QScrollBar*>(m_widget);
    return bar ? bar->value() : 0;
}

bool CScrollBar::IsVertical() const {
    auto* bar = dynamic_cast<QScrollBar*>(m_widget);
    return bar && bar->orientation() == Qt::Vertical;
}

void CScrollBar::SendScrollCode(UINT sbCode, UINT pos) {
    if (auto* bar = dynamic_cast<ScrollBarWidget*>(m_widget)) bar->Deliver(sbCode, pos);
}
