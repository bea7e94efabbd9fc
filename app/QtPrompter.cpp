#include "app/QtPrompter.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPointer>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QSplitter>
#include <QStandardPaths>
#include <QTimer>
#include <QTreeView>
#include <QUrl>
#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

namespace {

// The text Qt shows and takes the patterns from: the description, with the
// pattern in parentheses unless the description already ends with it.
QString FilterLabel(const texts::FileFilter& filter) {
    const QString description = QString::fromUtf8(filter.description);
    const QString tail = QStringLiteral("(%1)").arg(QString::fromUtf8(filter.pattern));
    if (description.endsWith(tail, Qt::CaseInsensitive)) return description;
    return QStringLiteral("%1 (%2)").arg(description, QString::fromUtf8(filter.pattern));
}

// Qt's file model writes sizes and dates in the system's locale, whatever
// the program's; these columns follow the program's (Japanese) locale as the
// rest of the chooser does.
class LocalisedFileList : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;

    QVariant data(const QModelIndex& index, int role) const override {
        auto* files = qobject_cast<QFileSystemModel*>(sourceModel());
        if (role != Qt::DisplayRole || files == nullptr || (index.column() != kSize && index.column() != kDate))
            return QIdentityProxyModel::data(index, role);
        const QModelIndex source = mapToSource(index);
        if (index.column() == kDate) return QLocale().toString(files->lastModified(source), QLocale::ShortFormat);
        return files->isDir(source) ? QString() : QLocale().formattedDataSize(files->size(source));
    }

private:
    static constexpr int kSize = 1;
    static constexpr int kDate = 3;
};

// The sidebar never narrower than its longest entry: Qt gives it a fixed
// share, which cuts a Japanese "コンピュータ" to "コン…".
void FitSidebar(QFileDialog& chooser) {
    auto* sidebar = chooser.findChild<QListView*>(QStringLiteral("sidebar"));
    auto* splitter = chooser.findChild<QSplitter*>(QStringLiteral("splitter"));
    if (sidebar == nullptr || splitter == nullptr) return;
    const int entries = sidebar->sizeHintForColumn(0);
    if (entries <= 0) return;
    const int width = entries + 2 * sidebar->frameWidth() + sidebar->verticalScrollBar()->sizeHint().width();
    sidebar->setMinimumWidth(width);
    QList<int> sizes = splitter->sizes();
    if (sizes.size() == 2 && sizes[0] < width) {
        sizes[1] = std::max(0, sizes[1] - (width - sizes[0]));
        sizes[0] = width;
        splitter->setSizes(sizes);
    }
}

bool IsPattern(const QString& name) { return name.contains(u'*') || name.contains(u'?'); }

}  // namespace

QSize LargestWindowSize(const QWidget* owner) {
    const QScreen* screen = owner != nullptr ? owner->screen() : QGuiApplication::primaryScreen();
    if (screen == nullptr) return {QWIDGETSIZE_MAX, QWIDGETSIZE_MAX};
    // The window manager's frame is known only around a window it has
    // framed: take the owner's, or that of any window shown.
    const QWidget* framed = owner != nullptr ? owner->window() : QApplication::activeWindow();
    if (framed == nullptr || !framed->isVisible()) {
        framed = nullptr;
        for (const QWidget* top : QApplication::topLevelWidgets())
            if (top->isVisible() && top->isWindow()) {
                framed = top;
                break;
            }
    }
    QSize frame(0, 0);
    if (framed != nullptr) frame = framed->frameGeometry().size() - framed->geometry().size();
    return (screen->availableGeometry().size() - frame).expandedTo(QSize(1, 1));
}

void KeepOnScreen(QWidget* window) {
    // The frame is known, and may be larger than another window's (a resize
    // handle), only once the window manager has framed the window: fit it
    // then, and from there on leave its place to the user.
    class Keeper : public QObject {
    public:
        using QObject::QObject;
        bool eventFilter(QObject* watched, QEvent* event) override {
            const QEvent::Type type = event->type();
            if (type == QEvent::Show || type == QEvent::Move || type == QEvent::Resize)
                QTimer::singleShot(0, this, [this, window = static_cast<QWidget*>(watched)] { Fit(window); });
            return false;
        }

    private:
        void Fit(QWidget* window) {
            if (!window->isVisible() || window->screen() == nullptr) return;
            const QRect screen = window->screen()->availableGeometry();
            const QRect frame = window->frameGeometry();
            const QSize margins = frame.size() - window->size();
            if (!screen.contains(frame)) {
                const QSize fitting =
                    window->size().boundedTo(screen.size() - margins).expandedTo(window->minimumSize());
                if (fitting != window->size()) window->resize(fitting);
                const QSize outer = fitting + margins;
                const QPoint at(
                    std::clamp(frame.left(), screen.left(), std::max(screen.left(), screen.right() + 1 - outer.width())),
                    std::clamp(frame.top(), screen.top(), std::max(screen.top(), screen.bottom() + 1 - outer.height())));
                if (at != frame.topLeft()) window->move(at);
            }
            if (margins != QSize(0, 0)) {
                window->removeEventFilter(this);
                deleteLater();
            }
        }
    };
    window->installEventFilter(new Keeper(window));
}

void ConfigureFileChooser(QFileDialog& chooser, const FileChooserRequest& request) {
    chooser.setOption(QFileDialog::DontUseNativeDialog);
    chooser.setAcceptMode(request.open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
    chooser.setFileMode(request.open ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    // Patterns such as "*.BMP" must also find "photo.bmp".
    chooser.setFilter(chooser.filter() & ~QDir::CaseSensitive);
    chooser.setOption(QFileDialog::DontConfirmOverwrite, request.open || !(request.flags & OFN_OVERWRITEPROMPT));
    // Qt appends it only to a name without any dot, and before its overwrite question.
    chooser.setDefaultSuffix(QString::fromStdString(request.defaultExt));
    chooser.setProxyModel(new LocalisedFileList(&chooser));

    QStringList labels;
    for (const texts::FileFilter& filter : request.filters) labels << FilterLabel(filter);
    if (!labels.isEmpty()) chooser.setNameFilters(labels);

    const QString initial = QString::fromStdString(request.fileName);
    // A pattern picks the filter that shows such files, and stands in the
    // name field as any initial name does, selected, so typing replaces it.
    if (IsPattern(initial))
        for (std::size_t i = 0; i < request.filters.size(); ++i)
            if (initial.compare(QString::fromUtf8(request.filters[i].pattern), Qt::CaseInsensitive) == 0)
                chooser.selectNameFilter(labels[static_cast<int>(i)]);
    if (!initial.isEmpty()) {
        chooser.selectFile(initial);
        if (auto* name = chooser.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
            name->selectAll();
            name->setFocus();
        }
    }
    // The detail view's size, type and date columns fit their texts (Qt
    // gives them fixed widths, which cut "Windows BMP 画像"), and the chooser
    // is wide enough to show them beside the names.
    if (auto* view = chooser.findChild<QTreeView*>(QStringLiteral("treeView")))
        for (int column = 1; column < view->header()->count(); ++column)
            view->header()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    FitSidebar(chooser);
    // Never larger than the screen, whatever its scale: buttons off the
    // screen cannot be pressed.
    const QSize largest = LargestWindowSize(chooser.parentWidget());
    chooser.resize(chooser.sizeHint().expandedTo(QSize(860, 500)).boundedTo(largest));
    chooser.setMaximumSize(chooser.maximumSize().boundedTo(largest));
    KeepOnScreen(&chooser);
}

FileChooser::FileChooser(QWidget* owner, const QString& folder, const FileChooserRequest& request,
                         ConfirmReplace confirmReplace)
    : QFileDialog(owner),
      m_askBeforeReplace(!request.open && (request.flags & OFN_OVERWRITEPROMPT)),
      m_saveTarget(request.saveTarget),
      m_confirmReplace(std::move(confirmReplace)) {
    // The folder first: the initial name and the sizes are set up for what it shows.
    setDirectory(folder);
    ConfigureFileChooser(*this, request);
    // The question is this chooser's own: about the file that will be replaced.
    setOption(QFileDialog::DontConfirmOverwrite, true);
}

void FileChooser::accept() {
    const QStringList chosen = selectedFiles();
    if (chosen.isEmpty()) return QFileDialog::accept();
    const QFileInfo info(chosen.constFirst());
    // A wildcard lists what it matches, as a filter does, until another filter is picked.
    if (IsPattern(info.fileName())) {
        if (auto* files = findChild<QFileSystemModel*>()) files->setNameFilters({info.fileName()});
        if (auto* name = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) name->selectAll();
        return;
    }
    if (m_askBeforeReplace && !info.isDir()) {
        const std::string path = chosen.constFirst().toStdString();
        const std::string target = m_saveTarget ? m_saveTarget(path) : path;
        if (QFileInfo::exists(QString::fromStdString(target)) && m_confirmReplace && !m_confirmReplace(this, target))
            return;
    }
    QFileDialog::accept();
}

std::optional<std::string> QtPrompter::ChooseFile(QWidget* owner, const FileChooserRequest& request) {
    // Qt's chooser remembers only the folders it was shown, not that of a typed path.
    FileChooser chooser(owner, m_folder.isEmpty() ? QDir::currentPath() : m_folder, request,
                        [this](QWidget* asking, const std::string& path) { return ConfirmReplace(asking, path); });
    if (chooser.exec() != QDialog::Accepted || chooser.selectedFiles().isEmpty()) return std::nullopt;
    const QString chosen = chooser.selectedFiles().constFirst();
    if (chosen.isEmpty()) return std::nullopt;
    m_folder = QFileInfo(chosen).absolutePath();
    return chosen.toStdString();
}

namespace {

// text with a break allowed between any two characters of a word wider than
// width (a long file name), which would otherwise make the box that wide.
QString BreakableWhereWiderThan(const QString& text, const QFontMetrics& metrics, int width) {
    static const QRegularExpression word(QStringLiteral("\\S+"));
    QString result;
    qsizetype done = 0;
    for (auto it = word.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch found = it.next();
        result += text.mid(done, found.capturedStart() - done);
        const QString part = found.captured();
        if (metrics.horizontalAdvance(part) <= width) {
            result += part;
        } else {
            for (qsizetype i = 0; i < part.size(); ++i) {
                result += part.at(i);
                if (i + 1 < part.size() && !part.at(i).isHighSurrogate()) result += QChar(0x200B);
            }
        }
        done = found.capturedEnd();
    }
    return result + text.mid(done);
}

}  // namespace

int QtPrompter::ShowMessageBox(QWidget* owner, const std::string& text, unsigned flags) {
    const QString caption = QGuiApplication::applicationDisplayName();
    const bool yesNo = (flags & 0x0F) == MB_YESNO;
    QMessageBox box((flags & 0xF0) == MB_ICONWARNING ? QMessageBox::Warning : QMessageBox::NoIcon, caption,
                    QString(), yesNo ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok, owner);
    box.setTextFormat(Qt::PlainText);
    const int widest = LargestWindowSize(owner).width() / 2;
    box.setText(BreakableWhereWiderThan(QString::fromStdString(text), box.fontMetrics(), widest));
    if (yesNo) {
        box.setDefaultButton((flags & 0xF00) == MB_DEFBUTTON2 ? QMessageBox::No : QMessageBox::Yes);
        box.setEscapeButton(QMessageBox::No);
    }
    // Japanese has no spaces to break at, so the box would wrap a one-line
    // message at an arbitrary character; make it wide enough for the line,
    // but never wider than the screen (there it wraps).
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
        const int line = box.fontMetrics().horizontalAdvance(QString::fromStdString(text).section(u'\n', 0, 0));
        const QMargins margins = grid->contentsMargins();
        const int room = LargestWindowSize(owner).width() - margins.left() - margins.right();
        grid->addItem(new QSpacerItem(std::max(0, std::min({line + 100, 900, room})), 0, QSizePolicy::Minimum,
                                      QSizePolicy::Expanding),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
    KeepOnScreen(&box);
    switch (box.exec()) {
    case QMessageBox::Yes: return IDYES;
    case QMessageBox::No: return IDNO;
    default: return IDOK;
    }
}

namespace {

// The opener that runs, if one does: the pipe its watcher reports on. It
// belongs to the application, which ends it (not the opener) at a quit.
class RunningOpener;
RunningOpener* g_running = nullptr;

class RunningOpener : public QObject {
public:
    RunningOpener(int status, QObject* listener, std::function<void(bool)> done)
        : QObject(qApp),
          m_status(status),
          m_notifier(status, QSocketNotifier::Read, this),
          m_listener(listener),
          m_done(std::move(done)) {
        connect(&m_notifier, &QSocketNotifier::activated, this, &RunningOpener::Finish);
    }
    ~RunningOpener() override {
        if (g_running == this) g_running = nullptr;
        close(m_status);
    }

private:
    void Finish() {
        m_notifier.setEnabled(false);
        char opened = 0;
        ssize_t got;
        do got = read(m_status, &opened, 1);
        while (got < 0 && errno == EINTR);
        // The next may start from within done (a click from a message box's loop).
        g_running = nullptr;
        deleteLater();
        // No report (the watcher was killed) is a failure too.
        if (m_listener) m_done(got == 1 && opened == 1);
    }

    int m_status;  // read end of the watcher's pipe
    QSocketNotifier m_notifier;
    QPointer<QObject> m_listener;
    std::function<void(bool)> m_done;
};

constexpr int kReport = 3;  // the watcher's report, in the children

// In the watcher and the opener only async-signal-safe calls: the parent may
// have other threads.
[[noreturn]] void RunWatcher(const char* program, char* const* argv, int report) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    // Nobody may be left to read the report: that is no failure of the watcher.
    sigaction(SIGPIPE, &ignore, nullptr);
    const pid_t opener = fork();
    if (opener == 0) {
        execv(program, argv);
        _exit(127);
    }
    int status = 0;
    pid_t ended = -1;
    if (opener > 0)
        do ended = waitpid(opener, &status, 0);
        while (ended < 0 && errno == EINTR);
    const char opened = ended == opener && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
    ssize_t written;
    do written = write(report, &opened, 1);
    while (written < 0 && errno == EINTR);
    _exit(0);
}

}  // namespace

bool RunOpener(const QStringList& command, QObject* context, std::function<void(bool opened)> done) {
    if (g_running != nullptr) return false;
    const QString program =
        command.isEmpty() ? QString()
        : command.first().contains(u'/') ? command.first()
                                        : QStandardPaths::findExecutable(command.first());
    if (program.isEmpty()) {
        done(false);
        return true;
    }
    // Everything the children need is made before they are forked.
    std::vector<QByteArray> arguments{QFile::encodeName(program)};
    for (const QString& argument : command.mid(1)) arguments.push_back(argument.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        done(false);
        return true;
    }
    const int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Fork twice: the first child starts a session of its own (no terminal
    // signal from this program's reaches the browser), forks the watcher and
    // ends, so the watcher is handed to init and outlives this program.
    const pid_t first = fork();
    if (first == 0) {
        setsid();
        // Nothing of this program's is kept open, its display connection
        // above all: standard input from /dev/null, the report on 3 (closed
        // in the opener), standard output and error as they are.
        if (input >= 0) dup2(input, STDIN_FILENO);
        if (report[1] != kReport) dup2(report[1], kReport);
        fcntl(kReport, F_SETFD, FD_CLOEXEC);
        if (close_range(kReport + 1, ~0U, 0) != 0)
            for (int fd = kReport + 1; fd < 65536; ++fd) close(fd);
        const pid_t watcher = fork();
        if (watcher == 0) RunWatcher(argv[0], argv.data(), kReport);
        _exit(watcher < 0 ? 1 : 0);
    }
    close(report[1]);
    if (input >= 0) close(input);
    int firstStatus = 0;
    if (first > 0)
        while (waitpid(first, &firstStatus, 0) < 0 && errno == EINTR) {
        }
    if (first < 0 || !WIFEXITED(firstStatus) || WEXITSTATUS(firstStatus) != 0) {
        close(report[0]);
        done(false);
        return true;
    }
    g_running = new RunningOpener(report[0], context, std::move(done));
    return true;
}

void QtPrompter::OpenInBrowser(QObject* context, const std::string& url, std::function<void(bool opened)> done) {
    // xdg-open says by its exit status whether a browser took the page; Qt's
    // own opener (for a desktop without it) only says whether it could start one.
    if (QStandardPaths::findExecutable(QStringLiteral("xdg-open")).isEmpty()) {
        done(QDesktopServices::openUrl(QUrl(QString::fromStdString(url))));
        return;
    }
    RunOpener({QStringLiteral("xdg-open"), QString::fromStdString(url)}, context, std::move(done));
}
