#pragma once

// An image pane: a frame with a sunken edge and a one-pixel black line
// around its image area. Each paint composes the image area afresh, filled
// with the window background, through the painter its owner gives, and shows
// it at client pixel (1, 1), inside the line. The frame knows nothing of the
// images; the wheel over it turns the bars it is given.

#include <QImage>
#include <QPointer>
#include <QWidget>
#include <functional>

class PaneScrollBar;

class PaneView : public QWidget {
public:
    explicit PaneView(QWidget* parent);

    // Draws into the image area, an RGB image of the client area less the
    // black line (pixel (0, 0) is client pixel (1, 1)).
    using Painter = std::function<void(QImage& area)>;
    void SetPainter(Painter painter) { m_painter = std::move(painter); }

    // The wheel scrolls vertically; Shift, a sideways wheel, or a picture
    // that is only wider than the pane scroll horizontally.
    void SetWheelBars(PaneScrollBar* horizontal, PaneScrollBar* vertical);

    // The client area inside the sunken edge.
    QRect ClientRect() const { return QRect(0, 0, std::max(0, width() - 2), std::max(0, height() - 2)); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    Painter m_painter;
    QPointer<PaneScrollBar> m_horizontalBar;
    QPointer<PaneScrollBar> m_verticalBar;
};
