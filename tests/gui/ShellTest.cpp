// The main window's shell: the system menu and its commands, the about box
// and the home page, the dialog font, the icon, the minimised window, Qt's
// own texts and the command line.

#include <signal.h>

#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGlyphRun>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QMimeDatabase>
#include <QPainter>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QRawFont>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QScrollBar>
#include <QTest>
#include <QTextLayout>
#include <QTimer>
#include <QTreeView>

#include "Version.h"
#include "app/AboutDlg.h"
#include "app/QtPrompter.h"
#include "app/DialogFont.h"
#include "app/Texts.h"
#include "app/WindowShell.h"
#include "tests/gui/GuiFixture.h"

namespace {

constexpr const char* kAboutCaption = "Dotveilのば～じょん情報";
constexpr const char* kAboutEntry = "Dotveil の ば～じょん情報(&A)...";

// What the about box looked like while it was open.
struct AboutSeen {
    std::string caption;
    QWidget* owner = nullptr;
    std::vector<std::string> texts;
};

}  // namespace

class ShellTest : public DialogTest {
protected:
    // The next about box that opens is looked at, then closed with OK as a user would.
    void WatchForAboutBox() {
        QTimer::singleShot(0, dlg.get(), [this] {
            auto* box = dynamic_cast<CAboutDlg*>(QApplication::activeModalWidget());
            if (!box) return;
            AboutSeen seen;
            seen.caption = box->windowTitle().toStdString();
            seen.owner = box->parentWidget();
            for (QLabel* label : box->findChildren<QLabel*>())
                if (!label->text().isEmpty()) seen.texts.push_back(label->text().toStdString());
            opened.push_back(seen);
            if (whileOpen) whileOpen(*box);
            if (box->isVisible()) box->findChild<QPushButton*>(QStringLiteral("IDOK"))->click();
        });
    }
    void OpenAboutBox() {
        WatchForAboutBox();
        dlg->OnSysCommand(IDM_ABOUTBOX);
    }

    QList<QAction*> Entries() { return dlg->SystemMenu().actions(); }

    std::vector<AboutSeen> opened;
    std::function<void(CAboutDlg&)> whileOpen;
};

TEST_F(ShellTest, TheSystemMenuEndsWithASeparatorAndTheAboutEntry) {
    const QList<QAction*> entries = Entries();
    ASSERT_EQ(entries.size(), 4);
    EXPECT_EQ(entries[0]->data().toUInt(), SC_MOVE);
    EXPECT_EQ(entries[1]->data().toUInt(), SC_CLOSE);
    EXPECT_TRUE(entries[1]->text().contains("Alt+F4"));
    EXPECT_TRUE(entries[2]->isSeparator());
    EXPECT_EQ(entries[3]->data().toUInt(), static_cast<unsigned>(IDM_ABOUTBOX));
    EXPECT_EQ(entries[3]->text().toStdString(), kAboutEntry);
    EXPECT_EQ(std::string(texts::LoadString(IDS_ABOUTBOX)), kAboutEntry);

    // Choosing the entry opens the about box modally.
    WatchForAboutBox();
    entries[3]->trigger();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].caption, kAboutCaption);
}

TEST_F(ShellTest, AnEmptyEntryTextOrNoMenuAppendsNothing) {
    QMenu menu;
    AppendAboutBoxEntry(&menu, "");
    EXPECT_TRUE(menu.actions().isEmpty());
    AppendAboutBoxEntry(nullptr, kAboutEntry);  // no crash
    AppendAboutBoxEntry(&menu, kAboutEntry);
    ASSERT_EQ(menu.actions().size(), 2);
    EXPECT_TRUE(menu.actions()[0]->isSeparator());
    EXPECT_EQ(menu.actions()[1]->data().toUInt(), static_cast<unsigned>(IDM_ABOUTBOX));
}

// Alt+Space is often the window manager's; the context-menu key, Shift+F10
// and a right click anywhere but on a control (the panes included) open it too.
TEST_F(ShellTest, TheSystemMenuOpensFromTheKeyboardAndARightClickOffTheControls) {
    QMenu& menu = dlg->SystemMenu();
    ASSERT_TRUE(Widget(IDOK)->hasFocus());
    struct Key {
        const char* what;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    };
    // On the focused "Quit", which a plain Space would press.
    for (const Key& k : {Key{"Alt+Space", Qt::Key_Space, Qt::AltModifier}, Key{"the menu key", Qt::Key_Menu, {}},
                         Key{"Shift+F10", Qt::Key_F10, Qt::ShiftModifier}}) {
        QTest::keyClick(Widget(IDOK), k.key, k.modifiers);
        Flush();
        EXPECT_TRUE(menu.isVisible()) << k.what;
        EXPECT_TRUE(dlg->isVisible()) << k.what;
        menu.hide();
    }
    EXPECT_TRUE(choosers.empty());

    struct Click {
        const char* what;
        QPoint at;
        bool opens;
    };
    const Click clicks[] = {
        // Below the cover's horizontal bar there is only the dialog's background.
        {"the background", {150, 295}, true},
        {"the cover pane", {100, 100}, true},
        {"the watermark pane", {330, 40}, true},
        {"a button", Widget(IDC_COVER_IMAGE)->geometry().center(), false},
        {"the check box", Widget(IDC_DETECT)->geometry().center(), false},
    };
    for (const Click& c : clicks) {
        // Through the window, as the platform delivers it, so the message filter sees it first.
        QTest::mouseClick(dlg->windowHandle(), Qt::RightButton, {}, c.at);
        Flush();
        EXPECT_EQ(menu.isVisible(), c.opens) << c.what;
        menu.hide();
    }
    EXPECT_TRUE(opened.empty());
}

// The shell on its own: each entry emits its command for the window to
// handle, and the standard ones handed back do what the platform does.
TEST(WindowShellTest, EntriesEmitTheirCommandsAndTheStandardOnesAreHandedBack) {
    QWidget window;
    WindowShell shell(&window);
    AppendAboutBoxEntry(&shell.SystemMenu(), kAboutEntry);
    // A font the window is given later reaches the menu, a window of its own.
    window.setFont(DialogFont());
    EXPECT_EQ(QFontInfo(shell.SystemMenu().font()).family(), "IPAPGothic");

    std::vector<unsigned> emitted;
    QObject::connect(&shell, &WindowShell::systemCommand, [&](unsigned nID) { emitted.push_back(nID); });
    for (QAction* entry : shell.SystemMenu().actions())
        if (!entry->isSeparator()) entry->trigger();
    EXPECT_EQ(emitted, (std::vector<unsigned>{SC_MOVE, SC_CLOSE, static_cast<unsigned>(IDM_ABOUTBOX)}));

    window.show();
    shell.DefaultCommand(IDM_ABOUTBOX);
    EXPECT_TRUE(window.isVisible()) << "the about box is the window's own";
    shell.DefaultCommand(SC_CLOSE | 0x2);
    EXPECT_FALSE(window.isVisible());
}

TEST_F(ShellTest, SystemCommandsWhoseHighBitsAre0x0010OpenTheAboutBoxOthersGetTheDefault) {
    struct Case {
        unsigned id;
        bool about;
    };
    const Case cases[] = {
        {0x0010, true}, {0x0011, true}, {0x001F, true}, {0x0020, false}, {0x0000, false}, {SC_MOVE, false}, {SC_MOVE | 0x2, false},
    };
    for (const Case& c : cases) {
        opened.clear();
        WatchForAboutBox();
        dlg->OnSysCommand(c.id);
        Flush();
        EXPECT_EQ(opened.size(), c.about ? 1u : 0u) << std::hex << c.id;
        EXPECT_TRUE(dlg->isVisible()) << std::hex << c.id;
    }
    // Close is a standard command too: it ends the dialog.
    opened.clear();
    dlg->OnSysCommand(SC_CLOSE);
    Flush();
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_TRUE(opened.empty());
}

TEST_F(ShellTest, TheAboutBoxShowsItsTextsAndIsOwnedByTheMainWindow) {
    OpenAboutBox();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].owner, dlg.get());
    EXPECT_EQ(opened[0].caption, kAboutCaption);
    const std::string version =
        "Dotveil Version " + std::to_string(DOTVEIL_VERSION_MAJOR) + "." + std::to_string(DOTVEIL_VERSION_MINOR);
    EXPECT_EQ(version, "Dotveil Version 3.5");
    EXPECT_EQ(opened[0].texts, (std::vector<std::string>{version, "Copyright © 2026 The Dotveil developers"}));
}

// Both dialogs ask the window manager for a dialog's frame with a title, the
// system menu and a close button, and nothing to minimise or maximise
// (Qt's hints: the _MOTIF_WM_HINTS of a customised frame), at a fixed size.
TEST_F(ShellTest, BothDialogsAskForAFrameWithoutMinimiseOrMaximise) {
    CAboutDlg about(dlg.get(), prompter);
    const std::pair<const char*, QWidget*> windows[] = {{"main dialog", dlg.get()}, {"about box", &about}};
    for (const auto& [what, window] : windows) {
        const Qt::WindowFlags flags = window->windowFlags();
        EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Dialog) << what;
        for (const Qt::WindowType wanted : {Qt::CustomizeWindowHint, Qt::WindowTitleHint, Qt::WindowSystemMenuHint,
                                            Qt::WindowCloseButtonHint})
            EXPECT_TRUE(flags & wanted) << what << " " << wanted;
        EXPECT_FALSE(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)) << what;
        EXPECT_EQ(window->minimumSize(), window->maximumSize()) << what;
    }
}

TEST_F(ShellTest, TheAboutBoxGeometryComesFromTheDialogFontsUnits) {
    CAboutDlg about(dlg.get(), prompter);
    about.show();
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
    EXPECT_EQ(about.size(), px(0, 0, 210, 35).size());
    auto* icon = about.findChild<QLabel*>(QStringLiteral("IDC_HOMEPAGE_ICON"));
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->geometry(), px(7, 7, 20, 20));
    EXPECT_FALSE(icon->pixmap().isNull());
    auto* ok = about.findChild<QPushButton*>(QStringLiteral("IDOK"));
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->geometry(), px(184, 7, 19, 21));
    EXPECT_TRUE(ok->isDefault());
    EXPECT_EQ(ok->text(), "OK");
}

TEST_F(ShellTest, ClickingTheIconOpensTheHomePageAndAFailedBrowserLeavesTheBoxOpen) {
    for (const bool browserTakesIt : {true, false}) {
        prompter.urls.clear();
        prompter.browserTakesIt = browserTakesIt;
        boxes.clear();
        bool stayedOpen = false;
        whileOpen = [&](CAboutDlg& box) {
            QWidget* icon = box.findChild<QLabel*>(QStringLiteral("IDC_HOMEPAGE_ICON"));
            QTest::mouseClick(icon, Qt::LeftButton, {}, icon->rect().center());
            stayedOpen = box.isVisible();
        };
        OpenAboutBox();
        EXPECT_EQ(prompter.urls, std::vector<std::string>{texts::kHomePageUrl}) << browserTakesIt;
        EXPECT_TRUE(stayedOpen) << browserTakesIt;
        if (browserTakesIt) {
            EXPECT_TRUE(boxes.empty());
        } else {
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].text, "ブラウザが起動できませんでした。");
            EXPECT_EQ(boxes[0].flags, MB_OK);
        }
    }
    EXPECT_EQ(std::string(texts::kHomePageUrl), "https://dotveil.github.io/");
}

namespace {

// Whether the process is gone and reaped (a child left unreaped, <defunct>,
// can still be signalled).
bool Reaped(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// The process id a script wrote, once it is there whole; 0 before.
pid_t ReadPid(const QString& path) {
    const std::vector<unsigned char> bytes = ReadFile(path.toStdString());
    const std::string text(bytes.begin(), bytes.end());
    return text.ends_with('\n') ? static_cast<pid_t>(std::stol(text)) : 0;
}

}  // namespace

// The real prompter runs the desktop's opener, xdg-open, without waiting for
// it: the box answers while it runs (as it does while a browser started in
// the foreground stays open), the message shows when it ends without a
// browser while the box is open, and the opener is reaped in every case.
TEST_F(ShellTest, TheOpenerRunsWithoutBlockingAndItsFailureIsShown) {
    prompter.realBrowser = true;
    QTemporaryDir bin;
    const QString release = bin.filePath("release");
    const QByteArray oldPath = qgetenv("PATH");
    struct Case {
        const char* what;
        int status;
        bool boxOpenAtTheEnd;
        bool message;
    };
    const Case cases[] = {
        {"a browser took the page", 0, true, false},
        {"no browser", 3, true, true},
        {"no browser, the box closed before", 3, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(release);
        QFile::remove(bin.filePath("pid"));
        QFile::remove(bin.filePath("runs"));
        QFile opener(bin.filePath("xdg-open"));
        ASSERT_TRUE(opener.open(QIODevice::WriteOnly | QIODevice::Truncate));
        opener.write(QStringLiteral("#!/bin/sh\necho \"$1\" > '%1'\necho $$ > '%2'\necho run >> '%5'\n"
                                    "while [ ! -e '%3' ]; do sleep 0.02; done\nexit %4\n")
                         .arg(bin.filePath("url"), bin.filePath("pid"), release, QString::number(c.status),
                              bin.filePath("runs"))
                         .toUtf8());
        opener.close();
        opener.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("PATH", bin.path().toUtf8() + ":" + oldPath);
        boxes.clear();
        pid_t pid = 0;
        const auto end = [&] {
            QFile(release).open(QIODevice::WriteOnly);
            EXPECT_TRUE(QTest::qWaitFor([&] { return Reaped(pid) && boxes.size() == (c.message ? 1u : 0u); }, 10000));
            QCoreApplication::processEvents();
        };
        bool answered = false;
        whileOpen = [&](CAboutDlg& box) {
            QWidget* icon = box.findChild<QLabel*>(QStringLiteral("IDC_HOMEPAGE_ICON"));
            QTest::mouseClick(icon, Qt::LeftButton, {}, icon->rect().center());
            // The click has returned and the opener is still running.
            ASSERT_TRUE(QTest::qWaitFor([&] { return (pid = ReadPid(bin.filePath("pid"))) > 0; }, 10000));
            EXPECT_FALSE(Reaped(pid));
            // A double click, and another click, while it runs start nothing more.
            QTest::mouseDClick(icon, Qt::LeftButton, {}, icon->rect().center());
            QTest::mouseClick(icon, Qt::LeftButton, {}, icon->rect().center());
            // The box goes on answering meanwhile.
            QTimer::singleShot(0, &box, [&] { answered = true; });
            EXPECT_TRUE(QTest::qWaitFor([&] { return answered; }, 10000));
            if (c.boxOpenAtTheEnd) end();
        };
        OpenAboutBox();
        if (!c.boxOpenAtTheEnd) end();
        qputenv("PATH", oldPath);
        const std::vector<unsigned char> url = ReadFile(bin.filePath("url").toStdString());
        EXPECT_EQ(std::string(url.begin(), url.end()), std::string(texts::kHomePageUrl) + "\n");
        ASSERT_EQ(boxes.size(), c.message ? 1u : 0u) << "one message for the one start";
        if (c.message) {
            EXPECT_EQ(boxes[0].text, texts::kBrowserFailed);
        }
        const std::vector<unsigned char> runs = ReadFile(bin.filePath("runs").toStdString());
        EXPECT_EQ(std::string(runs.begin(), runs.end()), "run\n") << "one opener for three clicks";
    }
}

namespace {

// Field n (from 1) of /proc/pid/stat, as a number; -1 when it cannot be read.
long ProcStat(pid_t pid, int n) {
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) return -1;
    const QString line = QString::fromLatin1(file.readAll());
    // The name, field 2, is in parentheses and may hold blanks.
    const QStringList rest = line.mid(line.lastIndexOf(u')') + 2).split(u' ');
    return n >= 3 && n - 3 < rest.size() ? rest[n - 3].toLong() : -1;
}

}  // namespace

// The opener is not this process's child and runs in a session of its own,
// so neither quitting nor a terminal's signals end it; while it runs no other
// starts, and once it has ended the next one can.
TEST(BrowserTest, TheOpenerIsDetachedAndOneRunsAtATime) {
    QTemporaryDir dir;
    const QString pidFile = dir.filePath("pid"), release = dir.filePath("release");
    const QString script = QStringLiteral("echo $$ > '%1'; while [ ! -e '%2' ]; do sleep 0.02; done; exit 3")
                               .arg(pidFile, release);
    QObject context;
    int reports = 0;
    ASSERT_TRUE(RunOpener({"sh", "-c", script}, &context, [&](bool opened) {
        ++reports;
        EXPECT_FALSE(opened);
    }));
    pid_t pid = 0;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (pid = ReadPid(pidFile)) > 0; }, 10000));
    const long watcher = ProcStat(pid, 4);
    EXPECT_NE(watcher, static_cast<long>(getpid())) << "the opener is no child of ours";
    EXPECT_NE(ProcStat(static_cast<pid_t>(watcher), 4), static_cast<long>(getpid())) << "nor is its watcher";
    EXPECT_NE(ProcStat(pid, 6), static_cast<long>(getsid(0))) << "a session of its own";
    // Nothing of this process's stays open in them (its display connection
    // would outlive a quit): the opener has the standard streams, the
    // watcher those and its report.
    const auto openFiles = [](long process) {
        return QDir(QStringLiteral("/proc/%1/fd").arg(process)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    };
    EXPECT_EQ(openFiles(pid), QStringList({"0", "1", "2"}));
    EXPECT_EQ(openFiles(watcher), QStringList({"0", "1", "2", "3"}));

    bool secondReported = false;
    EXPECT_FALSE(RunOpener({"true"}, &context, [&](bool) { secondReported = true; }));
    QFile(release).open(QIODevice::WriteOnly);
    ASSERT_TRUE(QTest::qWaitFor([&] { return reports == 1 && Reaped(pid); }, 10000));
    QTest::qWait(50);
    EXPECT_EQ(reports, 1);
    EXPECT_FALSE(secondReported) << "a start refused while one ran is never reported";

    std::optional<bool> next;
    EXPECT_TRUE(RunOpener({"true"}, &context, [&](bool opened) { next = opened; }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return next.has_value(); }, 10000));
    EXPECT_TRUE(*next);
}

// A program that quits right after starting the opener leaves it running:
// it goes on to its end (the page reaches the browser) and is reaped.
TEST(BrowserTest, TheOpenerOutlivesTheProgramThatStartedIt) {
    QTemporaryDir dir;
    const QString pidFile = dir.filePath("pid"), release = dir.filePath("release"), finished = dir.filePath("finished");
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DOTVEIL_TEST_OPENER_THEN_QUIT"),
                       QStringLiteral("echo $$ > '%1'; while [ ! -e '%2' ]; do sleep 0.02; done; echo > '%3'")
                           .arg(pidFile, release, finished));
    program.setProcessEnvironment(environment);
    program.start(QCoreApplication::applicationFilePath(), {});
    ASSERT_TRUE(program.waitForFinished(10000));
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
    pid_t pid = 0;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (pid = ReadPid(pidFile)) > 0; }, 10000));
    EXPECT_FALSE(Reaped(pid)) << "still running after the program quit";
    QFile(release).open(QIODevice::WriteOnly);
    EXPECT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(finished) && Reaped(pid); }, 10000));
}

// The page counts as opened only once an opener has handed it to a browser:
// an opener that fails (no browser) is a failure although it started.
TEST(BrowserTest, TheOpenerIsJudgedByItsExitStatus) {
    struct Case {
        const char* what;
        QStringList command;
        bool opened;
    };
    const Case cases[] = {
        {"hands the page on", {"true"}, true},
        {"finds no browser", {"sh", "-c", "exit 3"}, false},
        {"fails", {"false"}, false},
        {"is killed", {"sh", "-c", "kill -9 $$"}, false},
        {"is not installed", {"/nonexistent/xdg-open"}, false},
        {"is not named", {}, false},
    };
    for (const Case& c : cases) {
        QObject context;
        std::optional<bool> opened;
        RunOpener(c.command, &context, [&](bool result) { opened = result; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return opened.has_value(); }, 10000)) << c.what;
        EXPECT_EQ(*opened, c.opened) << c.what;
    }
    // Once its context is gone, the end of an opener is not reported, and it is still reaped.
    QTemporaryDir dir;
    const QString pidFile = dir.filePath("pid");
    bool reported = false;
    {
        QObject context;
        RunOpener({"sh", "-c", "echo $$ > \"$0\"", pidFile}, &context, [&](bool) { reported = true; });
    }
    pid_t pid = 0;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (pid = ReadPid(pidFile)) > 0 && Reaped(pid); }, 10000));
    QCoreApplication::processEvents();
    EXPECT_FALSE(reported);
}

TEST_F(ShellTest, EnterAndEscapeCloseTheAboutBox) {
    for (const int key : {Qt::Key_Return, Qt::Key_Escape}) {
        bool closed = false;
        whileOpen = [&](CAboutDlg& box) {
            QTest::keyClick(&box, static_cast<Qt::Key>(key));
            closed = !box.isVisible();
        };
        OpenAboutBox();
        EXPECT_TRUE(closed) << key;
    }
    EXPECT_TRUE(dlg->isVisible());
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
    const char* texts[] = {kAboutCaption, kAboutEntry, texts::kBrowserFailed, texts::kCoverUnsupportedDepth,
                           texts::kWatermarkUnsupportedDepth, texts::kInvalidImage, texts::kReadFailed,
                           texts::kOutOfMemory, texts::kSaveFailed, "Copyright © 2026 The Dotveil developers",
                           "移動(&M)", "閉じる(&C)"};
    for (const char* text : texts) {
        for (const QChar ch : QString::fromUtf8(text)) EXPECT_TRUE(raw.supportsCharacter(ch)) << text << " U+" << std::hex << static_cast<unsigned>(ch.unicode());
    }
}

TEST_F(ShellTest, BothDialogsUseTheResolvedFont) {
    EXPECT_EQ(QFontInfo(dlg->font()).family(), "IPAPGothic");
    EXPECT_EQ(QFontInfo(dlg->SystemMenu().font()).family(), "IPAPGothic");
    CAboutDlg about(dlg.get(), prompter);
    EXPECT_EQ(QFontInfo(about.font()).family(), "IPAPGothic");
}

TEST_F(ShellTest, TheIconIsTheWindowsAndTheDragIcon) {
    const QIcon icon = LoadAppIcon();
    const QList<QSize> sizes = icon.availableSizes();
    EXPECT_TRUE(sizes.contains(QSize(16, 16)));
    EXPECT_TRUE(sizes.contains(QSize(32, 32)));
    EXPECT_EQ(dlg->OnQueryDragIcon().availableSizes(), sizes);
    EXPECT_EQ(dlg->windowIcon().cacheKey(), dlg->OnQueryDragIcon().cacheKey());
}

TEST_F(ShellTest, F1OffersNoHelpAndShowsNothing) {
    QTest::keyClick(dlg.get(), Qt::Key_F1);
    Flush();
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST(MinimisedIconTest, TheIconIsCentredWithDivisionTruncatingTowardZero) {
    struct Case {
        int width, height, cx, cy;
        QPoint at;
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
    for (const Case& c : cases) EXPECT_EQ(MinimisedIconOrigin(c.width, c.height, c.cx, c.cy), c.at) << c.width << " x " << c.height;
}

TEST_F(ShellTest, AMinimisedWindowShowsTheCentredIconAndDrawsNoPane) {
    LoadCover(Bmp("cover.bmp", 13, 17));
    ASSERT_EQ(ShownPixel(CoverView(), 1, 1), Gradient(0, 0));
    dlg->showMinimized();
    ASSERT_TRUE(dlg->IsIconic());
    dlg->update();
    // The dialog's own painting, without its children (a minimised window shows none).
    QImage shown(dlg->size(), QImage::Format_RGB32);
    dlg->render(&shown, QPoint(), QRegion(), QWidget::DrawWindowBackground);

    const QPoint at = MinimisedIconOrigin(dlg->width(), dlg->height(), 32, 32);
    QImage expected(32, 32, QImage::Format_RGB32);
    const Rgb background = Background();
    expected.fill(QColor(background.r, background.g, background.b));
    {
        QPainter painter(&expected);
        painter.drawPixmap(0, 0, dlg->OnQueryDragIcon().pixmap(32, 32));
    }
    EXPECT_EQ(shown.copy(at.x(), at.y(), 32, 32), expected);
    EXPECT_NE(expected.pixel(16, 16), expected.pixel(0, 0)) << "the icon is not blank";
    EXPECT_EQ(ShownPixel(CoverView(), 1, 1), background) << "no pane is drawn";
    dlg->showNormal();
}

// Qt's own texts (the chooser, its overwrite question, the scroll bars' menu,
// "Cancel") come in Japanese, and the chooser is wide enough for its columns.
TEST(QtTextsTest, QtsOwnTextsAreJapaneseAndTheChooserShowsItsColumnsWhole) {
    const QString sources[] = {
        QFileDialog::tr("%1 already exists.\nDo you want to replace it?"),
        QFileDialog::tr("&Save"),
        QScrollBar::tr("Scroll here"),
        QScrollBar::tr("Left edge"),
        QProgressDialog::tr("Cancel"),
    };
    const char* english[] = {"%1 already exists.\nDo you want to replace it?", "&Save", "Scroll here", "Left edge",
                             "Cancel"};
    for (std::size_t i = 0; i < std::size(sources); ++i) EXPECT_NE(sources[i], QString(english[i])) << english[i];

    QTemporaryDir dir;
    {
        QFile file(dir.filePath("picture.bmp"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const FileChooserRequest open{true, "", "", 6, {std::begin(texts::kOpenFilters), std::end(texts::kOpenFilters)}};
    QFileDialog chooser;
    ConfigureFileChooser(chooser, open);
    chooser.setDirectory(dir.path());
    chooser.setViewMode(QFileDialog::Detail);
    chooser.show();
    auto* view = chooser.findChild<QTreeView*>(QStringLiteral("treeView"));
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->model()->rowCount(view->rootIndex()) == 1; }, 5000));
    // Every column is as wide as its header and its entry for the bitmap.
    const QModelIndex row = view->model()->index(0, 0, view->rootIndex());
    for (int column = 0; column < view->header()->count(); ++column) {
        const QString header = view->model()->headerData(column, Qt::Horizontal).toString();
        const QString entry = view->model()->index(row.row(), column, row.parent()).data().toString();
        const int needed = std::max(view->fontMetrics().horizontalAdvance(header),
                                    view->fontMetrics().horizontalAdvance(entry));
        EXPECT_GE(view->header()->sectionSize(column), needed) << header.toStdString() << ": " << entry.toStdString();
    }
}

// The chooser the window opens speaks Japanese throughout: Qt's file types,
// sizes and dates in the Japanese locale, and its sidebar wide enough for
// its entries, whatever width Qt kept from an earlier chooser.
TEST_F(ShellTest, TheChoosersFileListAndSidebarAreJapaneseAndWhole) {
    ASSERT_EQ(QLocale().language(), QLocale::Japanese);
    {
        // Qt's own default entries, in a sidebar narrowed by an earlier chooser.
        QSettings qt(QSettings::UserScope, QStringLiteral("QtProject"));
        qt.setValue(QStringLiteral("FileDialog/shortcuts"),
                    QStringList{QStringLiteral("file:"), QUrl::fromLocalFile(QDir::homePath()).toString()});
        qt.setValue(QStringLiteral("FileDialog/sidebarWidth"), 40);
    }
    QTemporaryDir dir;
    const QString picture = dir.filePath("picture.bmp");
    {
        QFile file(picture);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(20, 'x'));
    }
    const QLocale japanese(QLocale::Japanese, QLocale::Japan);
    std::vector<std::pair<QString, QString>> shown;  // what each column shows, and what it should
    int sidebarWidth = 0, sidebarEntries = 0;
    QTimer::singleShot(0, dlg.get(), [&] {
        auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!chooser) return;
        chooser->setDirectory(dir.path());
        chooser->setViewMode(QFileDialog::Detail);
        auto* view = chooser->findChild<QTreeView*>(QStringLiteral("treeView"));
        if (view && QTest::qWaitFor([&] { return view->model()->rowCount(view->rootIndex()) == 1; }, 5000)) {
            const QModelIndex row = view->model()->index(0, 0, view->rootIndex());
            const auto column = [&](int c) { return view->model()->index(row.row(), c, row.parent()).data().toString(); };
            const QFileInfo info(picture);
            shown = {{column(1), japanese.formattedDataSize(20)},
                     {column(2), QMimeDatabase().mimeTypeForFile(info).comment()},
                     {column(3), japanese.toString(info.lastModified(), QLocale::ShortFormat)}};
        }
        if (auto* sidebar = chooser->findChild<QListView*>(QStringLiteral("sidebar"))) {
            sidebarWidth = sidebar->viewport()->width();
            sidebarEntries = sidebar->sizeHintForColumn(0);
        }
        chooser->reject();
    });
    const FileChooserRequest open{true, "", "", 6, {std::begin(texts::kOpenFilters), std::end(texts::kOpenFilters)}};
    EXPECT_FALSE(QtPrompter().ChooseFile(dlg.get(), open).has_value());
    ASSERT_EQ(shown.size(), 3u);
    for (const auto& [got, expected] : shown) EXPECT_EQ(got, expected);
    EXPECT_EQ(shown[0].first, "20 バイト");
    EXPECT_EQ(shown[1].first, "Windows BMP 画像");
    EXPECT_TRUE(shown[2].first.contains(u'/')) << shown[2].first.toStdString();
    EXPECT_GT(sidebarEntries, 0);
    EXPECT_GE(sidebarWidth, sidebarEntries) << "a sidebar entry is cut";
}

// dotveil --help and --version print and exit, without a display and without a window.
TEST(CommandLineTest, HelpAndVersionPrintAndExit) {
    struct Case {
        QString option;
        QString printed;
    };
    const Case cases[] = {
        {"--help", "Usage:"}, {"-h", "--version"}, {"--version", "Dotveil " DOTVEIL_VERSION_STRING}, {"-v", DOTVEIL_VERSION_STRING},
    };
    for (const Case& c : cases) {
        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) environment.remove(name);
        program.setProcessEnvironment(environment);
        program.start(QStringLiteral(DOTVEIL_GUI_PATH), {c.option});
        ASSERT_TRUE(program.waitForFinished(10000)) << c.option.toStdString();
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 0) << c.option.toStdString();
        EXPECT_TRUE(QString::fromUtf8(program.readAllStandardOutput()).contains(c.printed)) << c.option.toStdString();
    }
}

namespace {

// The faces Qt draws text in with font, one for each run of glyphs.
QSet<QString> FacesOf(const QString& text, const QFont& font) {
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    QSet<QString> faces;
    for (const QGlyphRun& run : layout.glyphRuns()) faces.insert(run.rawFont().familyName());
    return faces;
}

// The words of text in Latin letters, apart from those of file names, paths
// and format names, and apart from a menu entry's shortcut.
QStringList EnglishWords(QString text) {
    text = text.section(u'\t', 0, 0);
    if (text.startsWith(u'/')) return {};  // a folder's path
    QStringList words;
    static const QRegularExpression word(QStringLiteral("[A-Za-z]{2,}"));
    static const QStringList names = {"BMP", "PNG", "Bitmap", "Windows", "picture", "bmp", "sub", "MiB", "KiB"};
    for (auto it = word.globalMatch(text); it.hasNext();) {
        const QString found = it.next().captured();
        if (!names.contains(found)) words << found;
    }
    return words;
}

}  // namespace

// Every text the window's chooser shows is Japanese: its labels, buttons,
// tips, headers, menus and file types, a folder's ("Folder" in Qt's own
// words) and, in the computer view, a drive's ("Drive").
TEST_F(ShellTest, EveryWordTheChooserShowsIsJapanese) {
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkdir("sub"));
    QFile(dir.filePath("picture.bmp")).open(QIODevice::WriteOnly);
    std::map<QString, QString> types;  // name -> type column
    QStringList shown;
    QTimer::singleShot(0, dlg.get(), [&] {
        auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!chooser) return;
        chooser->setViewMode(QFileDialog::Detail);
        auto* view = chooser->findChild<QTreeView*>(QStringLiteral("treeView"));
        const auto readTypes = [&](int rows) {
            if (!QTest::qWaitFor([&] { return view->model()->rowCount(view->rootIndex()) >= rows; }, 5000)) return;
            for (int row = 0; row < view->model()->rowCount(view->rootIndex()); ++row) {
                const auto cell = [&](int c) { return view->model()->index(row, c, view->rootIndex()).data().toString(); };
                types[cell(0)] = cell(2);
            }
        };
        chooser->setDirectory(dir.path());
        readTypes(2);
        for (int column = 0; column < view->model()->columnCount(); ++column)
            shown << view->model()->headerData(column, Qt::Horizontal).toString();
        for (QWidget* widget : chooser->findChildren<QWidget*>()) {
            shown << widget->toolTip() << widget->accessibleName();
            if (auto* label = qobject_cast<QLabel*>(widget)) shown << label->text();
            if (auto* button = qobject_cast<QAbstractButton*>(widget)) shown << button->text();
            if (auto* combo = qobject_cast<QComboBox*>(widget))
                for (int i = 0; i < combo->count(); ++i) shown << combo->itemText(i);
        }
        for (QAction* action : chooser->findChildren<QAction*>()) shown << action->text();
        auto* sidebar = chooser->findChild<QListView*>(QStringLiteral("sidebar"));
        for (int row = 0; row < sidebar->model()->rowCount(); ++row)
            if (!sidebar->model()->index(row, 0).data(Qt::ToolTipRole).toString().startsWith(u'/'))
                shown << sidebar->model()->index(row, 0).data().toString();
        auto* edit = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        std::unique_ptr<QMenu> menu(edit->createStandardContextMenu());
        for (QAction* action : menu->actions()) shown << action->text();
        shown << chooser->windowTitle();
        // The computer: the drives.
        chooser->setDirectory(QString());
        readTypes(1);
        chooser->reject();
    });
    const FileChooserRequest open{true, "", "", 6, {std::begin(texts::kOpenFilters), std::end(texts::kOpenFilters)}};
    EXPECT_FALSE(QtPrompter().ChooseFile(dlg.get(), open).has_value());
    EXPECT_EQ(types["sub"], "フォルダ");
    EXPECT_EQ(types["/"], "ドライブ");
    EXPECT_EQ(types["picture.bmp"], "Windows BMP 画像");
    EXPECT_GT(shown.size(), 20);
    for (const QString& text : shown) EXPECT_EQ(EnglishWords(text), QStringList()) << text.toStdString();
}

// Latin letters and kana come in one face, in the dialogs and in every other
// window: message boxes, the chooser's list, menus.
TEST_F(ShellTest, LatinAndKanaComeInOneFaceInEveryWindow) {
    QMessageBox box(QMessageBox::Warning, "Dotveil", QString::fromUtf8(texts::kCoverUnsupportedDepth),
                    QMessageBox::Ok, dlg.get());
    QFileDialog chooser(dlg.get());
    QTreeView* list = new QTreeView(&chooser);
    QMenu menu(dlg.get());
    const std::pair<const char*, QFont> windows[] = {
        {"dialog", dlg->font()},
        {"message box", box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))->font()},
        {"chooser list", list->font()},
        {"menu", menu.font()},
    };
    const char* texts[] = {texts::kCoverUnsupportedDepth, "190 バイト", "1.80 MiB", "24bit", "Windows BMP 画像"};
    for (const auto& [what, font] : windows)
        for (const char* text : texts)
            EXPECT_EQ(FacesOf(QString::fromUtf8(text), font), QSet<QString>{"IPAPGothic"}) << what << ": " << text;
}
