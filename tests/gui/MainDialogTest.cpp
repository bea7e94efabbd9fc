// The main dialog: start state, layout, the load commands, the state table,
// the messages and the keys and clicks that must do nothing.

#include <QAbstractButton>
#include <QCheckBox>
#include <QScrollBar>
#include <QTest>

#include "app/Messages.h"
#include "tests/gui/GuiFixture.h"

namespace {

using State = CWatermarkDlg::CommandState;

struct Enables {
    bool watermark, embedding, saveAs, detect;
    bool operator==(const Enables&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Enables& e) {
    return os << "{watermark " << e.watermark << ", embedding " << e.embedding << ", saveAs " << e.saveAs
              << ", detect " << e.detect << "}";
}

}  // namespace

class MainDialogTest : public DialogTest {
protected:
    Enables Commands() const {
        return {Enabled(IDC_WATERMARK), Enabled(IDC_EMBEDDING), Enabled(IDC_SAVE_AS), Enabled(IDC_DETECT)};
    }
};

TEST_F(MainDialogTest, StartsWithOnlyCoverImageAndQuitEnabledAndEmptyPanes) {
    EXPECT_EQ(dlg->GetCommandState(), State::NothingLoaded);
    EXPECT_TRUE(Enabled(IDOK));
    EXPECT_TRUE(Enabled(IDC_COVER_IMAGE));
    EXPECT_EQ(Commands(), (Enables{false, false, false, false}));
    for (int id : {IDC_COVER_HSCROLL, IDC_COVER_VSCROLL, IDC_MARK_HSCROLL, IDC_MARK_VSCROLL})
        EXPECT_FALSE(Enabled(id)) << id;
    EXPECT_FALSE(Button(IDC_DETECT)->isChecked());
    EXPECT_TRUE(Widget(IDOK)->hasFocus());

    for (const CStatic* frame : {&dlg->m_coverView, &dlg->m_markView}) {
        const QImage shown = ShownClient(*frame);
        const int last = shown.width() - 1;
        for (int i = 0; i <= last; ++i) {
            for (int j = 0; j <= last; ++j) {
                const bool line = i == 0 || j == 0 || i == last || j == last;
                ASSERT_EQ(ToRgb(shown.pixel(i, j)), line ? Rgb({0, 0, 0}) : Background()) << i << ", " << j;
            }
        }
    }
}

TEST_F(MainDialogTest, ControlsSitAtTheirPixelRectanglesInAClientAreaOf399By300) {
    struct Placed {
        int id;
        const char* text;
        QRect rect;
    };
    const Placed placed[] = {
        {IDC_COVER_VIEW, nullptr, {10, 10, 260, 260}},   {IDC_COVER_HSCROLL, nullptr, {10, 270, 258, 20}},
        {IDC_COVER_VSCROLL, nullptr, {270, 10, 20, 258}}, {IDC_MARK_VIEW, nullptr, {300, 10, 68, 68}},
        {IDC_MARK_HSCROLL, nullptr, {300, 78, 66, 20}},  {IDC_MARK_VSCROLL, nullptr, {368, 10, 20, 66}},
        {IDC_COVER_IMAGE, "Cover Image", {300, 115, 88, 25}}, {IDC_WATERMARK, "Watermark", {300, 145, 88, 25}},
        {IDC_EMBEDDING, "Embedding", {300, 175, 88, 25}},  {IDC_SAVE_AS, "Save As ...", {300, 205, 88, 25}},
        {IDOK, "Quit", {300, 235, 88, 25}},                {IDC_DETECT, "Detect", {300, 265, 88, 25}},
    };
    for (const Placed& p : placed) {
        EXPECT_EQ(Widget(p.id)->geometry(), p.rect) << p.id;
        if (p.text) {
            EXPECT_EQ(Button(p.id)->text().toStdString(), p.text);
        }
    }
    EXPECT_EQ(dynamic_cast<QScrollBar*>(Widget(IDC_COVER_VSCROLL))->orientation(), Qt::Vertical);
    EXPECT_EQ(dynamic_cast<QScrollBar*>(Widget(IDC_MARK_HSCROLL))->orientation(), Qt::Horizontal);
    EXPECT_NE(dynamic_cast<QCheckBox*>(Widget(IDC_DETECT)), nullptr);

    QWidget* window = dlg->GetSafeHwnd();
    EXPECT_EQ(window->size(), QSize(399, 300));
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    EXPECT_EQ(window->pos(), QPoint(0, 0));
    EXPECT_EQ(window->windowTitle(), QString("Dotveil"));
    EXPECT_FALSE(window->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    CRect outer;
    dlg->GetWindowRect(&outer);
    EXPECT_EQ(outer, CRect(0, 0, 405, 325));
    CRect client;
    dlg->m_coverView.GetClientRect(&client);
    EXPECT_EQ(client, CRect(0, 0, 258, 258));
}

TEST_F(MainDialogTest, TheLayoutIsAppliedOnlyWhileItIsPending) {
    EXPECT_FALSE(g_layoutPending);
    TestDialog second;
    ASSERT_TRUE(second.CreateModeless());
    EXPECT_NE(second.GetDlgItem(IDC_COVER_VIEW)->GetSafeHwnd()->geometry(), QRect(10, 10, 260, 260));
}

TEST_F(MainDialogTest, CommandsMoveThroughTheStateTable) {
    const std::string cover = Bmp("cover.bmp", 31, 17);
    const std::string mark = Bmp("mark.bmp", 13, 9, 8);
    struct Step {
        const char* what;
        std::function<void()> act;
        State state;
        Enables enables;
    };
    const Step steps[] = {
        {"cover", [&] { LoadCover(cover); }, State::CoverLoaded, {true, false, false, true}},
        {"cover again", [&] { LoadCover(cover); }, State::CoverLoaded, {true, false, false, true}},
        {"watermark", [&] { LoadWatermark(mark); }, State::BothLoaded, {true, true, false, true}},
        {"cover with watermark", [&] { LoadCover(cover); }, State::BothLoaded, {true, true, false, true}},
        {"watermark again", [&] { LoadWatermark(mark); }, State::BothLoaded, {true, true, false, true}},
        {"embedding", [&] { Embed(); }, State::Embedded, {true, true, true, true}},
        {"embedding again", [&] { Embed(); }, State::Embedded, {true, true, true, true}},
        {"cover after embedding", [&] { LoadCover(cover); }, State::Embedded, {true, true, true, true}},
        {"watermark after embedding", [&] { LoadWatermark(mark); }, State::Embedded, {true, true, true, true}},
    };
    for (const Step& step : steps) {
        step.act();
        EXPECT_EQ(dlg->GetCommandState(), step.state) << step.what;
        EXPECT_EQ(Commands(), step.enables) << step.what;
        EXPECT_TRUE(Enabled(IDC_COVER_IMAGE) && Enabled(IDOK)) << step.what;
    }
    EXPECT_TRUE(boxes.empty());
}

TEST_F(MainDialogTest, TheDetectTickSurvivesLoadsAndEmbedding) {
    LoadCover(Bmp("cover.bmp", 40, 30));
    Click(IDC_DETECT);
    ASSERT_TRUE(Button(IDC_DETECT)->isChecked());
    LoadWatermark(Bmp("mark.bmp", 8, 8));
    Embed();
    LoadCover(Bmp("other.bmp", 21, 11));
    EXPECT_TRUE(Button(IDC_DETECT)->isChecked());
    EXPECT_TRUE(Enabled(IDC_DETECT));
    Click(IDC_DETECT);
    EXPECT_FALSE(Button(IDC_DETECT)->isChecked());
}

TEST_F(MainDialogTest, OpenChoosersAskForBitmapsWithFlags6) {
    LoadCover(Bmp("cover.bmp", 13, 17));
    LoadWatermark(Bmp("mark.bmp", 13, 17));
    ASSERT_EQ(choosers.size(), 2u);
    for (const seams::FileChooserRequest& request : choosers) {
        EXPECT_TRUE(request.open);
        EXPECT_EQ(request.defaultExt, "");
        EXPECT_EQ(request.fileName, "");
        EXPECT_EQ(request.flags, 6u);
        EXPECT_EQ(request.filter, "Bitmap(*.BMP)|*.BMP||");
    }
}

// A refused or abandoned load changes neither slot nor any control.
class RefusedLoadTest : public MainDialogTest {
protected:
    void SetUp() override {
        MainDialogTest::SetUp();
        LoadCover(Bmp("cover.bmp", 300, 20));
        LoadWatermark(Bmp("mark.bmp", 70, 9));
        Click(IDC_DETECT);
        dlg->m_coverHScroll.SendScrollCode(SB_THUMBTRACK, 7);
        Flush();
        coverBits = dlg->m_cover.pBits.get();
        markBits = dlg->m_watermark.pBits.get();
        boxes.clear();
        choosers.clear();
    }

    void ExpectNothingChanged(const char* what) {
        EXPECT_EQ(dlg->m_cover.pBits.get(), coverBits) << what;
        EXPECT_EQ(dlg->m_cover.Width(), 300) << what;
        EXPECT_EQ(dlg->m_watermark.pBits.get(), markBits) << what;
        EXPECT_EQ(dlg->m_watermark.Width(), 70) << what;
        EXPECT_EQ(dlg->GetCommandState(), State::BothLoaded) << what;
        EXPECT_EQ(Commands(), (Enables{true, true, false, true})) << what;
        EXPECT_TRUE(Button(IDC_DETECT)->isChecked()) << what;
        EXPECT_EQ(dlg->m_coverHScroll.GetScrollPos(), 7) << what;
        EXPECT_TRUE(Enabled(IDC_MARK_HSCROLL)) << what;
    }

    const BYTE* coverBits = nullptr;
    const BYTE* markBits = nullptr;
};

TEST_F(RefusedLoadTest, CancelOrAFileThatCannotBeOpenedIsSilentAndAsksNoRepaint) {
    for (int command : {IDC_COVER_IMAGE, IDC_WATERMARK}) {
        for (std::optional<std::string> answer : {std::optional<std::string>(), std::optional(Path("missing.bmp")), std::optional(Path(""))}) {
            Flush();
            ASSERT_FALSE(dlg->ErasePending());
            Answer(answer);
            Button(command)->click();
            EXPECT_FALSE(dlg->ErasePending()) << command;
            Flush();
            ExpectNothingChanged("cancel / missing");
        }
    }
    EXPECT_TRUE(boxes.empty());
}

TEST_F(RefusedLoadTest, RefusedFilesShowTheirWarningAndRepaint) {
    struct Case {
        int command;
        int bitCount;  // 0: width 0
        const char* message;
    };
    const Case cases[] = {
        {IDC_COVER_IMAGE, 1, messages::kCoverUnsupportedDepth},  {IDC_COVER_IMAGE, 4, messages::kCoverUnsupportedDepth},
        {IDC_COVER_IMAGE, 16, messages::kCoverUnsupportedDepth}, {IDC_COVER_IMAGE, 32, messages::kCoverUnsupportedDepth},
        {IDC_WATERMARK, 1, messages::kWatermarkUnsupportedDepth}, {IDC_WATERMARK, 32, messages::kWatermarkUnsupportedDepth},
        {IDC_COVER_IMAGE, 0, messages::kInvalidImage},           {IDC_WATERMARK, 0, messages::kInvalidImage},
    };
    for (const Case& c : cases) {
        const std::string path = Path("refused.bmp");
        if (c.bitCount == 0)
            WriteBmpHeaderOnly(path, 0, 5, 24);
        else
            WriteBmpHeaderOnly(path, 13, 17, c.bitCount);
        Flush();
        boxes.clear();
        Answer(path);
        Button(c.command)->click();
        ASSERT_EQ(boxes.size(), 1u) << c.bitCount;
        EXPECT_EQ(boxes[0].text, c.message);
        EXPECT_EQ(boxes[0].flags, 0x30u);
        EXPECT_EQ(boxes[0].caption, "Dotveil");
        EXPECT_TRUE(dlg->ErasePending()) << "the dialog repaints after the warning";
        Flush();
        ExpectNothingChanged(c.message);
    }
    EXPECT_NE(std::string(messages::kCoverUnsupportedDepth), messages::kWatermarkUnsupportedDepth);
}

TEST_F(RefusedLoadTest, AReadErrorShowsItsMessageAndKeepsBothSlots) {
    // Reading this file fails at its first byte.
    Answer(std::string("/proc/self/mem"));
    Click(IDC_COVER_IMAGE);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, messages::kReadFailed);
    EXPECT_EQ(boxes[0].caption, "Dotveil");
    ExpectNothingChanged("read error");
}

TEST_F(MainDialogTest, NamesWithSpacesAndJapaneseCharactersLoad) {
    LoadCover(Bmp("カバー 画像.bmp", 13, 17));
    LoadWatermark(Bmp("透かし mark.BMP", 9, 5, 8));
    EXPECT_EQ(dlg->m_cover.Width(), 13);
    EXPECT_EQ(dlg->m_watermark.Width(), 9);
    EXPECT_EQ(dlg->GetCommandState(), State::BothLoaded);
}

TEST_F(MainDialogTest, EnterAndEscapeDoNothing) {
    LoadCover(Bmp("cover.bmp", 13, 17));
    choosers.clear();
    for (int focus : {IDOK, IDC_COVER_IMAGE, IDC_WATERMARK, IDC_DETECT}) {
        Widget(focus)->setFocus();
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
            QTest::keyClick(Widget(focus), key);
            QTest::keyClick(dlg->GetSafeHwnd(), key);
            Flush();
            EXPECT_TRUE(dlg->GetSafeHwnd()->isVisible()) << focus << " " << key;
        }
    }
    EXPECT_TRUE(choosers.empty());
    EXPECT_FALSE(Button(IDC_DETECT)->isChecked());
}

TEST_F(MainDialogTest, ALeftClickWithShiftAndCtrlIsDropped) {
    QTest::mouseClick(Widget(IDC_COVER_IMAGE), Qt::LeftButton, Qt::ShiftModifier | Qt::ControlModifier);
    QTest::mouseClick(Widget(IDOK), Qt::LeftButton, Qt::ShiftModifier | Qt::ControlModifier);
    Flush();
    EXPECT_TRUE(choosers.empty());
    EXPECT_TRUE(dlg->GetSafeHwnd()->isVisible());

    // The same click without both keys goes through.
    QTest::mouseClick(Widget(IDC_COVER_IMAGE), Qt::LeftButton, Qt::ShiftModifier);
    EXPECT_EQ(choosers.size(), 1u);
}

TEST_F(MainDialogTest, QuitAndClosingEndTheDialog) {
    Click(IDOK);
    EXPECT_FALSE(dlg->GetSafeHwnd()->isVisible());

    dlg = std::make_unique<TestDialog>();
    ASSERT_TRUE(dlg->CreateModeless());
    dlg->GetSafeHwnd()->close();
    Flush();
    EXPECT_FALSE(dlg->GetSafeHwnd()->isVisible());
}

TEST_F(MainDialogTest, DoModalRunsUntilQuitOrClose) {
    struct Case {
        std::function<void(CDialog&)> user;
        INT_PTR result;
    };
    const Case cases[] = {
        {[](CDialog& d) { dynamic_cast<QAbstractButton*>(d.GetDlgItem(IDOK)->GetSafeHwnd())->click(); }, IDOK},
        {[](CDialog& d) { d.GetSafeHwnd()->close(); }, IDCANCEL},
    };
    for (const Case& c : cases) {
        int shown = 0;
        seams::SetDialogShownHandler([&](CDialog& d) {
            ++shown;
            EXPECT_TRUE(d.GetSafeHwnd()->isVisible());
            c.user(d);
        });
        TestDialog modal;
        EXPECT_EQ(modal.DoModal(), c.result);
        EXPECT_EQ(shown, 1);
        EXPECT_FALSE(modal.HasWindow());
        seams::SetDialogShownHandler({});
    }
}
