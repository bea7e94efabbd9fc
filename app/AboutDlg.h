#pragma once

// The about box: the icon, which opens the home page, the version and the
// rights notice.

#include <QDialog>

class CAboutDlg : public QDialog {
public:
    // Owned by the main dialog, which it disables while it is open.
    explicit CAboutDlg(QWidget* owner);

protected:
    void OnHomepageIcon();
};
