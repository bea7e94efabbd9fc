// The main dialog's template: its caption, font, size and controls in tab order.

#include "app/WatermarkDlg.h"

// Describes the main dialog as data, in dialog units, built on the first call and returned by
// reference to the same object afterwards. The order of the entries is the tab order, and those
// with WS_TABSTOP are the buttons and the check box. Entries with WS_DISABLED start greyed. The
// ids, order, rectangles and starting states also stand in kTemplate in app/WatermarkDlg.cpp,
// which CreateControls reads, so change both together.
const DialogTemplate& MainDialogTemplate() {
    static const DialogTemplate main{
        IDD_MAIN,
        "Dotveil",
        0, 0, 319, 225,
        "ＭＳ Ｐゴシック", 9,
        true,
        {
            {IDOK, ControlKind::DefPushButton, "Quit", 210, 180, 50, 14, WS_TABSTOP},
            {IDC_COVER_IMAGE, ControlKind::PushButton, "Cover Image", 210, 106, 50, 14, WS_TABSTOP},
            {IDC_WATERMARK, ControlKind::PushButton, "Watermark", 209, 123, 50, 14, WS_TABSTOP | WS_DISABLED},
            {IDC_EMBEDDING, ControlKind::PushButton, "Embedding", 209, 142, 50, 14, WS_TABSTOP | WS_DISABLED},
            {IDC_SAVE_AS, ControlKind::PushButton, "Save As ...", 210, 162, 50, 14, WS_TABSTOP | WS_DISABLED},
            {IDC_COVER_VIEW, ControlKind::BlackFrame, "", 5, 5, 140, 170, SS_SUNKEN},
            {IDC_MARK_VIEW, ControlKind::BlackFrame, "", 200, 5, 65, 80, SS_SUNKEN},
            {IDC_COVER_HSCROLL, ControlKind::HScrollBar, "", 5, 180, 140, 10, WS_DISABLED},
            {IDC_COVER_VSCROLL, ControlKind::VScrollBar, "", 150, 5, 8, 170, WS_DISABLED},
            {IDC_MARK_HSCROLL, ControlKind::HScrollBar, "", 200, 90, 65, 10, WS_DISABLED},
            {IDC_MARK_VSCROLL, ControlKind::VScrollBar, "", 270, 5, 8, 80, WS_DISABLED},
            {IDC_DETECT, ControlKind::AutoCheckBox, "Detect", 211, 199, 35, 10, WS_TABSTOP | WS_DISABLED},
        },
    };
    return main;
}
