#include "app/Prompts.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QStandardPaths>
#include <QTreeView>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <thread>

extern char** environ;

namespace {

prompts::FileChooserHook g_fileChooserHook;
prompts::MessageBoxHook g_messageBoxHook;
prompts::BrowserHook g_browserHook;
int g_saveProgressDelay = 500;

template <class T>
T Replace(T& slot, T hook) {
    T previous = std::move(slot);
    slot = std::move(hook);
    return previous;
}

// The text Qt shows and takes the patterns from: the description, with the
// pattern in parentheses unless the description already ends with it.
QString FilterLabel(const texts::FileFilter& filter) {
    const QString description = QString::fromUtf8(filter.description);
    const QString tail = QStringLiteral("(%1)").arg(QString::fromUtf8(filter.pattern));
    if (description.endsWith(tail, Qt::CaseInsensitive)) return description;
    return QStringLiteral("%1 (%2)").arg(description, QString::fromUtf8(filter.pattern));
}

}  // namespace

namespace prompts {
FileChooserHook SetFileChooserHook(FileChooserHook hook) { return Replace(g_fileChooserHook, std::move(hook)); }
MessageBoxHook SetMessageBoxHook(MessageBoxHook hook) { return Replace(g_messageBoxHook, std::move(hook)); }
BrowserHook SetBrowserHook(BrowserHook hook) { return Replace(g_browserHook, std::move(hook)); }
int SetSaveProgressDelay(int milliseconds) { return Replace(g_saveProgressDelay, milliseconds); }
}  // namespace prompts

int SaveProgressDelay() { return g_saveProgressDelay; }

void ConfigureFileChooser(QFileDialog& chooser, const FileChooserRequest& request) {
    chooser.setOption(QFileDialog::DontUseNativeDialog);
    chooser.setAcceptMode(request.open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
    chooser.setFileMode(request.open ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    // Patterns such as "*.BMP" must also find "photo.bmp".
    chooser.setFilter(chooser.filter() & ~QDir::CaseSensitive);
    chooser.setOption(QFileDialog::DontConfirmOverwrite, request.open || !(request.flags & OFN_OVERWRITEPROMPT));
    // Qt appends it only to a name without any dot, and before its overwrite question.
    chooser.setDefaultSuffix(QString::fromStdString(request.defaultExt));

    QStringList labels;
    for (const texts::FileFilter& filter : request.filters) labels << FilterLabel(filter);
    if (!labels.isEmpty()) chooser.setNameFilters(labels);

    const QString initial = QString::fromStdString(request.fileName);
    if (initial.contains(u'*') || initial.contains(u'?')) {
        // A pattern, not a name: it picks the filter that shows such files.
        for (std::size_t i = 0; i < request.filters.size(); ++i)
            if (initial.compare(QString::fromUtf8(request.filters[i].pattern), Qt::CaseInsensitive) == 0)
                chooser.selectNameFilter(labels[static_cast<int>(i)]);
    } else if (!initial.isEmpty()) {
        chooser.selectFile(initial);
    }
    // The detail view's size, type and date columns fit their texts (Qt
    // gives them fixed widths, which cut "Windows BMP image" to "Win…age"),
    // and the chooser is wide enough to show them beside the names.
    if (auto* view = chooser.findChild<QTreeView*>(QStringLiteral("treeView")))
        for (int column = 1; column < view->header()->count(); ++column)
            view->header()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    chooser.resize(chooser.sizeHint().expandedTo(QSize(860, 500)));
}

std::optional<std::string> ChooseFile(QWidget* owner, const FileChooserRequest& request) {
    std::optional<std::string> chosen;
    if (g_fileChooserHook) {
        chosen = g_fileChooserHook(request);
    } else {
        QFileDialog chooser(owner);
        ConfigureFileChooser(chooser, request);
        if (chooser.exec() == QDialog::Accepted && !chooser.selectedFiles().isEmpty())
            chosen = chooser.selectedFiles().constFirst().toStdString();
    }
    if (chosen && chosen->empty()) return std::nullopt;
    return chosen;
}

int ShowMessageBox(QWidget* owner, const std::string& text, unsigned flags) {
    const QString caption = QGuiApplication::applicationDisplayName();
    if (g_messageBoxHook) return g_messageBoxHook({text, flags, caption.toStdString()});

    const bool yesNo = (flags & 0x0F) == MB_YESNO;
    QMessageBox box((flags & 0xF0) == MB_ICONWARNING ? QMessageBox::Warning : QMessageBox::NoIcon, caption,
                    QString::fromStdString(text), yesNo ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok,
                    owner);
    box.setTextFormat(Qt::PlainText);
    // Japanese has no spaces to break at, so the box would wrap a one-line
    // message at an arbitrary character; make it wide enough for the line.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
        const int line = box.fontMetrics().horizontalAdvance(QString::fromStdString(text).section(u'\n', 0, 0));
        grid->addItem(new QSpacerItem(std::min(line + 100, 900), 0, QSizePolicy::Minimum, QSizePolicy::Expanding),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
    switch (box.exec()) {
    case QMessageBox::Yes: return IDYES;
    case QMessageBox::No: return IDNO;
    default: return IDOK;
    }
}

bool ConfirmReplace(QWidget* owner, const std::string& path) {
    const QString name = QFileInfo(QString::fromStdString(path)).fileName();
    const QString question = QFileDialog::tr("%1 already exists.\nDo you want to replace it?").arg(name);
    return ShowMessageBox(owner, question.toStdString(), MB_YESNO | MB_ICONWARNING) == IDYES;
}

bool RunOpener(const std::vector<std::string>& command, int waitMs) {
    if (command.empty()) return false;
    std::vector<char*> argv;
    for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (done < 0) return false;
        // Still running: a browser run in the foreground has the page.
        if (std::chrono::steady_clock::now() >= deadline) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool OpenInBrowser(const std::string& url) {
    if (g_browserHook) return g_browserHook(url);
    // xdg-open says by its exit status whether a browser took the page;
    // Qt's own opener only says whether xdg-open could be started.
    if (QStandardPaths::findExecutable(QStringLiteral("xdg-open")).isEmpty())
        return QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
    QGuiApplication::setOverrideCursor(Qt::BusyCursor);
    const bool opened = RunOpener({"xdg-open", url}, 3000);
    QGuiApplication::restoreOverrideCursor();
    return opened;
}
