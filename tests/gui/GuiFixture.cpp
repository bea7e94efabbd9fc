/*
 * Runs the real dialog under a test's control and reads back what its panes show. SetUp makes the
 * dialog with the fake prompter; a test then queues a chooser answer and clicks a button, and the
 * prompter hands the front answer to the dialog and keeps the request for the test to check.
 * Bitmap files are written from a pixel function, so the pixels grabbed from a pane can be
 * compared with that same function. An answer has to be queued before the click that uses it, and
 * TearDown fails the test if one is left over.
 */
#include "tests/gui/GuiFixture.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QPalette>
#include <QWidget>
#include <fstream>
#include <ostream>

#include "app/QtPrompter.h"
#include "tests/image/BmpBuilder.h"

std::ostream& operator<<(std::ostream& os, const Rgb& c) {
    return os << "RGB(" << c.r << ", " << c.g << ", " << c.b << ")";
}

// Pixel (300, 20) gives {44, 20, 57}: 300 % 256 = 44, and 1 * 50 + 0 * 100 + 7 = 57. Blue tells
// apart pixels that lie 256 apart, where red and green repeat.
Rgb Gradient(int x, int y) { return {x % 256, y % 256, (x / 256 * 50 + y / 256 * 100 + 7) % 256}; }

void WriteFile(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void WriteBmp(const std::string& path, int width, int height, int bitCount, const PixelFn& pixel) {
    testbmp::BmpFields fields;
    fields.width = width;
    fields.height = height;
    fields.bitCount = static_cast<WORD>(bitCount);
    if (bitCount == 24) {
        fields.pixels = testbmp::Rows24(width, height, [&](LONG x, LONG y) {
            const Rgb c = pixel(x, y);
            return testbmp::Rgb{static_cast<BYTE>(c.r), static_cast<BYTE>(c.g), static_cast<BYTE>(c.b)};
        });
    } else {
        // Four bytes an entry: three get the index and the fourth stays 0, so index i shows as
        // grey i.
        fields.colourTable.assign(1024, 0);
        for (std::size_t i = 0; i < 256; ++i)
            for (std::size_t k = 0; k < 3; ++k) fields.colourTable[4 * i + k] = static_cast<BYTE>(i);
        fields.pixels = testbmp::Rows8(width, height, [&](LONG x, LONG y) { return static_cast<BYTE>(pixel(x, y).r); });
    }
    fields.sizeImage = static_cast<DWORD>(fields.pixels.size());
    WriteFile(path, testbmp::BuildBmp(fields));
}

void WriteBmpHeaderOnly(const std::string& path, int width, int height, int bitCount) {
    testbmp::BmpFields fields;
    fields.width = width;
    fields.height = height;
    fields.bitCount = static_cast<WORD>(bitCount);
    fields.pixels.assign(64, 0);
    WriteFile(path, testbmp::BuildBmp(fields));
}

std::vector<unsigned char> ReadFile(const std::string& path) {
    // A file that cannot be opened reads as empty, so two equal results prove little unless one is
    // known to hold bytes.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::pair<std::string, std::string>> FiltersOf(const FileChooserRequest& request) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const texts::FileFilter& filter : request.filters) pairs.emplace_back(filter.description, filter.pattern);
    return pairs;
}

namespace {

class PaintCounter : public QObject {
public:
    int count = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++count;
        // False passes the event on, so the pane still paints itself.
        return false;
    }
};

}  // namespace

std::optional<std::string> FakePrompter::ChooseFile(QWidget*, const FileChooserRequest& request) {
    choosers.push_back(request);
    // An empty queue acts as Cancel; the request has been kept by then.
    if (answers.empty()) return std::nullopt;
    std::optional<std::string> answer = answers.front();
    answers.pop_front();
    return answer;
}

int FakePrompter::ShowMessageBox(QWidget*, const std::string& text, unsigned flags) {
    boxes.push_back({text, flags});
    if (boxAnswers.empty()) return IDOK;
    const int answer = boxAnswers.front();
    boxAnswers.pop_front();
    return answer;
}

void FakePrompter::OpenInBrowser(QObject* context, const std::string& url, std::function<void(bool opened)> done) {
    urls.push_back(url);
    // The faked opener calls done before this function returns.
    if (realBrowser)
        QtPrompter().OpenInBrowser(context, url, std::move(done));
    else
        done(browserTakesIt);
}

void DialogTest::SetUp() {
    ASSERT_TRUE(m_dir.isValid());
    // A dialog takes its layout only while this global is set, and the first one uses it up, so it
    // is set again for each test.
    g_layoutPending = true;
    dlg = NewDialog();
    // Only this dialog's panes are counted; one made later with NewDialog gets no counter.
    CountPaints();
    Flush();
}

std::unique_ptr<TestDialog> DialogTest::NewDialog() {
    auto dialog = std::make_unique<TestDialog>(prompter);
    dialog->show();
    return dialog;
}

void DialogTest::CountPaints() {
    m_paintCounter = std::make_unique<PaintCounter>();
    CoverView().installEventFilter(m_paintCounter.get());
    MarkView().installEventFilter(m_paintCounter.get());
}

int DialogTest::PanePaints() const { return static_cast<const PaintCounter*>(m_paintCounter.get())->count; }

void DialogTest::TearDown() {
    // The panes go before the filter that is installed on them.
    dlg.reset();
    m_paintCounter.reset();
    EXPECT_TRUE(prompter.answers.empty()) << "a chooser answer was not used";
}

std::string DialogTest::Path(const std::string& name) const { return m_dir.filePath(QString::fromStdString(name)).toStdString(); }

std::string DialogTest::Bmp(const std::string& name, int width, int height, int bitCount, const PixelFn& pixel) {
    const std::string path = Path(name);
    WriteBmp(path, width, height, bitCount, pixel);
    return path;
}

QWidget* DialogTest::Widget(int id) const { return dlg->Control(id); }

PaneView& DialogTest::View(int id) const { return *static_cast<PaneView*>(dlg->Control(id)); }

PaneScrollBar& DialogTest::Bar(int id) const { return *qobject_cast<PaneScrollBar*>(dlg->Control(id)); }

QAbstractButton* DialogTest::Button(int id) const { return qobject_cast<QAbstractButton*>(Widget(id)); }

bool DialogTest::Enabled(int id) const { return Widget(id)->isEnabled(); }

void DialogTest::Click(int id) {
    QAbstractButton* button = Button(id);
    ASSERT_NE(button, nullptr);
    // Qt ignores click() on a disabled button; an answer queued for it then stays in the queue
    // until TearDown reports it.
    button->click();
    Flush();
}

void DialogTest::LoadCover(const std::string& path) {
    Answer(path);
    Click(IDC_COVER_IMAGE);
}

// Needs a cover loaded first, since the Watermark button starts out disabled.
void DialogTest::LoadWatermark(const std::string& path) {
    Answer(path);
    Click(IDC_WATERMARK);
}

void DialogTest::Flush() {
    // Handling one event can post another, such as the paint that follows an update request, so
    // one round may not be enough.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

QImage DialogTest::ShownClient(PaneView& frame) {
    const QImage shown = frame.grab().toImage().convertToFormat(QImage::Format_RGB32);
    // Cuts one pixel off each side: a 260 x 260 frame gives 258 x 258, whose (0, 0) is the frame's
    // (1, 1).
    return shown.copy(1, 1, shown.width() - 2, shown.height() - 2);
}

Rgb DialogTest::ShownPixel(PaneView& frame, int x, int y) { return ToRgb(ShownClient(frame).pixel(x, y)); }

Rgb DialogTest::Background() const { return ToRgb(dlg->palette().color(QPalette::Window).rgb()); }
