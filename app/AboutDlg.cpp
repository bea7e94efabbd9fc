#include "app/AboutDlg.h"

#include <string>

#include "Version.h"

const DialogTemplate& AboutDialogTemplate() {
    static const std::string version = std::string(DOTVEIL_INTERNAL_NAME) + " Version " +
                                       std::to_string(DOTVEIL_VERSION_MAJOR) + "." +
                                       std::to_string(DOTVEIL_VERSION_MINOR);
    static const DialogTemplate about{
        IDD_ABOUTBOX,
        "Dotveilのば～じょん情報",
        0, 0, 210, 35,
        "ＭＳ Ｐゴシック", 9,
        false,
        {
            {IDC_HOMEPAGE_ICON, ControlKind::Icon, "", 7, 7, 20, 20, SS_NOTIFY, IDR_MAINFRAME},
            {-1, ControlKind::Text, version, 39, 7, 119, 8, SS_NOPREFIX | WS_GROUP},
            {-1, ControlKind::Text, "Copyright © 2026 The Dotveil developers", 39, 20, 142, 8, WS_GROUP},
            {IDOK, ControlKind::DefPushButton, "OK", 184, 7, 19, 21, WS_GROUP | WS_TABSTOP},
        },
    };
    return about;
}

const MessageMap<CAboutDlg> CAboutDlg::messageMap = {
    {WM_COMMAND, IDC_HOMEPAGE_ICON, &CAboutDlg::OnHomepageIcon},
};

CAboutDlg::CAboutDlg() : CDialog(AboutDialogTemplate(), nullptr) {}

CAboutDlg::~CAboutDlg() { DestroyWindow(); }

// The box binds and exchanges nothing.
void CAboutDlg::DoDataExchange(CDataExchange* dx) { CDialog::DoDataExchange(dx); }

bool CAboutDlg::OnWndMsg(const Message& msg, LRESULT* result) {
    return messageMap.Dispatch(*this, msg, result) || CDialog::OnWndMsg(msg, result);
}

void CAboutDlg::OnHomepageIcon() {
    // The box stays open either way.
    if (!ShellOpenUrl(kHomePageUrl)) AfxMessageBox(kBrowserFailedMessage, MB_OK);
}
