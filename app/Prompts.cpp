#include "app/Prompts.h"

#include <QFileDialog>
#include <QFileInfo>

bool Prompter::ConfirmReplace(QWidget* owner, const std::string& path) {
    const QString name = QFileInfo(QString::fromStdString(path)).fileName();
    const QString question = QFileDialog::tr("%1 already exists.\nDo you want to replace it?").arg(name);
    // Enter must not replace a file: No is the default, as in Qt's own question.
    return ShowMessageBox(owner, question.toStdString(), MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES;
}
