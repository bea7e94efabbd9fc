// "Embedding" and "Save As ...": the chooser, the extension rule, failures.

#include <sys/resource.h>

#include <csignal>
#include <deque>
#include <filesystem>
#include <variant>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QFileDialog>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QFileSystemModel>
#include <QTest>
#include <QTimer>

#include "app/QtPrompter.h"
#include "app/Texts.h"
#include "tests/gui/GuiFixture.h"

namespace {

// Four of the eight signature bytes are enough to tell a PNG from a bitmap. The size is tested
// first, so an empty or short vector gives false and is not indexed past its end.
bool IsPng(const std::vector<unsigned char>& bytes) {
    return bytes.size() > 8 && bytes[0] == 0x89 && bytes[1] == 'P' && bytes[2] == 'N' && bytes[3] == 'G';
}

// 54 is the 14-byte file header and the 40-byte info header together, so a file with headers and
// no pixels does not count.
bool IsBmp(const std::vector<unsigned char>& bytes) { return bytes.size() > 54 && bytes[0] == 'B' && bytes[1] == 'M'; }

}  // namespace

// Starts each test with a 31 x 17 cover that already carries a 13 x 9 watermark, so "Save As ..."
// can be clicked at once.
class SaveTest : public DialogTest {
protected:
    void SetUp() override {
        DialogTest::SetUp();
        LoadCover(Bmp("cover.bmp", 31, 17));
        LoadWatermark(Bmp("mark.bmp", 13, 9));
        Embed();
        // Drops the requests recorded while loading, so choosers[0] in a test is its own first
        // save. The boxes are kept: a message during the set-up fails the tests that expect none.
        choosers.clear();
    }

    // The answer is queued before the click, because the chooser is asked for inside it. An empty
    // optional stands for Cancel. When this returns the save has ended, so the tests look at the
    // file and the boxes right after it.
    void SaveAs(std::optional<std::string> answer) {
        Answer(std::move(answer));
        Click(IDC_SAVE_AS);
    }
};

TEST_F(SaveTest, EmbeddingHalftonesTheCoverAndKeepsTheWatermark) {
    // A row of 31 pixels takes 93 bytes and is padded to 96. The inner loop stops at 93, so
    // padding bytes are stepped over by the stride and not checked.
    const LONG stride = DibRowStride(31);
    for (LONG row = 0; row < 17; ++row)
        for (LONG i = 0; i < 3 * 31; ++i) {
            const BYTE v = dlg->Cover().pBits[static_cast<std::size_t>(row * stride + i)];
            ASSERT_TRUE(v == 0 || v == 255) << row << " " << i;
        }
    EXPECT_EQ(dlg->Watermark().Width(), 13);
    EXPECT_TRUE(boxes.empty());
}

TEST_F(SaveTest, TheSaveChooserOffersPngFirstWithAPattern) {
    // Cancelling is enough here: the request is recorded before the answer counts, and the last
    // check shows that Cancel brings up no message.
    SaveAs(std::nullopt);
    ASSERT_EQ(choosers.size(), 1u);
    EXPECT_FALSE(choosers[0].open);
    EXPECT_EQ(choosers[0].defaultExt, "png");
    EXPECT_EQ(choosers[0].fileName, "*.png");
    // 6 is OFN_OVERWRITEPROMPT (2) with OFN_HIDEREADONLY (4).
    EXPECT_EQ(choosers[0].flags, 6u);
    EXPECT_EQ(FiltersOf(choosers[0]),
              (std::vector<std::pair<std::string, std::string>>{{"PNG(*.PNG)", "*.PNG"}, {"Bitmap(*.bmp)", "*.BMP"}}));
    EXPECT_TRUE(boxes.empty());
}

TEST_F(SaveTest, TheExtensionChoosesTheFormat) {
    // typed is the name the chooser answers with, written the file that must then exist, and png
    // the format expected in it. An unknown extension such as ".jpg" keeps its name and holds PNG
    // data; an empty one, as in "result.", gets ".bmp" added, which gives "result..bmp".
    struct Case {
        const char* typed;
        const char* written;
        bool png;
    };
    // As the chooser gives the names (it completes only a name without any dot).
    const Case cases[] = {
        {"plain.png", "plain.png", true},  {"upper.PNG", "upper.PNG", true},  {"lower.bmp", "lower.bmp", false},
        {"mixed.Bmp", "mixed.Bmp", false}, {"caps.BMP", "caps.BMP", false},   {"other.jpg", "other.jpg", true},
        {"result.", "result..bmp", false}, {"archive.tar.", "archive.tar..bmp", false},
    };
    for (const Case& c : cases) {
        SaveAs(Path(c.typed));
        const std::vector<unsigned char> bytes = ReadFile(Path(c.written));
        EXPECT_EQ(c.png ? IsPng(bytes) : IsBmp(bytes), true) << c.typed;
        if (!c.png) {
            // 54 bytes of headers and 17 rows of 96 bytes make 1686 bytes; a row stored without
            // its padding, or a palette, would change the sum.
            EXPECT_EQ(bytes.size(), 54u + 96u * 17u) << c.typed;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(Path("result.")));
    // The request's default extension is "png", but completing a name is the chooser's part; the
    // window must not add it to a name it gets back.
    EXPECT_FALSE(std::filesystem::exists(Path("result..png"))) << "no second default extension";
    EXPECT_TRUE(boxes.empty()) << "a successful save shows nothing";
}

// The names go through as UTF-8 with a space in them, once for each writer, since both have to
// open the same kind of path.
TEST_F(SaveTest, NamesWithSpacesAndJapaneseCharactersSave) {
    SaveAs(Path("結果 画像.png"));
    SaveAs(Path("結果 画像.bmp"));
    EXPECT_TRUE(IsPng(ReadFile(Path("結果 画像.png"))));
    EXPECT_TRUE(IsBmp(ReadFile(Path("結果 画像.bmp"))));
    EXPECT_TRUE(boxes.empty());
}

TEST_F(SaveTest, AFolderThatDoesNotExistGivesTheSaveMessageAndNoFile) {
    SaveAs(Path("missing/out.png"));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, texts::kSaveFailed);
    EXPECT_EQ(boxes[0].flags, 0x30u);
    // The save must not create the folder either, so a mistyped path leaves no trace.
    EXPECT_FALSE(std::filesystem::exists(Path("missing")));
}

TEST_F(SaveTest, AWriteThatFailsLeavesTheExistingFileIntact) {
    for (const char* name : {"kept.png", "kept.bmp"}) {
        const std::string path = Path(name);
        // 300 bytes of one value, written before the limit is set. They resemble neither format,
        // so even a partly overwritten file differs from them.
        const std::vector<unsigned char> before(300, 0x5A);
        {
            std::FILE* f = std::fopen(path.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::fwrite(before.data(), 1, before.size(), f);
            std::fclose(f);
        }
        boxes.clear();
        // Files may not grow past 64 bytes while the save runs, so every write of it fails.
        auto* oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        // A write past the file size limit raises SIGXFSZ, which by default ends the process. With
        // the signal ignored the write returns an error instead, and the save can report it.
        rlimit old{};
        getrlimit(RLIMIT_FSIZE, &old);
        rlimit small = old;
        // Lowering just the soft limit lets the process raise it again afterwards; a lowered hard
        // limit could not be undone without privileges.
        small.rlim_cur = 64;
        setrlimit(RLIMIT_FSIZE, &small);
        SaveAs(path);
        // Both settings belong to the whole process. They are put back before the first assertion,
        // because a failed ASSERT leaves the test at once and later tests would run under the
        // limit.
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);

        ASSERT_EQ(boxes.size(), 1u) << name;
        EXPECT_EQ(boxes[0].text, texts::kSaveFailed);
        EXPECT_EQ(ReadFile(path), before) << name;
    }
}

// Loading a new cover does not disable "Save As ...", which the embedding in SetUp enabled.
// Without another embedding the pixels are untouched, so the bitmap must match its source byte for
// byte, including the padding of its rows (15 bytes to 16).
TEST_F(SaveTest, ACoverLoadedAfterEmbeddingIsSavedAsItWasRead) {
    LoadCover(Bmp("fresh.bmp", 5, 3));
    EXPECT_TRUE(Enabled(IDC_SAVE_AS));
    SaveAs(Path("fresh-out.bmp"));
    EXPECT_EQ(ReadFile(Path("fresh-out.bmp")), ReadFile(Path("fresh.bmp")));
}

// The chooser is told which file a name will replace: the bitmap that a
// name with an empty extension becomes, any other name itself.
TEST_F(SaveTest, TheChooserIsToldTheFileEachNameWillReplace) {
    SaveAs(Path("result."));
    ASSERT_EQ(choosers.size(), 1u);
    // Asserted before the calls below, which need a function to be there. The recorded request
    // keeps it usable after the save has ended.
    ASSERT_TRUE(choosers[0].saveTarget);
    const std::pair<std::string, std::string> cases[] = {
        {"/d/result.", "/d/result..bmp"}, {"/d/plain", "/d/plain.bmp"}, {"/d/a.png", "/d/a.png"},
        {"/d/a.BMP", "/d/a.BMP"},         {"/d/a.b.c", "/d/a.b.c"},
    };
    // The folder "/d" plays no part: the target follows from the name alone. "/d/result." and
    // "/d/plain" have no extension text and get ".bmp", while "c" in "/d/a.b.c" counts as an
    // extension and stays.
    for (const auto& [chosen, target] : cases) EXPECT_EQ(choosers[0].saveTarget(chosen), target) << chosen;
    // The window asks nothing more of its own, and writes that file.
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(IsBmp(ReadFile(Path("result..bmp"))));
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(Path("result."))));
}

// A long save shows a modal progress window; Cancel ends the save quietly
// and leaves the existing file and the folder as they were.
TEST_F(SaveTest, ALongSaveShowsItsProgressAndCancelLeavesEverythingAsItWas) {
    // Large enough that both writers report several times (the bitmap writer every megabyte).
    LoadCover(Bmp("large.bmp", 1024, 1100));
    // A row takes 3072 bytes, so 1100 rows are 3,379,200 bytes: more than three megabytes, and
    // thus three reports from the bitmap writer.
    Embed();
    // Without a delay the progress window comes up at once; otherwise a quick save could be over
    // before there is anything to cancel.
    prompter.progressDelay = 0;
    for (const char* name : {"kept.png", "kept.bmp"}) {
        const std::string target = Path(name);
        const std::vector<unsigned char> old(50, 0x5A);
        WriteFile(target, old);
        // Taken after the old file is written, so the list contains it, and a leftover file beside
        // it would show as a difference.
        const QStringList before = QDir(QString::fromStdString(Path(""))).entryList(QDir::Files);
        bool shown = false;
        bool repainted = false;
        QString label, cancel;
        CoverView().update();
        // update() only schedules a paint, so the count is read before that paint happens. It can
        // rise later only if events are handled while the save runs.
        const int paints = PanePaints();
        // Set before the save, because SaveAs does not return until the save is over. The timer
        // fires while the save handles events, when the progress window is the active modal one.
        // If there is no such window the flags stay false and the checks below fail.
        QTimer::singleShot(0, dlg.get(), [&] {
            auto* progress = qobject_cast<QProgressDialog*>(QApplication::activeModalWidget());
            if (!progress) return;
            shown = progress->isVisible() && progress->isModal();
            label = progress->labelText();
            // The window goes on painting while the save runs.
            repainted = QTest::qWaitFor([&] { return PanePaints() > paints; }, 2000);
            // The progress window's one push button is Cancel; clicking it is what ends this save.
            if (auto* button = progress->findChild<QPushButton*>()) {
                cancel = button->text();
                button->click();
            }
        });
        SaveAs(target);
        EXPECT_TRUE(shown) << name;
        EXPECT_TRUE(repainted) << name;
        EXPECT_EQ(label.toStdString(), texts::kSaving);
        EXPECT_EQ(cancel, QProgressDialog::tr("Cancel"));
        EXPECT_EQ(ReadFile(target), old) << name;
        EXPECT_EQ(QDir(QString::fromStdString(Path(""))).entryList(QDir::Files), before) << "nothing left behind";
        EXPECT_TRUE(boxes.empty()) << "a cancelled save says nothing";
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    }
    // Left alone, the same save writes the same bytes as one without progress.
    QTimer::singleShot(0, dlg.get(), [] {});
    // The cancelled saves left the cover in memory as it was, so this save and the next one start
    // from the same pixels and differ only in the progress delay.
    SaveAs(Path("whole.png"));
    prompter.progressDelay = 500;
    SaveAs(Path("quick.png"));
    EXPECT_EQ(ReadFile(Path("whole.png")), ReadFile(Path("quick.png")));
    EXPECT_TRUE(IsPng(ReadFile(Path("whole.png"))));
}

// Qt's own chooser, as a user types into it.
class RealChooserTest : public ::testing::Test {
protected:
    // Runs the chooser with one typed name. The timer is set first because ChooseFile blocks; it
    // fires in the chooser's own event loop. accept is called by name since QFileDialog keeps it
    // protected. A chooser that is still open after it is rejected, so a refused name gives an
    // empty result instead of a test that hangs.
    std::optional<std::string> Type(const FileChooserRequest& request, const QString& typed) {
        QTimer::singleShot(0, [&] {
            auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!chooser) return;
            chooser->setDirectory(dir.path());
            if (auto* edit = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) edit->setText(typed);
            QMetaObject::invokeMethod(chooser, "accept");
            if (chooser->isVisible()) chooser->reject();
        });
        return QtPrompter().ChooseFile(nullptr, request);
    }
    QTemporaryDir dir;
};

TEST_F(RealChooserTest, TheSaveChooserAppendsPngOnlyToANameWithoutADot) {
    const FileChooserRequest save{false, "png", "*.png", OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
                                  {std::begin(texts::kSaveFilters), std::end(texts::kSaveFilters)}};
    struct Case {
        const char* typed;
        const char* chosen;
    };
    // A single dot anywhere stops the completion: "plain" becomes "plain.png", but "result." comes
    // back unchanged, and it is then the window that turns it into "result..bmp".
    const Case cases[] = {{"plain", "plain.png"}, {"result.", "result."}, {"photo.bmp", "photo.bmp"}, {"a.b.c", "a.b.c"}};
    for (const Case& c : cases) {
        const std::optional<std::string> chosen = Type(save, QString::fromUtf8(c.typed));
        ASSERT_TRUE(chosen.has_value()) << c.typed;
        EXPECT_EQ(*chosen, dir.filePath(QString::fromUtf8(c.chosen)).toStdString());
    }
}

TEST_F(RealChooserTest, TheQtChooserGetsTheRequestsSettings) {
    const FileChooserRequest save{false, "png", "*.png", OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
                                  {std::begin(texts::kSaveFilters), std::end(texts::kSaveFilters)}};
    QFileDialog saveChooser;
    ConfigureFileChooser(saveChooser, save);
    EXPECT_EQ(saveChooser.acceptMode(), QFileDialog::AcceptSave);
    EXPECT_EQ(saveChooser.defaultSuffix(), QString("png"));
    EXPECT_EQ(saveChooser.nameFilters(), QStringList({"PNG(*.PNG)", "Bitmap(*.bmp)"}));
    EXPECT_EQ(saveChooser.selectedNameFilter(), QString("PNG(*.PNG)"));
    // Follows from OFN_OVERWRITEPROMPT in the request: Qt's question before replacing a file stays
    // on.
    EXPECT_FALSE(saveChooser.testOption(QFileDialog::DontConfirmOverwrite));
    // The tests here find the name field and the list as child widgets, which exist only in Qt's
    // own dialog and not in a native one.
    EXPECT_TRUE(saveChooser.testOption(QFileDialog::DontUseNativeDialog));

    const FileChooserRequest open{true, "", "", 6, {std::begin(texts::kOpenFilters), std::end(texts::kOpenFilters)}};
    QFileDialog openChooser;
    ConfigureFileChooser(openChooser, open);
    EXPECT_EQ(openChooser.acceptMode(), QFileDialog::AcceptOpen);
    EXPECT_EQ(openChooser.fileMode(), QFileDialog::ExistingFile);
    EXPECT_EQ(openChooser.nameFilters(), QStringList({"Bitmap(*.BMP)"}));

    // This label has no pattern in brackets, so the pattern is added to it. Labels such as
    // "PNG(*.PNG)" already show theirs and are passed on as they are.
    const FileChooserRequest plain{true, "", "", 0, {{"Pictures", "*.bmp *.png"}}};
    QFileDialog plainChooser;
    ConfigureFileChooser(plainChooser, plain);
    EXPECT_EQ(plainChooser.nameFilters(), QStringList({"Pictures (*.bmp *.png)"}));
}

TEST_F(RealChooserTest, TheBitmapFilterListsNamesInAnyCase) {
    for (const char* name : {"photo.bmp", "SCAN.BMP", "Mixed.Bmp", "note.txt", "photo.png"}) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const FileChooserRequest open{true, "", "", 6, {std::begin(texts::kOpenFilters), std::end(texts::kOpenFilters)}};
    QFileDialog chooser;
    ConfigureFileChooser(chooser, open);
    chooser.setDirectory(dir.path());
    chooser.show();
    auto* model = chooser.findChild<QFileSystemModel*>();
    ASSERT_NE(model, nullptr);
    const QModelIndex folder = model->index(dir.path());
    // The file model reads the folder in the background, so its rows arrive some time after
    // show().
    EXPECT_TRUE(QTest::qWaitFor([&] { return model->rowCount(folder) >= 3; }, 5000));
    QStringList listed;
    for (int row = 0; row < model->rowCount(folder); ++row) listed << model->index(row, 0, folder).data().toString();
    // The sort is by character code, which puts capitals first: "M", "S", then "p".
    listed.sort();
    EXPECT_EQ(listed, QStringList({"Mixed.Bmp", "SCAN.BMP", "photo.bmp"}));
}

// Every question before a file is replaced answers No to Enter and to
// Escape: the program's own (a bare "name." saved as "name..bmp") and Qt's in
// the save chooser. Only a click on Yes replaces.
TEST_F(RealChooserTest, QuestionsThatReplaceAFileDefaultToNo) {
    // Presses key in the next message box, or clicks its button.
    const auto answerNextBox = [](std::variant<Qt::Key, QMessageBox::StandardButton> answer, QString* caption) {
        // The timer fires after this lambda has returned, inside the message box's event loop, so
        // the answer and the pointer are captured by value.
        QTimer::singleShot(0, [answer, caption] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            if (caption) *caption = box->windowTitle();
            if (const auto* key = std::get_if<Qt::Key>(&answer)) {
                // A key goes to the focused widget of the box, as it would from a keyboard, and to
                // the box itself when nothing in it has the focus.
                QWidget* focus = QApplication::focusWidget();
                QTest::keyClick(focus && box->isAncestorOf(focus) ? focus : box, *key);
            } else {
                box->button(std::get<QMessageBox::StandardButton>(answer))->click();
            }
            if (box->isVisible()) box->done(QMessageBox::Yes);  // unanswered: the test fails as a replace
        });
    };
    struct Case {
        const char* what;
        std::variant<Qt::Key, QMessageBox::StandardButton> answer;
        bool replaces;
    };
    const Case cases[] = {
        {"Enter", Qt::Key_Return, false},
        {"keypad Enter", Qt::Key_Enter, false},
        {"Escape", Qt::Key_Escape, false},
        {"No", QMessageBox::No, false},
        {"Yes", QMessageBox::Yes, true},
    };
    const FileChooserRequest save{false, "png", "*.png", OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
                                  {std::begin(texts::kSaveFilters), std::end(texts::kSaveFilters)}};
    QFile(dir.filePath("old.png")).open(QIODevice::WriteOnly);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QtPrompter prompter;
        QString caption;
        answerNextBox(c.answer, &caption);
        // The path does not exist: ConfirmReplace asks whatever is on the disk, and whether to ask
        // is decided elsewhere.
        EXPECT_EQ(prompter.ConfirmReplace(nullptr, "/somewhere/result..bmp"), c.replaces);
        EXPECT_EQ(caption, "Dotveil");

        // Qt's own question, asked when an existing name is chosen.
        bool stillOpen = false;
        QTimer::singleShot(0, [&] {
            auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!chooser) return;
            chooser->setDirectory(dir.path());
            chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(QStringLiteral("old.png"));
            // Queued before accept, which finds "old.png" there and does not return until the
            // question is answered. The second timer runs inside the question's event loop, nested
            // in this one.
            answerNextBox(c.answer, nullptr);
            QMetaObject::invokeMethod(chooser, "accept");
            // After No the chooser is still open for another name and has to be closed here, which
            // gives an empty result; after Yes it has closed itself with the name.
            stillOpen = chooser->isVisible();
            if (stillOpen) chooser->reject();
        });
        EXPECT_EQ(prompter.ChooseFile(nullptr, save).has_value(), c.replaces);
        EXPECT_EQ(stillOpen, !c.replaces);
    }
}

// The first chooser opens in the folder the window was started from, each
// later one in the folder of the file chosen last, also when its full path
// was typed into a chooser showing another folder.
TEST_F(RealChooserTest, EachChooserOpensInTheFolderOfTheFileChosenLast) {
    for (const char* folder : {"start", "covers", "results"}) ASSERT_TRUE(QDir(dir.path()).mkdir(folder));
    const QString start = dir.filePath("start"), covers = dir.filePath("covers"), results = dir.filePath("results");
    QFile(covers + "/cover.bmp").open(QIODevice::WriteOnly);
    // The working folder belongs to the whole process, so it is remembered here and put back at
    // the end of the test.
    const QString startedIn = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(start));

    const FileChooserRequest open{true, "", "", 6, {std::begin(texts::kOpenFilters), std::end(texts::kOpenFilters)}};
    const FileChooserRequest save{false, "png", "*.png", OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
                                  {std::begin(texts::kSaveFilters), std::end(texts::kSaveFilters)}};
    // One chooser in a row of them. opensIn follows from the steps before: choosing
    // covers/cover.bmp makes the next one open in covers, saving to results/marked.png moves it to
    // results, and a Cancel there leaves it at results for the next.
    struct Step {
        const FileChooserRequest* request;
        QString typed;  // empty: Cancel
        QString opensIn;
    };
    const Step steps[] = {
        {&open, covers + "/cover.bmp", start},
        {&save, results + "/marked.png", covers},
        {&open, {}, results},
        {&open, covers + "/cover.bmp", results},
        {&save, {}, covers},
    };
    // Made once the working folder is "start", and used for the whole row, since the folder has to
    // carry over from one chooser to the next.
    QtPrompter prompter;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.typed.toStdString());
        QString opensIn;
        QTimer::singleShot(0, [&] {
            auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!chooser) return;
            // Read before anything is typed. Unlike the other tests this one does not set the
            // directory, which is the very thing it checks. A list showing another folder spoils
            // the string, so the one comparison below covers both.
            opensIn = chooser->directory().absolutePath();
            // The list shows that folder too.
            if (auto* list = chooser->findChild<QListView*>(QStringLiteral("listView")))
                if (list->rootIndex().data(QFileSystemModel::FilePathRole).toString() != opensIn) opensIn += " (not listed)";
            if (step.typed.isEmpty()) {
                chooser->reject();
                return;
            }
            // The full path leads out of the folder on show: in the second step the chooser shows
            // covers and the file goes to results.
            chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(step.typed);
            QMetaObject::invokeMethod(chooser, "accept");
            if (chooser->isVisible()) chooser->reject();
        });
        const std::optional<std::string> chosen = prompter.ChooseFile(nullptr, *step.request);
        EXPECT_EQ(opensIn, step.opensIn);
        EXPECT_EQ(chosen.has_value(), !step.typed.isEmpty());
        if (chosen) {
            EXPECT_EQ(*chosen, step.typed.toStdString());
        }
    }
    QDir::setCurrent(startedIn);
}

// The save chooser opens with the pattern "*.png" in its name field,
// selected, so a name typed over it replaces it; the pattern itself, accepted,
// lists the files it matches and chooses nothing.
TEST_F(RealChooserTest, TheSaveChoosersNameFieldStartsWithItsPatternAndTypingReplacesIt) {
    QFile(dir.filePath("old.png")).open(QIODevice::WriteOnly);
    QFile(dir.filePath("old.txt")).open(QIODevice::WriteOnly);
    const FileChooserRequest save{false, "png", "*.png", OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
                                  {std::begin(texts::kSaveFilters), std::end(texts::kSaveFilters)}};
    QString initial, selected, afterPattern, typed;
    bool focused = false, openAfterPattern = false;
    QTimer::singleShot(0, [&] {
        auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!chooser) return;
        auto* edit = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        // The text and its selection are read first, because the steps below change both.
        initial = edit->text();
        selected = edit->selectedText();
        // The field the keyboard goes to once the chooser is active.
        focused = chooser->focusWidget() == edit;
        chooser->setDirectory(dir.path());
        edit->setText(QStringLiteral("*.png"));
        QMetaObject::invokeMethod(chooser, "accept");
        // A wildcard is taken as a filter for the list, so the chooser must still be open with the
        // pattern in its field.
        openAfterPattern = chooser->isVisible();
        afterPattern = edit->text();
        // setText dropped the selection the chooser began with; selecting again lets the typed "q"
        // replace the pattern instead of being added to it.
        edit->selectAll();
        QTest::keyClicks(edit, QStringLiteral("q"));
        typed = edit->text();
        QMetaObject::invokeMethod(chooser, "accept");
        if (chooser->isVisible()) chooser->reject();
    });
    const std::optional<std::string> chosen = QtPrompter().ChooseFile(nullptr, save);
    EXPECT_EQ(initial, "*.png");
    EXPECT_EQ(selected, "*.png");
    EXPECT_TRUE(focused);
    EXPECT_TRUE(openAfterPattern) << "a pattern is no name";
    EXPECT_EQ(afterPattern, "*.png");
    EXPECT_EQ(typed, "q");
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(*chosen, dir.filePath("q.png").toStdString());
}

namespace {

// Qt's save chooser and the real questions, with the load choosers and the
// answers to the questions given by the test.
class AnsweringQtPrompter : public QtPrompter {
public:
    // Save requests go to Qt's chooser. Load requests take the next path from opens, in order, and
    // count as cancelled when none is left.
    std::optional<std::string> ChooseFile(QWidget* owner, const FileChooserRequest& request) override {
        if (!request.open) return QtPrompter::ChooseFile(owner, request);
        if (opens.empty()) return std::nullopt;
        std::string next = opens.front();
        opens.pop_front();
        return next;
    }
    // Records the message and gives the next prepared answer, or OK when there is none. The
    // question about replacing a file arrives here too, so it needs no timer to answer it.
    int ShowMessageBox(QWidget*, const std::string& text, unsigned flags) override {
        boxes.push_back({text, flags});
        if (answers.empty()) return IDOK;
        const int answer = answers.front();
        answers.pop_front();
        return answer;
    }
    std::deque<std::string> opens;
    std::vector<BoxShown> boxes;
    std::deque<int> answers;
};

}  // namespace

// "q." is saved as "q..bmp": the chooser asks once, about "q..bmp", the file
// that is replaced, and never about "q.", which is never touched.
TEST_F(RealChooserTest, ANameSavedUnderAnotherAsksOnceAboutTheFileThatWillBeReplaced) {
    // Declared before the dialog that is given it, so it is destroyed after the dialog.
    AnsweringQtPrompter prompter;
    const QString cover = dir.filePath("cover.bmp"), mark = dir.filePath("mark.bmp");
    WriteBmp(cover.toStdString(), 9, 7, 24, Gradient);
    WriteBmp(mark.toStdString(), 5, 3, 24, Gradient);
    // In the order of the clicks below: the cover, then the watermark.
    prompter.opens = {cover.toStdString(), mark.toStdString()};
    g_layoutPending = true;
    TestDialog dialog(prompter);
    dialog.show();
    for (const int id : {IDC_COVER_IMAGE, IDC_WATERMARK, IDC_EMBEDDING})
        qobject_cast<QAbstractButton*>(dialog.Control(id))->click();
    // A disabled button ignores click(), so without this check a failed load or embedding would
    // show up only as puzzling results in the cases.
    ASSERT_TRUE(dialog.Control(IDC_SAVE_AS)->isEnabled());

    QTemporaryDir folder;
    const QString typedName = folder.filePath("q."), target = folder.filePath("q..bmp");
    const std::vector<unsigned char> old(30, 0x5A);
    // The two flags say which files are there beforehand. A question is due exactly when the
    // target exists; the typed name alone, as in the fourth case, brings none. In the cases
    // without a question the answer goes unused.
    struct Case {
        const char* what;
        bool typedExists, targetExists;
        int answer;
        bool asks, writes;
    };
    const Case cases[] = {
        {"both there, No", true, true, IDNO, true, false},
        {"both there, Yes", true, true, IDYES, true, true},
        {"only the bitmap there, Yes", false, true, IDYES, true, true},
        {"only the typed name there", true, false, IDOK, false, true},
        {"neither there", false, false, IDOK, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An earlier case may have written the bitmap, so both files are removed before the case
        // sets up its own.
        QFile::remove(typedName);
        QFile::remove(target);
        if (c.typedExists) WriteFile(typedName.toStdString(), old);
        if (c.targetExists) WriteFile(target.toStdString(), old);
        prompter.boxes.clear();
        // Assigned, not appended, so an answer left over from a case that asked nothing cannot
        // reach this one.
        prompter.answers = {c.answer};
        bool stillOpen = false;
        QTimer::singleShot(0, [&] {
            auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!chooser) return;
            chooser->setDirectory(folder.path());
            chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(QStringLiteral("q."));
            QMetaObject::invokeMethod(chooser, "accept");
            // accept returns after the question, if there was one, has been answered: No leaves
            // the chooser open, and it is closed here so that the click below can return.
            stillOpen = chooser->isVisible();
            if (stillOpen) chooser->reject();
        });
        qobject_cast<QAbstractButton*>(dialog.Control(IDC_SAVE_AS))->click();
        ASSERT_EQ(prompter.boxes.size(), c.asks ? 1u : 0u);
        if (c.asks) {
            EXPECT_EQ(prompter.boxes[0].text,
                      QFileDialog::tr("%1 already exists.\nDo you want to replace it?").arg("q..bmp").toStdString());
            // MB_DEFBUTTON2 makes the second button, No, the default, so Enter does not replace
            // the file.
            EXPECT_EQ(prompter.boxes[0].flags, MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2);
        }
        EXPECT_EQ(stillOpen, !c.writes) << "No goes back to the chooser";
        if (c.writes) {
            EXPECT_TRUE(IsBmp(ReadFile(target.toStdString())));
        } else {
            // After No the target still holds its 30 old bytes.
            EXPECT_EQ(ReadFile(target.toStdString()), old);
        }
        // Whatever the answer, the typed name keeps its old bytes if it was there and is not
        // created if it was not.
        if (c.typedExists) {
            EXPECT_EQ(ReadFile(typedName.toStdString()), old);
        } else {
            EXPECT_FALSE(QFileInfo::exists(typedName));
        }
    }
}
