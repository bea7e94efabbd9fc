/*
 * Turns user input on the bar into scroll codes and leaves the position to the owner. Arrows, page
 * clicks and thumb drags come through Qt's actionTriggered into OnAction, while the wheel and the
 * context menu emit their codes directly. The owner answers scrolled() by calling SetScrollPos. A
 * mouse gesture, a wheel turn that made a step and a menu choice each finish with SB_ENDSCROLL.
 */
#include "view/PaneScrollBar.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QWheelEvent>
#include <cstdlib>

PaneScrollBar::PaneScrollBar(Qt::Orientation orientation, QWidget* parent) : QScrollBar(orientation, parent) {
    // Using the bar leaves the keyboard focus where it was.
    setFocusPolicy(Qt::NoFocus);
    setRange(0, 0);
    setSingleStep(1);
    setPageStep(10);
    // Qt emits this after moving the slider position but before taking it over as the value, which
    // is what lets OnAction undo the move.
    connect(this, &QAbstractSlider::actionTriggered, this, &PaneScrollBar::OnAction);
}

// A negative max, as from a picture smaller than its pane, becomes the empty range 0 .. 0.
// Shrinking the range also pulls the current value inside it.
void PaneScrollBar::SetScrollRange(int max) { setRange(0, std::max(0, max)); }

void PaneScrollBar::SetScrollPos(int pos) {
    setValue(pos);
    // Uses value() rather than pos, because setValue may have clamped it.
    setSliderPosition(value());
}

void PaneScrollBar::OnAction(int action) {
    // Must be read before the reset below. With the value at 40 and the thumb dragged to 55, this
    // keeps 55 for SB_THUMBTRACK while the bar goes back to 40.
    const int requested = sliderPosition();
    // Qt would move the thumb now; the owner sets the position instead.
    setSliderPosition(value());
    // The horizontal codes equal their vertical twins, so one switch serves both orientations.
    switch (action) {
    case SliderSingleStepSub: emit scrolled(SB_LINELEFT, 0); break;
    case SliderSingleStepAdd: emit scrolled(SB_LINERIGHT, 0); break;
    case SliderPageStepSub: emit scrolled(SB_PAGELEFT, 0); break;
    case SliderPageStepAdd: emit scrolled(SB_PAGERIGHT, 0); break;
    case SliderToMinimum: emit scrolled(SB_LEFT, 0); break;
    case SliderToMaximum: emit scrolled(SB_RIGHT, 0); break;
    case SliderMove: emit scrolled(SB_THUMBTRACK, static_cast<unsigned>(std::max(0, requested))); break;
    default: break;
    }
}

void PaneScrollBar::mousePressEvent(QMouseEvent* event) {
    m_pressed = event->button() == Qt::LeftButton;
    QScrollBar::mousePressEvent(event);
}

void PaneScrollBar::mouseReleaseEvent(QMouseEvent* event) {
    // Both are read first, because the base handler lets go of the thumb.
    const bool thumb = isSliderDown();
    const int pos = sliderPosition();
    QScrollBar::mouseReleaseEvent(event);
    if (m_pressed && event->button() == Qt::LeftButton) {
        m_pressed = false;
        // Only a released thumb has a final position to report; after an arrow or page click just
        // the end code follows.
        if (thumb) emit scrolled(SB_THUMBPOSITION, static_cast<unsigned>(std::max(0, pos)));
        emit scrolled(SB_ENDSCROLL, 0);
    }
}

void PaneScrollBar::wheelEvent(QWheelEvent* event) {
    const QPoint delta = event->angleDelta();
    ScrollByWheel(delta.y() != 0 ? delta.y() : delta.x());
    event->accept();
}

void PaneScrollBar::ScrollByWheel(int angleDelta) {
    // A notch (120) is a page; what a fine wheel or a touchpad gives below
    // that goes by lines, a page's worth of them per notch.
    constexpr int kPerPage = 120;
    constexpr int kPerLine = kPerPage / 10;
    // A turn of 150 gives one page, then two lines of 12 from the remaining 30, and carries 6 to
    // the next event. Division truncates toward zero, so negative turns behave the same way.
    m_wheelRemainder += angleDelta;
    const int pages = m_wheelRemainder / kPerPage;
    m_wheelRemainder -= pages * kPerPage;
    const int lines = m_wheelRemainder / kPerLine;
    m_wheelRemainder -= lines * kPerLine;
    // One signal per step, so the owner handles the wheel like repeated clicks. A positive angle
    // scrolls up.
    for (int i = 0; i < std::abs(pages); ++i) emit scrolled(pages > 0 ? SB_PAGEUP : SB_PAGEDOWN, 0);
    for (int i = 0; i < std::abs(lines); ++i) emit scrolled(lines > 0 ? SB_LINEUP : SB_LINEDOWN, 0);
    if (pages != 0 || lines != 0) emit scrolled(SB_ENDSCROLL, 0);
}

int PaneScrollBar::PositionAt(QPoint point) const {
    QStyleOptionSlider option;
    initStyleOption(&option);
    const QRect groove = style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarGroove, this);
    const QRect slider = style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this);
    const bool horizontal = orientation() == Qt::Horizontal;
    const int length = horizontal ? slider.width() : slider.height();
    const int start = horizontal ? groove.x() : groove.y();
    // The distance the thumb's leading edge can travel. A groove of 0 .. 99 with a thumb of 20
    // gives 80; a click at 50 puts the edge at 40, the middle of the range.
    const int span = (horizontal ? groove.right() : groove.bottom()) - length + 1 - start;
    // The thumb is centred on the point.
    const int at = (horizontal ? point.x() : point.y()) - length / 2 - start;
    // Points beyond either end yield the minimum or maximum.
    return QStyle::sliderValueFromPosition(minimum(), maximum(), at, span, option.upsideDown);
}

void PaneScrollBar::contextMenuEvent(QContextMenuEvent* event) {
    // Qt's own menu, in Qt's words, but each entry sends its scroll code
    // instead of moving the bar behind the owner's back.
    const bool horizontal = orientation() == Qt::Horizontal;
    QMenu menu(this);
    QAction* here = menu.addAction(QScrollBar::tr("Scroll here"));
    menu.addSeparator();
    QAction* top = menu.addAction(horizontal ? QScrollBar::tr("Left edge") : QScrollBar::tr("Top"));
    QAction* bottom = menu.addAction(horizontal ? QScrollBar::tr("Right edge") : QScrollBar::tr("Bottom"));
    menu.addSeparator();
    QAction* pageUp = menu.addAction(horizontal ? QScrollBar::tr("Page left") : QScrollBar::tr("Page up"));
    QAction* pageDown = menu.addAction(horizontal ? QScrollBar::tr("Page right") : QScrollBar::tr("Page down"));
    menu.addSeparator();
    QAction* lineUp = menu.addAction(horizontal ? QScrollBar::tr("Scroll left") : QScrollBar::tr("Scroll up"));
    QAction* lineDown = menu.addAction(horizontal ? QScrollBar::tr("Scroll right") : QScrollBar::tr("Scroll down"));
    const QPoint at = event->pos();
    QAction* chosen = menu.exec(event->globalPos());
    // A dismissed menu sends nothing, not even the end code.
    if (chosen == nullptr) return;
    // The point is where the menu was opened, not where the entry was clicked.
    if (chosen == here) emit scrolled(SB_THUMBPOSITION, static_cast<unsigned>(std::max(0, PositionAt(at))));
    if (chosen == top) emit scrolled(SB_TOP, 0);
    if (chosen == bottom) emit scrolled(SB_BOTTOM, 0);
    if (chosen == pageUp) emit scrolled(SB_PAGEUP, 0);
    if (chosen == pageDown) emit scrolled(SB_PAGEDOWN, 0);
    if (chosen == lineUp) emit scrolled(SB_LINEUP, 0);
    if (chosen == lineDown) emit scrolled(SB_LINEDOWN, 0);
    emit scrolled(SB_ENDSCROLL, 0);
}
