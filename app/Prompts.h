#pragma once

// What the commands ask the user and the desktop: file choosers, message
// boxes and the web browser. Tests answer them through the hooks at the end.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/Texts.h"

class QFileDialog;
class QWidget;

// Message box flags and answers, as the commands give and read them.
inline constexpr unsigned MB_OK = 0x00;
inline constexpr unsigned MB_YESNO = 0x04;
inline constexpr unsigned MB_ICONWARNING = 0x30;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// File chooser flags.
inline constexpr unsigned OFN_OVERWRITEPROMPT = 0x02;
inline constexpr unsigned OFN_HIDEREADONLY = 0x04;

struct FileChooserRequest {
    bool open = true;           // false: a save chooser
    std::string defaultExt;     // without the dot; empty for none
    std::string fileName;       // the initial name, or a pattern ("*.png") that picks the filter
    unsigned flags = 0;         // OFN_*
    std::vector<texts::FileFilter> filters;
};

// A modal chooser; the chosen path (UTF-8), or nullopt when it was cancelled.
// A save chooser appends the default extension only to a name typed without
// any dot, and with OFN_OVERWRITEPROMPT asks before a chosen file that exists
// is replaced. The caller asks again for a name it changes afterwards.
std::optional<std::string> ChooseFile(QWidget* owner, const FileChooserRequest& request);

// How ChooseFile sets up Qt's chooser (apart so tests can look at it).
void ConfigureFileChooser(QFileDialog& chooser, const FileChooserRequest& request);

// A modal message box with the application's title as caption; returns IDOK,
// IDYES or IDNO.
int ShowMessageBox(QWidget* owner, const std::string& text, unsigned flags);

// Asks before path, which exists, is replaced, in Qt's own words (as the
// save chooser asks); true for Yes.
bool ConfirmReplace(QWidget* owner, const std::string& path);

// Opens the page in the desktop's web browser; true once the page has been
// handed to a browser, judged by the opener's exit status.
bool OpenInBrowser(const std::string& url);

// Runs an opener (program and arguments) and waits up to waitMs for it:
// true when it exits with status 0, or is still running then (a browser
// started in the foreground has the page); false when it cannot be started
// or fails.
bool RunOpener(const std::vector<std::string>& command, int waitMs);

// How long a save runs before its progress window shows, in milliseconds.
int SaveProgressDelay();

namespace prompts {

// Each setter returns the hook it replaces; an empty function restores the real prompt.
using FileChooserHook = std::function<std::optional<std::string>(const FileChooserRequest&)>;
struct MessageBoxRequest {
    std::string text;
    unsigned flags = 0;
    std::string caption;
};
using MessageBoxHook = std::function<int(const MessageBoxRequest&)>;
using BrowserHook = std::function<bool(const std::string& url)>;

FileChooserHook SetFileChooserHook(FileChooserHook hook);
MessageBoxHook SetMessageBoxHook(MessageBoxHook hook);
BrowserHook SetBrowserHook(BrowserHook hook);
int SetSaveProgressDelay(int milliseconds);

}  // namespace prompts
