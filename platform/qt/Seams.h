#pragma once

// Where tests answer what a user would: file choosers, message boxes, the web
// browser and modal dialogs. With no handler installed the real Qt dialogs,
// message boxes and desktop services are used.

#include <functional>
#include <optional>
#include <string>

#include "platform/qt/WinDefs.h"

class CDialog;

namespace seams {

struct FileChooserRequest {
    bool open = true;         // false for a save chooser
    std::string defaultExt;   // without the dot
    std::string fileName;     // the initial name, possibly a pattern such as "*.png"
    DWORD flags = 0;
    std::string filter;       // as given, "desc|pattern|...||"
};
// The chosen path (UTF-8), or nullopt for Cancel. A save chooser's default
// extension is appended afterwards to a name without one, as the real chooser does.
using FileChooserHandler = std::function<std::optional<std::string>(const FileChooserRequest&)>;

struct MessageBoxRequest {
    std::string text;
    UINT flags = 0;
    std::string caption;
};
using MessageBoxHandler = std::function<int(const MessageBoxRequest&)>;  // the button pressed

using OpenUrlHandler = std::function<bool(const std::string& url)>;  // true when a browser started

// Called once a dialog's modal loop is running; it may click controls and end the dialog.
using DialogShownHandler = std::function<void(CDialog&)>;

// Each setter returns the handler it replaces; an empty function restores the real one.
FileChooserHandler SetFileChooserHandler(FileChooserHandler handler);
MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler);
OpenUrlHandler SetOpenUrlHandler(OpenUrlHandler handler);
DialogShownHandler SetDialogShownHandler(DialogShownHandler handler);

const FileChooserHandler& FileChooser();
const MessageBoxHandler& MessageBox();
const OpenUrlHandler& OpenUrl();
const DialogShownHandler& DialogShown();

}  // namespace seams
