/*
 * Turns a dialog template into a Qt window with one widget and one wrapper per item, runs it modal
 * or modeless, and feeds Qt input back as Windows-style messages. Creation builds the window, runs
 * OnInitDialog and then shows it, unless EndDialog was called meanwhile. Key and mouse events go
 * through a filter on the application to PreTranslateMessage; clicks, scroll codes, paints and
 * close requests become messages, with defaults in OnWndMsg and DefWindowProc. A non-null m_widget
 * means the window exists, and TearDown clears it. m_result and m_ended carry the outcome from
 * EndDialog to DoModal.
 */
#include "platform/qt/Dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QEventLoop>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <QWindow>

#include "platform/qt/Controls.h"
#include "platform/qt/Gdi.h"
#include "platform/qt/Menu.h"
#include "platform/qt/Seams.h"
#include "platform/qt/WinApp.h"
#include "platform/qt/Widgets_p.h"
#include "res/resource.h"

namespace {

QFont DefaultFontResolver(const std::string& face, int points) {
    QFont font(QString::fromStdString(face));
    font.setPointSize(points);
    return font;
}

DialogFontResolver g_fontResolver = &DefaultFontResolver;

// Keys without a mapping give 0. Tab and Backtab share one code, so only the Shift modifier tells
// them apart.
WPARAM VirtualKeyOf(int key) {
    switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter: return VK_RETURN;
    case Qt::Key_Escape: return VK_ESCAPE;
    case Qt::Key_Tab:
    case Qt::Key_Backtab: return 9;
    case Qt::Key_Backspace: return 8;
    case Qt::Key_Space: return 32;
    case Qt::Key_Left: return 0x25;
    case Qt::Key_Up: return 0x26;
    case Qt::Key_Right: return 0x27;
    case Qt::Key_Down: return 0x28;
    default: break;
    }
    // Qt numbers the function keys consecutively, so F5 gives VK_F1 + 4.
    if (key >= Qt::Key_F1 && key <= Qt::Key_F24) return VK_F1 + static_cast<WPARAM>(key - Qt::Key_F1);
    // For digits and capital letters the Qt code, the ASCII code and the virtual key are the same
    // number, so the key passes unchanged.
    if ((key >= Qt::Key_0 && key <= Qt::Key_9) || (key >= Qt::Key_A && key <= Qt::Key_Z))
        return static_cast<WPARAM>(key);
    return 0;
}

// buttons() is the set held after the event, so a release message no longer carries the bit of the
// button that went up.
WPARAM KeyStateOf(const QMouseEvent& event) {
    WPARAM state = 0;
    if (event.buttons() & Qt::LeftButton) state |= MK_LBUTTON;
    if (event.buttons() & Qt::RightButton) state |= MK_RBUTTON;
    if (event.buttons() & Qt::MiddleButton) state |= MK_MBUTTON;
    if (event.modifiers() & Qt::ShiftModifier) state |= MK_SHIFT;
    if (event.modifiers() & Qt::ControlModifier) state |= MK_CONTROL;
    return state;
}

UINT MouseMessageOf(const QMouseEvent& event) {
    const bool press = event.type() == QEvent::MouseButtonPress;
    const bool dbl = event.type() == QEvent::MouseButtonDblClick;
    // A move has no button of its own and would fall into the default case below as WM_LBUTTONUP,
    // so it is answered before the switch.
    if (event.type() == QEvent::MouseMove) return WM_MOUSEMOVE;
    switch (event.button()) {
    case Qt::RightButton: return dbl ? WM_RBUTTONDBLCLK : press ? WM_RBUTTONDOWN : WM_RBUTTONUP;
    case Qt::MiddleButton: return dbl ? WM_MBUTTONDBLCLK : press ? WM_MBUTTONDOWN : WM_MBUTTONUP;
    default: return dbl ? WM_LBUTTONDBLCLK : press ? WM_LBUTTONDOWN : WM_LBUTTONUP;
    }
}

}  // namespace

void SetDialogFontResolver(DialogFontResolver resolver) {
    // Null restores the default, so g_fontResolver can be called without a check. Windows that
    // already exist keep their font.
    g_fontResolver = resolver ? resolver : &DefaultFontResolver;
}

// Shows every input event for the dialog's window or its controls to the
// dialog's PreTranslateMessage first, as the queued message it stands for.
class DialogEventFilter : public QObject {
public:
    explicit DialogEventFilter(CDialog* dialog) : m_dialog(dialog) {}

    // The filter sits on the application and therefore sees events for every object in it. Only
    // widgets of this dialog's own window are taken up; isAncestorOf is false across window
    // borders, so a dialog opened on top of this one passes by. Returning true stops the event
    // before its widget gets it.
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* widget = qobject_cast<QWidget*>(watched);
        QWidget* window = m_dialog->GetSafeHwnd();
        if (!widget || !window || (widget != window && !window->isAncestorOf(widget))) return false;
        MSG msg;
        msg.hwnd = widget;
        switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::KeyRelease: {
            const auto* key = static_cast<QKeyEvent*>(event);
            msg.message = event->type() == QEvent::KeyPress ? WM_KEYDOWN : WM_KEYUP;
            msg.wParam = VirtualKeyOf(key->key());
            // lParam holds Qt's modifier flags, not the repeat count and scan code of Windows;
            // PreTranslateMessage converts them back.
            msg.lParam = static_cast<LPARAM>(key->modifiers().toInt());
            if (m_dialog->PreTranslateMessage(&msg)) return true;
            // The character the key press types, as its own message.
            const QString text = key->text();
            // Reached only when the key message was not swallowed. Text outside ASCII and texts of
            // several characters produce no WM_CHAR.
            if (event->type() == QEvent::KeyPress && text.size() == 1 && text.at(0).unicode() < 0x80) {
                MSG charMsg = msg;
                charMsg.message = WM_CHAR;
                charMsg.wParam = text.at(0).unicode();
                return m_dialog->PreTranslateMessage(&charMsg) != FALSE;
            }
            return false;
        }
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove: {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            msg.message = MouseMessageOf(*mouse);
            msg.wParam = KeyStateOf(*mouse);
            const QPoint p = mouse->position().toPoint();
            // Position within the widget, y in the high word and x in the low one. The mask keeps
            // a negative x, as in a drag past the left edge, from overwriting y: x = -1, y = 2
            // gives 0x0002FFFF.
            msg.lParam = static_cast<LPARAM>((static_cast<unsigned>(p.y()) << 16) | (static_cast<unsigned>(p.x()) & 0xFFFFu));
            return m_dialog->PreTranslateMessage(&msg) != FALSE;
        }
        default: return false;
        }
    }

private:
    // Not owned: the dialog owns this filter, and TearDown removes it.
    CDialog* m_dialog;
};

// Works the same for both directions of the exchange; m_bSaveAndValidate is not looked at.
void DDX_Control(CDataExchange* dx, int id, CWnd& control) {
    if (dx && dx->m_pDlgWnd) dx->m_pDlgWnd->Bind(id, control);
}

// m_template is a reference, so the template must outlive the dialog. No window is made until
// Create.
CDialog::CDialog(const DialogTemplate& dialogTemplate, CWnd* parent)
    : m_template(dialogTemplate), m_parent(parent) {}

// No WM_DESTROY is sent on this path; DestroyWindow is what sends it.
CDialog::~CDialog() { TearDown(); }

void CDialog::MapDialogRect(CRect* rect) const {
    // Base units from the average width of the letters and the height of the font.
    const QFont font = m_widget ? m_widget->font() : g_fontResolver(m_template.fontFace, m_template.fontPoints);
    const QFontMetrics metrics(font);
    const int letters = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // Mean width over the 52 letters, rounded: an advance of 364 gives 364 / 26 = 14, then (14 +
    // 1) / 2 = 7. The lower bound of 1 keeps sizes from collapsing to zero.
    const int baseX = std::max(1, (letters / 26 + 1) / 2);
    const int baseY = std::max(1, metrics.height());
    // A horizontal unit is a quarter of the base width, a vertical one an eighth of the height:
    // with baseX 7, 50 units become 87 pixels. Edges are scaled rather than sizes, so two items
    // that share an edge in the template still share it after truncation.
    rect->left = rect->left * baseX / 4;
    rect->right = rect->right * baseX / 4;
    rect->top = rect->top * baseY / 8;
    rect->bottom = rect->bottom * baseY / 8;
}

CWnd* CDialog::GetItem(int id) const {
    const auto it = m_items.find(id);
    return it == m_items.end() ? nullptr : it->second;
}

void CDialog::Bind(int id, CWnd& control) {
    CWnd* made = GetItem(id);
    // The first binding of an id wins. UpdateData may run DoDataExchange many times, and the
    // repeats must not attach again.
    if (!made || m_bound[id] || made == &control) return;
    control.Attach(made->GetSafeHwnd(), this, id);
    // From here GetItem returns the member. The wrapper made at creation stays in m_ownItems and
    // still refers to the same widget, which ValidateAndErase relies on.
    m_items[id] = &control;
    m_bound[id] = true;
}

void CDialog::CreateFromTemplate() {
    QWidget* parentWidget = m_parent ? m_parent->GetSafeHwnd() : nullptr;
    // Without a parent window the dialog is owned by the main window, unless the template asks for
    // its own taskbar entry or this dialog is itself the main window.
    if (!parentWidget && !m_template.ownTaskbarEntry && AfxGetApp() && AfxGetApp()->m_pMainWnd &&
        AfxGetApp()->m_pMainWnd != this)
        parentWidget = AfxGetApp()->m_pMainWnd->GetSafeHwnd();  // owned by the main window

    auto* window = new DialogWindow(this, parentWidget);
    // Font and Attach come before the first MapDialogRect, which measures the font of m_widget;
    // the pixel layout then fits the font that the controls inherit.
    window->setFont(g_fontResolver(m_template.fontFace, m_template.fontPoints));
    window->setWindowTitle(QString::fromStdString(m_template.caption));
    Attach(window, nullptr, static_cast<int>(m_template.id));

    CRect client(0, 0, m_template.cx, m_template.cy);
    MapDialogRect(&client);
    window->setFixedSize(client.Width(), client.Height());

    QWidget* previous = nullptr;
    for (const DialogItemTemplate& item : m_template.items) {
        CRect r(item.x, item.y, item.x + item.cx, item.y + item.cy);
        MapDialogRect(&r);
        const QString text = QString::fromStdString(item.text);
        QWidget* widget = nullptr;
        std::unique_ptr<CWnd> wrapper;
        switch (item.kind) {
        case ControlKind::PushButton:
        case ControlKind::DefPushButton: {
            auto* button = new QPushButton(text, window);
            // Keeps focus from turning a plain button into the default one; PreTranslateMessage
            // decides what Return presses.
            button->setAutoDefault(false);
            button->setDefault(item.kind == ControlKind::DefPushButton);
            const int id = item.id;
            // The id is copied because item is only the loop's reference. With window as context
            // the connection ends when the window is deleted.
            QObject::connect(button, &QPushButton::clicked, window, [this, id] { ControlCommand(id, BN_CLICKED); });
            widget = button;
            wrapper = std::make_unique<CButton>();
            break;
        }
        case ControlKind::AutoCheckBox: {
            auto* box = new QCheckBox(text, window);
            const int id = item.id;
            // clicked is not emitted by setChecked, so a state set from code raises no command.
            QObject::connect(box, &QCheckBox::clicked, window, [this, id] { ControlCommand(id, BN_CLICKED); });
            widget = box;
            wrapper = std::make_unique<CButton>();
            break;
        }
        case ControlKind::BlackFrame:
            widget = new PaneFrame(window);
            wrapper = std::make_unique<CStatic>();
            break;
        case ControlKind::HScrollBar:
        case ControlKind::VScrollBar:
            widget = new ScrollBarWidget(item.kind == ControlKind::HScrollBar ? Qt::Horizontal : Qt::Vertical, this,
                                         item.id, window);
            wrapper = std::make_unique<CScrollBar>();
            break;
        case ControlKind::Text: {
            auto* label = new QLabel(text, window);
            // Otherwise Qt would guess, and a text that looks like markup would be rendered as
            // rich text.
            label->setTextFormat(Qt::PlainText);
            widget = label;
            wrapper = std::make_unique<CStatic>();
            break;
        }
        case ControlKind::Icon: {
            auto* label = new IconLabel(this, item.id, (item.style & SS_NOTIFY) != 0, window);
            widget = label;
            wrapper = std::make_unique<CStatic>();
            break;
        }
        }
        widget->setGeometry(r.left, r.top, r.Width(), r.Height());
        widget->setEnabled((item.style & WS_DISABLED) == 0);
        // Buttons and check boxes without WS_TABSTOP still take focus on a click, but not by the
        // tab key. Icons keep the policy that IconLabel gives them; the remaining kinds take no
        // focus.
        if (item.kind == ControlKind::PushButton || item.kind == ControlKind::DefPushButton ||
            item.kind == ControlKind::AutoCheckBox)
            widget->setFocusPolicy((item.style & WS_TABSTOP) ? Qt::StrongFocus : Qt::ClickFocus);
        else if (item.kind != ControlKind::Icon)
            widget->setFocusPolicy(Qt::NoFocus);
        // Links each focusable widget to the one before it, so the tab order follows the order of
        // the template's items.
        if (previous && widget->focusPolicy() != Qt::NoFocus) QWidget::setTabOrder(previous, widget);
        if (widget->focusPolicy() != Qt::NoFocus) previous = widget;
        // Must follow setGeometry and precede SetIcon, which draws at the size of the attached
        // control.
        wrapper->Attach(widget, this, item.id);
        if (item.kind == ControlKind::Icon && item.iconId != 0)
            static_cast<CStatic*>(wrapper.get())->SetIcon(LoadIcon(item.iconId));
        // Items with id -1 cannot be looked up or bound, yet their wrappers live on in m_ownItems.
        // The raw pointer stays valid after the move, since only ownership changes hands.
        if (item.id != -1) m_items[item.id] = wrapper.get();
        m_ownItems.push_back(std::move(wrapper));
    }
    m_filter = std::make_unique<DialogEventFilter>(this);
    qApp->installEventFilter(m_filter.get());
}

// Returns false, changing nothing, when the window already exists.
bool CDialog::Create(bool modal) {
    if (m_widget) return false;
    // Reset before OnInitDialog runs, so that an EndDialog called from there is still seen below
    // and by DoModal.
    m_ended = false;
    m_erasePending = true;
    CreateFromTemplate();
    // Has to precede show(): Qt ignores a change of modality on a visible window.
    if (modal) m_widget->setWindowModality(Qt::ApplicationModal);
    // A FALSE from OnInitDialog means it has placed the focus itself.
    if (OnInitDialog()) {
        // The first control that takes the tab key gets the focus.
        for (const DialogItemTemplate& item : m_template.items) {
            CWnd* control = GetItem(item.id);
            if ((item.style & WS_TABSTOP) && control && control->IsWindowEnabled()) {
                control->SetFocus();
                break;
            }
        }
    }
    if (!m_ended) m_widget->show();
    return true;
}

BOOL CDialog::CreateModeless() { return Create(false) ? TRUE : FALSE; }

// Returns -1 when the dialog already has a window. If OnInitDialog ended the dialog, the loop is
// skipped and the result it set is returned.
INT_PTR CDialog::DoModal() {
    if (!Create(true)) return -1;
    if (!m_ended) {
        m_widget->activateWindow();
        if (const auto& shown = seams::DialogShown()) {
            // Runs once the loop below handles events, and is dropped if the window goes first.
            // The dialog may have ended by then, hence the second check.
            QTimer::singleShot(0, m_widget, [this, shown] {
                if (!m_ended) shown(*this);
            });
        }
        QEventLoop loop;
        // Set only while the loop runs; this is how EndDialog reaches it.
        m_loopRunning = &loop;
        loop.exec(QEventLoop::DialogExec);
        m_loopRunning = nullptr;
    }
    // m_result is not touched by the teardown, so it can be read after the window is gone.
    DestroyWindow();
    return m_result;
}

// Stores the result, stops a running loop and hides the window without destroying it, so the
// handler that called it still has its controls. DoModal destroys the window afterwards; a
// modeless dialog needs its own DestroyWindow call.
void CDialog::EndDialog(int result) {
    m_result = result;
    m_ended = true;
    if (m_loopRunning) m_loopRunning->exit(result);
    if (m_widget) m_widget->hide();
}

void CDialog::DestroyWindow() {
    if (!m_widget) return;
    // Sent while the widgets and bindings still exist, so that a handler can read the controls a
    // last time.
    SendMessage(WM_DESTROY);
    TearDown();
}

// The order matters. The filter goes first, so that events of dying widgets no longer reach
// PreTranslateMessage. The controls are then detached, because bound members outlive the window
// and would keep pointers to deleted widgets. m_widget is cleared before the delete, so code
// called during it finds no window. Deleting the window deletes its child widgets too.
void CDialog::TearDown() {
    if (m_filter) {
        qApp->removeEventFilter(m_filter.get());
        m_filter.reset();
    }
    if (!m_widget) return;
    QWidget* window = m_widget;
    for (auto& entry : m_items) entry.second->Attach(nullptr, nullptr, entry.first);
    m_items.clear();
    m_bound.clear();
    m_ownItems.clear();
    m_systemMenu.reset();
    m_widget = nullptr;
    delete window;
}

BOOL CDialog::OnInitDialog() {
    // Runs DoDataExchange, which binds the members; an override has to call this before it uses
    // them.
    UpdateData(FALSE);
    return TRUE;
}

BOOL CDialog::UpdateData(BOOL saveAndValidate) {
    // The flag merely travels along in the exchange object, and the return value is TRUE whatever
    // DoDataExchange does.
    CDataExchange dx(this, saveAndValidate);
    DoDataExchange(&dx);
    return TRUE;
}

void CDialog::DoDataExchange(CDataExchange*) {}

void CDialog::OnOK() { EndDialog(IDOK); }
void CDialog::OnCancel() { EndDialog(IDCANCEL); }

BOOL CDialog::PreTranslateMessage(MSG* msg) {
    // Everything but a key press goes on to its widget, including WM_CHAR and mouse messages.
    if (msg->message != WM_KEYDOWN) return FALSE;
    const auto modifiers = Qt::KeyboardModifiers::fromInt(static_cast<Qt::KeyboardModifiers::Int>(msg->lParam));
    switch (msg->wParam) {
    case VK_RETURN: {
        // The focused push button, else the default button.
        int id = IDOK;
        // Check boxes are not QPushButtons, so Return on one of them leaves id at IDOK.
        for (const auto& [itemId, control] : m_items) {
            auto* button = dynamic_cast<QPushButton*>(control->GetSafeHwnd());
            if (button && button->hasFocus()) id = itemId;
        }
        CWnd* target = GetItem(id);
        // A disabled target gets no command, but the key is still swallowed. With no IDOK item at
        // all the command is sent anyway.
        if (!target || target->IsWindowEnabled()) SendMessage(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED));
        return TRUE;
    }
    case VK_ESCAPE:
        // Needs no Cancel button in the template, nor an enabled one.
        SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED));
        return TRUE;
    case VK_F1:
        if (AfxGetApp()) AfxGetApp()->OnCmdMsg(ID_HELP);
        return TRUE;
    // Alt+Space opens the system menu at the top-left corner of the client area. A plain space
    // must pass, because the focused button uses it as a click.
    case 32:
        if (modifiers & Qt::AltModifier) {
            const QPoint corner = m_widget->mapToGlobal(QPoint(0, 0));
            return TrackSystemMenu(corner.x(), corner.y()) ? TRUE : FALSE;
        }
        return FALSE;
    default: return FALSE;
    }
}

bool CDialog::OnWndMsg(const Message& msg, LRESULT* result) {
    *result = 0;
    switch (msg.message) {
    case WM_COMMAND:
        // The control id is in the low word and the notification code in the high word; clicks are
        // the only notifications answered here.
        if (HIWORD(msg.wParam) != BN_CLICKED) return false;
        if (LOWORD(msg.wParam) == IDOK) {
            OnOK();
            return true;
        }
        if (LOWORD(msg.wParam) == IDCANCEL) {
            OnCancel();
            return true;
        }
        return false;
    // Closing the window thus counts as cancelling, and an override of OnCancel sees both.
    case WM_CLOSE: OnCancel(); return true;
    default: return false;
    }
}

LRESULT CDialog::DefWindowProc(const Message& msg) {
    switch (msg.message) {
    case WM_PAINT: ValidateAndErase(); return 0;
    case WM_SETICON: return CWnd::DefWindowProc(msg);
    case WM_SYSCOMMAND:
        // Windows reserves the low four bits of a system command, so they are masked off: 0xF012
        // is still SC_MOVE, 0xF010.
        switch (static_cast<UINT>(msg.wParam) & 0xFFF0u) {
        // Second step of the close button's path: CloseRequested sends SC_CLOSE, this sends
        // WM_CLOSE, and OnWndMsg calls OnCancel.
        case SC_CLOSE: SendMessage(WM_CLOSE); return 0;
        case SC_MOVE:
            // Hands the drag over to the window system. windowHandle() is null until a native
            // window has been created.
            if (m_widget && m_widget->windowHandle()) m_widget->windowHandle()->startSystemMove();
            return 0;
        default: return 0;
        }
    default: return 0;
    }
}

void CDialog::RequestErase() {
    m_erasePending = true;
    if (m_widget) m_widget->update();
}

// Erases the frames once per RequestErase. A repaint without a request, as after being uncovered,
// leaves what was drawn in them.
void CDialog::ValidateAndErase() {
    if (!m_erasePending || !m_widget) return;
    m_erasePending = false;
    // Goes through the creation wrappers, not m_items, so frames with id -1 are reached as well.
    for (const auto& wrapper : m_ownItems)
        if (auto* frame = dynamic_cast<PaneFrame*>(wrapper->GetSafeHwnd())) frame->Erase();
}

void CDialog::ControlCommand(int id, UINT code) {
    Message msg;
    msg.message = WM_COMMAND;
    msg.wParam = MAKEWPARAM(static_cast<WORD>(id), static_cast<WORD>(code));
    msg.source = GetItem(id);
    Dispatch(msg);
}

void CDialog::ControlScroll(CScrollBar* bar, UINT sbCode, UINT pos) {
    Message msg;
    msg.message = bar->IsVertical() ? WM_VSCROLL : WM_HSCROLL;
    msg.wParam = sbCode;
    // The position has a field of its own rather than the high word of wParam, so it is not cut to
    // 16 bits.
    msg.pos = pos;
    msg.source = bar;
    Dispatch(msg);
}

void CDialog::CloseRequested() { SendMessage(WM_SYSCOMMAND, SC_CLOSE); }

// The painter is available through CurrentPainter only while WM_PAINT is handled. The previous one
// is put back, so a nested paint does not take it from the outer one.
void CDialog::PaintRequested(QPainter* painter) {
    QPainter* previous = m_painter;
    m_painter = painter;
    SendMessage(WM_PAINT);
    m_painter = previous;
}
