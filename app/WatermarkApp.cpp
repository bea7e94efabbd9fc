#include "app/WatermarkApp.h"

#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include "Version.h"
#include "app/DialogFont.h"
#include "app/QtTexts.h"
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
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QApplication::installTranslator(translator);
        // Asked before the catalogue: it answers only what the catalogue lacks.
        QApplication::installTranslator(new QtTextsSupplement(*translator, application.get()));
    }
    // One face for every window's text, Latin and kana alike: the choosers,
    // message boxes and menus too, not only the two dialogs (Qt's default
    // face would leave the kana to a fallback font).
    QApplication::setFont(DialogFont());
    return application;
}

bool CWatermarkApp::InitInstance() {
    CWatermarkDlg dlg;
    dlg.exec();
    return false;
}
