#include "app/WindowShell.h"

#include <QAction>
#include <QDir>
#include <QWidget>
#include <QWindow>

#include "app/Texts.h"
#include "res/resource.h"

// The compiled-in icon lives in a static library: make sure it is linked and
// registered (outside any namespace, as Qt requires).
static void InitResources() {
    static const bool done = [] {
        Q_INIT_RESOURCE(dotveil);
        return true;
    }();
    (void)done;
}

WindowShell::WindowShell(QWidget* window) : QObject(window), m_window(window), m_menu(window) {
    // The window's own menu of system commands; Qt has none to add to.
    m_menu.addAction(QString::fromUtf8(texts::kMove))->setData(SC_MOVE);
    m_menu.addAction(QString::fromUtf8(texts::kClose))->setData(SC_CLOSE);
    // The menu is a window of its own: it takes the window's Japanese font too.
    m_menu.setAttribute(Qt::WA_WindowPropagation);
    connect(&m_menu, &QMenu::triggered, this, [this](QAction* entry) { emit systemCommand(entry->data().toUInt()); });
}

void WindowShell::SetIcon(const QIcon& icon) { m_window->setWindowIcon(icon); }

void WindowShell::OpenSystemMenu(QPoint globalPos) { m_menu.popup(globalPos); }

void WindowShell::DefaultCommand(unsigned nID) {
    // The low four bits of a system command are the system's own.
    switch (nID & 0xFFF0u) {
    case SC_CLOSE: m_window->close(); break;
    case SC_MOVE:
        if (m_window->windowHandle()) m_window->windowHandle()->startSystemMove();
        break;
    default: break;
    }
}

QIcon LoadAppIcon() {
    InitResources();
    QIcon icon;
    // Every picture in ":/icons/128/" is one size of IDR_MAINFRAME.
    const QDir sizes(QStringLiteral(":/icons/%1").arg(IDR_MAINFRAME));
    for (const QString& file : sizes.entryList(QDir::Files)) icon.addFile(sizes.filePath(file));
    return icon;
}

void AppendAboutBoxEntry(QMenu* systemMenu, const std::string& text) {
    if (!systemMenu || text.empty()) return;
    systemMenu->addSeparator();
    systemMenu->addAction(QString::fromStdString(text))->setData(IDM_ABOUTBOX);
}

QPoint MinimisedIconOrigin(int clientWidth, int clientHeight, int iconWidth, int iconHeight) {
    return {(clientWidth - iconWidth + 1) / 2, (clientHeight - iconHeight + 1) / 2};
}
