#pragma once

// Test helpers: bitmap files on disk, the real main dialog shown with its
// choosers and message boxes answered by the test, and the pixels shown in
// its panes.

#include <gtest/gtest.h>

#include <QImage>
#include <QString>
#include <QTemporaryDir>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/Prompts.h"
#include "app/WatermarkDlg.h"
#include "res/resource.h"

class QAbstractButton;
class QWidget;

struct Rgb {
    int r, g, b;
    bool operator==(const Rgb&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Rgb& c);

using PixelFn = std::function<Rgb(int x, int y)>;

// A colour that differs for every (x, y) of a pane-sized window.
Rgb Gradient(int x, int y);

// An uncompressed bottom-up bitmap file; 8-bit files get a 256-grey table
// and store the red channel's value as the index.
void WriteBmp(const std::string& path, int width, int height, int bitCount, const PixelFn& pixel);
// A file with a bitmap header of this depth and size and no care for the rest.
void WriteBmpHeaderOnly(const std::string& path, int width, int height, int bitCount);
std::vector<unsigned char> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::vector<unsigned char>& bytes);

// Makes the dialog's handlers reachable from the tests.
class TestDialog : public CWatermarkDlg {
public:
    explicit TestDialog(Prompter& prompter) : CWatermarkDlg(prompter) {}
    using CWatermarkDlg::IsIconic;
    using CWatermarkDlg::OnPaint;
    using CWatermarkDlg::OnQueryDragIcon;
    using CWatermarkDlg::OnSysCommand;
};

// The filters of a chooser request as text pairs.
std::vector<std::pair<std::string, std::string>> FiltersOf(const FileChooserRequest& request);

struct BoxShown {
    std::string text;
    unsigned flags = 0;
};

// Answers as the test says and keeps what it was asked.
class FakePrompter : public Prompter {
public:
    std::optional<std::string> ChooseFile(QWidget* owner, const FileChooserRequest& request) override;
    int ShowMessageBox(QWidget* owner, const std::string& text, unsigned flags) override;
    void OpenInBrowser(QObject* context, const std::string& url, std::function<void(bool opened)> done) override;
    int SaveProgressDelay() const override { return progressDelay; }

    std::deque<std::optional<std::string>> answers;  // the next choosers' (nullopt: Cancel)
    std::vector<FileChooserRequest> choosers;
    std::vector<BoxShown> boxes;
    std::deque<int> boxAnswers;  // the buttons pressed in the next boxes; IDOK when empty
    std::vector<std::string> urls;
    bool browserTakesIt = true;
    bool realBrowser = false;  // through the real opener, xdg-open on PATH
    int progressDelay = 500;
};

class DialogTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A fresh main dialog that asks the test's prompter, shown.
    std::unique_ptr<TestDialog> NewDialog();

    // Paths under the test's own folder.
    std::string Path(const std::string& name) const;
    std::string Bmp(const std::string& name, int width, int height, int bitCount = 24, const PixelFn& pixel = Gradient);

    // The next chooser is answered with this path (nullopt: Cancel).
    void Answer(std::optional<std::string> path) { prompter.answers.push_back(std::move(path)); }
    void Click(int id);
    void LoadCover(const std::string& path);
    void LoadWatermark(const std::string& path);
    void Embed() { Click(IDC_EMBEDDING); }
    // A scroll code from the bar, as the bar sends it.
    void SendScroll(PaneScrollBar& bar, unsigned code, unsigned pos = 0) { emit bar.scrolled(code, pos); }
    // Lets queued paint and update requests run.
    void Flush();

    QWidget* Widget(int id) const;
    QAbstractButton* Button(int id) const;
    bool Enabled(int id) const;
    PaneView& CoverView() const { return View(IDC_COVER_VIEW); }
    PaneView& MarkView() const { return View(IDC_MARK_VIEW); }
    PaneScrollBar& CoverHScroll() const { return Bar(IDC_COVER_HSCROLL); }
    PaneScrollBar& CoverVScroll() const { return Bar(IDC_COVER_VSCROLL); }
    PaneScrollBar& MarkHScroll() const { return Bar(IDC_MARK_HSCROLL); }
    PaneScrollBar& MarkVScroll() const { return Bar(IDC_MARK_VSCROLL); }

    // The client area of a pane frame as the frame shows it (its grab, less
    // the sunken edge).
    QImage ShownClient(PaneView& frame);
    Rgb ShownPixel(PaneView& frame, int x, int y);
    Rgb Background() const;
    // Paint events the two panes have had so far.
    int PanePaints() const;

    FakePrompter prompter;
    std::unique_ptr<TestDialog> dlg;
    std::vector<FileChooserRequest>& choosers = prompter.choosers;
    std::vector<BoxShown>& boxes = prompter.boxes;
    std::deque<int>& boxAnswers = prompter.boxAnswers;

private:
    PaneView& View(int id) const;
    PaneScrollBar& Bar(int id) const;
    void CountPaints();
    QTemporaryDir m_dir;
    std::unique_ptr<QObject> m_paintCounter;
};

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

inline Rgb ToRgb(QRgb c) { return {qRed(c), qGreen(c), qBlue(c)}; }
