#pragma once

// The about box: the icon, which opens the home page, the version and the
// rights notice.

#include "platform/qt/Afx.h"

// The project's home page, opened by a click on the about box's icon.
inline constexpr const char* kHomePageUrl = "https://dotveil.github.io/";

inline constexpr const char* kBrowserFailedMessage = "ブラウザが起動できませんでした。";

const DialogTemplate& AboutDialogTemplate();  // IDD_ABOUTBOX

class CAboutDlg : public CDialog {
public:
    // No parent: the box is owned by the application's main window.
    CAboutDlg();
    ~CAboutDlg() override;

protected:
    void DoDataExchange(CDataExchange* dx) override;
    bool OnWndMsg(const Message& msg, LRESULT* result) override;

    void OnHomepageIcon();

private:
    static const MessageMap<CAboutDlg> messageMap;
};
