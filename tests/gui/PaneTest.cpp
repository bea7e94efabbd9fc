// The panes: the pixel rule, the scroll bars and the repaint rules.

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

#include "tests/gui/GuiFixture.h"

namespace {

// Checks what the dialog's two panes show and how their scroll bars behave, by loading generated
// bitmaps and comparing client pixels and bar positions with expected values. The expected colours
// mostly come from Gradient, called with image coordinates, so a pixel that matches also shows
// which part of the image is in view. Input reaches the bars as scroll codes, menu choices or
// wheel events, and repaint tests compare PanePaints() before and after a step with no event loop
// in between. A watermark is loaded after a cover throughout. The last test needs no dialog: it
// puts one bar in a plain window and records the codes it emits.
struct Window {
    // Image coordinates of the pixel expected at client (1, 1), just inside the black line.
    int x0, y0;
};

}  // namespace

class PaneTest : public DialogTest {
protected:
    // Checks the whole client area of a pane: black line, the image window
    // at (1, 1), the background elsewhere.
    void ExpectPane(PaneView& frame, int paneSize, int width, int height, Window at, const PixelFn& pixel,
                    const std::string& what) {
        // The client is two pixels larger than the pane each way, for the black line on both
        // sides: a 256 pane gives 258 x 258. ASSERT_EQ leaves this helper alone on a mismatch,
        // which keeps the loops from reading outside the picture; the calling test goes on.
        const QImage shown = ShownClient(frame);
        ASSERT_EQ(shown.size(), QSize(paneSize + 2, paneSize + 2)) << what;
        // An image smaller than the pane covers only its own size, and a larger one is cut off at
        // the pane's edge.
        const int w = std::min(width, paneSize);
        const int h = std::min(height, paneSize);
        // Both loops stop at five faults, so a pane that is wrong all over does not report 66564
        // pixels.
        int faults = 0;
        for (int cy = 0; cy < paneSize + 2 && faults < 5; ++cy) {
            for (int cx = 0; cx < paneSize + 2 && faults < 5; ++cx) {
                Rgb expected;
                // The line is tested first, so it wins over image and background. Inside it,
                // client coordinates are one ahead of the image window: for a 1000 x 300 cover at
                // (744, 44), client (256, 256) must show image pixel (744 + 255, 44 + 255) = (999,
                // 299), the last one.
                if (cx == 0 || cy == 0 || cx == paneSize + 1 || cy == paneSize + 1)
                    expected = {0, 0, 0};
                else if (cx - 1 < w && cy - 1 < h)
                    expected = pixel(at.x0 + cx - 1, at.y0 + cy - 1);
                else
                    expected = Background();
                const Rgb got = ToRgb(shown.pixel(cx, cy));
                if (got != expected) {
                    ++faults;
                    ADD_FAILURE() << what << ": client pixel (" << cx << ", " << cy << ") is " << got << ", expected "
                                  << expected;
                }
            }
        }
    }

    // Goes through the scroll code rather than SetScrollPos, so the handler moves the bar and
    // repaints as it does for a user. The position is cast to unsigned and must not be negative.
    void ScrollTo(PaneScrollBar& bar, int pos) {
        SendScroll(bar, SB_THUMBPOSITION, static_cast<unsigned>(pos));
        Flush();
    }

    // A bar's state as read back or expected. In the tables the maximum of a disabled bar is a
    // placeholder 0.
    struct Bar {
        bool enabled;
        int max;  // range 0 .. max when enabled
        int pos;
    };
    // Reading a bar also checks that its range starts at 0, since the maximum alone would not show
    // a shifted range.
    static Bar BarOf(const PaneScrollBar& bar) {
        EXPECT_EQ(bar.minimum(), 0);
        return {bar.isEnabled(), bar.maximum(), bar.GetScrollPos()};
    }
};

TEST_F(PaneTest, ClientPixelsShowTheImageWindowUprightOverTheBackground) {
    struct Case {
        bool cover;
        int width, height;
        Window at;
    };
    // Offsets stay within image size minus pane size: 1000 x 300 in the 256 pane scrolls to (744,
    // 44) at most, and a 20 x 200 watermark in the 64 pane to (0, 136). Sizes equal to the pane,
    // or one pixel over it, test the limits.
    const Case cases[] = {
        {true, 13, 17, {0, 0}},     {true, 100, 50, {0, 0}},  {true, 300, 200, {0, 0}},
        {true, 300, 200, {44, 0}},  {true, 1000, 300, {744, 44}}, {true, 1000, 300, {5, 3}},
        {true, 256, 256, {0, 0}},   {false, 13, 17, {0, 0}},  {false, 20, 200, {0, 136}},
        {false, 65, 64, {1, 0}},    {false, 97, 83, {20, 19}},
    };
    // The cases share one dialog, so each load also has to replace the picture and positions left
    // by the case before.
    for (const Case& c : cases) {
        const std::string what = (c.cover ? "cover " : "watermark ") + std::to_string(c.width) + " x " +
                                 std::to_string(c.height) + " at " + std::to_string(c.at.x0) + ", " +
                                 std::to_string(c.at.y0);
        const std::string path = Bmp("image.bmp", c.width, c.height);
        if (c.cover) {
            LoadCover(path);
            ScrollTo(CoverHScroll(), c.at.x0);
            ScrollTo(CoverVScroll(), c.at.y0);
            ExpectPane(CoverView(), 256, c.width, c.height, c.at, Gradient, what);
        } else {
            // A watermark needs a cover. The cover cases come first and leave one loaded; this
            // keeps the watermark cases working if the table is reordered.
            if (dlg->Cover().IsEmpty()) LoadCover(Bmp("cover.bmp", 7, 5));
            LoadWatermark(path);
            ScrollTo(MarkHScroll(), c.at.x0);
            ScrollTo(MarkVScroll(), c.at.y0);
            ExpectPane(MarkView(), 64, c.width, c.height, c.at, Gradient, what);
        }
    }
}

TEST_F(PaneTest, AnEightBitImageIsShownThroughItsColourTable) {
    // Equal channels limit the picture to 256 colours, which fits an 8-bit colour table. The sum
    // wraps within the image: at (28, 30) it is 372, which gives 116.
    const auto grey = [](int x, int y) { return Rgb{(x * 9 + y * 4) % 256, (x * 9 + y * 4) % 256, (x * 9 + y * 4) % 256}; };
    LoadCover(Bmp("grey.bmp", 29, 31, 8, grey));
    ExpectPane(CoverView(), 256, 29, 31, {0, 0}, grey, "8-bit cover");
}

TEST_F(PaneTest, NothingIsDrawnInTheWatermarkPaneWithoutACover) {
    // Only reachable by painting directly: the watermark command needs a cover.
    dlg->OnPaint();
    const QImage shown = ShownClient(MarkView());
    // Client (1, 1) is where a picture's first pixel would be, so background here means no image
    // was drawn.
    EXPECT_EQ(ToRgb(shown.pixel(1, 1)), Background());
}

TEST_F(PaneTest, LoadsSetTheRangesAndEnabledStatesOfTheBars) {
    struct Case {
        bool cover;
        int width, height;
        Bar horizontal, vertical;
    };
    // A bar is enabled only when the image is larger than the pane in its direction, and its
    // maximum is the difference: 256 fits and disables the bar, 257 gives 0 .. 1, and 1000 gives 0
    // .. 744.
    const Case cases[] = {
        {true, 100, 50, {false, 0, 0}, {false, 0, 0}},   {true, 256, 256, {false, 0, 0}, {false, 0, 0}},
        {true, 257, 256, {true, 1, 0}, {false, 0, 0}},   {true, 1000, 300, {true, 744, 0}, {true, 44, 0}},
        {false, 64, 64, {false, 0, 0}, {false, 0, 0}},   {false, 65, 64, {true, 1, 0}, {false, 0, 0}},
        {false, 20, 200, {false, 0, 0}, {true, 136, 0}},
    };
    for (const Case& c : cases) {
        // A new dialog for each case, so no range or enabled state carries over. The bar
        // references below must be taken after this, or they would name the bars of the previous
        // dialog.
        dlg = NewDialog();
        // Watermark cases get a 9 x 9 cover first, because a watermark cannot be loaded without
        // one.
        LoadCover(Bmp("cover.bmp", c.cover ? c.width : 9, c.cover ? c.height : 9));
        if (!c.cover) LoadWatermark(Bmp("mark.bmp", c.width, c.height));
        PaneScrollBar& h = c.cover ? CoverHScroll() : MarkHScroll();
        PaneScrollBar& v = c.cover ? CoverVScroll() : MarkVScroll();
        const Bar gotH = BarOf(h), gotV = BarOf(v);
        const std::string what = std::to_string(c.width) + " x " + std::to_string(c.height);
        EXPECT_EQ(gotH.enabled, c.horizontal.enabled) << what;
        EXPECT_EQ(gotH.pos, 0) << what;
        if (c.horizontal.enabled) {
            EXPECT_EQ(gotH.max, c.horizontal.max) << what;
        }
        EXPECT_EQ(gotV.enabled, c.vertical.enabled) << what;
        EXPECT_EQ(gotV.pos, 0) << what;
        if (c.vertical.enabled) {
            EXPECT_EQ(gotV.max, c.vertical.max) << what;
        }
    }
}

TEST_F(PaneTest, ScrollCodesMoveByOneOrTenAndClampToTheImage) {
    LoadCover(Bmp("cover.bmp", 1000, 300));
    LoadWatermark(Bmp("mark.bmp", 20, 200));
    struct Case {
        PaneScrollBar* bar;
        int from;
        unsigned code;
        unsigned thumb;
        int to;
    };
    PaneScrollBar* h = &CoverHScroll();
    PaneScrollBar* v = &CoverVScroll();
    PaneScrollBar* mv = &MarkVScroll();
    // A line is 1 and a page is 10, whatever the size of the pane. Results are clamped: a page
    // right from 740 would be 750 and stops at 744. The thumb value counts for the thumb codes
    // alone, so SB_ENDSCROLL and the undefined code 9 leave 123 in place although 999 comes with
    // them.
    const Case cases[] = {
        {h, 0, SB_LINELEFT, 0, 0},        {h, 0, SB_LINERIGHT, 0, 1},      {h, 9, SB_LINELEFT, 0, 8},
        {h, 740, SB_PAGERIGHT, 0, 744},   {h, 5, SB_PAGELEFT, 0, 0},       {h, 100, SB_PAGERIGHT, 0, 110},
        {h, 3, SB_THUMBTRACK, 500, 500},  {h, 3, SB_THUMBTRACK, 5000, 744}, {h, 3, SB_THUMBPOSITION, 321, 321},
        {h, 300, SB_LEFT, 0, 0},          {h, 0, SB_RIGHT, 0, 744},        {h, 123, SB_ENDSCROLL, 999, 123},
        {h, 123, 9, 999, 123},            {v, 0, SB_LINEDOWN, 0, 1},       {v, 40, SB_PAGEDOWN, 0, 44},
        {v, 30, SB_TOP, 0, 0},            {v, 0, SB_BOTTOM, 0, 44},        {v, 2, SB_THUMBTRACK, 45, 44},
        {mv, 0, SB_LINEDOWN, 0, 1},       {mv, 1, SB_PAGEDOWN, 0, 11},     {mv, 130, SB_PAGEDOWN, 0, 136},
        {mv, 0, SB_BOTTOM, 0, 136},       {mv, 136, SB_LINEUP, 0, 135},
    };
    for (const Case& c : cases) {
        // Sets the start directly, so the one code sent next accounts for the whole move.
        c.bar->SetScrollPos(c.from);
        SendScroll(*c.bar, c.code, c.thumb);
        EXPECT_EQ(c.bar->GetScrollPos(), c.to) << "code " << c.code << " from " << c.from;
    }
}

TEST_F(PaneTest, EveryScrollEventRepaintsBothPanesAtOnceEndScrollIncluded) {
    LoadCover(Bmp("cover.bmp", 1000, 300));
    LoadWatermark(Bmp("mark.bmp", 20, 200));
    struct Case {
        PaneScrollBar* bar;
        unsigned code;
        unsigned thumb;
        PaneView* frame;
        Window shows;
    };
    // The order matters, as each case starts from the positions the earlier ones left. The
    // vertical bar goes to 44 in the second case and stays there, so tracking the horizontal thumb
    // to 17 must show (17, 44).
    const Case cases[] = {
        {&CoverHScroll(), SB_RIGHT, 0, &CoverView(), {744, 0}},
        {&CoverVScroll(), SB_BOTTOM, 0, &CoverView(), {744, 44}},
        {&CoverHScroll(), SB_ENDSCROLL, 0, &CoverView(), {744, 44}},
        {&CoverHScroll(), SB_THUMBTRACK, 17, &CoverView(), {17, 44}},
        {&MarkVScroll(), SB_PAGEDOWN, 0, &MarkView(), {0, 10}},
        {&MarkVScroll(), SB_ENDSCROLL, 0, &MarkView(), {0, 10}},
    };
    for (const Case& c : cases) {
        // No event loop in between: the handler itself runs the paint pass.
        const int paints = PanePaints();
        SendScroll(*c.bar, c.code, c.thumb);
        // One paint for each pane, even when the code moves nothing, as SB_ENDSCROLL does.
        EXPECT_EQ(PanePaints(), paints + 2) << c.code;
        const QImage client = ShownClient(*c.frame);
        EXPECT_EQ(ToRgb(client.pixel(1, 1)), Gradient(c.shows.x0, c.shows.y0)) << c.code;
        // A second point proves that more than the corner was redrawn. Client (20, 64) is image
        // offset (19, 63): the last column of the 20 wide watermark and the last row of its pane,
        // so it lies inside the picture in both panes.
        EXPECT_EQ(ToRgb(client.pixel(20, 64)), Gradient(c.shows.x0 + 19, c.shows.y0 + 63)) << c.code;
    }
}

// The bar's own context menu ("Scroll here", the edges, the pages, the
// lines) sends the matching scroll code: the handler's rules hold and the
// panes repaint at once.
TEST_F(PaneTest, TheBarsOwnMenuSendsScrollCodes) {
    LoadCover(Bmp("cover.bmp", 1000, 300));
    // Opens the bar's menu at a point, picks the entry with the given text and checks the repaint
    // before returning to the caller.
    const auto choose = [this](PaneScrollBar& bar, const QString& entry, QPoint at) {
        bool found = false;
        // The menu runs its own event loop inside sendEvent, so the choice has to be queued
        // beforehand; the timer then fires while the menu is open. The locals captured by
        // reference are still alive, as sendEvent returns only after the menu has closed.
        QTimer::singleShot(0, &bar, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu) return;
            for (QAction* action : menu->actions())
                if (action->text() == entry) {
                    found = true;
                    menu->setActiveAction(action);
                }
            // Return triggers the active entry. Without a match the menu must be closed, or its
            // event loop would never end and the test would hang; the missing entry is reported
            // through found.
            if (found)
                QTest::keyClick(menu, Qt::Key_Return);
            else
                menu->close();
        });
        const int paints = PanePaints();
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, bar.mapToGlobal(at));
        QCoreApplication::sendEvent(&bar, &event);
        EXPECT_TRUE(found) << entry.toStdString();
        EXPECT_GE(PanePaints(), paints + 2) << entry.toStdString() << ": repainted before the menu returned";
    };
    PaneScrollBar& h = CoverHScroll();
    PaneScrollBar& v = CoverVScroll();
    const QPoint hMiddle(h.width() / 2, h.height() / 2);
    struct Case {
        PaneScrollBar* bar;
        const char* entry;
        int from, to;
    };
    const Case cases[] = {
        {&h, "Right edge", 3, 744}, {&h, "Left edge", 300, 0},    {&h, "Page right", 740, 744},
        {&h, "Page left", 5, 0},    {&h, "Scroll right", 9, 10},  {&h, "Scroll left", 9, 8},
        {&v, "Bottom", 0, 44},      {&v, "Top", 30, 0},           {&v, "Page down", 40, 44},
        {&v, "Page up", 40, 30},    {&v, "Scroll down", 43, 44},  {&v, "Scroll up", 0, 0},
    };
    for (const Case& c : cases) {
        c.bar->SetScrollPos(c.from);
        // Entries are matched by their text, so the name is translated in QScrollBar's own
        // context, as Qt does when it builds the menu. The point matters only to "Scroll here", so
        // the vertical bar can be given the horizontal bar's middle too.
        choose(*c.bar, QScrollBar::tr(c.entry), hMiddle);
        EXPECT_EQ(c.bar->GetScrollPos(), c.to) << c.entry;
    }
    // "Scroll here" in the middle of the bar puts the thumb about halfway.
    h.SetScrollPos(0);
    // The vertical bar goes back to 0 as well, because the pixel check below expects row 0.
    v.SetScrollPos(0);
    choose(h, QScrollBar::tr("Scroll here"), hMiddle);
    // Half of 744 is 372. The exact value depends on how the style lays out arrows and thumb,
    // hence the tolerance, and the pixel check uses the position actually reached.
    EXPECT_NEAR(h.GetScrollPos(), 372, 40);
    EXPECT_EQ(ShownPixel(CoverView(), 1, 1), Gradient(h.GetScrollPos(), 0));
}

TEST_F(PaneTest, PositionsSurviveEmbeddingAndTheDetectToggleAndAreResetByALoad) {
    LoadCover(Bmp("cover.bmp", 1000, 300));
    LoadWatermark(Bmp("mark.bmp", 97, 83));
    ScrollTo(CoverHScroll(), 700);
    ScrollTo(CoverVScroll(), 40);
    ScrollTo(MarkHScroll(), 30);
    Embed();
    // Two clicks bring the toggle back to its first state, with a repaint each way.
    Click(IDC_DETECT);
    Click(IDC_DETECT);
    EXPECT_EQ(CoverHScroll().GetScrollPos(), 700);
    EXPECT_EQ(CoverVScroll().GetScrollPos(), 40);
    EXPECT_EQ(MarkHScroll().GetScrollPos(), 30);

    // The pane shows the embedded rows at the kept position.
    const QImage shown = ShownClient(CoverView());
    // Samples the diagonal from corner to corner of the pane: 16 points, from client 1 to 256,
    // without the black line. Embedded pixels are recognised by their channels, each of which must
    // be 0 or 255.
    for (int i = 1; i <= 256; i += 17) {
        const Rgb c = ToRgb(shown.pixel(i, i));
        for (int channel : {c.r, c.g, c.b}) EXPECT_TRUE(channel == 0 || channel == 255) << channel;
    }

    // 300 - 256 leaves a range of 0 .. 44 for both bars, so the old horizontal position 700 could
    // not be kept in any case; the vertical 40 would still fit, and must be reset all the same.
    LoadCover(Bmp("next.bmp", 300, 300));
    EXPECT_EQ(BarOf(CoverHScroll()).pos, 0);
    EXPECT_EQ(BarOf(CoverHScroll()).max, 44);
    EXPECT_EQ(BarOf(CoverVScroll()).pos, 0);
    EXPECT_EQ(BarOf(CoverVScroll()).max, 44);
    EXPECT_EQ(MarkHScroll().GetScrollPos(), 30) << "a cover load leaves the watermark pane alone";
    ExpectPane(CoverView(), 256, 300, 300, {0, 0}, Gradient, "next cover");
}

// Width 200 fits the 256 pane and 300 exceeds it by 44, so a later load has to undo the disabled
// state as well as set the new range.
TEST_F(PaneTest, AWiderCoverEnablesTheBarThatANarrowOneDisabled) {
    LoadCover(Bmp("narrow.bmp", 200, 20));
    EXPECT_FALSE(BarOf(CoverHScroll()).enabled);
    LoadCover(Bmp("wide.bmp", 300, 20));
    EXPECT_TRUE(BarOf(CoverHScroll()).enabled);
    EXPECT_EQ(BarOf(CoverHScroll()).max, 44);
}

// A bar disabled by a load that fits looks as it did at start-up: no thumb
// left where the larger picture before had put it.
TEST_F(PaneTest, ABarDisabledByALoadShowsNoThumb) {
    // The pictures must be taken before the first load, while the bars are still in their start-up
    // state.
    std::vector<std::pair<PaneScrollBar*, QImage>> atStart;
    for (PaneScrollBar* bar : {&CoverHScroll(), &CoverVScroll(), &MarkHScroll(), &MarkVScroll()})
        atStart.emplace_back(bar, bar->grab().toImage());
    // Both images exceed their panes in both directions, so all four bars become enabled and can
    // be moved off 0. The smallest range is the watermark's vertical one, 83 - 64 = 19, which
    // position 20 just passes.
    LoadCover(Bmp("big.bmp", 1000, 300));
    LoadWatermark(Bmp("big-mark.bmp", 97, 83));
    for (PaneScrollBar* bar : {&CoverHScroll(), &CoverVScroll(), &MarkHScroll(), &MarkVScroll()})
        ScrollTo(*bar, 20);
    LoadCover(Bmp("small.bmp", 13, 17));
    LoadWatermark(Bmp("small-mark.bmp", 9, 5));
    for (const auto& [bar, before] : atStart) {
        EXPECT_FALSE(bar->isEnabled());
        EXPECT_EQ(bar->maximum(), 0);
        EXPECT_TRUE(bar->grab().toImage() == before) << "a thumb is drawn, " << bar->orientation();
    }
}

TEST_F(PaneTest, ASmallerCoverLeavesOnlyBackgroundAroundIt) {
    // The first cover fills the whole 256 pane, so whatever the second load fails to erase shows
    // up as a wrong background pixel outside 13 x 17.
    LoadCover(Bmp("big.bmp", 300, 280));
    LoadCover(Bmp("small.bmp", 13, 17));
    ExpectPane(CoverView(), 256, 13, 17, {0, 0}, Gradient, "small after big");
}

TEST_F(PaneTest, DetectErasesAndPaintsAtOnce) {
    LoadCover(Bmp("small.bmp", 13, 17));
    // No event loop in between: the command itself paints.
    const int paints = PanePaints();
    // click() runs the command before it returns, so the count can be read straight away. Both
    // checks use the same starting count, which makes the second one + 4.
    Button(IDC_DETECT)->click();
    EXPECT_EQ(PanePaints(), paints + 2);
    Button(IDC_DETECT)->click();
    EXPECT_EQ(PanePaints(), paints + 4);
    const QImage client = ShownClient(CoverView());
    EXPECT_EQ(ToRgb(client.pixel(5, 5)), Gradient(4, 4));
    EXPECT_EQ(ToRgb(client.pixel(200, 200)), Background());
}

// The mouse wheel over a pane turns its bars, a page step a notch, with the
// picture following at once; it never turns a disabled bar.
TEST_F(PaneTest, TheWheelOverAPaneScrollsThePicture) {
    LoadCover(Bmp("cover.bmp", 1000, 300));
    LoadWatermark(Bmp("mark.bmp", 20, 200));
    // Sends the event straight to the pane. The pixel delta is empty, so the angle alone carries
    // the movement, at 120 units a notch; a negative angle scrolls down or right.
    const auto wheel = [](PaneView& frame, QPoint angle, Qt::KeyboardModifiers modifiers) {
        QWidget* pane = &frame;
        const QPointF at(20, 20);
        QWheelEvent event(at, pane->mapToGlobal(at), QPoint(), angle, Qt::NoButton, modifiers, Qt::NoScrollPhase,
                          false);
        QCoreApplication::sendEvent(pane, &event);
    };
    struct Case {
        const char* what;
        PaneView* frame;
        QPoint angle;
        Qt::KeyboardModifiers modifiers;
        PaneScrollBar* bar;
        int from;
        int to;
    };
    PaneScrollBar* h = &CoverHScroll();
    PaneScrollBar* v = &CoverVScroll();
    // A line takes 12 units, and the two fine wheel cases depend on their order. The first, -40,
    // gives 3 lines and leaves 4 units over; with these the next -56 makes 60, which is 5 lines,
    // from 20 to 25. On its own -56 would give 4.
    const Case cases[] = {
        {"one notch down", &CoverView(), {0, -120}, Qt::NoModifier, v, 0, 10},
        {"one notch up", &CoverView(), {0, 120}, Qt::NoModifier, v, 20, 10},
        {"up at the top", &CoverView(), {0, 120}, Qt::NoModifier, v, 0, 0},
        {"two notches past the bottom", &CoverView(), {0, -240}, Qt::NoModifier, v, 30, 44},
        {"Shift turns it sideways", &CoverView(), {0, -120}, Qt::ShiftModifier, h, 100, 110},
        {"a sideways wheel", &CoverView(), {-120, 0}, Qt::NoModifier, h, 100, 110},
        {"the watermark pane", &MarkView(), {0, -120}, Qt::NoModifier, &MarkVScroll(), 0, 10},
        // The watermark is only 20 wide: its horizontal bar is disabled.
        {"a disabled bar", &MarkView(), {0, -120}, Qt::ShiftModifier, &MarkHScroll(), 0, 0},
        // A fine wheel goes by lines, ten to a notch, and keeps what is left over.
        {"a fine wheel", &CoverView(), {0, -40}, Qt::NoModifier, v, 5, 8},
        {"a fine wheel adds up", &CoverView(), {0, -56}, Qt::NoModifier, v, 20, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.bar->SetScrollPos(c.from);
        wheel(*c.frame, c.angle, c.modifiers);
        EXPECT_EQ(c.bar->GetScrollPos(), c.to);
    }

    // The picture follows: after a notch down the pane shows rows from 10 on.
    v->SetScrollPos(0);
    h->SetScrollPos(0);
    wheel(CoverView(), {0, -120}, Qt::NoModifier);
    EXPECT_EQ(ShownPixel(CoverView(), 1, 1), Gradient(0, 10));
}

// The bar on its own: every action arrives as its scroll code, and only its
// owner moves it.
TEST(PaneScrollBarTest, ActionsArriveAsScrollCodesAndMoveNothingByThemselves) {
    QWidget window;
    window.resize(200, 60);
    // Declared after its parent, so it is destroyed first and leaves the window's child list; the
    // other way round the window would delete an object on the stack.
    PaneScrollBar bar(Qt::Horizontal, &window);
    bar.setGeometry(4, 30, 150, 20);
    window.show();
    // The range is set first because positions are clamped to it.
    bar.SetScrollRange(100);
    bar.SetScrollPos(50);
    struct Code {
        unsigned code, pos;
        bool operator==(const Code&) const = default;
    };
    std::vector<Code> codes;
    // This connection only records. With no owner answering the codes, the bar has to stay where
    // it is.
    QObject::connect(&bar, &PaneScrollBar::scrolled, [&](unsigned code, unsigned pos) { codes.push_back({code, pos}); });
    struct Case {
        const char* what;
        std::function<void()> act;
        std::vector<Code> codes;
    };
    // Up and left share the same code values, as do down and right, so the horizontal bar's wheel
    // codes can be written either way. 180 units make one page and, from the remaining 60, five
    // lines. Then -30 gives two lines and leaves 6 units, which the next -6 completes to a third
    // line, so these two cases must stay in order. Each wheel call closes with one SB_ENDSCROLL.
    const Case cases[] = {
        {"line left", [&] { bar.triggerAction(QAbstractSlider::SliderSingleStepSub); }, {{SB_LINELEFT, 0}}},
        {"line right", [&] { bar.triggerAction(QAbstractSlider::SliderSingleStepAdd); }, {{SB_LINERIGHT, 0}}},
        {"page left", [&] { bar.triggerAction(QAbstractSlider::SliderPageStepSub); }, {{SB_PAGELEFT, 0}}},
        {"page right", [&] { bar.triggerAction(QAbstractSlider::SliderPageStepAdd); }, {{SB_PAGERIGHT, 0}}},
        {"to the left end", [&] { bar.triggerAction(QAbstractSlider::SliderToMinimum); }, {{SB_LEFT, 0}}},
        {"to the right end", [&] { bar.triggerAction(QAbstractSlider::SliderToMaximum); }, {{SB_RIGHT, 0}}},
        {"a drag", [&] { bar.setSliderPosition(73); }, {{SB_THUMBTRACK, 73}}},
        {"a wheel notch", [&] { bar.ScrollByWheel(-120); }, {{SB_PAGEDOWN, 0}, {SB_ENDSCROLL, 0}}},
        {"a notch and a half up", [&] { bar.ScrollByWheel(180); },
         {{SB_PAGEUP, 0}, {SB_LINEUP, 0}, {SB_LINEUP, 0}, {SB_LINEUP, 0}, {SB_LINEUP, 0}, {SB_LINEUP, 0}, {SB_ENDSCROLL, 0}}},
        {"a fine wheel", [&] { bar.ScrollByWheel(-30); }, {{SB_LINEDOWN, 0}, {SB_LINEDOWN, 0}, {SB_ENDSCROLL, 0}}},
        {"what it left adds up", [&] { bar.ScrollByWheel(-6); }, {{SB_LINEDOWN, 0}, {SB_ENDSCROLL, 0}}},
        {"a click on the right arrow",
         [&] {
             // The arrow is at the bar's right end in every style.
             const QPoint arrow(bar.width() - 4, bar.height() / 2);
             // The press sends the line code and the release the end code. They follow each other
             // directly, before auto-repeat can add further lines.
             QTest::mousePress(&bar, Qt::LeftButton, Qt::NoModifier, arrow);
             QTest::mouseRelease(&bar, Qt::LeftButton, Qt::NoModifier, arrow);
         },
         {{SB_LINERIGHT, 0}, {SB_ENDSCROLL, 0}}},
    };
    for (const Case& c : cases) {
        // Clears the record but not the bar, whose wheel remainder has to live on into the next
        // case.
        codes.clear();
        c.act();
        EXPECT_EQ(codes, c.codes) << c.what;
        EXPECT_EQ(bar.GetScrollPos(), 50) << c.what << ": only the owner moves the bar";
        // Qt keeps the slider position apart from the value, and the drag to 73 changes it first,
        // so both have to be back at 50.
        EXPECT_EQ(bar.sliderPosition(), 50) << c.what;
    }
    // The owner's positions stay within the range.
    bar.SetScrollPos(120);
    EXPECT_EQ(bar.GetScrollPos(), 100);
    // Shrinking the range pulls a position outside it along, here from 100 to 44.
    bar.SetScrollRange(44);
    EXPECT_EQ(bar.GetScrollPos(), 44);
    bar.SetScrollPos(-3);
    EXPECT_EQ(bar.GetScrollPos(), 0);
}
