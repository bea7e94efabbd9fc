#pragma once

// Everything the dialog code uses of the platform layer.

#include "platform/qt/Controls.h"
#include "platform/qt/Dialog.h"
#include "platform/qt/FileDialog.h"
#include "platform/qt/Gdi.h"
#include "platform/qt/Menu.h"
#include "platform/qt/MessageBox.h"
#include "platform/qt/MessageMap.h"
#include "platform/qt/Shell.h"
#include "platform/qt/WinApp.h"
#include "platform/qt/WinDefs.h"
#include "platform/qt/Wnd.h"
#include "res/resource.h"
