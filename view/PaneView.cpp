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
    if (w < 2 || h < 2) return;
    // Every line is a filled rectangle of whole pixels, which covers exactly
    // the device pixels of those pixels at any scale; a one-pixel pen would
    // straddle its pixel's edges there and smear into its neighbours.
    // The sunken edge, outside the client area: dark above and to the left.
    const QColor dark = palette().color(QPalette::Dark);
    const QColor light = palette().color(QPalette::Light);
    painter.fillRect(0, 0, w, 1, dark);
    painter.fillRect(0, 1, 1, h - 1, dark);
    painter.fillRect(1, h - 1, w - 1, 1, light);
    painter.fillRect(w - 1, 1, 1, h - 2, light);
    // The black line along the edge of the client area.
    const QRect client = ClientRect().translated(1, 1);
    if (client.isEmpty()) return;
    const QRect area = client.adjusted(1, 1, -1, -1);
    painter.fillRect(client.left(), client.top(), client.width(), 1, Qt::black);
    if (client.height() > 1) painter.fillRect(client.left(), client.bottom(), client.width(), 1, Qt::black);
    if (area.height() > 0) {
        painter.fillRect(client.left(), area.top(), 1, area.height(), Qt::black);
        if (client.width() > 1) painter.fillRect(client.right(), area.top(), 1, area.height(), Qt::black);
    }

    if (area.isEmpty()) return;
    QImage image(area.size(), QImage::Format_RGB888);
    image.fill(palette().color(QPalette::Window));
    if (m_painter) m_painter(image);
    painter.drawImage(area, image);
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
