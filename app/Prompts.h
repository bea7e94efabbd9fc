#pragma once

// What the commands ask the user and the desktop: file choosers, message
// boxes, the web browser and how soon a long save shows its progress. The
// dialogs ask through the Prompter they are given; QtPrompter is the real one.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/Texts.h"

class QObject;
class QWidget;

// Message box flags and answers, as the commands give and read them.
inline constexpr unsigned MB_OK = 0x00;
inline constexpr unsigned MB_YESNO = 0x04;
inline constexpr unsigned MB_ICONWARNING = 0x30;
inline constexpr unsigned MB_DEFBUTTON2 = 0x100;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// File chooser flags.
inline constexpr unsigned OFN_OVERWRITEPROMPT = 0x02;
inline constexpr unsigned OFN_HIDEREADONLY = 0x04;

struct FileChooserRequest {
    bool open = true;           // false: a save chooser
    std::string defaultExt;     // without the dot; empty for none
    std::string fileName;       // the initial name; a pattern ("*.png") also picks the filter that shows it
    unsigned flags = 0;         // OFN_*
    std::vector<texts::FileFilter> filters;
    // A save chooser's: the file a chosen path will replace when the caller
    // writes elsewhere than the name chosen ("q." -> "q..bmp"); none: the path itself.
    std::function<std::string(const std::string& chosen)> saveTarget = {};
};

class Prompter {
public:
    virtual ~Prompter() = default;

    // A modal chooser; the chosen path (UTF-8), or nullopt when it was
    // cancelled. A save chooser appends the default extension only to a name
    // typed without any dot, and with OFN_OVERWRITEPROMPT asks once before the
    // file the chosen name will replace (its save target), when that exists;
    // No goes back to the chooser. A name with a wildcard shows the files it
    // matches and chooses nothing.
    virtual std::optional<std::string> ChooseFile(QWidget* owner, const FileChooserRequest& request) = 0;

    // A modal message box with the application's title as caption; returns
    // IDOK, IDYES or IDNO. MB_DEFBUTTON2 makes No the default.
    virtual int ShowMessageBox(QWidget* owner, const std::string& text, unsigned flags) = 0;

    // Hands the page to the desktop's web browser without waiting for it;
    // done(false) when no browser took it. done runs on this thread, perhaps
    // before this returns, and never once context is destroyed. While an
    // earlier page is still being handed on, this does nothing and done never runs.
    virtual void OpenInBrowser(QObject* context, const std::string& url, std::function<void(bool opened)> done) = 0;

    // How long a save runs before its progress window shows, in milliseconds.
    virtual int SaveProgressDelay() const { return 500; }

    // Asks before path, which exists, is replaced, in Qt's own words (as the
    // save chooser asks), with No the default and the Escape answer; true for Yes.
    bool ConfirmReplace(QWidget* owner, const std::string& path);
};
