#pragma once

// The main dialog: two image slots, their panes, and the five commands.

#include "image/Dib.h"
#include "platform/qt/Afx.h"

const DialogTemplate& MainDialogTemplate();  // IDD_MAIN

// Set when the program starts; cleared the first time the main dialog's pixel layout is applied.
extern bool g_layoutPending;

class CWatermarkDlg : public CDialog {
public:
    explicit CWatermarkDlg(CWnd* parent = nullptr);
    ~CWatermarkDlg() override;

    // How far the user has come; one table maps it to the enabled commands.
    enum class CommandState { NothingLoaded, CoverLoaded, BothLoaded, Embedded };
    CommandState GetCommandState() const { return m_state; }

    enum class Pane { Cover, Watermark };

    // Controls, bound in OnInitDialog.
    CButton m_detectCheck;
    CScrollBar m_markVScroll;
    CScrollBar m_markHScroll;
    CScrollBar m_coverVScroll;
    CScrollBar m_coverHScroll;
    CButton m_saveAsButton;
    CButton m_embeddingButton;
    CButton m_watermarkButton;
    CStatic m_markView;
    CStatic m_coverView;
    HICON m_hIcon = nullptr;

    // The image slots; only a successful load replaces one, only "Embedding" rewrites the cover.
    DibImage m_cover{};
    DibImage m_watermark{};
    BITMAPFILEHEADER m_saveFileHeader{};

protected:
    void DoDataExchange(CDataExchange* dx) override;
    BOOL PreTranslateMessage(MSG* msg) override;
    BOOL OnInitDialog() override;
    bool OnWndMsg(const Message& msg, LRESULT* result) override;

    // Message map handlers.
    void OnSysCommand(UINT nID, LPARAM lParam);
    void OnDestroy();
    void OnPaint();
    HCURSOR OnQueryDragIcon();
    void OnCoverImage();
    void OnWatermark();
    void OnSaveAs();
    void OnEmbedding();
    void OnHScroll(UINT nSBCode, UINT nPos, CScrollBar* pScrollBar);
    void OnVScroll(UINT nSBCode, UINT nPos, CScrollBar* pScrollBar);
    void OnDetect();

    // Panes and scrolling.
    void DrawPaneImage(Pane pane);
    void SetUpPaneScrollBars(Pane pane, LONG width, LONG height);
    void DrawDetectOverlay();

    // The window shell: system menu, icon, minimised painting.
    void SetUpSystemMenuAndIcon();
    void OnPaintIconic();
    void ApplyPixelLayout();

private:
    struct PaneParts {
        CStatic& frame;
        const DibImage& slot;
        int size;  // the pane is size x size image pixels
        CScrollBar& hScroll;
        CScrollBar& vScroll;
    };
    PaneParts PartsOf(Pane pane);

    // Chooses a bitmap file and loads it into slot; true when the slot was replaced.
    bool ChooseAndLoad(DibImage& slot, const char* unsupportedDepthMessage);
    void MoveToState(CommandState state);
    void ApplyCommandState();

    CommandState m_state = CommandState::NothingLoaded;

    static const MessageMap<CWatermarkDlg> messageMap;
};
