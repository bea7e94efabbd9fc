#include "app/WatermarkDlg.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressDialog>
#include <array>
#include <new>
#include <optional>

#include "app/AboutDlg.h"
#include "app/DialogFont.h"
#include "app/MessageFilter.h"
#include "app/Prompts.h"
#include "app/QtPrompter.h"
#include "app/Texts.h"
#include "image/DibWriters.h"
#include "res/resource.h"
#include "view/PaneImage.h"
#include "watermark/Embed.h"

bool g_layoutPending = true;

namespace {

// The one place where the core's results become the window's messages.

// A load that failed: its message, or null when it says nothing (a file that
// cannot be opened, or a pipe or device, which is treated as one).
// DibTruncated and DibTooLarge cannot occur, as the window loads under no
// limits; were they to, they would be a broken file.
const char* LoadFailureMessage(const LoadError& load, const char* unsupportedDepthMessage) {
    switch (load.kind) {
    case DibLoaded:
    case DibOpenFailed:
    case DibNotRegularFile:
        return nullptr;
    case DibUnsupportedDepth:
        return unsupportedDepthMessage;
    case DibReadFailed:
        return texts::kReadFailed;
    case DibInvalidImage:
    case DibTruncated:
    case DibTooLarge:
    case DibUnknownFormat:
        break;
    }
    return texts::kInvalidImage;
}

// A save that failed: its message, or null when it says nothing (cancelled).
const char* SaveFailureMessage(const SaveError& saved) {
    if (saved.Ok() || saved.Cancelled()) return nullptr;
    return saved.OutOfMemory() ? texts::kOutOfMemory : texts::kSaveFailed;
}

using State = CWatermarkDlg::CommandState;

// Which commands are enabled in each state. "Cover Image" and "Quit" always are.
struct EnabledCommands {
    bool watermark;
    bool embedding;
    bool saveAs;
    bool detect;
};

constexpr std::array<EnabledCommands, 4> kEnabledIn = {{
    /* NothingLoaded */ {false, false, false, false},
    /* CoverLoaded   */ {true, false, false, true},
    /* BothLoaded    */ {true, true, false, true},
    /* Embedded      */ {true, true, true, true},
}};

enum class CommandEvent { CoverLoaded, WatermarkLoaded, Embedded };

// Commands only ever move forward: a later state enables a superset.
State After(State from, CommandEvent event) {
    switch (event) {
    case CommandEvent::CoverLoaded: return from == State::NothingLoaded ? State::CoverLoaded : from;
    case CommandEvent::WatermarkLoaded: return from == State::CoverLoaded ? State::BothLoaded : from;
    case CommandEvent::Embedded: return State::Embedded;
    }
    return from;
}

// The dialog template IDD_MAIN: 319 x 225 dialog units; its controls in tab
// order, at their template places (until the pixel layout moves them), with
// their enabled states at start.
constexpr QSize kTemplateSize(319, 225);
struct TemplateItem {
    int id;
    int x, y, cx, cy;  // dialog units
    bool enabled;
};
constexpr TemplateItem kTemplate[] = {
    {IDOK, 210, 180, 50, 14, true},
    {IDC_COVER_IMAGE, 210, 106, 50, 14, true},
    {IDC_WATERMARK, 209, 123, 50, 14, false},
    {IDC_EMBEDDING, 209, 142, 50, 14, false},
    {IDC_SAVE_AS, 210, 162, 50, 14, false},
    {IDC_COVER_VIEW, 5, 5, 140, 170, true},
    {IDC_MARK_VIEW, 200, 5, 65, 80, true},
    {IDC_COVER_HSCROLL, 5, 180, 140, 10, false},
    {IDC_COVER_VSCROLL, 150, 5, 8, 170, false},
    {IDC_MARK_HSCROLL, 200, 90, 65, 10, false},
    {IDC_MARK_VSCROLL, 270, 5, 8, 80, false},
    {IDC_DETECT, 211, 199, 35, 10, false},
};

// The pixel layout, applied in this order; client coordinates of the dialog.
struct PixelRect {
    int id;
    int x, y, width, height;
};
constexpr PixelRect kPixelLayout[] = {
    {IDC_COVER_VIEW, 10, 10, 260, 260},
    {IDC_COVER_HSCROLL, 10, 270, 258, 20},
    {IDC_COVER_VSCROLL, 270, 10, 20, 258},
    {IDC_MARK_VIEW, 300, 10, 68, 68},
    {IDC_MARK_HSCROLL, 300, 78, 66, 20},
    {IDC_MARK_VSCROLL, 368, 10, 20, 66},
    {IDC_COVER_IMAGE, 300, 115, 88, 25},
    {IDC_WATERMARK, 300, 145, 88, 25},
    {IDC_EMBEDDING, 300, 175, 88, 25},
    {IDC_SAVE_AS, 300, 205, 88, 25},
    {IDOK, 300, 235, 88, 25},
    {IDC_DETECT, 300, 265, 88, 25},
};

// The window's outer size is 405 x 325 pixels; with a frame of 3 pixels a
// side and a 19-pixel caption that leaves this client area.
constexpr QSize kClientSize(405 - 2 * 3, 325 - 2 * 3 - 19);

constexpr int kCoverPane = 256;
constexpr int kMarkPane = 64;
constexpr int kLineStep = 1;
constexpr int kPageStep = 10;

constexpr unsigned kWarning = MB_OK | MB_ICONWARNING;

// The position a scroll code asks for, clamped to 0 .. max.
int ScrolledPosition(unsigned sbCode, unsigned thumb, int pos, int max) {
    int next = pos;
    switch (sbCode) {
    case SB_LINELEFT: next = pos - kLineStep; break;
    case SB_LINERIGHT: next = pos + kLineStep; break;
    case SB_PAGELEFT: next = pos - kPageStep; break;
    case SB_PAGERIGHT: next = pos + kPageStep; break;
    case SB_THUMBPOSITION:
    case SB_THUMBTRACK: next = static_cast<int>(std::min<unsigned>(thumb, 0x7FFFFFFF)); break;
    case SB_LEFT: next = 0; break;
    case SB_RIGHT: next = max; break;
    default: break;  // SB_ENDSCROLL and others leave it
    }
    if (next < 0) next = 0;
    if (next > max) next = max;
    return next;
}

void SetUpBar(PaneScrollBar& bar, LONG extent, int paneSize) {
    if (extent > paneSize) {
        bar.SetScrollRange(extent - paneSize);
        bar.SetScrollPos(0);
        bar.setEnabled(true);
    } else {
        bar.SetScrollPos(0);
        // A disabled bar shows no thumb, as at start-up.
        bar.SetScrollRange(0);
        bar.setEnabled(false);
    }
}

// The busy cursor while a command works without letting the window repaint.
class BusyCursor {
public:
    BusyCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
    ~BusyCursor() { QGuiApplication::restoreOverrideCursor(); }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};

}  // namespace

CWatermarkDlg::CWatermarkDlg(QWidget* parent) : CWatermarkDlg(std::make_unique<QtPrompter>(), nullptr, parent) {}

CWatermarkDlg::CWatermarkDlg(Prompter& prompter, QWidget* parent) : CWatermarkDlg(nullptr, &prompter, parent) {}

CWatermarkDlg::CWatermarkDlg(std::unique_ptr<Prompter> own, Prompter* given, QWidget* parent)
    : QDialog(parent),
      m_ownPrompter(std::move(own)),
      m_prompter(given ? *given : *m_ownPrompter),
      m_detectCheck(QString::fromUtf8(texts::kDetect), this),
      m_markVScroll(Qt::Vertical, this),
      m_markHScroll(Qt::Horizontal, this),
      m_coverVScroll(Qt::Vertical, this),
      m_coverHScroll(Qt::Horizontal, this),
      m_saveAsButton(QString::fromUtf8(texts::kSaveAs), this),
      m_embeddingButton(QString::fromUtf8(texts::kEmbedding), this),
      m_watermarkButton(QString::fromUtf8(texts::kWatermark), this),
      m_markView(this),
      m_coverView(this),
      m_hIcon(LoadAppIcon()),
      m_shell(this) {
    CreateControls();
    OnInitDialog();
}

CWatermarkDlg::~CWatermarkDlg() { qApp->removeEventFilter(this); }

QWidget* CWatermarkDlg::Control(int id) const {
    const auto it = m_controls.find(id);
    return it == m_controls.end() ? nullptr : it->second;
}

void CWatermarkDlg::CreateControls() {
    // A window of its own in the taskbar, with a title and a system menu but
    // no minimise or maximise button, of a fixed size.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setWindowTitle(QString::fromUtf8(texts::kMainCaption));
    setFont(DialogFont());

    m_quitButton = new QPushButton(QString::fromUtf8(texts::kQuit), this);
    m_coverImageButton = new QPushButton(QString::fromUtf8(texts::kCoverImage), this);
    m_controls = {
        {IDOK, m_quitButton},
        {IDC_COVER_IMAGE, m_coverImageButton},
        {IDC_WATERMARK, &m_watermarkButton},
        {IDC_EMBEDDING, &m_embeddingButton},
        {IDC_SAVE_AS, &m_saveAsButton},
        {IDC_COVER_VIEW, &m_coverView},
        {IDC_MARK_VIEW, &m_markView},
        {IDC_COVER_HSCROLL, &m_coverHScroll},
        {IDC_COVER_VSCROLL, &m_coverVScroll},
        {IDC_MARK_HSCROLL, &m_markHScroll},
        {IDC_MARK_VSCROLL, &m_markVScroll},
        {IDC_DETECT, &m_detectCheck},
    };
    const QFont units = font();
    const QRect client = DialogUnitsToPixels(units, 0, 0, kTemplateSize.width(), kTemplateSize.height());
    setFixedSize(client.size());
    QWidget* previous = nullptr;
    for (const TemplateItem& item : kTemplate) {
        QWidget* control = Control(item.id);
        control->setGeometry(DialogUnitsToPixels(units, item.x, item.y, item.cx, item.cy));
        control->setEnabled(item.enabled);
        if (control->focusPolicy() == Qt::NoFocus) continue;
        // Buttons and the check box take the tab key, in template order.
        if (previous) setTabOrder(previous, control);
        previous = control;
    }
    // "Quit" is the default button; no button becomes default by having the focus.
    for (QPushButton* button : {m_quitButton, m_coverImageButton, &m_watermarkButton, &m_embeddingButton, &m_saveAsButton})
        button->setAutoDefault(false);
    m_quitButton->setDefault(true);

    connect(m_quitButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_coverImageButton, &QPushButton::clicked, this, &CWatermarkDlg::OnCoverImage);
    connect(&m_watermarkButton, &QPushButton::clicked, this, &CWatermarkDlg::OnWatermark);
    connect(&m_saveAsButton, &QPushButton::clicked, this, &CWatermarkDlg::OnSaveAs);
    connect(&m_embeddingButton, &QPushButton::clicked, this, &CWatermarkDlg::OnEmbedding);
    connect(&m_detectCheck, &QCheckBox::clicked, this, &CWatermarkDlg::OnDetect);
    for (PaneScrollBar* bar : {&m_coverHScroll, &m_markHScroll})
        connect(bar, &PaneScrollBar::scrolled, this, [this, bar](unsigned code, unsigned pos) { OnHScroll(code, pos, bar); });
    for (PaneScrollBar* bar : {&m_coverVScroll, &m_markVScroll})
        connect(bar, &PaneScrollBar::scrolled, this, [this, bar](unsigned code, unsigned pos) { OnVScroll(code, pos, bar); });

    m_coverView.SetPainter([this](QImage& area) { PaintPane(Pane::Cover, area); });
    m_markView.SetPainter([this](QImage& area) { PaintPane(Pane::Watermark, area); });
    m_coverView.SetWheelBars(&m_coverHScroll, &m_coverVScroll);
    m_markView.SetWheelBars(&m_markHScroll, &m_markVScroll);
    connect(&m_shell, &WindowShell::systemCommand, this, &CWatermarkDlg::OnSysCommand);

    qApp->installEventFilter(this);
}

void CWatermarkDlg::OnInitDialog() {
    AppendAboutBoxEntry(&m_shell.SystemMenu(), texts::LoadString(IDS_ABOUTBOX));
    m_shell.SetIcon(m_hIcon);
    // The first control that takes the tab key has the focus.
    m_quitButton->setFocus();
    if (!g_layoutPending) return;
    ApplyPixelLayout();
}

void CWatermarkDlg::ApplyPixelLayout() {
    g_layoutPending = false;
    for (const PixelRect& r : kPixelLayout) Control(r.id)->setGeometry(r.x, r.y, r.width, r.height);
    setFixedSize(kClientSize);
    move(0, 0);
}

bool CWatermarkDlg::eventFilter(QObject* watched, QEvent* event) {
    auto* widget = qobject_cast<QWidget*>(watched);
    if (widget && (widget == this || isAncestorOf(widget)) && PreTranslateMessage(*event)) return true;
    return QDialog::eventFilter(watched, event);
}

bool CWatermarkDlg::PreTranslateMessage(const QEvent& event) {
    // Enter and Escape, and any message that carries 13 or 27, never reach
    // the dialog's keyboard handling, so they cannot end it.
    for (const unsigned wParam : MessageWords(event))
        if (wParam == 13 || wParam == 27) return true;
    // The system menu from the keyboard, also where the window manager takes Alt+Space.
    if (IsSystemMenuKey(event)) {
        m_shell.OpenSystemMenu(mapToGlobal(QPoint(0, 0)));
        return true;
    }
    return false;
}

void CWatermarkDlg::contextMenuEvent(QContextMenuEvent* event) {
    // From the keyboard (the context-menu key, Shift+F10) wherever the
    // focus is; with the mouse anywhere but on a control, the panes included.
    QWidget* under = childAt(event->pos());
    if (event->reason() == QContextMenuEvent::Keyboard) {
        m_shell.OpenSystemMenu(mapToGlobal(QPoint(0, 0)));
    } else if (under == nullptr || under == &m_coverView || under == &m_markView) {
        m_shell.OpenSystemMenu(event->globalPos());
    } else {
        event->ignore();
        return;
    }
    event->accept();
}

void CWatermarkDlg::OnSysCommand(unsigned nID) {
    // The low four bits of a system command are the system's own.
    if ((nID & 0xFFF0u) == IDM_ABOUTBOX) {
        CAboutDlg dlgAbout(this, m_prompter);
        dlgAbout.exec();
        return;
    }
    m_shell.DefaultCommand(nID);
}

std::optional<std::string> CWatermarkDlg::ChooseFile(QWidget* owner, const FileChooserRequest& request) {
    return m_prompter.ChooseFile(owner, request);
}

int CWatermarkDlg::ShowMessageBox(QWidget* owner, const std::string& text, unsigned flags) {
    return m_prompter.ShowMessageBox(owner, text, flags);
}

int CWatermarkDlg::SaveProgressDelay() const { return m_prompter.SaveProgressDelay(); }

void CWatermarkDlg::MoveToState(CommandState state) {
    m_state = state;
    ApplyCommandState();
}

void CWatermarkDlg::ApplyCommandState() {
    const EnabledCommands& enabled = kEnabledIn[static_cast<std::size_t>(m_state)];
    m_watermarkButton.setEnabled(enabled.watermark);
    m_embeddingButton.setEnabled(enabled.embedding);
    m_saveAsButton.setEnabled(enabled.saveAs);
    m_detectCheck.setEnabled(enabled.detect);
}

bool CWatermarkDlg::ChooseAndLoad(DibImage& slot, const char* unsupportedDepthMessage) {
    const std::optional<std::string> path =
        ChooseFile(this, {true, "", "", OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
                          {std::begin(texts::kOpenFilters), std::end(texts::kOpenFilters)}});
    if (!path) return false;

    LoadError result;
    bool outOfMemory = false;
    {
        // No repaint while the file is read: the slot is only replaced at the end.
        const BusyCursor busy;
        try {
            result = LoadDibFile(*path, slot);
        } catch (const std::bad_alloc&) {
            outOfMemory = true;
        }
    }
    if (outOfMemory) {
        ShowMessageBox(this, texts::kOutOfMemory, kWarning);
        return false;
    }
    if (result.Ok()) return true;
    const char* message = LoadFailureMessage(result, unsupportedDepthMessage);
    if (message == nullptr) return false;
    ShowMessageBox(this, message, kWarning);
    // A read error says so at once; a refused picture repaints the panes after its box.
    if (result.kind != DibReadFailed) RequestRepaint();
    return false;
}

void CWatermarkDlg::OnCoverImage() {
    if (!ChooseAndLoad(m_cover, texts::kCoverUnsupportedDepth)) return;
    MoveToState(After(m_state, CommandEvent::CoverLoaded));
    SetUpPaneScrollBars(Pane::Cover, m_cover.Width(), m_cover.Height());
    RequestRepaint();
}

void CWatermarkDlg::OnWatermark() {
    if (!ChooseAndLoad(m_watermark, texts::kWatermarkUnsupportedDepth)) return;
    MoveToState(After(m_state, CommandEvent::WatermarkLoaded));
    SetUpPaneScrollBars(Pane::Watermark, m_watermark.Width(), m_watermark.Height());
    RequestRepaint();
}

void CWatermarkDlg::OnEmbedding() {
    bool outOfMemory = false;
    {
        // The cover is rewritten in place: no repaint until it is whole again.
        const BusyCursor busy;
        try {
            EmbedWatermarkIntoCover(m_cover, m_watermark);
        } catch (const std::bad_alloc&) {
            outOfMemory = true;
        }
    }
    if (outOfMemory) {
        ShowMessageBox(this, texts::kOutOfMemory, kWarning);
        return;
    }
    MoveToState(After(m_state, CommandEvent::Embedded));
    RequestRepaint();
}

void CWatermarkDlg::OnSaveAs() {
    // The chooser asks before the file that is written is replaced, which
    // is not the name chosen when that has an empty extension.
    const auto targetOf = [](const std::string& chosen) { return ResolveSaveTarget(chosen, FileExtOf(chosen)); };
    const std::optional<std::string> path =
        ChooseFile(this, {false, "png", "*.png", OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
                          {std::begin(texts::kSaveFilters), std::end(texts::kSaveFilters)},
                          [targetOf](const std::string& chosen) { return targetOf(chosen).path; }});
    if (!path) return;
    const SaveTarget target = targetOf(*path);

    // A long save shows its progress and can be cancelled. The window may
    // repaint meanwhile (the save only reads the cover); nothing else can be
    // started until it ends.
    QProgressDialog progress(QString::fromUtf8(texts::kSaving), QProgressDialog::tr("Cancel"), 0, 1, this);
    progress.setWindowModality(Qt::ApplicationModal);
    progress.setMinimumDuration(SaveProgressDelay());
    progress.setAutoReset(false);
    progress.setValue(0);
    SaveOptions options;
    options.progress = [&progress](LONG rowsDone, LONG rows) {
        progress.setMaximum(rows);
        progress.setValue(rowsDone);
        return !progress.wasCanceled();
    };
    // Every failure, memory included, is in the result.
    const SaveError saved = SaveDib(target, m_cover, options, &m_saveFileHeader);
    progress.reset();
    // A successful or cancelled save shows nothing.
    if (const char* message = SaveFailureMessage(saved)) ShowMessageBox(this, message, kWarning);
}

void CWatermarkDlg::OnDetect() {
    // Each pass composes a pane afresh over the background, so clearing the
    // tick restores the plain cover at once, also around a small cover.
    OnPaint();
}

// Panes and scrolling.

CWatermarkDlg::PaneParts CWatermarkDlg::PartsOf(Pane pane) {
    if (pane == Pane::Cover) return {m_cover, kCoverPane, m_coverHScroll, m_coverVScroll};
    return {m_watermark, kMarkPane, m_markHScroll, m_markVScroll};
}

void CWatermarkDlg::RequestRepaint() {
    // The panes are opaque: the dialog's own update would leave them as they are.
    update();
    m_coverView.update();
    m_markView.update();
}

void CWatermarkDlg::OnPaint() {
    // The paint pass, now: both panes repaint before this returns.
    m_coverView.repaint();
    m_markView.repaint();
}

void CWatermarkDlg::paintEvent(QPaintEvent*) {
    // The panes paint themselves; a minimised window shows the icon, centred.
    if (!IsIconic()) return;
    QPainter painter(this);
    constexpr int kIconSide = 32;
    painter.drawPixmap(MinimisedIconOrigin(width(), height(), kIconSide, kIconSide),
                       m_hIcon.pixmap(kIconSide, kIconSide));
}

void CWatermarkDlg::PaintPane(Pane pane, QImage& area) {
    // Nothing is drawn while minimised or until a cover is loaded.
    if (IsIconic() || m_cover.IsEmpty()) return;
    if (pane == Pane::Cover) {
        DrawPaneImage(Pane::Cover, area);
        if (m_detectCheck.isChecked()) DrawDetectOverlay(area);
    } else if (!m_watermark.IsEmpty()) {
        DrawPaneImage(Pane::Watermark, area);
    }
}

void CWatermarkDlg::DrawPaneImage(Pane pane, QImage& area) {
    const PaneParts parts = PartsOf(pane);
    const int w = std::min<LONG>(parts.slot.Width(), parts.size);
    const int h = std::min<LONG>(parts.slot.Height(), parts.size);
    const int y0 = parts.vScroll.GetScrollPos();
    const int x0 = parts.hScroll.GetScrollPos();
    // Only the visible window is converted, fresh from the slot's rows.
    DrawImageWindow(area, parts.slot, x0, y0, w, h);
}

void CWatermarkDlg::DrawDetectOverlay(QImage& area) {
    // Always the whole image area from its top-left pixel: the checkerboard
    // is fixed to the pane, whatever the cover's size and the scroll positions.
    DrawDetectChecker(area, kCoverPane);
}

void CWatermarkDlg::SetUpPaneScrollBars(Pane pane, LONG width, LONG height) {
    const PaneParts parts = PartsOf(pane);
    SetUpBar(parts.hScroll, width, parts.size);
    SetUpBar(parts.vScroll, height, parts.size);
}

void CWatermarkDlg::OnHScroll(unsigned nSBCode, unsigned nPos, PaneScrollBar* pScrollBar) {
    const int pos = pScrollBar->GetScrollPos();
    // The bound comes from the image in the slot, not from the bar's range.
    const int max = pScrollBar == &m_coverHScroll ? m_cover.Width() - kCoverPane : m_watermark.Width() - kMarkPane;
    pScrollBar->SetScrollPos(ScrolledPosition(nSBCode, nPos, pos, max));
    OnPaint();
}

void CWatermarkDlg::OnVScroll(unsigned nSBCode, unsigned nPos, PaneScrollBar* pScrollBar) {
    const int pos = pScrollBar->GetScrollPos();
    const int max = pScrollBar == &m_coverVScroll ? m_cover.Height() - kCoverPane : m_watermark.Height() - kMarkPane;
    pScrollBar->SetScrollPos(ScrolledPosition(nSBCode, nPos, pos, max));
    OnPaint();
}
