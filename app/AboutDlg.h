#pragma once

// The about box: the icon, which opens the home page, the version and the
// rights notice.

#include <QDialog>

class Prompter;

class CAboutDlg : public QDialog {
public:
    // Owned by the main dialog, which it disables while it is open; asks
    // through the main dialog's prompter.
    CAboutDlg(QWidget* owner, Prompter& prompter);

protected:
    void OnHomepageIcon();

private:
    Prompter& m_prompter;
};
