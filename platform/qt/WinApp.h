#pragma once

// The application object and the framework entry that runs it.

#include <memory>
#include <string>

#include "platform/qt/WinDefs.h"

class CWnd;
class QApplication;

class CWinApp {
public:
    explicit CWinApp(const char* appName = nullptr);  // null: the default title "Dotveil"
    virtual ~CWinApp();
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    // Runs once the framework is up; FALSE ends the program when it returns.
    virtual BOOL InitInstance();
    // Routes a command of the application's command table; false when none took it.
    virtual bool OnCmdMsg(UINT id);

    // Asks for the three-dimensional look of controls; Qt's style already has it.
    void Enable3dControls() {}
    // The default help handler. There is no help content, so it offers none.
    void OnHelp();

    std::string m_pszAppName;   // the title, caption of message boxes
    CWnd* m_pMainWnd = nullptr;
};

CWinApp* AfxGetApp();

// The Qt application as the program runs it: on a dense screen the scale
// factor is a whole number, so every image pixel stays one solid block.
std::unique_ptr<QApplication> AfxCreateQtApplication(int& argc, char** argv);

// The framework entry: creates the Qt application, calls the one CWinApp's
// InitInstance and returns the process exit code.
int AfxWinMain(int argc, char** argv);
