// The window shell of the main dialog: system menu, icon, minimised painting
// and destruction.

#include <QAction>
#include <QContextMenuEvent>
#include <QPainter>
#include <QWindow>

#include "app/AboutDlg.h"
#include "app/Texts.h"
#include "app/WatermarkDlg.h"
#include "app/WindowShell.h"
#include "res/resource.h"

void CWatermarkDlg::SetUpSystemMenuAndIcon() {
    // The window's own menu of system commands; Qt has none to add to.
    m_systemMenu.addAction(QString::fromUtf8(texts::kMove))->setData(SC_MOVE);
    m_systemMenu.addAction(QString::fromUtf8(texts::kClose))->setData(SC_CLOSE);
    AppendAboutBoxEntry(&m_systemMenu, texts::LoadString(IDS_ABOUTBOX));
    // The menu is a window of its own: give it the dialog's Japanese font too.
    m_systemMenu.setFont(font());
    connect(&m_systemMenu, &QMenu::triggered, this, [this](QAction* entry) { OnSysCommand(entry->data().toUInt()); });
    setWindowIcon(m_hIcon);
}

void CWatermarkDlg::OpenSystemMenu(QPoint globalPos) { m_systemMenu.popup(globalPos); }

void CWatermarkDlg::contextMenuEvent(QContextMenuEvent* event) {
    // From the keyboard (the context-menu key, Shift+F10) wherever the
    // focus is; with the mouse anywhere but on a control, the panes included.
    QWidget* under = childAt(event->pos());
    if (event->reason() == QContextMenuEvent::Keyboard) {
        OpenSystemMenu(mapToGlobal(QPoint(0, 0)));
    } else if (under == nullptr || under == &m_coverView || under == &m_markView) {
        OpenSystemMenu(event->globalPos());
    } else {
        event->ignore();
        return;
    }
    event->accept();
}

void CWatermarkDlg::OnSysCommand(unsigned nID) {
    // The low four bits of a system command are the system's own.
    if ((nID & 0xFFF0u) == IDM_ABOUTBOX) {
        CAboutDlg dlgAbout(this);
        dlgAbout.exec();
        return;
    }
    switch (nID & 0xFFF0u) {
    case SC_CLOSE: close(); break;
    case SC_MOVE:
        if (windowHandle()) windowHandle()->startSystemMove();
        break;
    default: break;
    }
}

void CWatermarkDlg::OnDestroy() {
    // No help viewer runs here (the program opens no help), so there is none to tell we are leaving.
}

void CWatermarkDlg::paintEvent(QPaintEvent*) {
    // The panes paint themselves; a minimised window shows the icon, centred.
    if (!IsIconic()) return;
    QPainter painter(this);
    constexpr int kIconSide = 32;
    painter.drawPixmap(MinimisedIconOrigin(width(), height(), kIconSide, kIconSide),
                       m_hIcon.pixmap(kIconSide, kIconSide));
}
