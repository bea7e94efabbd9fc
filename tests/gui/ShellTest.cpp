// The main window's shell: the system menu and its commands, the about box,
// the dialog font, the icon and the minimised window.

#include <QAbstractButton>
#include <QAction>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QRawFont>
#include <QTest>

#include "Version.h"
#include "app/AboutDlg.h"
#include "app/DialogFont.h"
#include "app/Messages.h"
#include "app/WindowShell.h"
#include "res/StringTable.h"
#include "tests/gui/GuiFixture.h"

namespace {

constexpr const char* kAboutCaption = "Dotveilのば～じょん情報";
constexpr const char* kAboutEntry = "Dotveil の ば～じょん情報(&A)...";

// What the about box looked like while it was open.
struct AboutSeen {
    std::string caption;
    QWidget* owner = nullptr;
    QSize clientSize;
    std::vector<std::string> texts;
};

}  // namespace

class ShellTest : public DialogTest {
protected:
    void SetUp() override {
        DialogTest::SetUp();
        // A box that opens is looked at, then closed with OK as a user would.
        m_oldShown = seams::SetDialogShownHandler([this](CDialog& box) {
            AboutSeen seen;
            seen.caption = box.GetSafeHwnd()->windowTitle().toStdString();
            seen.owner = box.GetSafeHwnd()->parentWidget();
            seen.clientSize = box.GetSafeHwnd()->size();
            for (QLabel* label : box.GetSafeHwnd()->findChildren<QLabel*>())
                if (!label->text().isEmpty()) seen.texts.push_back(label->text().toStdString());
            opened.push_back(seen);
            if (whileOpen) whileOpen(box);
            if (box.HasWindow()) dynamic_cast<QAbstractButton*>(box.GetItem(IDOK)->GetSafeHwnd())->click();
        });
    }
    void TearDown() override {
        seams::SetDialogShownHandler(std::move(m_oldShown));
        DialogTest::TearDown();
    }

    CMenu& SystemMenu() { return *dlg->GetSystemMenu(FALSE); }

    std::vector<AboutSeen> opened;
    std::function<void(CDialog&)> whileOpen;

private:
    seams::DialogShownHandler m_oldShown;
};

TEST_F(ShellTest, TheSystemMenuEndsWithASeparatorAndTheAboutEntry) {
    CMenu& menu = SystemMenu();
    ASSERT_EQ(menu.GetMenuItemCount(), 4);
    EXPECT_EQ(menu.GetMenuItemID(0), SC_MOVE);
    EXPECT_EQ(menu.GetMenuItemID(1), SC_CLOSE);
    EXPECT_NE(menu.GetMenuString(1).find("Alt+F4"), std::string::npos);
    EXPECT_TRUE(menu.GetQMenu()->actions().at(2)->isSeparator());
    EXPECT_EQ(menu.GetMenuItemID(3), IDM_ABOUTBOX);
    EXPECT_EQ(menu.GetMenuString(3), kAboutEntry);
    EXPECT_EQ(LoadResourceString(IDS_ABOUTBOX), kAboutEntry);

    // Choosing the entry opens the about box modally.
    menu.GetQMenu()->actions().at(3)->trigger();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].caption, kAboutCaption);
}

TEST_F(ShellTest, AnEmptyEntryTextOrNoMenuAppendsNothing) {
    CWnd owner;
    CMenu menu(&owner);
    AppendAboutBoxEntry(&menu, "");
    EXPECT_EQ(menu.GetMenuItemCount(), 0);
    AppendAboutBoxEntry(nullptr, kAboutEntry);  // no crash
    AppendAboutBoxEntry(&menu, kAboutEntry);
    ASSERT_EQ(menu.GetMenuItemCount(), 2);
    EXPECT_EQ(menu.GetMenuItemID(0), 0u);
    EXPECT_EQ(menu.GetMenuItemID(1), IDM_ABOUTBOX);
}

TEST_F(ShellTest, AltSpaceAndARightClickOnTheBackgroundOpenTheSystemMenu) {
    QMenu* menu = SystemMenu().GetQMenu();
    QWidget* window = dlg->GetSafeHwnd();
    // On the focused "Quit", which a plain Space would press.
    ASSERT_TRUE(Widget(IDOK)->hasFocus());
    QTest::keyClick(Widget(IDOK), Qt::Key_Space, Qt::AltModifier);
    Flush();
    EXPECT_TRUE(menu->isVisible()) << "Alt+Space";
    EXPECT_TRUE(dlg->IsWindowVisible());
    menu->hide();

    // Below the cover's horizontal bar there is only the dialog's background.
    const QPoint background(150, 295);
    ASSERT_EQ(window->childAt(background), nullptr);
    // Through the window, as the platform delivers it, so the message filter sees it first.
    QTest::mouseClick(window->windowHandle(), Qt::RightButton, {}, background);
    Flush();
    EXPECT_TRUE(menu->isVisible()) << "right click";
    menu->hide();

    // A right click on a control is the control's.
    const QPoint onButton = Widget(IDC_COVER_IMAGE)->geometry().center();
    QTest::mouseClick(window->windowHandle(), Qt::RightButton, {}, onButton);
    Flush();
    EXPECT_FALSE(menu->isVisible());
    EXPECT_TRUE(opened.empty());
}

TEST_F(ShellTest, SystemCommandsWhoseHighBitsAre0x0010OpenTheAboutBoxOthersGetTheDefault) {
    struct Case {
        UINT id;
        bool about;
    };
    const Case cases[] = {
        {0x0010, true}, {0x0011, true}, {0x001F, true}, {0x0020, false}, {0x0000, false}, {SC_MOVE, false}, {SC_MOVE | 0x2, false},
    };
    for (const Case& c : cases) {
        opened.clear();
        dlg->SendMessage(WM_SYSCOMMAND, c.id, 0);
        Flush();
        EXPECT_EQ(opened.size(), c.about ? 1u : 0u) << std::hex << c.id;
        EXPECT_TRUE(dlg->IsWindowVisible()) << std::hex << c.id;
    }
    // Close is a standard command too: it ends the dialog.
    dlg->SendMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
    Flush();
    EXPECT_FALSE(dlg->IsWindowVisible());
    EXPECT_TRUE(opened.empty());
}

TEST_F(ShellTest, TheAboutBoxShowsItsTextsAndIsOwnedByTheMainWindow) {
    CWinApp app;
    app.m_pMainWnd = dlg.get();
    dlg->SendMessage(WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].owner, dlg->GetSafeHwnd());
    EXPECT_EQ(opened[0].caption, kAboutCaption);
    const std::string version =
        "Dotveil Version " + std::to_string(DOTVEIL_VERSION_MAJOR) + "." + std::to_string(DOTVEIL_VERSION_MINOR);
    EXPECT_EQ(version, "Dotveil Version 3.5");
    EXPECT_EQ(opened[0].texts, (std::vector<std::string>{version, "Copyright © 2026 The Dotveil developers"}));
    app.m_pMainWnd = nullptr;
}

TEST_F(ShellTest, TheAboutBoxGeometryComesFromTheDialogFontsUnits) {
    CAboutDlg about;
    ASSERT_TRUE(about.CreateModeless());
    // Dialog units as classically defined: a quarter of the average letter
    // width (the 52 letters' width / 52, rounded) and an eighth of the height.
    const QFontMetrics metrics(ResolveDialogFont("ＭＳ Ｐゴシック", 9));
    const int letters = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    const int avgWidth = (letters + 26) / 52;
    const int height = metrics.height();
    auto px = [&](int x, int y, int w, int h) {
        return QRect(x * avgWidth / 4, y * height / 8, (x + w) * avgWidth / 4 - x * avgWidth / 4,
                     (y + h) * height / 8 - y * height / 8);
    };
    EXPECT_EQ(about.GetSafeHwnd()->size(), px(0, 0, 210, 35).size());
    EXPECT_EQ(about.GetItem(IDC_HOMEPAGE_ICON)->GetSafeHwnd()->geometry(), px(7, 7, 20, 20));
    EXPECT_EQ(about.GetItem(IDOK)->GetSafeHwnd()->geometry(), px(184, 7, 19, 21));
    auto* ok = dynamic_cast<QPushButton*>(about.GetItem(IDOK)->GetSafeHwnd());
    ASSERT_NE(ok, nullptr);
    EXPECT_TRUE(ok->isDefault());
    EXPECT_EQ(ok->text(), "OK");
    auto* icon = dynamic_cast<QLabel*>(about.GetItem(IDC_HOMEPAGE_ICON)->GetSafeHwnd());
    ASSERT_NE(icon, nullptr);
    EXPECT_FALSE(icon->pixmap().isNull());
    about.DestroyWindow();
}

TEST_F(ShellTest, ClickingTheIconOpensTheHomePageAndAFailedBrowserLeavesTheBoxOpen) {
    for (const bool browserStarts : {true, false}) {
        std::vector<std::string> urls;
        const auto oldUrl = seams::SetOpenUrlHandler([&](const std::string& url) {
            urls.push_back(url);
            return browserStarts;
        });
        boxes.clear();
        bool stayedOpen = false;
        whileOpen = [&](CDialog& box) {
            QWidget* icon = box.GetItem(IDC_HOMEPAGE_ICON)->GetSafeHwnd();
            QTest::mouseClick(icon, Qt::LeftButton, {}, icon->rect().center());
            stayedOpen = box.HasWindow() && box.GetSafeHwnd()->isVisible();
        };
        dlg->SendMessage(WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
        seams::SetOpenUrlHandler(oldUrl);
        EXPECT_EQ(urls, std::vector<std::string>{kHomePageUrl}) << browserStarts;
        EXPECT_TRUE(stayedOpen) << browserStarts;
        if (browserStarts) {
            EXPECT_TRUE(boxes.empty());
        } else {
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].text, "ブラウザが起動できませんでした。");
            EXPECT_EQ(boxes[0].flags, MB_OK);
        }
    }
    EXPECT_EQ(std::string(kHomePageUrl), "https://dotveil.github.io/");
}

TEST_F(ShellTest, EnterAndEscapeCloseTheAboutBox) {
    for (const int key : {Qt::Key_Return, Qt::Key_Escape}) {
        bool closed = false;
        whileOpen = [&](CDialog& box) {
            QTest::keyClick(box.GetSafeHwnd(), static_cast<Qt::Key>(key));
            closed = !box.GetSafeHwnd()->isVisible();
        };
        dlg->SendMessage(WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
        EXPECT_TRUE(closed) << key;
    }
    EXPECT_TRUE(dlg->IsWindowVisible());
}

TEST(DialogFontTest, TheFirstInstalledFallbackIsChosen) {
    struct Case {
        QStringList installed;
        QString chosen;
    };
    const Case cases[] = {
        {{"DejaVu Sans", "IPAGothic", "IPAPGothic"}, "IPAPGothic"},
        {{"ipapgothic"}, "ipapgothic"},
        {{"IPAGothic", "Noto Sans CJK JP"}, "Noto Sans CJK JP"},
        {{"TakaoPGothic", "VL PGothic"}, "VL PGothic"},
        {{"IPAGothic", "DejaVu Sans"}, "IPAGothic"},
        {{"DejaVu Sans", "IPAMincho"}, ""},
        {{}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(ChooseDialogFontFamily(c.installed), c.chosen) << c.installed.join(", ").toStdString();
}

TEST(DialogFontTest, TheTemplatesFaceResolvesToIpaPGothicWithGlyphsForEveryJapaneseText) {
    const QFont font = ResolveDialogFont("ＭＳ Ｐゴシック", 9);
    EXPECT_EQ(font.family(), "IPAPGothic");
    EXPECT_EQ(font.pointSize(), 9);
    EXPECT_EQ(QFontInfo(font).family(), "IPAPGothic") << "the font actually matched";
    EXPECT_EQ(ResolveDialogFont("DejaVu Sans", 10).family(), "DejaVu Sans");

    const QRawFont raw = QRawFont::fromFont(font);
    ASSERT_TRUE(raw.isValid());
    const char* texts[] = {kAboutCaption, kAboutEntry, kBrowserFailedMessage, messages::kCoverUnsupportedDepth,
                           messages::kWatermarkUnsupportedDepth, messages::kInvalidImage, messages::kReadFailed,
                           messages::kOutOfMemory, messages::kSaveFailed, "Copyright © 2026 The Dotveil developers",
                           "移動(&M)", "閉じる(&C)"};
    for (const char* text : texts) {
        for (const QChar ch : QString::fromUtf8(text)) EXPECT_TRUE(raw.supportsCharacter(ch)) << text << " U+" << std::hex << static_cast<unsigned>(ch.unicode());
    }
}

TEST_F(ShellTest, BothDialogsUseTheResolvedFont) {
    EXPECT_EQ(QFontInfo(dlg->GetSafeHwnd()->font()).family(), "IPAPGothic");
    EXPECT_EQ(QFontInfo(dlg->GetSystemMenu(FALSE)->GetQMenu()->font()).family(), "IPAPGothic");
    CAboutDlg about;
    ASSERT_TRUE(about.CreateModeless());
    EXPECT_EQ(QFontInfo(about.GetSafeHwnd()->font()).family(), "IPAPGothic");
}

TEST_F(ShellTest, TheIconIsTheWindowsAndTheDragIcon) {
    HICON icon = LoadIcon(IDR_MAINFRAME);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(dlg->m_hIcon, icon);
    const QList<QSize> sizes = dlg->GetSafeHwnd()->windowIcon().availableSizes();
    EXPECT_TRUE(sizes.contains(QSize(16, 16)));
    EXPECT_TRUE(sizes.contains(QSize(32, 32)));
    EXPECT_EQ(dlg->SendMessage(WM_QUERYDRAGICON), reinterpret_cast<LRESULT>(icon));
}

TEST_F(ShellTest, F1OffersNoHelpAndShowsNothing) {
    CWinApp app;
    QTest::keyClick(dlg->GetSafeHwnd(), Qt::Key_F1);
    Flush();
    EXPECT_TRUE(dlg->IsWindowVisible());
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(opened.empty());
}

TEST(MinimisedIconTest, TheIconIsCentredWithDivisionTruncatingTowardZero) {
    struct Case {
        int width, height, cx, cy;
        CPoint at;
    };
    const Case cases[] = {
        {399, 300, 32, 32, {184, 134}},  // the dialog's client area
        {32, 32, 32, 32, {0, 0}},        //
        {33, 34, 32, 32, {1, 1}},        // odd leftovers round up
        {13, 17, 32, 32, {-9, -7}},      // a client smaller than the icon
        {30, 29, 32, 32, {0, -1}},       // -1 / 2 is 0, not -1
        {0, 0, 32, 32, {-15, -15}},      // -31 / 2 is -15, not -16
        {100, 51, 16, 16, {42, 18}},
    };
    for (const Case& c : cases) {
        const CPoint at = MinimisedIconOrigin(c.width, c.height, c.cx, c.cy);
        EXPECT_EQ(at.x, c.at.x) << c.width << " x " << c.height;
        EXPECT_EQ(at.y, c.at.y) << c.width << " x " << c.height;
    }
}

TEST_F(ShellTest, AMinimisedWindowShowsTheCentredIconAndDrawsNoPane) {
    LoadCover(Bmp("cover.bmp", 13, 17));
    ASSERT_EQ(ShownPixel(dlg->m_coverView, 1, 1), Gradient(0, 0));
    QWidget* window = dlg->GetSafeHwnd();
    window->showMinimized();
    ASSERT_TRUE(dlg->IsIconic());
    dlg->InvalidateRect(nullptr, TRUE);
    // The dialog's own painting, without its children (a minimised window shows none).
    QImage shown(window->size(), QImage::Format_RGB32);
    window->render(&shown, QPoint(), QRegion(), QWidget::DrawWindowBackground);

    const CPoint at = MinimisedIconOrigin(window->width(), window->height(), 32, 32);
    QImage expected(32, 32, QImage::Format_RGB32);
    const Rgb background = Background();
    expected.fill(QColor(background.r, background.g, background.b));
    {
        QPainter painter(&expected);
        painter.drawPixmap(0, 0, dlg->m_hIcon->pixmap(32, 32));
    }
    EXPECT_EQ(shown.copy(at.x, at.y, 32, 32), expected);
    EXPECT_NE(expected.pixel(16, 16), expected.pixel(0, 0)) << "the icon is not blank";
    // The erase ran, but no pane was drawn again.
    EXPECT_EQ(ShownPixel(dlg->m_coverView, 1, 1), background);
    window->showNormal();
}
