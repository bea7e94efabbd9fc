// The platform layer on its own: drawing, choosers, message boxes, the
// message filter and the scroll bars' codes.

#include <QAbstractButton>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QTemporaryDir>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>

#include "platform/qt/Afx.h"
#include "platform/qt/FileChooser_p.h"
#include "platform/qt/Seams.h"
#include "tests/gui/GuiFixture.h"

namespace {

// RGB32 stores an opaque alpha, and qRgb also sets alpha to 255, so a pixel read back can be
// compared with a qRgb value directly.
QImage Filled(int w, int h, QRgb colour) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

}  // namespace

// Copies a 5 x 3 source into a 13 x 17 destination once per case. The sizes differ so that a
// mix-up of the two surfaces or of width and height shows.
TEST(BitBltTest, RasterOperationsCombineSourceAndDestination) {
    struct Case {
        DWORD rop;
        QRgb destination, source, result;
    };
    // SRCAND keeps the destination under white and clears it under black; SRCPAINT over black
    // gives the source. The mixed colours check the work bit by bit in each channel: 0xF0 & 0x3C =
    // 0x30, 0x0F & 0x3C = 0x0C, 0xFF & 0x81 = 0x81, and 0xF0 | 0x0C = 0xFC, 0x0F | 0x30 = 0x3F.
    const Case cases[] = {
        {SRCCOPY, qRgb(200, 100, 5), qRgb(10, 36, 106), qRgb(10, 36, 106)},
        {SRCAND, qRgb(200, 100, 5), qRgb(0, 0, 0), qRgb(0, 0, 0)},
        {SRCAND, qRgb(200, 100, 5), qRgb(255, 255, 255), qRgb(200, 100, 5)},
        {SRCAND, qRgb(0xF0, 0x0F, 0xFF), qRgb(0x3C, 0x3C, 0x81), qRgb(0x30, 0x0C, 0x81)},
        {SRCPAINT, qRgb(0, 0, 0), qRgb(10, 36, 106), qRgb(10, 36, 106)},
        {SRCPAINT, qRgb(0xF0, 0x0F, 0x00), qRgb(0x0C, 0x30, 0x81), qRgb(0xFC, 0x3F, 0x81)},
    };
    for (const Case& c : cases) {
        CBitmap target, source;
        target.CreateFromImage(Filled(13, 17, c.destination));
        source.CreateFromImage(Filled(5, 3, c.source));
        CDC dst, src;
        dst.CreateCompatibleDC(nullptr);
        src.CreateCompatibleDC(nullptr);
        dst.SelectObject(&target);
        src.SelectObject(&source);
        // Paints columns 2 to 6 and rows 3 to 5. The four pixels read below are its first and last
        // corner, then the neighbours one column to the right of it and one row below it.
        EXPECT_TRUE(dst.BitBlt(2, 3, 5, 3, &src, 0, 0, c.rop));
        EXPECT_EQ(target.Image().pixel(2, 3), c.result) << std::hex << c.rop;
        EXPECT_EQ(target.Image().pixel(6, 5), c.result);
        EXPECT_EQ(target.Image().pixel(7, 5), c.destination) << "outside the rectangle";
        EXPECT_EQ(target.Image().pixel(2, 6), c.destination) << "outside the rectangle";
    }
}

// A rectangle that overhangs either surface must lose just the overhanging part, and the rest must
// stay aligned: cutting columns or rows off one surface shifts the start on the other by the same
// amount.
TEST(BitBltTest, TheRectangleIsClippedToBothSurfaces) {
    struct Case {
        int x, y, w, h, xs, ys;
        QRect painted;  // in the destination
    };
    // The painted size is what is left after both clips. From (10, 15) the destination has 13 - 10
    // = 3 columns and 17 - 15 = 2 rows. From source (3, 1) there are 5 - 3 = 2 columns and 3 - 1 =
    // 2 rows. With a source x of -1 the first column has no source, so painting starts at 4 + 1 =
    // 5 and is 4 wide.
    const Case cases[] = {
        {0, 0, 100, 100, 0, 0, {0, 0, 5, 3}},    // larger than the source
        {-2, -1, 5, 3, 0, 0, {0, 0, 3, 2}},      // starts left of and above the destination
        {10, 15, 5, 3, 0, 0, {10, 15, 3, 2}},    // runs past the destination's corner
        {4, 4, 5, 3, 3, 1, {4, 4, 2, 2}},        // starts inside the source
        {4, 4, 5, 3, -1, 0, {5, 4, 4, 3}},       // starts left of the source
    };
    for (const Case& c : cases) {
        CBitmap target, source;
        target.CreateFromImage(Filled(13, 17, qRgb(1, 1, 1)));
        source.CreateFromImage(Filled(5, 3, qRgb(9, 9, 9)));
        CDC dst, src;
        dst.CreateCompatibleDC(nullptr);
        src.CreateCompatibleDC(nullptr);
        dst.SelectObject(&target);
        src.SelectObject(&source);
        dst.BitBlt(c.x, c.y, c.w, c.h, &src, c.xs, c.ys, SRCCOPY);
        // Compares the whole destination, so a pixel painted outside the expected rectangle fails
        // as surely as one missing inside it. ASSERT stops at the first mismatch instead of
        // reporting up to 221 of them.
        for (int y = 0; y < 17; ++y)
            for (int x = 0; x < 13; ++x)
                ASSERT_EQ(target.Image().pixel(x, y), c.painted.contains(x, y) ? qRgb(9, 9, 9) : qRgb(1, 1, 1))
                    << c.x << "," << c.y << " at " << x << "," << y;
    }
}

// Cuts windows out of a bottom-up pixel array and checks that each comes out top row first, with
// its channels in the right order and its size limited to the image.
TEST(DeviceBitmapTest, AWindowOfABottomUpImageIsMadeUpright) {
    // 13 x 17, 24 bits, rows of 40 bytes (one alignment byte), bottom row first.
    const int w = 13, h = 17;
    // 13 pixels of 3 bytes take 39 bytes, and DIB rows are padded to a multiple of four, which
    // gives 40.
    const int stride = 40;
    // The 0xEE filler stays in the alignment bytes. The largest channel value written below is 12
    // + 16 = 28, so padding read as a pixel can't pass for image data.
    std::vector<BYTE> bits(static_cast<std::size_t>(stride * h), 0xEE);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Row y counted from the top lies h - 1 - y rows into the array: the top row starts at
            // 16 * 40 = 640, the bottom row at 0. Each pixel encodes its own coordinates, so a
            // shifted, flipped or channel-swapped read gives a wrong colour.
            BYTE* p = &bits[static_cast<std::size_t>((h - 1 - y) * stride + 3 * x)];
            p[0] = static_cast<BYTE>(y);      // blue
            p[1] = static_cast<BYTE>(x);      // green
            p[2] = static_cast<BYTE>(x + y);  // red
        }
    BITMAPINFOHEADER header;
    header.biWidth = w;
    header.biHeight = h;
    header.biBitCount = 24;
    struct Case {
        CRect window;
        QSize size;
    };
    // The windows are the whole image, one inside it (8 - 3 = 5 wide, 9 - 5 = 4 high) and one that
    // runs past the corner, of which 13 - 10 = 3 columns and 17 - 14 = 3 rows remain.
    for (const Case& c : {Case{CRect(0, 0, 13, 17), QSize(13, 17)}, Case{CRect(3, 5, 8, 9), QSize(5, 4)},
                          Case{CRect(10, 14, 20, 30), QSize(3, 3)}}) {
        CBitmap bitmap;
        ASSERT_TRUE(bitmap.CreateDIBitmap(header, bits.data(), c.window));
        ASSERT_EQ(bitmap.Image().size(), c.size);
        for (int j = 0; j < c.size.height(); ++j)
            for (int i = 0; i < c.size.width(); ++i) {
                // Window coordinates count from the top of the upright image, although the array
                // starts with the bottom row.
                const int x = c.window.left + i, y = c.window.top + j;
                ASSERT_EQ(bitmap.Image().pixel(i, j), qRgb(x + y, x, y)) << x << ", " << y;
            }
    }
    CBitmap empty;
    // The left edge 13 equals the image width, so the window shares no column with the image.
    // Creation then reports failure rather than giving an empty bitmap.
    EXPECT_FALSE(empty.CreateDIBitmap(header, bits.data(), CRect(13, 0, 20, 5)));
}

// A filter string alternates descriptions and patterns between bars, and the double bar at the end
// must not add an empty third pair. The case of both parts is kept by the parser; ignoring it is
// left to the matching.
TEST(FileFilterTest, FiltersParseIntoPairsAndPatternsIgnoreCase) {
    const std::vector<FileFilter> filters = ParseFileFilter("PNG(*.PNG)|*.PNG|Bitmap(*.bmp)|*.BMP||");
    ASSERT_EQ(filters.size(), 2u);
    EXPECT_EQ(filters[0].description, "PNG(*.PNG)");
    EXPECT_EQ(filters[0].pattern, "*.PNG");
    EXPECT_EQ(filters[1].description, "Bitmap(*.bmp)");
    EXPECT_EQ(filters[1].pattern, "*.BMP");

    struct Case {
        const char* name;
        const char* patterns;
        bool matches;
    };
    // The pattern must cover the whole name, so "photo.bmpx" fails against "*.BMP". Several
    // patterns may be joined by semicolons, with blanks around them ignored, and "?" stands for
    // one character.
    const Case cases[] = {
        {"photo.bmp", "*.BMP", true},      {"PHOTO.BMP", "*.BMP", true},   {"写真 1.Bmp", "*.BMP", true},
        {"photo.bmpx", "*.BMP", false},    {"photo.png", "*.BMP", false},  {"a.png", "*.bmp;*.png", true},
        {"a.gif", "*.bmp; *.png", false},  {"b.png", " *.bmp ; *.png", true}, {"x1.bmp", "x?.bmp", true},
    };
    for (const Case& c : cases) EXPECT_EQ(FileNameMatches(c.name, c.patterns), c.matches) << c.name << " " << c.patterns;
}

// Configures Qt choosers without showing them and reads the settings back: once for saving, once
// for opening and once for a description that names no patterns.
TEST(FileChooserTest, TheQtChooserGetsTheRequestsSettings) {
    // FALSE asks for a save chooser. OFN_OVERWRITEPROMPT is why DontConfirmOverwrite must be off
    // below: the request wants the question before a file is replaced.
    CFileDialog save(FALSE, "png", "*.png", OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, "PNG(*.PNG)|*.PNG|Bitmap(*.bmp)|*.BMP||");
    QFileDialog saveChooser;
    ConfigureQtFileChooser(saveChooser, save);
    EXPECT_EQ(saveChooser.acceptMode(), QFileDialog::AcceptSave);
    EXPECT_EQ(saveChooser.defaultSuffix(), QString("png"));
    EXPECT_EQ(saveChooser.nameFilters(), QStringList({"PNG(*.PNG)", "Bitmap(*.bmp)"}));
    EXPECT_EQ(saveChooser.selectedNameFilter(), QString("PNG(*.PNG)"));
    EXPECT_FALSE(saveChooser.testOption(QFileDialog::DontConfirmOverwrite));

    // TRUE asks for an open chooser, which must accept a single file that already exists.
    CFileDialog open(TRUE, nullptr, nullptr, 6, "Bitmap(*.BMP)|*.BMP||");
    QFileDialog openChooser;
    ConfigureQtFileChooser(openChooser, open);
    EXPECT_EQ(openChooser.acceptMode(), QFileDialog::AcceptOpen);
    EXPECT_EQ(openChooser.fileMode(), QFileDialog::ExistingFile);
    EXPECT_EQ(openChooser.nameFilters(), QStringList({"Bitmap(*.BMP)"}));

    // Qt takes the patterns from the parentheses in a name filter. A description without them gets
    // its patterns appended, with the semicolon turned into a space, while "PNG(*.PNG)" above
    // already has them and passes unchanged.
    CFileDialog plain(TRUE, nullptr, nullptr, 0, "Pictures|*.bmp;*.png||");
    QFileDialog plainChooser;
    ConfigureQtFileChooser(plainChooser, plain);
    EXPECT_EQ(plainChooser.nameFilters(), QStringList({"Pictures (*.bmp *.png)"}));
}

// Runs against real files, since on a case-sensitive file system "*.BMP" could miss "photo.bmp".
// Three of the five names match; the text file and the PNG must stay hidden.
TEST(FileChooserTest, TheBitmapFilterListsNamesInAnyCase) {
    QTemporaryDir dir;
    for (const char* name : {"photo.bmp", "SCAN.BMP", "Mixed.Bmp", "note.txt", "photo.png"}) {
        // Opening for writing creates the empty file, and the destructor closes it at the end of
        // the pass.
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    CFileDialog open(TRUE, nullptr, nullptr, 6, "Bitmap(*.BMP)|*.BMP||");
    QFileDialog chooser;
    ConfigureQtFileChooser(chooser, open);
    chooser.setDirectory(dir.path());
    chooser.show();
    // The model belongs to Qt's own widget chooser. A native system chooser would have no such
    // child to inspect.
    auto* model = chooser.findChild<QFileSystemModel*>();
    ASSERT_NE(model, nullptr);
    const QModelIndex folder = model->index(dir.path());
    // QFileSystemModel reads folders in the background, so the rows appear only while events are
    // being processed. The wait gives up after five seconds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return model->rowCount(folder) >= 3; }, 5000));
    QStringList listed;
    for (int row = 0; row < model->rowCount(folder); ++row) listed << model->index(row, 0, folder).data().toString();
    // QStringList sorts by character code here, which puts capitals before small letters:
    // "Mixed.Bmp", "SCAN.BMP", "photo.bmp".
    listed.sort();
    EXPECT_EQ(listed, QStringList({"Mixed.Bmp", "SCAN.BMP", "photo.bmp"}));
}

// Feeds DoModal a ready answer through the seam and checks the path and extension that the dialog
// reports for it.
TEST(FileChooserTest, ASaveChooserCompletesANameWithoutExtension) {
    struct Case {
        bool open;
        std::optional<std::string> answer;
        INT_PTR result;
        const char* path;
        const char* ext;
    };
    // A save name without an extension gets the default one, while an extension already present is
    // kept with its case. The dot in the folder "d.x" does not count as one. An open chooser adds
    // nothing, and a missing answer means Cancel, with path and extension empty.
    const Case cases[] = {
        {false, "/tmp/d/out", IDOK, "/tmp/d/out.png", "png"},
        {false, "/tmp/d/out.BMP", IDOK, "/tmp/d/out.BMP", "BMP"},
        {false, "/tmp/d.x/out", IDOK, "/tmp/d.x/out.png", "png"},
        {true, "/tmp/d/in", IDOK, "/tmp/d/in", ""},
        {false, std::nullopt, IDCANCEL, "", ""},
    };
    for (const Case& c : cases) {
        // The handler answers in place of a chooser on screen. It refers to this pass's case, so
        // the previous handler has to be put back before the pass ends.
        auto old = seams::SetFileChooserHandler([&](const seams::FileChooserRequest&) { return c.answer; });
        CFileDialog chooser(c.open ? TRUE : FALSE, "png", "*.png", 6, "PNG(*.PNG)|*.PNG||");
        EXPECT_EQ(chooser.DoModal(), c.result);
        EXPECT_EQ(chooser.GetPathName(), c.path);
        EXPECT_EQ(chooser.GetFileExt(), c.ext);
        seams::SetFileChooserHandler(std::move(old));
    }
}

// Records the requests instead of showing boxes, then compares two calls: one before the test
// creates a CWinApp and one while it exists. The caption must be the same for both.
TEST(MessageBoxTest, TheCaptionIsTheApplicationsTitleAndTheFlagsPassThrough) {
    std::vector<seams::MessageBoxRequest> seen;
    auto old = seams::SetMessageBoxHandler([&](const seams::MessageBoxRequest& r) {
        seen.push_back(r);
        return IDOK;
    });
    EXPECT_EQ(AfxMessageBox("ファイル", MB_OK | MB_ICONWARNING), IDOK);
    {
        // The application object lives just for this block, so it is gone again before the
        // previous handler is restored.
        CWinApp app;
        AfxMessageBox("あ", MB_OK);
    }
    seams::SetMessageBoxHandler(std::move(old));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].text, "ファイル");
    // MB_OK is 0 and MB_ICONWARNING is 0x30, so the combined flags must arrive as 0x30.
    EXPECT_EQ(seen[0].flags, 0x30u);
    EXPECT_EQ(seen[0].caption, "Dotveil");
    EXPECT_EQ(seen[1].caption, "Dotveil");
    EXPECT_EQ(seen[1].flags, 0u);
}

namespace {

// A small dialog that records what its message filter and handlers see.
const DialogTemplate& ProbeTemplate() {
    // Built on the first call and kept until the program ends, so a reference to it remains valid
    // for as long as a dialog lives.
    static const DialogTemplate probe{
        900, "Probe", 0, 0, 160, 100, "Sans", 9, true,
        {
            {IDOK, ControlKind::DefPushButton, "OK", 4, 4, 40, 14, WS_TABSTOP},
            {IDCANCEL, ControlKind::PushButton, "Cancel", 50, 4, 40, 14, WS_TABSTOP},
            {501, ControlKind::HScrollBar, "", 4, 30, 150, 10, 0},
            {502, ControlKind::VScrollBar, "", 140, 40, 10, 50, 0},
        },
    };
    return probe;
}

// The tests read its public records after sending input: seen holds the messages that reached the
// filter, codes the horizontal scroll notifications, and destroyed the number of WM_DESTROY
// messages. Both overrides pass on to CDialog, so the dialog's normal behaviour is tested along
// with them.
class ProbeDialog : public CDialog {
public:
    ProbeDialog() : CDialog(ProbeTemplate()) {}

    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        // Makes bar a second handle on the widget of control 501. The range 0 to 100 and position
        // 50 set here are the starting point that the scroll bar tests rely on.
        bar.Attach(GetDlgItem(501)->GetSafeHwnd(), this, 501);
        bar.SetScrollRange(0, 100);
        bar.SetScrollPos(50);
        return TRUE;
    }

    BOOL PreTranslateMessage(MSG* msg) override {
        // Mouse moves are left out because they can accompany a click, and the tests expect the
        // first recorded message to be the one they sent.
        if (msg->message != WM_MOUSEMOVE) seen.push_back(*msg);
        return CDialog::PreTranslateMessage(msg);
    }

    bool OnWndMsg(const Message& msg, LRESULT* result) override {
        // The probe's own map is tried first, and CDialog sees the message only if Dispatch
        // returns false.
        return map.Dispatch(*this, msg, result) || CDialog::OnWndMsg(msg, result);
    }

    // Records the code without moving the bar. The sender is checked to be the same object that
    // GetDlgItem returns for control 501, not the attached member bar.
    void OnHScroll(UINT code, UINT pos, CScrollBar* from) {
        codes.push_back({code, pos});
        EXPECT_EQ(from, GetDlgItem(501));
    }

    void OnDestroy() { ++destroyed; }

    struct Code {
        UINT code, pos;
        // The defaulted comparison lets a test compare a whole vector of codes at once, including
        // its length and order.
        bool operator==(const Code&) const = default;
    };
    std::vector<MSG> seen;
    std::vector<Code> codes;
    CScrollBar bar;
    int destroyed = 0;

    static const MessageMap<ProbeDialog> map;
};

// Has no entry for WM_VSCROLL, so notifications from a vertical bar would not reach codes.
const MessageMap<ProbeDialog> ProbeDialog::map = {
    {WM_HSCROLL, 0, &ProbeDialog::OnHScroll},
    {WM_DESTROY, 0, &ProbeDialog::OnDestroy},
};

}  // namespace

// Sends Qt events to a child control and checks the translated message at the front of the
// filter's record. The child itself, not the dialog, must be named as the target window.
TEST(MessageFilterTest, KeysAndClicksArriveWithTheirKeyCodeOrKeyState) {
    ProbeDialog probe;
    ASSERT_TRUE(probe.CreateModeless());
    QWidget* cancel = probe.GetDlgItem(IDCANCEL)->GetSafeHwnd();
    struct Case {
        std::function<void()> send;
        UINT message;
        WPARAM wParam;
    };
    // Return and keypad Enter are two Qt keys but one key code, 13. For mouse messages wParam
    // holds the buttons and modifiers that are down: left 1 + Shift 4 + Control 8 = 13 on the
    // press. On the release the button is already up, so 12 remains.
    const Case cases[] = {
        {[&] { QTest::keyPress(cancel, Qt::Key_Return); }, WM_KEYDOWN, 13},
        {[&] { QTest::keyRelease(cancel, Qt::Key_Return); }, WM_KEYUP, 13},
        {[&] { QTest::keyPress(cancel, Qt::Key_Enter); }, WM_KEYDOWN, 13},
        {[&] { QTest::keyRelease(cancel, Qt::Key_Escape); }, WM_KEYUP, 27},
        {[&] { QTest::keyPress(cancel, Qt::Key_A); }, WM_KEYDOWN, 0x41},
        {[&] { QTest::mousePress(cancel, Qt::LeftButton, Qt::ShiftModifier | Qt::ControlModifier); }, WM_LBUTTONDOWN, 13},
        {[&] { QTest::mouseRelease(cancel, Qt::LeftButton, Qt::ShiftModifier | Qt::ControlModifier); }, WM_LBUTTONUP, 12},
        {[&] { QTest::mousePress(cancel, Qt::RightButton); }, WM_RBUTTONDOWN, MK_RBUTTON},
        {[&] { QTest::mouseRelease(cancel, Qt::RightButton); }, WM_RBUTTONUP, 0},
        {[&] { QTest::mousePress(cancel, Qt::MiddleButton, Qt::ShiftModifier); }, WM_MBUTTONDOWN, MK_MBUTTON | MK_SHIFT},
        {[&] { QTest::mouseRelease(cancel, Qt::MiddleButton, Qt::ShiftModifier); }, WM_MBUTTONUP, MK_SHIFT},
    };
    for (const Case& c : cases) {
        // Cleared for each case so that front() is the first message of this event. The assertion
        // after sending matters too, since front() on an empty vector is undefined.
        probe.seen.clear();
        c.send();
        ASSERT_FALSE(probe.seen.empty()) << c.message;
        EXPECT_EQ(probe.seen.front().message, c.message);
        EXPECT_EQ(probe.seen.front().wParam, c.wParam) << std::hex << c.message;
        EXPECT_EQ(probe.seen.front().hwnd, cancel);
    }
    // A key press also stands for the character it types.
    probe.seen.clear();
    // A click is a press and a release, so the character has to be searched for among several
    // messages. WM_KEYDOWN carries 0x41 for this key whatever the Shift state, whereas WM_CHAR
    // carries the small letter that was typed.
    QTest::keyClick(cancel, Qt::Key_A);
    bool sawChar = false;
    for (const MSG& m : probe.seen) sawChar = sawChar || (m.message == WM_CHAR && m.wParam == 'a');
    EXPECT_TRUE(sawChar);
}

// Ends a modal dialog in five ways and checks the result. Whichever way is taken, WM_DESTROY must
// arrive exactly once and no window may remain.
TEST(ModalDialogTest, DoModalEndsByOkCancelEnterEscapeOrClosing) {
    struct Case {
        const char* what;
        std::function<void(CDialog&)> user;
        INT_PTR result;
    };
    const Case cases[] = {
        {"OK", [](CDialog& d) { dynamic_cast<QAbstractButton*>(d.GetDlgItem(IDOK)->GetSafeHwnd())->click(); }, IDOK},
        {"Cancel", [](CDialog& d) { dynamic_cast<QAbstractButton*>(d.GetDlgItem(IDCANCEL)->GetSafeHwnd())->click(); }, IDCANCEL},
        {"Enter", [](CDialog& d) { QTest::keyClick(d.GetDlgItem(IDOK)->GetSafeHwnd(), Qt::Key_Return); }, IDOK},
        {"Escape", [](CDialog& d) { QTest::keyClick(d.GetSafeHwnd(), Qt::Key_Escape); }, IDCANCEL},
        {"close", [](CDialog& d) { d.GetSafeHwnd()->close(); }, IDCANCEL},
    };
    for (const Case& c : cases) {
        // DoModal does not return until the dialog ends, so the simulated user has to be installed
        // beforehand. The handler is called with the dialog once it is shown.
        auto old = seams::SetDialogShownHandler(c.user);
        ProbeDialog probe;
        EXPECT_EQ(probe.DoModal(), c.result) << c.what;
        EXPECT_EQ(probe.destroyed, 1) << c.what;
        EXPECT_FALSE(probe.HasWindow());
        seams::SetDialogShownHandler(std::move(old));
    }
}

// The bar reports what the user wants, and the dialog decides whether to move it. The probe only
// records, so the position must still be 50 after each action.
TEST(ScrollBarTest, TheBarsActionsArriveAsScrollCodesAndMoveNothingByThemselves) {
    ProbeDialog probe;
    ASSERT_TRUE(probe.CreateModeless());
    // This is the same widget that probe.bar is attached to, seen as a Qt scroll bar so that the
    // test can trigger its actions.
    auto* bar = dynamic_cast<QScrollBar*>(probe.GetDlgItem(501)->GetSafeHwnd());
    ASSERT_NE(bar, nullptr);
    using Code = ProbeDialog::Code;
    struct Case {
        std::function<void()> act;
        std::vector<Code> codes;
    };
    // Only the thumb code carries a position, here 73; the others arrive with 0. The last case
    // uses the mouse because the end of scrolling is reported on release, after the step itself.
    const Case cases[] = {
        {[&] { bar->triggerAction(QAbstractSlider::SliderSingleStepSub); }, {{SB_LINELEFT, 0}}},
        {[&] { bar->triggerAction(QAbstractSlider::SliderSingleStepAdd); }, {{SB_LINERIGHT, 0}}},
        {[&] { bar->triggerAction(QAbstractSlider::SliderPageStepSub); }, {{SB_PAGELEFT, 0}}},
        {[&] { bar->triggerAction(QAbstractSlider::SliderPageStepAdd); }, {{SB_PAGERIGHT, 0}}},
        {[&] { bar->triggerAction(QAbstractSlider::SliderToMinimum); }, {{SB_LEFT, 0}}},
        {[&] { bar->triggerAction(QAbstractSlider::SliderToMaximum); }, {{SB_RIGHT, 0}}},
        {[&] { bar->setSliderPosition(73); }, {{SB_THUMBTRACK, 73}}},
        {[&] {
             // The place of the arrow button depends on the style, so it is asked for rather than
             // assumed. QScrollBar's own method for filling this option is protected, hence the
             // copying by hand; range, position and steps must match the bar for the style to lay
             // it out as drawn.
             QStyleOptionSlider option;
             option.initFrom(bar);
             option.orientation = Qt::Horizontal;
             option.minimum = bar->minimum();
             option.maximum = bar->maximum();
             option.sliderPosition = bar->sliderPosition();
             option.sliderValue = bar->value();
             option.singleStep = bar->singleStep();
             option.pageStep = bar->pageStep();
             option.upsideDown = false;
             option.state |= QStyle::State_Horizontal;
             const QRect addLine = bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarAddLine, bar);
             QTest::mousePress(bar, Qt::LeftButton, Qt::NoModifier, addLine.center());
             QTest::mouseRelease(bar, Qt::LeftButton, Qt::NoModifier, addLine.center());
         },
         {{SB_LINERIGHT, 0}, {SB_ENDSCROLL, 0}}},
    };
    for (const Case& c : cases) {
        probe.codes.clear();
        c.act();
        EXPECT_EQ(probe.codes, c.codes);
        // Checks both the position known to the wrapper and the one the slider shows, since a drag
        // could move the second without the first.
        EXPECT_EQ(probe.bar.GetScrollPos(), 50) << "only the dialog moves the bar";
        EXPECT_EQ(bar->sliderPosition(), 50);
    }
}

// SetScrollPos returns the position before the call, so the first result is the initial 50
// although 120 was asked for and 100 was set. Narrowing the range to 0..44 pulls the position from
// 100 down to 44, and -3 is raised to 0.
TEST(ScrollBarTest, PositionsAreKeptWithinTheRange) {
    ProbeDialog probe;
    ASSERT_TRUE(probe.CreateModeless());
    EXPECT_EQ(probe.bar.SetScrollPos(120), 50);
    EXPECT_EQ(probe.bar.GetScrollPos(), 100);
    probe.bar.SetScrollRange(0, 44);
    EXPECT_EQ(probe.bar.GetScrollPos(), 44);
    probe.bar.SetScrollPos(-3);
    EXPECT_EQ(probe.bar.GetScrollPos(), 0);
}

// Repeated loads must give the same pointer, so callers share one icon. An unknown number gives
// null for an icon and FALSE for a bitmap.
TEST(ResourceTest, TheApplicationIconComesInItsDrawnSizes) {
    HICON icon = LoadIcon(IDR_MAINFRAME);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(LoadIcon(IDR_MAINFRAME), icon) << "loaded once";
    const QList<QSize> sizes = icon->availableSizes();
    EXPECT_TRUE(sizes.contains(QSize(16, 16)));
    EXPECT_TRUE(sizes.contains(QSize(32, 32)));
    EXPECT_EQ(LoadIcon(4242), nullptr);
    CBitmap unknown;
    EXPECT_FALSE(unknown.LoadBitmap(4242));
}

TEST(ResourceTest, WmSetIconGivesTheWindowItsIcon) {
    ProbeDialog probe;
    ASSERT_TRUE(probe.CreateModeless());
    // Without an icon of its own a Qt window reports the application's, so this also requires that
    // the application has none set. Otherwise the check after the message would prove nothing.
    EXPECT_TRUE(probe.GetSafeHwnd()->windowIcon().availableSizes().isEmpty());
    // The icon travels as a pointer inside the LPARAM, and the 32 x 32 size found afterwards shows
    // that it reached the window.
    probe.SendMessage(WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(LoadIcon(IDR_MAINFRAME)));
    EXPECT_TRUE(probe.GetSafeHwnd()->windowIcon().availableSizes().contains(QSize(32, 32)));
}
