#pragma once

// The real prompts: Qt's own chooser and message box, and xdg-open for the
// web browser.

#include <QString>
#include <QStringList>

#include "app/Prompts.h"

class QFileDialog;

class QtPrompter : public Prompter {
public:
    // The first chooser opens in the folder the program was started from,
    // each later one in the folder of the file chosen last, however it was
    // chosen (a full path typed into another folder included).
    std::optional<std::string> ChooseFile(QWidget* owner, const FileChooserRequest& request) override;
    int ShowMessageBox(QWidget* owner, const std::string& text, unsigned flags) override;
    void OpenInBrowser(QObject* context, const std::string& url, std::function<void(bool opened)> done) override;

private:
    QString m_folder;
};

// How the chooser sets up Qt's (apart so tests can look at it): its mode,
// filters and overwrite question, its columns in the program's locale and
// wide enough for their texts, and the sidebar wide enough for its entries.
void ConfigureFileChooser(QFileDialog& chooser, const FileChooserRequest& request);

// Starts an opener (program and arguments) and returns at once; done(true)
// once it exits with status 0, done(false) when it cannot be started or
// fails. It is reaped whenever it ends, and outlives context (which only
// silences done).
void RunOpener(const QStringList& command, QObject* context, std::function<void(bool opened)> done);
