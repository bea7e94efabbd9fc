// Message boxes, menus, the web browser, the test seams and the application object.

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QGridLayout>
#include <QMenu>
#include <QMessageBox>
#include <QUrl>
#include <algorithm>
#include <cstdio>

#include "Version.h"
#include "platform/qt/Menu.h"
#include "platform/qt/MessageBox.h"
#include "platform/qt/Seams.h"
#include "platform/qt/Shell.h"
#include "platform/qt/WinApp.h"
#include "platform/qt/Wnd.h"
#include "res/resource.h"

// Seams.

namespace seams {
namespace {
// The slots start out empty. AfxMessageBox and ShellOpenUrl look at theirs on each call, so a new
// handler takes effect from the next call.
FileChooserHandler g_fileChooser;
MessageBoxHandler g_messageBox;
OpenUrlHandler g_openUrl;
DialogShownHandler g_dialogShown;

// Handing back the old handler lets a caller put it back when done, so nested replacements can be
// undone in reverse order.
template <class T>
T Replace(T& slot, T handler) {
    T previous = std::move(slot);
    slot = std::move(handler);
    return previous;
}
}  // namespace

FileChooserHandler SetFileChooserHandler(FileChooserHandler handler) { return Replace(g_fileChooser, std::move(handler)); }
MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler) { return Replace(g_messageBox, std::move(handler)); }
OpenUrlHandler SetOpenUrlHandler(OpenUrlHandler handler) { return Replace(g_openUrl, std::move(handler)); }
DialogShownHandler SetDialogShownHandler(DialogShownHandler handler) { return Replace(g_dialogShown, std::move(handler)); }

const FileChooserHandler& FileChooser() { return g_fileChooser; }
const MessageBoxHandler& MessageBox() { return g_messageBox; }
const OpenUrlHandler& OpenUrl() { return g_openUrl; }
const DialogShownHandler& DialogShown() { return g_dialogShown; }
}  // namespace seams

// Message boxes.

int AfxMessageBox(const std::string& text, UINT flags) {
    const std::string caption = AfxGetApp() ? AfxGetApp()->m_pszAppName : std::string(DOTVEIL_INTERNAL_NAME);
    // Asked before any Qt object is touched, so a handler can answer even when no QApplication
    // exists. Its number is returned unchanged.
    if (const auto& handler = seams::MessageBox()) return handler(seams::MessageBoxRequest{text, flags, caption});

    QMessageBox::Icon icon = QMessageBox::NoIcon;
    switch (flags & MB_ICONMASK) {
    case MB_ICONERROR: icon = QMessageBox::Critical; break;
    case MB_ICONQUESTION: icon = QMessageBox::Question; break;
    case MB_ICONWARNING: icon = QMessageBox::Warning; break;
    case MB_ICONINFORMATION: icon = QMessageBox::Information; break;
    default: break;
    }
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    // Icon and button bits share one flags value and are masked apart: MB_YESNO | MB_ICONQUESTION
    // gives Yes and No with the question icon. Types not listed get a lone OK button.
    switch (flags & MB_TYPEMASK) {
    case MB_OKCANCEL: buttons = QMessageBox::Ok | QMessageBox::Cancel; break;
    case MB_YESNO: buttons = QMessageBox::Yes | QMessageBox::No; break;
    default: break;
    }
    // An open modal dialog is preferred as parent, so the box appears above it rather than above
    // the main window that it blocks.
    QWidget* parent = QApplication::activeModalWidget();
    if (!parent && AfxGetApp() && AfxGetApp()->m_pMainWnd) parent = AfxGetApp()->m_pMainWnd->GetSafeHwnd();
    QMessageBox box(icon, QString::fromStdString(caption), QString::fromStdString(text), buttons, parent);
    // Without this Qt guesses the format, and a message containing tags would be shown as rich
    // text.
    box.setTextFormat(Qt::PlainText);
    // Japanese has no spaces to break at, so the box would wrap a one-line
    // message at an arbitrary character; make it wide enough for the line.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
        const int line = box.fontMetrics().horizontalAdvance(QString::fromStdString(text));
        // A 300-pixel line asks for 400 pixels; a 1200-pixel line is held at 900.
        const int width = std::min(line + 100, 900);
        // Goes into a new last row across all columns, so no existing cell is disturbed. The
        // layout takes ownership of the spacer.
        grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), grid->rowCount(), 0, 1,
                      grid->columnCount());
    }
    switch (box.exec()) {
    case QMessageBox::Cancel: return IDCANCEL;
    case QMessageBox::Yes: return IDYES;
    case QMessageBox::No: return IDNO;
    default: return IDOK;
    }
}

// Menus.

CMenu::CMenu(CWnd* owner) : m_owner(owner), m_menu(std::make_unique<QMenu>()) {}
// Defaulted here because the header only declares QMenu, and unique_ptr needs the complete type to
// delete it.
CMenu::~CMenu() = default;

BOOL CMenu::AppendMenu(UINT flags, UINT id, const std::string& text) {
    if (flags & MF_SEPARATOR) {
        m_menu->addSeparator();
        return TRUE;
    }
    QAction* action = m_menu->addAction(QString::fromStdString(text));
    // Kept on the action so that GetMenuItemID can read it back.
    action->setData(id);
    CWnd* owner = m_owner;
    // The owner is captured as a plain pointer and must outlive the menu. Using the menu as
    // context ends the connection along with it.
    QObject::connect(action, &QAction::triggered, m_menu.get(), [owner, id] { owner->SendMessage(WM_SYSCOMMAND, id); });
    return TRUE;
}

// Separators are actions too and take up a position: entry, separator, entry counts as 3, with the
// ids at 0 and 2.
int CMenu::GetMenuItemCount() const { return static_cast<int>(m_menu->actions().size()); }

UINT CMenu::GetMenuItemID(int pos) const {
    const QList<QAction*> actions = m_menu->actions();
    // A position out of range gives the same 0 as a separator, so 0 does not work as the id of a
    // real entry.
    if (pos < 0 || pos >= actions.size() || actions[pos]->isSeparator()) return 0;
    return actions[pos]->data().toUInt();
}

std::string CMenu::GetMenuString(int pos) const {
    const QList<QAction*> actions = m_menu->actions();
    if (pos < 0 || pos >= actions.size()) return {};
    return actions[pos]->text().toStdString();
}

// Returns at once without waiting for a choice. The command arrives later through the connection
// made in AppendMenu, so this object must stay alive while the menu is showing.
void CMenu::TrackPopupMenu(int x, int y) { m_menu->popup(QPoint(x, y)); }

// The web browser.

bool ShellOpenUrl(const std::string& url) {
    if (const auto& handler = seams::OpenUrl()) return handler(url);
    return QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}

// The application object.

namespace {
CWinApp* g_app = nullptr;
}

// The object constructed last becomes the one AfxGetApp returns.
CWinApp::CWinApp(const char* appName) : m_pszAppName(appName ? appName : DOTVEIL_INTERNAL_NAME) { g_app = this; }

CWinApp::~CWinApp() {
    // Destroying an older object must not unregister a newer one.
    if (g_app == this) g_app = nullptr;
}

BOOL CWinApp::InitInstance() { return FALSE; }
bool CWinApp::OnCmdMsg(UINT) { return false; }
void CWinApp::OnHelp() {}

CWinApp* AfxGetApp() { return g_app; }

std::unique_ptr<QApplication> AfxCreateQtApplication(int& argc, char** argv) {
    // Qt accepts this only before the application object is created. Scale factors become whole
    // numbers, for example 1.25 becomes 1 and 1.5 becomes 2.
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::Round);
    // QApplication keeps a reference to argc, so the caller's variable must live as long as the
    // application.
    return std::make_unique<QApplication>(argc, argv);
}

int AfxWinMain(int argc, char** argv) {
    // Without a display Qt would abort with a message about its plugins; say plainly what is missing.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        std::fprintf(stderr,
                     "dotveil: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set).\n"
                     "Run it from a desktop session, or under a virtual display: xvfb-run dotveil\n");
        return 1;
    }
    const std::unique_ptr<QApplication> application = AfxCreateQtApplication(argc, argv);
    CWinApp* app = AfxGetApp();
    // The program must have constructed its CWinApp before this point, typically as a global
    // object.
    if (!app) return 1;
    QApplication::setApplicationName(QString::fromStdString(app->m_pszAppName));
    // No event loop is started here, so windows must be shown and finished within this call. The
    // result is not used; the exit code is 0 either way.
    app->InitInstance();
    // AfxMessageBox would use this pointer as a parent, and a window created inside InitInstance
    // may be gone by now.
    app->m_pMainWnd = nullptr;
    return 0;
}
