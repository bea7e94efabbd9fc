// The main dialog: start state, layout, the load commands, the state table,
// the messages and the keys and clicks that must do nothing.

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include "app/MessageFilter.h"
#include "app/Texts.h"
#include "tests/gui/GuiFixture.h"

namespace {

using State = CWatermarkDlg::CommandState;

// The enabled states of the four commands that depend on what is loaded. The tests fill it by
// position, so a change in the order of the fields changes the meaning of every braced list below.
struct Enables {
    bool watermark, embedding, saveAs, detect;
    bool operator==(const Enables&) const = default;
};

// GoogleTest prints both sides of a failed comparison with this; without it the values would show
// as raw bytes.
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

    for (PaneView* frame : {&CoverView(), &MarkView()}) {
        const QImage shown = ShownClient(*frame);
        // The width serves for both directions because the panes are square: last is 257 for the
        // cover's client area and 65 for the watermark's.
        const int last = shown.width() - 1;
        for (int i = 0; i <= last; ++i) {
            for (int j = 0; j <= last; ++j) {
                // The outermost ring of client pixels is the black line; all the rest must be
                // plain background while nothing is loaded.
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
    // The rectangles join up: the cover frame spans 10 to 270, where its vertical bar begins, and
    // the bar at 368 with width 20 ends at 388, as do the buttons at 300 with width 88. The
    // buttons follow each other every 30 pixels, from 115 to 265.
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
        // Panes and scroll bars carry a null text here, which also keeps Button() from being used
        // on widgets that are not buttons.
        if (p.text) {
            EXPECT_EQ(Button(p.id)->text().toStdString(), p.text);
        }
    }
    EXPECT_EQ(qobject_cast<QScrollBar*>(Widget(IDC_COVER_VSCROLL))->orientation(), Qt::Vertical);
    EXPECT_EQ(qobject_cast<QScrollBar*>(Widget(IDC_MARK_HSCROLL))->orientation(), Qt::Horizontal);
    EXPECT_NE(qobject_cast<QCheckBox*>(Widget(IDC_DETECT)), nullptr);

    // 405 x 325 outside, less a frame of 3 pixels a side and a 19-pixel caption.
    EXPECT_EQ(dlg->size(), QSize(399, 300));
    // Equal limits fix the size, so the pixel rectangles above hold for as long as the window is
    // open.
    EXPECT_EQ(dlg->minimumSize(), dlg->maximumSize());
    EXPECT_EQ(dlg->pos(), QPoint(0, 0));
    EXPECT_EQ(dlg->windowTitle(), QString("Dotveil"));
    EXPECT_FALSE(dlg->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    // The client area is the 260-pixel frame less one pixel of sunken edge a side. The black line
    // lies inside it, which leaves 256 pixels for the image; the watermark's 68 gives 66 and then
    // 64 in the same way.
    EXPECT_EQ(CoverView().ClientRect(), QRect(0, 0, 258, 258));
    EXPECT_EQ(MarkView().ClientRect(), QRect(0, 0, 66, 66));
}

TEST_F(MainDialogTest, TheLayoutIsAppliedOnlyWhileItIsPending) {
    // The fixture's own dialog has used up the flag in SetUp, so the second one must come out with
    // another geometry and position.
    EXPECT_FALSE(g_layoutPending);
    TestDialog second(prompter);
    second.show();
    EXPECT_NE(second.Control(IDC_COVER_VIEW)->geometry(), QRect(10, 10, 260, 260));
    EXPECT_NE(second.pos(), QPoint(0, 0));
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
    // The steps share one dialog and each starts from the state the last one left, so their order
    // matters. Save As comes on with the first embedding, and loading another cover or watermark
    // after that does not take the state back.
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
    // Each act is a load or an embedding that ends in a Flush, so the state can be read straight
    // after it.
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
    // Detect is disabled until a cover is loaded, so the tick can only be set after the first
    // load.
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

// "Detect" is 88 x 25 like the buttons, and a click anywhere on that
// rectangle toggles it, right of its label too; each toggle paints at once.
TEST_F(MainDialogTest, DetectTogglesOnItsWholeRectangle) {
    LoadCover(Bmp("cover.bmp", 40, 30));
    QAbstractButton* detect = Button(IDC_DETECT);
    ASSERT_EQ(detect->size(), QSize(88, 25));
    bool ticked = false;
    // Four of the points are the corners of the 88 x 25 rectangle, whose last pixel is (87, 24).
    // The other two lie on its middle row.
    for (const QPoint at : {QPoint(0, 0), QPoint(10, 12), QPoint(60, 12), QPoint(87, 0), QPoint(87, 24), QPoint(0, 24)}) {
        const int paints = PanePaints();
        QTest::mouseClick(detect, Qt::LeftButton, {}, at);
        ticked = !ticked;
        EXPECT_EQ(detect->isChecked(), ticked) << at.x() << ", " << at.y();
        // One paint for each of the two panes. No Flush comes between the click and this line, so
        // a repaint that was merely queued would not be counted and the check would fail.
        EXPECT_EQ(PanePaints(), paints + 2) << at.x() << ", " << at.y();
    }
    // Outside it, nothing.
    QTest::mouseClick(detect, Qt::LeftButton, {}, QPoint(88, 12));
    // The point (88, 12) is one pixel past the right edge; the six clicks before it have left the
    // tick cleared.
    EXPECT_EQ(detect->isChecked(), ticked);
}

TEST_F(MainDialogTest, OpenChoosersAskForBitmapsWithFlags6) {
    LoadCover(Bmp("cover.bmp", 13, 17));
    LoadWatermark(Bmp("mark.bmp", 13, 17));
    // One request for each load, the cover's first; both must look the same.
    ASSERT_EQ(choosers.size(), 2u);
    for (const FileChooserRequest& request : choosers) {
        EXPECT_TRUE(request.open);
        EXPECT_EQ(request.defaultExt, "");
        EXPECT_EQ(request.fileName, "");
        EXPECT_EQ(request.flags, 6u);
        EXPECT_EQ(FiltersOf(request), (std::vector<std::pair<std::string, std::string>>{{"Bitmap(*.BMP)", "*.BMP"}}));
    }
}

// A refused or abandoned load changes neither slot nor any control.
class RefusedLoadTest : public MainDialogTest {
protected:
    // Leaves the dialog in a state where any change would show: both slots filled, Detect ticked
    // and the cover scrolled. The cover is 300 wide against a pane of 256, so its bar reaches 44
    // and position 7 is possible; the watermark is 70 wide against 64, so its horizontal bar is
    // enabled.
    void SetUp() override {
        MainDialogTest::SetUp();
        LoadCover(Bmp("cover.bmp", 300, 20));
        LoadWatermark(Bmp("mark.bmp", 70, 9));
        Click(IDC_DETECT);
        SendScroll(CoverHScroll(), SB_THUMBTRACK, 7);
        Flush();
        // Only the addresses are compared later, to see that each slot still holds the same
        // buffer. A load that replaced a slot by an equal image would be noticed too.
        coverBits = dlg->Cover().pBits.get();
        markBits = dlg->Watermark().pBits.get();
        // Cleared last, so that a test counts only the boxes and choosers it causes itself.
        boxes.clear();
        choosers.clear();
    }

    void ExpectNothingChanged(const char* what) {
        EXPECT_EQ(dlg->Cover().pBits.get(), coverBits) << what;
        EXPECT_EQ(dlg->Cover().Width(), 300) << what;
        EXPECT_EQ(dlg->Watermark().pBits.get(), markBits) << what;
        EXPECT_EQ(dlg->Watermark().Width(), 70) << what;
        EXPECT_EQ(dlg->GetCommandState(), State::BothLoaded) << what;
        EXPECT_EQ(Commands(), (Enables{true, true, false, true})) << what;
        EXPECT_TRUE(Button(IDC_DETECT)->isChecked()) << what;
        EXPECT_EQ(CoverHScroll().GetScrollPos(), 7) << what;
        EXPECT_TRUE(Enabled(IDC_MARK_HSCROLL)) << what;
    }

    const BYTE* coverBits = nullptr;
    const BYTE* markBits = nullptr;
};

TEST_F(RefusedLoadTest, CancelOrAFileThatCannotBeOpenedIsSilentAndAsksNoRepaint) {
    for (int command : {IDC_COVER_IMAGE, IDC_WATERMARK}) {
        for (std::optional<std::string> answer : {std::optional<std::string>(), std::optional(Path("missing.bmp")), std::optional(Path(""))}) {
            // Runs the paints still due from earlier steps, which would otherwise be counted
            // against this answer.
            Flush();
            const int paints = PanePaints();
            Answer(answer);
            Button(command)->click();
            // Lets the event loop run for 50 ms, so that a repaint that had only been requested
            // would arrive and be counted.
            QTest::qWait(50);
            EXPECT_EQ(PanePaints(), paints) << command;
            ExpectNothingChanged("cancel / missing");
        }
    }
    EXPECT_TRUE(boxes.empty());
}

TEST_F(RefusedLoadTest, RefusedFilesShowTheirWarningAndRepaint) {
    struct Case {
        int command;
        // The 0 is a mark for this test alone: it writes a 24-bit header with width 0, so the
        // refusal comes from the size and not from the depth.
        int bitCount;  // 0: width 0
        const char* message;
    };
    // The depth warning depends on the command, while the one for an empty image is the same for
    // both.
    const Case cases[] = {
        {IDC_COVER_IMAGE, 1, texts::kCoverUnsupportedDepth},  {IDC_COVER_IMAGE, 4, texts::kCoverUnsupportedDepth},
        {IDC_COVER_IMAGE, 16, texts::kCoverUnsupportedDepth}, {IDC_COVER_IMAGE, 32, texts::kCoverUnsupportedDepth},
        {IDC_WATERMARK, 1, texts::kWatermarkUnsupportedDepth}, {IDC_WATERMARK, 32, texts::kWatermarkUnsupportedDepth},
        {IDC_COVER_IMAGE, 0, texts::kInvalidImage},           {IDC_WATERMARK, 0, texts::kInvalidImage},
    };
    for (const Case& c : cases) {
        const std::string path = Path("refused.bmp");
        if (c.bitCount == 0)
            WriteBmpHeaderOnly(path, 0, 5, 24);
        else
            WriteBmpHeaderOnly(path, 13, 17, c.bitCount);
        Flush();
        // Each case expects exactly one box, so those of the case before must go.
        boxes.clear();
        const int paints = PanePaints();
        Answer(path);
        Button(c.command)->click();
        // Fatal, because the next lines read boxes[0].
        ASSERT_EQ(boxes.size(), 1u) << c.bitCount;
        EXPECT_EQ(boxes[0].text, c.message);
        EXPECT_EQ(boxes[0].flags, 0x30u);
        // The repaint may come only once the event loop runs, so it is waited for, two seconds at
        // most. This is the difference from a cancelled load, which must cause no paint at all.
        EXPECT_TRUE(QTest::qWaitFor([&] { return PanePaints() > paints; }, 2000)) << "the dialog repaints after the warning";
        ExpectNothingChanged(c.message);
    }
    // If the two texts were equal, the cases above could not tell whether a command showed the
    // other one's warning.
    EXPECT_NE(std::string(texts::kCoverUnsupportedDepth), texts::kWatermarkUnsupportedDepth);
}

// Here the file opens and then fails to read, which must be reported, unlike a file that cannot be
// opened, which is passed over in silence.
TEST_F(RefusedLoadTest, AReadErrorShowsItsMessageAndKeepsBothSlots) {
    // Reading this file fails at its first byte.
    Answer(std::string("/proc/self/mem"));
    Click(IDC_COVER_IMAGE);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, texts::kReadFailed);
    ExpectNothingChanged("read error");
}

// The two widths differ, so a file that landed in the wrong slot would show. The second name also
// has its extension in capitals.
TEST_F(MainDialogTest, NamesWithSpacesAndJapaneseCharactersLoad) {
    LoadCover(Bmp("カバー 画像.bmp", 13, 17));
    LoadWatermark(Bmp("透かし mark.BMP", 9, 5, 8));
    EXPECT_EQ(dlg->Cover().Width(), 13);
    EXPECT_EQ(dlg->Watermark().Width(), 9);
    EXPECT_EQ(dlg->GetCommandState(), State::BothLoaded);
}

// By default a QDialog closes on Escape, and Enter presses its default button; neither may happen
// here. The cover is loaded so that Watermark and Detect are enabled and can take the focus.
TEST_F(MainDialogTest, EnterAndEscapeDoNothing) {
    LoadCover(Bmp("cover.bmp", 13, 17));
    choosers.clear();
    for (int focus : {IDOK, IDC_COVER_IMAGE, IDC_WATERMARK, IDC_DETECT}) {
        Widget(focus)->setFocus();
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
            QTest::keyClick(Widget(focus), key);
            // The key also goes straight to the dialog, past the control that has the focus.
            QTest::keyClick(dlg.get(), key);
            Flush();
            EXPECT_TRUE(dlg.get()->isVisible()) << focus << " " << key;
        }
    }
    EXPECT_TRUE(choosers.empty());
    EXPECT_FALSE(Button(IDC_DETECT)->isChecked());
}

// A press of the left button with both keys carries 1 + 4 + 8 = 13, the number that Enter carries,
// and is dropped like it. The release carries 12, but without its press it makes no click.
TEST_F(MainDialogTest, ALeftClickWithShiftAndCtrlIsDropped) {
    QTest::mouseClick(Widget(IDC_COVER_IMAGE), Qt::LeftButton, Qt::ShiftModifier | Qt::ControlModifier);
    QTest::mouseClick(Widget(IDOK), Qt::LeftButton, Qt::ShiftModifier | Qt::ControlModifier);
    Flush();
    EXPECT_TRUE(choosers.empty());
    EXPECT_TRUE(dlg.get()->isVisible());

    // The same click without both keys goes through.
    QTest::mouseClick(Widget(IDC_COVER_IMAGE), Qt::LeftButton, Qt::ShiftModifier);
    // Shift alone makes 1 + 4 = 5, which passes. No answer is queued, so the chooser counts as
    // cancelled and only the request is checked.
    EXPECT_EQ(choosers.size(), 1u);
}

TEST_F(MainDialogTest, QuitAndClosingEndTheDialog) {
    Click(IDOK);
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(dlg->result(), QDialog::Accepted);

    // Replaces the finished dialog, so that the result read below is that of the close and not the
    // Accepted left by Quit.
    dlg = NewDialog();
    dlg->close();
    Flush();
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(dlg->result(), QDialog::Rejected);
}

TEST_F(MainDialogTest, RunModallyItEndsWithQuitOrClose) {
    struct Case {
        std::function<void(TestDialog&)> user;
        int result;
    };
    const Case cases[] = {
        {[](TestDialog& d) { qobject_cast<QAbstractButton*>(d.Control(IDOK))->click(); }, QDialog::Accepted},
        {[](TestDialog& d) { d.close(); }, QDialog::Rejected},
    };
    for (const Case& c : cases) {
        TestDialog modal(prompter);
        bool shown = false;
        // exec() blocks until the dialog ends, so the user's action is queued beforehand and runs
        // inside its event loop. An action that failed to end the dialog would leave the test
        // waiting in exec().
        QTimer::singleShot(0, &modal, [&] {
            shown = modal.isVisible() && QApplication::activeModalWidget() == &modal;
            c.user(modal);
        });
        EXPECT_EQ(modal.exec(), c.result);
        EXPECT_TRUE(shown);
        EXPECT_FALSE(modal.isVisible());
    }
}

TEST(MessageFilterTest, EventsStandForTheWordsTheirMessagesCarry) {
    // A key press is expected to give two words, the key's code and then the character it types; a
    // release gives the code alone. So Ctrl+M gives 'M' and 13, and its second word equals
    // Enter's.
    const auto key = [](QEvent::Type type, int code, Qt::KeyboardModifiers modifiers = {}, const QString& text = {}) {
        return std::make_unique<QKeyEvent>(type, code, modifiers, text);
    };
    // The button is the one that changed and held is the set still down after the event. The word
    // is built from held: a release of the left button no longer counts it.
    const auto mouse = [](QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons held,
                          Qt::KeyboardModifiers modifiers = {}) {
        return std::make_unique<QMouseEvent>(type, QPointF(3, 4), QPointF(3, 4), button, held, modifiers);
    };
    struct Case {
        const char* what;
        std::unique_ptr<QEvent> event;
        std::vector<unsigned> words;
    };
    // A mouse word is a sum: left 1, right 2, Shift 4, Ctrl 8, middle 16. Left, right and middle
    // with Ctrl make 1 + 2 + 16 + 8 = 27, the number that Escape carries.
    Case cases[] = {
        {"Enter pressed", key(QEvent::KeyPress, Qt::Key_Return, {}, "\r"), {13, 13}},
        {"keypad Enter released", key(QEvent::KeyRelease, Qt::Key_Enter, Qt::KeypadModifier), {13}},
        {"Escape pressed", key(QEvent::KeyPress, Qt::Key_Escape, {}, "\x1b"), {27, 27}},
        {"Ctrl+M types a carriage return", key(QEvent::KeyPress, Qt::Key_M, Qt::ControlModifier, "\r"), {'M', 13}},
        {"A", key(QEvent::KeyPress, Qt::Key_A, {}, "a"), {'A', 'a'}},
        {"left with Shift and Ctrl", mouse(QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton,
                                           Qt::ShiftModifier | Qt::ControlModifier), {13}},
        {"released, the button no longer held", mouse(QEvent::MouseButtonRelease, Qt::LeftButton, {},
                                                      Qt::ShiftModifier | Qt::ControlModifier), {12}},
        {"left, right, middle and Ctrl", mouse(QEvent::MouseButtonPress, Qt::MiddleButton,
                                               Qt::LeftButton | Qt::RightButton | Qt::MiddleButton,
                                               Qt::ControlModifier), {27}},
        {"a drag with Shift and Ctrl", mouse(QEvent::MouseMove, Qt::NoButton, Qt::LeftButton,
                                             Qt::ShiftModifier | Qt::ControlModifier), {13}},
        {"right", mouse(QEvent::MouseButtonPress, Qt::RightButton, Qt::RightButton), {2}},
        {"a paint", std::make_unique<QEvent>(QEvent::UpdateRequest), {}},
    };
    for (const Case& c : cases) EXPECT_EQ(MessageWords(*c.event), c.words) << c.what;
}

TEST_F(MainDialogTest, AnyMouseMessageCarrying13Or27IsDropped) {
    // A left click while right and middle are held: with Ctrl its press carries 27.
    const auto click = [this](Qt::KeyboardModifiers modifiers) {
        QWidget* cover = Widget(IDC_COVER_IMAGE);
        const QPointF at(5, 5);
        // Built by hand because QTest::mouseClick has no way to say that other buttons are held as
        // well.
        QMouseEvent press(QEvent::MouseButtonPress, at, cover->mapToGlobal(at), Qt::LeftButton,
                          Qt::LeftButton | Qt::RightButton | Qt::MiddleButton, modifiers);
        QCoreApplication::sendEvent(cover, &press);
        // The left button is no longer among those held. With Ctrl this carries 2 + 16 + 8 = 26,
        // which is not one of the dropped numbers; the chooser stays away because the press was
        // lost.
        QMouseEvent release(QEvent::MouseButtonRelease, at, cover->mapToGlobal(at), Qt::LeftButton,
                            Qt::RightButton | Qt::MiddleButton, modifiers);
        QCoreApplication::sendEvent(cover, &release);
        Flush();
    };
    click(Qt::ControlModifier);
    EXPECT_TRUE(choosers.empty());
    click(Qt::NoModifier);  // carries 19
    EXPECT_EQ(choosers.size(), 1u);
}
