#pragma once

// The Qt widgets behind the dialog code's windows (private to the platform layer).

#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QScrollBar>

class CDialog;

// The dialog's top-level window. It never ends itself on Enter or Escape:
// keys go through the dialog's message filter, and closing asks the dialog.
class DialogWindow : public QDialog {
public:
    DialogWindow(CDialog* owner, QWidget* parent);
    CDialog* Owner() const { return m_owner; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

public:
    void reject() override {}
    void accept() override {}

private:
    CDialog* m_owner;
};

// A black frame with a sunken edge. It keeps a backing image of its client
// area (the frame less the one-pixel edge), whose outermost pixels are the
// black line; drawing contexts draw into the image and the frame shows it.
class ScrollBarWidget;

class PaneFrame : public QWidget {
public:
    explicit PaneFrame(QWidget* parent);
    QImage& Surface() { return m_surface; }
    // Back to the dialog background inside the black line.
    void Erase();
    // The bars that the mouse wheel over the frame turns.
    void SetWheelBars(ScrollBarWidget* horizontal, ScrollBarWidget* vertical);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    QImage m_surface;
    QPointer<ScrollBarWidget> m_horizontalBar;
    QPointer<ScrollBarWidget> m_verticalBar;
};

// A scroll bar that moves only when the dialog sets its position: each user
// action arrives at the dialog as a scroll code.
class ScrollBarWidget : public QScrollBar {
public:
    ScrollBarWidget(Qt::Orientation orientation, CDialog* owner, int id, QWidget* parent);
    void Deliver(unsigned sbCode, unsigned pos);
    // Three line steps per notch, then the end of the scroll; fine-grained
    // wheels and touchpads add up until they make a whole step.
    void DeliverWheel(int angleDelta);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    void OnAction(int action);
    CDialog* m_owner;
    int m_id;
    bool m_pressed = false;
    int m_wheelRemainder = 0;
};

// An icon static; with notify, a click is a command.
class IconLabel : public QLabel {
public:
    IconLabel(CDialog* owner, int id, bool notify, QWidget* parent);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    CDialog* m_owner;
    int m_id;
    bool m_notify;
};
