#include "app/WindowShell.h"

#include <QAction>
#include <QDir>
#include <QMenu>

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
