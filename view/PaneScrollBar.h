#pragma once

// A pane's scroll bar. It moves only when its owner sets the position: every
// user action (arrows, page clicks, the thumb, the wheel, the bar's own
// context menu) arrives as scrolled() with its scroll code, and the owner
// decides the new position.

#include <QScrollBar>

// The scroll codes, with the thumb position for the two thumb codes.
enum ScrollCode : unsigned {
    SB_LINEUP = 0,
    SB_LINELEFT = 0,
    SB_LINEDOWN = 1,
    SB_LINERIGHT = 1,
    SB_PAGEUP = 2,
    SB_PAGELEFT = 2,
    SB_PAGEDOWN = 3,
    SB_PAGERIGHT = 3,
    SB_THUMBPOSITION = 4,
    SB_THUMBTRACK = 5,
    SB_TOP = 6,
    SB_LEFT = 6,
    SB_BOTTOM = 7,
    SB_RIGHT = 7,
    SB_ENDSCROLL = 8,
};

class PaneScrollBar : public QScrollBar {
    Q_OBJECT

public:
    PaneScrollBar(Qt::Orientation orientation, QWidget* parent);

    // The range is 0 .. max; the position is kept within it.
    void SetScrollRange(int max);
    void SetScrollPos(int pos);
    int GetScrollPos() const { return value(); }

    // A page step per notch of 120, then the end of the scroll; fine wheels
    // and touchpads go by line steps, ten to a notch, adding up until they
    // make a whole one.
    void ScrollByWheel(int angleDelta);

signals:
    void scrolled(unsigned code, unsigned pos);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void OnAction(int action);
    // The position "Scroll here" asks for at a point of the bar.
    int PositionAt(QPoint point) const;

    bool m_pressed = false;
    int m_wheelRemainder = 0;
};
