#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstdio>

#include "Version.h"
#include "app/Texts.h"
#include "app/WatermarkApp.h"

// The one application object, constructed before main runs.
CWatermarkApp theApp;

namespace {

void DescribeOptions(QCommandLineParser& parser) {
    parser.setApplicationDescription(QString::fromUtf8(texts::kCommandLineDescription));
    parser.addHelpOption();
    parser.addVersionOption();
}

// --help and --version answer without a display, and the window does not open.
bool AsksForHelpOrVersion(int argc, char** argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    QCommandLineParser parser;
    DescribeOptions(parser);
    parser.parse(arguments);
    return parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("help-all")) ||
           parser.isSet(QStringLiteral("version"));
}

}  // namespace

int main(int argc, char** argv) {
    if (AsksForHelpOrVersion(argc, argv)) {
        QCoreApplication core(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral(DOTVEIL_INTERNAL_NAME));
        QCoreApplication::setApplicationVersion(QStringLiteral(DOTVEIL_VERSION_STRING));
        QCommandLineParser parser;
        DescribeOptions(parser);
        parser.process(core);  // prints and exits
        return 0;
    }
    // Without a display Qt would abort with a message about its plugins; say plainly what is missing.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        std::fputs(texts::kNoDisplay, stderr);
        return 1;
    }
    const std::unique_ptr<QApplication> application = CWatermarkApp::CreateQtApplication(argc, argv);
    // Qt has taken its own options (-platform, -display ...); anything else unknown is refused.
    QCommandLineParser parser;
    DescribeOptions(parser);
    parser.process(*application);
    theApp.InitInstance();
    return 0;
}
