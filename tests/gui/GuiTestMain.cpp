// The GUI tests share one QApplication, made as the program makes it,
// before any test runs.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "app/QtPrompter.h"
#include "app/WatermarkApp.h"

int main(int argc, char** argv) {
    // Listing the tests at build time has no display either.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Run by the opener test as a program that starts an opener and quits at once.
    if (const QString script = qEnvironmentVariable("DOTVEIL_TEST_OPENER_THEN_QUIT"); !script.isEmpty()) {
        QApplication application(argc, argv);
        return RunOpener({QStringLiteral("sh"), QStringLiteral("-c"), script}, &application, [](bool) {}) ? 0 : 1;
    }
    // Qt's chooser keeps its folders, sidebar width and view in the user's
    // settings: the tests start from none and leave the user's alone.
    QTemporaryDir settings;
    if (!settings.isValid()) return 1;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(settings.path()));
#if defined(DOTVEIL_DENSE_SCREEN) || defined(DOTVEIL_SMALL_SCREEN)
    const QString config = QDir::temp().filePath(QStringLiteral("dotveil-test-screen-%1.json").arg(QCoreApplication::applicationPid()));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly)) return 1;
#ifdef DOTVEIL_DENSE_SCREEN
    // A screen of 1.5 times the usual density (144 dpi); the program rounds its scale to 2.
    file.write(R"({"screens": [{"name": "dense", "x": 0, "y": 0, "width": 1920, "height": 1080,
                   "logicalDpi": 144, "logicalBaseDpi": 96}]})");
#else
    // A screen of 1280 x 1024 pixels at the usual density, scaled by QT_SCALE_FACTOR as the test runs.
    file.write(R"({"screens": [{"name": "small", "x": 0, "y": 0, "width": 1280, "height": 1024,
                   "logicalDpi": 96, "logicalBaseDpi": 96}]})");
#endif
    file.close();
    qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).toUtf8());
#endif
    const std::unique_ptr<QApplication> application = CWatermarkApp::CreateQtApplication(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
#if defined(DOTVEIL_DENSE_SCREEN) || defined(DOTVEIL_SMALL_SCREEN)
    QFile::remove(config);
#endif
    return result;
}
