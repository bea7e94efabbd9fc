#pragma once

// The application: sets Qt up as the program runs it and runs the main dialog.

#include <QApplication>
#include <memory>

class CWatermarkApp {
public:
    // The Qt application as the program runs it: its name and version, a
    // whole-number scale factor on dense screens (so every image pixel stays
    // one solid block), Qt's own texts and its locale Japanese, and the dialogs'
    // font for every window.
    static std::unique_ptr<QApplication> CreateQtApplication(int& argc, char** argv);

    // Runs the main dialog modally. Returns false: the program ends when the
    // dialog closes; there is no message loop of its own.
    bool InitInstance();
};

extern CWatermarkApp theApp;
