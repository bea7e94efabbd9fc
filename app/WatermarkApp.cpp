#include "app/WatermarkApp.h"

#include "app/WatermarkDlg.h"
#include "res/resource.h"

CWatermarkApp::CWatermarkApp() : CWinApp(nullptr) {}

BOOL CWatermarkApp::InitInstance() {
    Enable3dControls();
    CWatermarkDlg dlg;
    m_pMainWnd = &dlg;
    dlg.DoModal();
    m_pMainWnd = nullptr;
    // The program ends with the dialog; there is no message loop of our own.
    return FALSE;
}

bool CWatermarkApp::OnCmdMsg(UINT id) {
    struct Entry {
        UINT id;
        void (CWinApp::*handler)();
    };
    static constexpr Entry commands[] = {
        {ID_HELP, &CWinApp::OnHelp},
    };
    for (const Entry& entry : commands) {
        if (entry.id == id) {
            (this->*entry.handler)();
            return true;
        }
    }
    return CWinApp::OnCmdMsg(id);
}
