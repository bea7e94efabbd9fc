#pragma once

// Dialogs built from a template: CDialog with its modal loop, the message
// filter and the binding of members to controls.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/qt/Wnd.h"

class QEventLoop;
class QFont;
class QPainter;
class DialogEventFilter;

enum class ControlKind {
    PushButton,
    DefPushButton,
    AutoCheckBox,
    BlackFrame,  // a pane frame: sunken edge, black line, backing image (see CStatic)
    HScrollBar,
    VScrollBar,
    Text,
    Icon,  // SS_NOTIFY reports a click as a command with the control's id
};

struct DialogItemTemplate {
    int id;  // -1 for texts nobody addresses
    ControlKind kind;
    std::string text;
    int x, y, cx, cy;  // dialog units
    DWORD style = 0;   // WS_TABSTOP, WS_GROUP, WS_DISABLED, SS_NOTIFY, SS_SUNKEN, SS_NOPREFIX
    UINT iconId = 0;   // ControlKind::Icon
};

struct DialogTemplate {
    UINT id;
    std::string caption;
    int x, y, cx, cy;  // dialog units
    std::string fontFace;
    int fontPoints;
    bool ownTaskbarEntry;  // a window of its own in the taskbar, not tied to an owner
    std::vector<DialogItemTemplate> items;  // in tab order
};

// Turns the template's font into a Qt font; the product installs one that
// knows the fallbacks for the template's face.
using DialogFontResolver = QFont (*)(const std::string& face, int points);
void SetDialogFontResolver(DialogFontResolver resolver);

class CDataExchange {
public:
    CDataExchange(CDialog* dialog, BOOL saveAndValidate) : m_pDlgWnd(dialog), m_bSaveAndValidate(saveAndValidate) {}
    CDialog* m_pDlgWnd;
    BOOL m_bSaveAndValidate;
};

// Binds control to the dialog's control with this id (once; later calls do nothing).
void DDX_Control(CDataExchange* dx, int id, CWnd& control);

class DialogWindow;

class CDialog : public CWnd {
public:
    explicit CDialog(const DialogTemplate& dialogTemplate, CWnd* parent = nullptr);
    ~CDialog() override;

    // Creates the window, runs OnInitDialog, shows it and runs a modal loop
    // until EndDialog; returns EndDialog's result after the window is gone.
    virtual INT_PTR DoModal();
    // The same creation, OnInitDialog and showing without the modal loop, for
    // tests and embedding; DestroyWindow ends it.
    BOOL CreateModeless();
    void DestroyWindow();
    void EndDialog(int result);
    bool HasWindow() const { return m_widget != nullptr; }

    virtual BOOL OnInitDialog();  // binds the members (DoDataExchange)
    virtual void OnOK();          // EndDialog(IDOK)
    virtual void OnCancel();      // EndDialog(IDCANCEL)
    // Sees every input event for the dialog or its controls before it is
    // delivered; TRUE drops it. The default handles F1 (ID_HELP to the application).
    virtual BOOL PreTranslateMessage(MSG* msg);
    virtual void DoDataExchange(CDataExchange* dx);
    BOOL UpdateData(BOOL saveAndValidate = TRUE);

    // Dialog units to pixels, from the dialog font's average character size.
    void MapDialogRect(CRect* rect) const;
    const DialogTemplate& Template() const { return m_template; }
    CWnd* GetItem(int id) const;

    // Paint bookkeeping (CWnd::InvalidateRect, BeginPaint, the paint event).
    void RequestErase();
    void ValidateAndErase();
    bool ErasePending() const { return m_erasePending; }

    // Called by the widgets: a button click, a scroll code, the close button.
    void ControlCommand(int id, UINT code);
    void ControlScroll(CScrollBar* bar, UINT sbCode, UINT pos);
    void CloseRequested();
    void PaintRequested(QPainter* painter);
    QPainter* CurrentPainter() const { return m_painter; }

protected:
    bool OnWndMsg(const Message& msg, LRESULT* result) override;
    LRESULT DefWindowProc(const Message& msg) override;

private:
    bool Create(bool modal);
    void CreateFromTemplate();
    void TearDown();
    void Bind(int id, CWnd& control);
    friend void DDX_Control(CDataExchange*, int, CWnd&);

    const DialogTemplate& m_template;
    CWnd* m_parent;
    std::map<int, CWnd*> m_items;                    // by id; members once bound
    std::vector<std::unique_ptr<CWnd>> m_ownItems;   // the wrappers made at creation
    std::map<int, bool> m_bound;
    QEventLoop* m_loopRunning = nullptr;
    std::unique_ptr<DialogEventFilter> m_filter;
    QPainter* m_painter = nullptr;
    bool m_erasePending = true;
    int m_result = 0;
    bool m_ended = false;
};
