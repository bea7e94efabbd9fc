#pragma once

// The main dialog: two image slots, their panes, and the five commands.

#include <QDialog>
#include <QIcon>
#include <QPushButton>
#include <map>
#include <memory>

#include "app/CheckBox.h"
#include "app/WindowShell.h"
#include "image/Dib.h"
#include "view/PaneScrollBar.h"
#include "view/PaneView.h"

class Prompter;
struct FileChooserRequest;

// Set when the program starts; cleared the first time the main dialog's pixel layout is applied.
extern bool g_layoutPending;

class CWatermarkDlg : public QDialog {
public:
    // Asks the user through Qt's own choosers and message boxes.
    explicit CWatermarkDlg(QWidget* parent = nullptr);
    // Asks through prompter, which outlives the dialog.
    explicit CWatermarkDlg(Prompter& prompter, QWidget* parent = nullptr);
    ~CWatermarkDlg() override;

    // How far the user has come; one table maps it to the enabled commands.
    enum class CommandState { NothingLoaded, CoverLoaded, BothLoaded, Embedded };
    CommandState GetCommandState() const { return m_state; }

    // A control by its resource id (IDOK, IDC_*); null for an unknown id.
    QWidget* Control(int id) const;
    QMenu& SystemMenu() { return m_shell.SystemMenu(); }
    const DibImage& Cover() const { return m_cover; }
    const DibImage& Watermark() const { return m_watermark; }

protected:
    // Sees every event for the dialog or one of its controls before it is
    // delivered; true drops it.
    bool PreTranslateMessage(const QEvent& event);
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

    void OnInitDialog();

    // Handlers: the commands, the system menu, the scroll bars, painting.
    void OnSysCommand(unsigned nID);
    void OnPaint();
    QIcon OnQueryDragIcon() const { return m_hIcon; }
    void OnCoverImage();
    void OnWatermark();
    void OnSaveAs();
    void OnEmbedding();
    void OnHScroll(unsigned nSBCode, unsigned nPos, PaneScrollBar* pScrollBar);
    void OnVScroll(unsigned nSBCode, unsigned nPos, PaneScrollBar* pScrollBar);
    void OnDetect();

    enum class Pane { Cover, Watermark };
    // What one pane shows in a paint pass, drawn into its image area.
    void PaintPane(Pane pane, QImage& area);
    void DrawPaneImage(Pane pane, QImage& area);
    void DrawDetectOverlay(QImage& area);
    void SetUpPaneScrollBars(Pane pane, LONG width, LONG height);

    // The whole dialog repaints when the event loop next runs.
    void RequestRepaint();
    bool IsIconic() const { return isMinimized(); }

private:
    CWatermarkDlg(std::unique_ptr<Prompter> own, Prompter* given, QWidget* parent);

    struct PaneParts {
        const DibImage& slot;
        int size;  // the pane is size x size image pixels
        PaneScrollBar& hScroll;
        PaneScrollBar& vScroll;
    };
    PaneParts PartsOf(Pane pane);

    void CreateControls();
    void ApplyPixelLayout();
    // Chooses a bitmap file and loads it into slot; true when the slot was replaced.
    bool ChooseAndLoad(DibImage& slot, const char* unsupportedDepthMessage);
    void MoveToState(CommandState state);
    void ApplyCommandState();
    // The prompter's, under the names the commands use.
    std::optional<std::string> ChooseFile(QWidget* owner, const FileChooserRequest& request);
    int ShowMessageBox(QWidget* owner, const std::string& text, unsigned flags);
    int SaveProgressDelay() const;

    std::unique_ptr<Prompter> m_ownPrompter;  // when none was given
    Prompter& m_prompter;

    // The controls, in the order of their members.
    CheckBox m_detectCheck;
    PaneScrollBar m_markVScroll;
    PaneScrollBar m_markHScroll;
    PaneScrollBar m_coverVScroll;
    PaneScrollBar m_coverHScroll;
    QPushButton m_saveAsButton;
    QPushButton m_embeddingButton;
    QPushButton m_watermarkButton;
    PaneView m_markView;
    PaneView m_coverView;
    QIcon m_hIcon;

    // The image slots; only a successful load replaces one, only "Embedding" rewrites the cover.
    DibImage m_cover{};
    DibImage m_watermark{};
    BITMAPFILEHEADER m_saveFileHeader{};

    QPushButton* m_quitButton = nullptr;        // IDOK, reached by its id only
    QPushButton* m_coverImageButton = nullptr;  // IDC_COVER_IMAGE, likewise
    std::map<int, QWidget*> m_controls;
    WindowShell m_shell;
    CommandState m_state = CommandState::NothingLoaded;
};
