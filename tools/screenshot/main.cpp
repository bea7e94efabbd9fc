// Takes the README's picture of the window: the real program's dialog with
// the sample cover and watermark, the cover embedded and Detect ticked.
//
//   dotveil-screenshot [output.png [samples-folder]]
//
// Run it on a real display platform (xcb under Xvfb: scripts/screenshot.sh);
// the choosers are answered with the samples, the buttons clicked as a user
// would, and the grab of the dialog is written.

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QPixmap>
#include <QThread>
#include <QWidget>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>

#include "app/Prompts.h"
#include "app/WatermarkApp.h"
#include "app/WatermarkDlg.h"
#include "res/resource.h"

namespace {

void Settle() {
    for (int i = 0; i < 10; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    }
}

bool Click(CWatermarkDlg& dialog, int id) {
    auto* button = qobject_cast<QAbstractButton*>(dialog.Control(id));
    if (!button || !button->isEnabled()) {
        std::fprintf(stderr, "dotveil-screenshot: control %d cannot be clicked\n", id);
        return false;
    }
    button->click();
    Settle();
    return true;
}

// Answers the choosers with the samples; anything the program would say in
// a box means the picture is wrong.
class SamplePrompter : public Prompter {
public:
    explicit SamplePrompter(std::deque<std::string> answers) : m_answers(std::move(answers)) {}

    std::optional<std::string> ChooseFile(QWidget*, const FileChooserRequest&) override {
        if (m_answers.empty()) return std::nullopt;
        std::string next = m_answers.front();
        m_answers.pop_front();
        return next;
    }
    int ShowMessageBox(QWidget*, const std::string& text, unsigned) override {
        std::fprintf(stderr, "dotveil-screenshot: message box: %s\n", text.c_str());
        failed = true;
        return IDOK;
    }
    void OpenInBrowser(QObject*, const std::string&, std::function<void(bool)> done) override { done(false); }

    bool failed = false;

private:
    std::deque<std::string> m_answers;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string output = argc > 1 ? argv[1] : std::string(DOTVEIL_SOURCE_DIR) + "/docs/screenshot.png";
    const std::string samples = argc > 2 ? argv[2] : std::string(DOTVEIL_SOURCE_DIR) + "/samples";
    const std::unique_ptr<QApplication> application = CWatermarkApp::CreateQtApplication(argc, argv);

    SamplePrompter prompter({samples + "/cover.bmp", samples + "/watermark.bmp"});
    CWatermarkDlg dialog(prompter);
    dialog.show();
    Settle();
    const bool clicked = Click(dialog, IDC_COVER_IMAGE) && Click(dialog, IDC_WATERMARK) &&
                         Click(dialog, IDC_EMBEDDING) && Click(dialog, IDC_DETECT);
    if (!clicked || prompter.failed) return 1;
    const QImage shot = dialog.grab().toImage();
    QDir().mkpath(QFileInfo(QString::fromStdString(output)).absolutePath());
    if (!shot.save(QString::fromStdString(output), "PNG")) {
        std::fprintf(stderr, "dotveil-screenshot: cannot write %s\n", output.c_str());
        return 1;
    }
    std::printf("%s\n", output.c_str());
    return 0;
}
