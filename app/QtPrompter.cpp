#include "app/QtPrompter.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QListView>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QScrollBar>
#include <QSplitter>
#include <QStandardPaths>
#include <QTreeView>
#include <QUrl>
#include <algorithm>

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

}  // namespace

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
    if (initial.contains(u'*') || initial.contains(u'?')) {
        // A pattern, not a name: it picks the filter that shows such files.
        for (std::size_t i = 0; i < request.filters.size(); ++i)
            if (initial.compare(QString::fromUtf8(request.filters[i].pattern), Qt::CaseInsensitive) == 0)
                chooser.selectNameFilter(labels[static_cast<int>(i)]);
    } else if (!initial.isEmpty()) {
        chooser.selectFile(initial);
    }
    // The detail view's size, type and date columns fit their texts (Qt
    // gives them fixed widths, which cut "Windows BMP 画像"), and the chooser
    // is wide enough to show them beside the names.
    if (auto* view = chooser.findChild<QTreeView*>(QStringLiteral("treeView")))
        for (int column = 1; column < view->header()->count(); ++column)
            view->header()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    FitSidebar(chooser);
    chooser.resize(chooser.sizeHint().expandedTo(QSize(860, 500)));
}

std::optional<std::string> QtPrompter::ChooseFile(QWidget* owner, const FileChooserRequest& request) {
    QFileDialog chooser(owner);
    // Qt's chooser remembers only the folders it was shown, not that of a typed path.
    chooser.setDirectory(m_folder.isEmpty() ? QDir::currentPath() : m_folder);
    ConfigureFileChooser(chooser, request);
    if (chooser.exec() != QDialog::Accepted || chooser.selectedFiles().isEmpty()) return std::nullopt;
    const QString chosen = chooser.selectedFiles().constFirst();
    if (chosen.isEmpty()) return std::nullopt;
    m_folder = QFileInfo(chosen).absolutePath();
    return chosen.toStdString();
}

int QtPrompter::ShowMessageBox(QWidget* owner, const std::string& text, unsigned flags) {
    const QString caption = QGuiApplication::applicationDisplayName();
    const bool yesNo = (flags & 0x0F) == MB_YESNO;
    QMessageBox box((flags & 0xF0) == MB_ICONWARNING ? QMessageBox::Warning : QMessageBox::NoIcon, caption,
                    QString::fromStdString(text), yesNo ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok,
                    owner);
    box.setTextFormat(Qt::PlainText);
    if (yesNo) {
        box.setDefaultButton((flags & 0xF00) == MB_DEFBUTTON2 ? QMessageBox::No : QMessageBox::Yes);
        box.setEscapeButton(QMessageBox::No);
    }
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

void RunOpener(const QStringList& command, QObject* context, std::function<void(bool opened)> done) {
    if (command.isEmpty()) {
        done(false);
        return;
    }
    // The application's child, not context's: closing the about box must
    // neither kill a browser run in the foreground nor leave it unreaped.
    auto* opener = new QProcess(qApp);
    opener->setProcessChannelMode(QProcess::ForwardedChannels);
    opener->setStandardInputFile(QProcess::nullDevice());
    const QPointer<QObject> listener(context);
    const auto finish = [opener, listener, done = std::move(done)](bool opened) {
        if (listener) done(opened);
        opener->deleteLater();
    };
    QObject::connect(opener, &QProcess::finished, opener, [finish](int code, QProcess::ExitStatus status) {
        finish(status == QProcess::NormalExit && code == 0);
    });
    QObject::connect(opener, &QProcess::errorOccurred, opener, [finish](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) finish(false);
    });
    opener->start(command.first(), command.mid(1));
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
