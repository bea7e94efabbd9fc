#pragma once

#include "platform/qt/WinApp.h"

class CWatermarkApp : public CWinApp {
public:
    CWatermarkApp();
    BOOL InitInstance() override;
    bool OnCmdMsg(UINT id) override;
};

extern CWatermarkApp theApp;
