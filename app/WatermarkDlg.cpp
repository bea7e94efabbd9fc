#include "app/WatermarkDlg.h"

#include <array>
#include <new>

#include "app/Messages.h"
#include "image/DibWriters.h"
#include "image/File.h"
#include "watermark/Embed.h"

bool g_layoutPending = true;

namespace {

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

struct PixelRect {
    int id;
    int x, y, width, height;
};

// The pixel layout, applied in this order; client coordinates of the dialog.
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

// The window's outer size; the frame takes 3 pixels a side and the caption 19.
constexpr int kWindowWidth = 405;
constexpr int kWindowHeight = 325;

constexpr UINT kWarning = MB_OK | MB_ICONWARNING;

}  // namespace

const MessageMap<CWatermarkDlg> CWatermarkDlg::messageMap = {
    {WM_SYSCOMMAND, 0, &CWatermarkDlg::OnSysCommand},
    {WM_DESTROY, 0, &CWatermarkDlg::OnDestroy},
    {WM_PAINT, 0, &CWatermarkDlg::OnPaint},
    {WM_QUERYDRAGICON, 0, &CWatermarkDlg::OnQueryDragIcon},
    {WM_COMMAND, IDC_COVER_IMAGE, &CWatermarkDlg::OnCoverImage},
    {WM_COMMAND, IDC_WATERMARK, &CWatermarkDlg::OnWatermark},
    {WM_COMMAND, IDC_SAVE_AS, &CWatermarkDlg::OnSaveAs},
    {WM_COMMAND, IDC_EMBEDDING, &CWatermarkDlg::OnEmbedding},
    {WM_HSCROLL, 0, &CWatermarkDlg::OnHScroll},
    {WM_VSCROLL, 0, &CWatermarkDlg::OnVScroll},
    {WM_COMMAND, IDC_DETECT, &CWatermarkDlg::OnDetect},
};

CWatermarkDlg::CWatermarkDlg(CWnd* parent) : CDialog(MainDialogTemplate(), parent) {
    m_hIcon = LoadIcon(IDR_MAINFRAME);
}

CWatermarkDlg::~CWatermarkDlg() { DestroyWindow(); }

bool CWatermarkDlg::OnWndMsg(const Message& msg, LRESULT* result) {
    return messageMap.Dispatch(*this, msg, result) || CDialog::OnWndMsg(msg, result);
}

void CWatermarkDlg::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_DETECT, m_detectCheck);
    DDX_Control(dx, IDC_MARK_VSCROLL, m_markVScroll);
    DDX_Control(dx, IDC_MARK_HSCROLL, m_markHScroll);
    DDX_Control(dx, IDC_COVER_VSCROLL, m_coverVScroll);
    DDX_Control(dx, IDC_COVER_HSCROLL, m_coverHScroll);
    DDX_Control(dx, IDC_SAVE_AS, m_saveAsButton);
    DDX_Control(dx, IDC_EMBEDDING, m_embeddingButton);
    DDX_Control(dx, IDC_WATERMARK, m_watermarkButton);
    DDX_Control(dx, IDC_MARK_VIEW, m_markView);
    DDX_Control(dx, IDC_COVER_VIEW, m_coverView);
}

BOOL CWatermarkDlg::PreTranslateMessage(MSG* msg) {
    // Enter and Escape (and any message carrying 13 or 27) never reach the
    // dialog's keyboard handling, so they cannot end it.
    if (msg->wParam == 13 || msg->wParam == 27) return TRUE;
    return CDialog::PreTranslateMessage(msg);
}

BOOL CWatermarkDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    m_coverView.ScrollWithWheel(m_coverHScroll, m_coverVScroll);
    m_markView.ScrollWithWheel(m_markHScroll, m_markVScroll);
    SetUpSystemMenuAndIcon();
    if (!g_layoutPending) return TRUE;
    ApplyPixelLayout();
    return TRUE;
}

void CWatermarkDlg::ApplyPixelLayout() {
    g_layoutPending = false;
    for (const PixelRect& r : kPixelLayout) {
        if (CWnd* control = GetDlgItem(r.id)) control->MoveWindow(r.x, r.y, r.width, r.height, TRUE);
    }
    MoveWindow(0, 0, kWindowWidth, kWindowHeight, TRUE);
}

void CWatermarkDlg::MoveToState(CommandState state) {
    m_state = state;
    ApplyCommandState();
}

void CWatermarkDlg::ApplyCommandState() {
    const EnabledCommands& enabled = kEnabledIn[static_cast<std::size_t>(m_state)];
    m_watermarkButton.EnableWindow(enabled.watermark);
    m_embeddingButton.EnableWindow(enabled.embedding);
    m_saveAsButton.EnableWindow(enabled.saveAs);
    m_detectCheck.EnableWindow(enabled.detect);
}

bool CWatermarkDlg::ChooseAndLoad(DibImage& slot, const char* unsupportedDepthMessage) {
    CFileDialog chooser(TRUE, nullptr, nullptr, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, "Bitmap(*.BMP)|*.BMP||");
    if (chooser.DoModal() != IDOK) return false;

    DibLoadResult result = DibOpenFailed;
    try {
        result = LoadDibFile(chooser.GetPathName(), slot);
    } catch (const CFileException&) {
        AfxMessageBox(messages::kReadFailed, kWarning);
        return false;
    } catch (const std::bad_alloc&) {
        AfxMessageBox(messages::kOutOfMemory, kWarning);
        return false;
    }
    switch (result) {
    case DibLoaded: return true;
    case DibOpenFailed: return false;
    case DibNotRegularFile: return false;  // a pipe or device: treated as a file that cannot be opened
    case DibUnsupportedDepth:
        AfxMessageBox(unsupportedDepthMessage, kWarning);
        InvalidateRect(nullptr, TRUE);
        return false;
    case DibInvalidImage:
    case DibTruncated:  // the window loads under no limits; these cannot occur
    case DibTooLarge:
        AfxMessageBox(messages::kInvalidImage, kWarning);
        InvalidateRect(nullptr, TRUE);
        return false;
    }
    return false;
}

void CWatermarkDlg::OnCoverImage() {
    if (!ChooseAndLoad(m_cover, messages::kCoverUnsupportedDepth)) return;
    MoveToState(After(m_state, CommandEvent::CoverLoaded));
    SetUpPaneScrollBars(Pane::Cover, m_cover.Width(), m_cover.Height());
    InvalidateRect(nullptr, TRUE);
}

void CWatermarkDlg::OnWatermark() {
    if (!ChooseAndLoad(m_watermark, messages::kWatermarkUnsupportedDepth)) return;
    MoveToState(After(m_state, CommandEvent::WatermarkLoaded));
    SetUpPaneScrollBars(Pane::Watermark, m_watermark.Width(), m_watermark.Height());
    InvalidateRect(nullptr, TRUE);
}

void CWatermarkDlg::OnEmbedding() {
    try {
        EmbedWatermarkIntoCover(m_cover, m_watermark);
    } catch (const std::bad_alloc&) {
        AfxMessageBox(messages::kOutOfMemory, kWarning);
        return;
    }
    MoveToState(After(m_state, CommandEvent::Embedded));
    InvalidateRect(nullptr, TRUE);
}

void CWatermarkDlg::OnSaveAs() {
    CFileDialog chooser(FALSE, "png", "*.png", OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
                        "PNG(*.PNG)|*.PNG|Bitmap(*.bmp)|*.BMP||");
    if (chooser.DoModal() != IDOK) return;

    SaveResult saved;
    try {
        saved = SaveDib(ResolveSaveTarget(chooser.GetPathName(), chooser.GetFileExt()), m_cover, m_saveFileHeader);
    } catch (const std::bad_alloc&) {
        AfxMessageBox(messages::kOutOfMemory, kWarning);
        return;
    } catch (const CFileException&) {
        saved = SaveResult{};
    }
    // A successful save shows nothing.
    if (!saved) AfxMessageBox(messages::kSaveFailed, kWarning);
}
