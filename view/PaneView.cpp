/*
 * Paints a pane from the outside in: sunken edge, black line, then an image area composed off
 * screen by the owner's painter. Wheel turns are handed to one of two scroll bars, which the pane
 * neither owns nor moves itself. The bars are held as QPointers, so one that is destroyed simply
 * reads as null.
 */
#include "view/PaneView.h"

#include <QPainter>
#include <QWheelEvent>

#include "view/PaneScrollBar.h"

// Qt then skips erasing the background, so paintEvent has to cover the whole widget.
PaneView::PaneView(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_OpaquePaintEvent); }

void PaneView::SetWheelBars(PaneScrollBar* horizontal, PaneScrollBar* vertical) {
    m_horizontalBar = horizontal;
    m_verticalBar = vertical;
}

void PaneView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Whole-pixel scaling only: each image pixel stays one solid block.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    const int w = width();
    const int h = height();
    // The sunken edge, outside the client area.
    painter.setPen(palette().color(QPalette::Dark));
    painter.drawLine(0, 0, w - 1, 0);
    painter.drawLine(0, 0, 0, h - 1);
    painter.setPen(palette().color(QPalette::Light));
    painter.drawLine(1, h - 1, w - 1, h - 1);
    painter.drawLine(w - 1, 1, w - 1, h - 1);
    // The black line along the edge of the client area.
    const QRect client = ClientRect().translated(1, 1);
    if (client.isEmpty()) return;
    painter.setPen(Qt::black);
    // A one-pixel pen draws a rectangle one pixel wider and higher than its size, hence the -1.
    painter.drawRect(client.adjusted(0, 0, -1, -1));

    if (client.width() <= 2 || client.height() <= 2) return;
    // A widget 260 wide has a client area of 258 and an image area of 256.
    QImage area(client.width() - 2, client.height() - 2, QImage::Format_RGB888);
    area.fill(palette().color(QPalette::Window));
    if (m_painter) m_painter(area);
    painter.drawImage(client.topLeft() + QPoint(1, 1), area);
}

void PaneView::wheelEvent(QWheelEvent* event) {
    const QPoint delta = event->angleDelta();
    const bool sideways = (event->modifiers() & Qt::ShiftModifier) != 0 || (delta.y() == 0 && delta.x() != 0);
    PaneScrollBar* bar = sideways ? m_horizontalBar.data() : m_verticalBar.data();
    // A plain wheel falls back to the horizontal bar when the vertical one cannot scroll; a
    // sideways turn has no such fallback.
    if ((bar == nullptr || !bar->isEnabled()) && !sideways) bar = m_horizontalBar.data();
    if (bar == nullptr || !bar->isEnabled()) {
        // An ignored wheel event goes on to the parent widget.
        event->ignore();
        return;
    }
    bar->ScrollByWheel(delta.y() != 0 ? delta.y() : delta.x());
    event->accept();
}
