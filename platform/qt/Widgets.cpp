/*
 * Qt widgets that pass user input on to the CDialog owning them, which decides what happens.
 * Closing, painting, icon clicks and scroll actions become calls on that dialog in place of Qt's
 * default behaviour. PaneFrame keeps a backing image for others to draw into, shows it inside a
 * one-pixel border, and hands wheel turns to one of two scroll bars. ScrollBarWidget reports
 * movements as Windows scroll codes and holds its own position until the dialog sets a new one.
 */
#include "platform/qt/Widgets_p.h"

#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QWheelEvent>

#include "platform/qt/Controls.h"
#include "platform/qt/Dialog.h"

DialogWindow::DialogWindow(CDialog* owner, QWidget* parent) : QDialog(parent), m_owner(owner) {
    // CustomizeWindowHint switches off the default decorations, so only the title, system menu and
    // close button named here are requested.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setSizeGripEnabled(false);
}

void DialogWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The painter lives on this stack frame, so the dialog may use it only until the call returns.
    m_owner->PaintRequested(&painter);
}

void DialogWindow::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
        // QDialog would press the default button or reject; the dialog's own
        // keyboard handling (PreTranslateMessage) decides instead.
        QWidget::keyPressEvent(event);
        break;
    default:
        QDialog::keyPressEvent(event);
    }
}

void DialogWindow::closeEvent(QCloseEvent* event) {
    // Refusing the event keeps Qt from closing the window itself; it stays open unless the dialog
    // decides to end.
    event->ignore();
    m_owner->CloseRequested();
}

void DialogWindow::contextMenuEvent(QContextMenuEvent* event) {
    // The system menu is tried only over bare dialog background. Over a child control, or when no
    // menu is shown, the event is left for others.
    if (childAt(event->pos()) == nullptr && m_owner->TrackSystemMenu(event->globalPos().x(), event->globalPos().y()))
        event->accept();
    else
        event->ignore();
}

PaneFrame::PaneFrame(QWidget* parent) : QWidget(parent) {
    // Qt no longer clears the background first, so paintEvent has to cover the whole widget with
    // border and image.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void PaneFrame::Erase() {
    if (m_surface.isNull()) return;
    const QColor background = parentWidget() ? parentWidget()->palette().color(QPalette::Window)
                                             : palette().color(QPalette::Window);
    m_surface.fill(background);
    QPainter painter(&m_surface);
    painter.setPen(Qt::black);
    // A one-pixel outline reaches one pixel past the given size, hence the - 1. It is part of the
    // image, so later drawing can cover it.
    painter.drawRect(0, 0, m_surface.width() - 1, m_surface.height() - 1);
    update();
}

void PaneFrame::resizeEvent(QResizeEvent*) {
    // Leaves room for the border: a widget of 100 x 80 gets an image of 98 x 78.
    const int w = std::max(0, width() - 2);
    const int h = std::max(0, height() - 2);
    // The same size keeps the picture. Any other size starts from a blank image, and the content
    // has to be drawn again.
    if (m_surface.width() == w && m_surface.height() == h) return;
    m_surface = QImage(w, h, QImage::Format_RGB32);
    Erase();
}

void PaneFrame::SetWheelBars(ScrollBarWidget* horizontal, ScrollBarWidget* vertical) {
    m_horizontalBar = horizontal;
    m_verticalBar = vertical;
}

void PaneFrame::wheelEvent(QWheelEvent* event) {
    // The wheel scrolls the picture vertically; Shift, a sideways wheel, or a
    // picture that is only wider than the pane scroll it horizontally.
    const QPoint delta = event->angleDelta();
    const bool sideways = (event->modifiers() & Qt::ShiftModifier) != 0 || (delta.y() == 0 && delta.x() != 0);
    ScrollBarWidget* bar = sideways ? m_horizontalBar.data() : m_verticalBar.data();
    // Only a plain vertical turn falls back to the other bar. A sideways turn with no usable
    // horizontal bar is ignored and can pass to the parent.
    if ((bar == nullptr || !bar->isEnabled()) && !sideways) bar = m_horizontalBar.data();
    if (bar == nullptr || !bar->isEnabled()) {
        event->ignore();
        return;
    }
    // The vertical amount wins when there is one, so Shift with an ordinary wheel drives the
    // horizontal bar.
    bar->DeliverWheel(delta.y() != 0 ? delta.y() : delta.x());
    event->accept();
}

void PaneFrame::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Whole-pixel scaling only: each image pixel stays one solid block.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    const int w = width();
    const int h = height();
    painter.setPen(palette().color(QPalette::Dark));
    // Dark top and left edges with light bottom and right ones make the pane look sunken.
    painter.drawLine(0, 0, w - 1, 0);
    painter.drawLine(0, 0, 0, h - 1);
    painter.setPen(palette().color(QPalette::Light));
    painter.drawLine(1, h - 1, w - 1, h - 1);
    painter.drawLine(w - 1, 1, w - 1, h - 1);
    if (!m_surface.isNull()) painter.drawImage(QRect(1, 1, m_surface.width(), m_surface.height()), m_surface);
}

ScrollBarWidget::ScrollBarWidget(Qt::Orientation orientation, CDialog* owner, int id, QWidget* parent)
    : QScrollBar(orientation, parent), m_owner(owner), m_id(id) {
    setFocusPolicy(Qt::NoFocus);
    // An empty range leaves nothing to scroll until the dialog sets a real one.
    setRange(0, 0);
    setSingleStep(1);
    setPageStep(10);
    connect(this, &QAbstractSlider::actionTriggered, this, [this](int action) { OnAction(action); });
}

void ScrollBarWidget::Deliver(unsigned sbCode, unsigned pos) {
    // Looked up by id on each call; if the dialog has no such scroll bar, the message is dropped.
    auto* bar = dynamic_cast<CScrollBar*>(m_owner->GetItem(m_id));
    if (bar) m_owner->ControlScroll(bar, sbCode, pos);
}

void ScrollBarWidget::OnAction(int action) {
    // Qt has already moved the slider position but not yet the value. With the value at 20 and a
    // drag to 35, this reads 35, the position goes back to 20, and the dialog receives
    // SB_THUMBTRACK with 35. The reset comes before Deliver so that a position set by the dialog
    // stands.
    const int requested = sliderPosition();
    // The bar moves only when the dialog sets the position.
    setSliderPosition(value());
    switch (action) {
    case SliderSingleStepSub: Deliver(SB_LINELEFT, 0); break;
    case SliderSingleStepAdd: Deliver(SB_LINERIGHT, 0); break;
    case SliderPageStepSub: Deliver(SB_PAGELEFT, 0); break;
    case SliderPageStepAdd: Deliver(SB_PAGERIGHT, 0); break;
    case SliderToMinimum: Deliver(SB_LEFT, 0); break;
    case SliderToMaximum: Deliver(SB_RIGHT, 0); break;
    case SliderMove: Deliver(SB_THUMBTRACK, static_cast<unsigned>(std::max(0, requested))); break;
    default: break;
    }
}

void ScrollBarWidget::mousePressEvent(QMouseEvent* event) {
    m_pressed = event->button() == Qt::LeftButton;
    QScrollBar::mousePressEvent(event);
}

void ScrollBarWidget::mouseReleaseEvent(QMouseEvent* event) {
    // Read before the base class handles the release, because that clears the slider's pressed
    // state.
    const bool thumb = isSliderDown();
    const int pos = sliderPosition();
    QScrollBar::mouseReleaseEvent(event);
    if (m_pressed && event->button() == Qt::LeftButton) {
        m_pressed = false;
        // Dropping the thumb reports its final position and then the end of scrolling; releasing
        // an arrow or the trough sends only the latter.
        if (thumb) Deliver(SB_THUMBPOSITION, static_cast<unsigned>(std::max(0, pos)));
        Deliver(SB_ENDSCROLL, 0);
    }
}

void ScrollBarWidget::wheelEvent(QWheelEvent* event) {
    const QPoint delta = event->angleDelta();
    DeliverWheel(delta.y() != 0 ? delta.y() : delta.x());
    event->accept();
}

void ScrollBarWidget::DeliverWheel(int angleDelta) {
    // One notch is 120; three lines a notch, so a line is 40.
    constexpr int kPerLine = 40;
    m_wheelRemainder += angleDelta;
    const int lines = m_wheelRemainder / kPerLine;
    // Keeps the part below one line for the next event: three turns of 15 add up to 45, which
    // sends one line and leaves 5. Division rounds towards zero, so -30 sends nothing and stays at
    // -30.
    m_wheelRemainder -= lines * kPerLine;
    for (int i = 0; i < std::abs(lines); ++i) Deliver(lines > 0 ? SB_LINEUP : SB_LINEDOWN, 0);
    if (lines != 0) Deliver(SB_ENDSCROLL, 0);
}

IconLabel::IconLabel(CDialog* owner, int id, bool notify, QWidget* parent)
    : QLabel(parent), m_owner(owner), m_id(id), m_notify(notify) {
    if (notify) setCursor(Qt::PointingHandCursor);
}

void IconLabel::mouseReleaseEvent(QMouseEvent* event) {
    // Releasing the button outside the label sends no command, so a click can be abandoned by
    // dragging away.
    if (m_notify && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        m_owner->ControlCommand(m_id, BN_CLICKED);
    else
        QLabel::mouseReleaseEvent(event);
}
