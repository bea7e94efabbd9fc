#pragma once

// The real prompts: Qt's own chooser and message box, and xdg-open for the
// web browser.

#include <QFileDialog>
#include <QSize>
#include <QString>
#include <QStringList>

#include "app/Prompts.h"

class QtPrompter : public Prompter {
public:
    // The first chooser opens in the folder the program was started from,
    // each later one in the folder of the file chosen last, however it was
    // chosen (a full path typed into another folder included).
    std::optional<std::string> ChooseFile(QWidget* owner, const FileChooserRequest& request) override;
    int ShowMessageBox(QWidget* owner, const std::string& text, unsigned flags) override;
    // One opener at a time for the whole program.
    void OpenInBrowser(QObject* context, const std::string& url, std::function<void(bool opened)> done) override;

private:
    QString m_folder;
};

// How the chooser sets up Qt's (apart so tests can look at it): its mode,
// filters and initial name, its columns in the program's locale and wide
// enough for their texts, the sidebar wide enough for its entries, and all
// of it no larger than the screen it opens on.
void ConfigureFileChooser(QFileDialog& chooser, const FileChooserRequest& request);

// Qt's chooser, as the requests' flags ask: a save chooser with
// OFN_OVERWRITEPROMPT asks, through confirmReplace, about the file the
// chosen name will replace (the request's save target) instead of the name;
// a name with a wildcard in it lists the files it matches and is not chosen.
class FileChooser : public QFileDialog {
public:
    using ConfirmReplace = std::function<bool(QWidget* owner, const std::string& path)>;
    // Opens in folder.
    FileChooser(QWidget* owner, const QString& folder, const FileChooserRequest& request,
                ConfirmReplace confirmReplace);

    void accept() override;

private:
    bool m_askBeforeReplace;
    std::function<std::string(const std::string&)> m_saveTarget;
    ConfirmReplace m_confirmReplace;
};

// The largest size a window opening over owner (null: on the primary screen)
// may take so that it is whole on the screen: the screen's available area
// less the frame the window manager draws around owner's window.
QSize LargestWindowSize(const QWidget* owner);

// Keeps window, outer frame included, on the available area of its screen:
// moved, and shrunk if need be, as it shows, until the window manager has
// framed it (where the frame is known); after that the user may move it.
void KeepOnScreen(QWidget* window);

// Starts an opener (program and arguments) and returns at once; done(true)
// once it exits with status 0, done(false) when it cannot be started or
// fails. The opener is detached: it runs in a session of its own, is not this
// process's child (a watcher handed to init reaps it and reports its status),
// and outlives this process. Only one runs at a time: while one runs this
// returns false and done never runs; otherwise true. context only silences
// done once destroyed.
bool RunOpener(const QStringList& command, QObject* context, std::function<void(bool opened)> done);
