#include "app/WatermarkApp.h"

#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include "Version.h"
#include "app/WatermarkDlg.h"

std::unique_ptr<QApplication> CWatermarkApp::CreateQtApplication(int& argc, char** argv) {
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::Round);
    auto application = std::make_unique<QApplication>(argc, argv);
    QApplication::setApplicationName(QStringLiteral(DOTVEIL_INTERNAL_NAME));
    QApplication::setApplicationVersion(QStringLiteral(DOTVEIL_VERSION_STRING));
    // The file chooser, its overwrite question, the scroll bars' menu and
    // "Cancel" speak Japanese, as the rest of the program does; the
    // chooser's file types, sizes and dates follow the Japanese locale.
    const QLocale japanese(QLocale::Japanese, QLocale::Japan);
    QLocale::setDefault(japanese);
    auto* translator = new QTranslator(application.get());
    if (translator->load(japanese, QStringLiteral("qtbase"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(translator);
    return application;
}

bool CWatermarkApp::InitInstance() {
    CWatermarkDlg dlg;
    dlg.exec();
    return false;
}
