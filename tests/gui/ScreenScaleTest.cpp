// On a 1280 x 1024 screen at the scale factor the test runs with (1, 1.25,
// 1.5, 2): the pane frames in whole device pixels, and every window whole
// on the screen.

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <cmath>

#include "app/AboutDlg.h"
#include "app/QtPrompter.h"
#include "app/Texts.h"
#include "tests/gui/GuiFixture.h"

namespace {

struct Run {
    QRgb colour;
    int length;
};

// The colours along a line of device pixels, as runs.
std::vector<Run> Runs(const QImage& image, QPoint from, QPoint step, int count) {
    std::vector<Run> runs;
    for (int i = 0; i < count; ++i) {
        const QPoint at = from + i * step;
        const QRgb colour = image.pixel(at) & 0xFFFFFF;
        if (!runs.empty() && runs.back().colour == colour)
            ++runs.back().length;
        else
            runs.push_back({colour, 1});
    }
    return runs;
}

std::string Describe(const std::vector<Run>& runs) {
    std::string text;
    for (const Run& run : runs) text += QStringLiteral("%1x%2 ").arg(run.colour, 6, 16, QChar(u'0')).arg(run.length).toStdString();
    return text;
}

}  // namespace

class ScreenScaleTest : public DialogTest {
protected:
    double Scale() const { return dlg->devicePixelRatioF(); }
    QRect Available() const { return dlg->screen()->availableGeometry(); }
};

TEST_F(ScreenScaleTest, TheScreenIs1280By1024DevicePixels) {
    const double scale = qEnvironmentVariableIsEmpty("QT_SCALE_FACTOR") ? 1.0 : qEnvironmentVariable("QT_SCALE_FACTOR").toDouble();
    EXPECT_DOUBLE_EQ(Scale(), scale);
    EXPECT_EQ(std::lround(Available().width() * scale), 1280);
}

// Across each pane frame, from outside in: the sunken edge's dark pixel,
// the black line, the image, the black line, the edge's light pixel, each a
// band of whole device pixels (scale wide at a whole scale, and never more
// than one device pixel off it), and no other line.
TEST_F(ScreenScaleTest, PaneFramesAreBandsOfWholeDevicePixels) {
    const Rgb coverColour{200, 30, 30}, markColour{30, 30, 200};
    LoadCover(Bmp("cover.bmp", 300, 300, 24, [&](int, int) { return coverColour; }));
    LoadWatermark(Bmp("mark.bmp", 80, 80, 24, [&](int, int) { return markColour; }));
    Flush();
    const double scale = Scale();
    const QImage shot = dlg->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRgb dark = dlg->palette().color(QPalette::Dark).rgb() & 0xFFFFFF;
    const QRgb light = dlg->palette().color(QPalette::Light).rgb() & 0xFFFFFF;
    const QRgb black = 0;
    struct Pane {
        PaneView* frame;
        Rgb fill;
        int size;
    };
    for (const Pane& pane : {Pane{&CoverView(), coverColour, 256}, Pane{&MarkView(), markColour, 64}}) {
        const QRect frame = pane.frame->geometry();
        const QRgb fill = qRgb(pane.fill.r, pane.fill.g, pane.fill.b) & 0xFFFFFF;
        // A device row and column through the middle of the frame, from just outside it.
        const int middleX = static_cast<int>((frame.center().x() + 0.5) * scale);
        const int middleY = static_cast<int>((frame.center().y() + 0.5) * scale);
        const int left = std::max(0, static_cast<int>(std::floor(frame.left() * scale)) - 2);
        const int top = std::max(0, static_cast<int>(std::floor(frame.top() * scale)) - 2);
        const int across = static_cast<int>(std::ceil(frame.width() * scale)) + 4;
        const int down = static_cast<int>(std::ceil(frame.height() * scale)) + 4;
        for (const auto& runs : {Runs(shot, {left, middleY}, {1, 0}, std::min(across, shot.width() - left)),
                                 Runs(shot, {middleX, top}, {0, 1}, std::min(down, shot.height() - top))}) {
            SCOPED_TRACE(Describe(runs));
            std::size_t start = 0;
            while (start < runs.size() && runs[start].colour != dark) ++start;
            ASSERT_LE(start + 5, runs.size());
            const QRgb expected[] = {dark, black, fill, black, light};
            for (std::size_t i = 0; i < 5; ++i) {
                EXPECT_EQ(runs[start + i].colour, expected[i]) << i;
                const double width = (i == 2 ? pane.size : 1) * scale;
                EXPECT_LE(std::abs(runs[start + i].length - width), i == 2 ? 1.0 : 0.75) << i;
                if (scale == std::round(scale)) {
                    EXPECT_EQ(runs[start + i].length, static_cast<int>(width)) << i;
                }
            }
            if (start + 5 < runs.size()) {
                EXPECT_NE(runs[start + 5].colour, black) << "a line after the edge";
            }
        }
    }
}

namespace {

// The outer rectangle of the next modal window to open, and whether it had
// room for its contents; it is closed again.
struct Seen {
    QRect frame;
    QSize minimum;
    bool opened = false;
};

void WatchNextModal(Seen& seen) {
    QTimer::singleShot(0, [&seen] {
        QWidget* window = QApplication::activeModalWidget();
        if (window == nullptr) return;
        seen.opened = true;
        seen.frame = window->frameGeometry();
        seen.minimum = window->minimumSizeHint().expandedTo(window->minimumSize());
        if (auto* dialog = qobject_cast<QDialog*>(window)) dialog->reject();
    });
}

}  // namespace

// Every chooser and message box, and the about box, opens whole on the
// screen, with room for all it holds.
TEST_F(ScreenScaleTest, EveryChooserAndBoxFitsTheScreen) {
    QtPrompter real;
    const FileChooserRequest open{true, "", "", 6, {std::begin(texts::kOpenFilters), std::end(texts::kOpenFilters)}};
    const FileChooserRequest save{false, "png", "*.png", 6, {std::begin(texts::kSaveFilters), std::end(texts::kSaveFilters)}};
    const std::string longest = std::string(texts::kCoverUnsupportedDepth) + texts::kCoverUnsupportedDepth;
    const std::pair<const char*, std::function<void()>> windows[] = {
        {"open chooser", [&] { real.ChooseFile(dlg.get(), open); }},
        {"save chooser", [&] { real.ChooseFile(dlg.get(), save); }},
        {"warning", [&] { real.ShowMessageBox(dlg.get(), texts::kCoverUnsupportedDepth, MB_OK | MB_ICONWARNING); }},
        {"long warning", [&] { real.ShowMessageBox(dlg.get(), longest, MB_OK | MB_ICONWARNING); }},
        {"question", [&] { real.ConfirmReplace(dlg.get(), "/a/folder/" + std::string(120, 'q') + "..bmp"); }},
        {"about box", [&] { CAboutDlg(dlg.get(), prompter).exec(); }},
    };
    for (const auto& [what, show] : windows) {
        SCOPED_TRACE(what);
        Seen seen;
        WatchNextModal(seen);
        show();
        ASSERT_TRUE(seen.opened);
        EXPECT_TRUE(Available().contains(seen.frame)) << seen.frame.x() << "," << seen.frame.y() << " "
                                                     << seen.frame.width() << "x" << seen.frame.height();
        EXPECT_LE(seen.minimum.width(), Available().width());
        EXPECT_LE(seen.minimum.height(), Available().height());
    }
    EXPECT_TRUE(Available().contains(dlg->frameGeometry()));
}
