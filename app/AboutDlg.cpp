#include "app/AboutDlg.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <functional>

#include "app/DialogFont.h"
#include "app/Prompts.h"
#include "app/Texts.h"
#include "app/WindowShell.h"
#include "res/resource.h"

namespace {

// The icon static: a click on it is reported.
class IconLabel : public QLabel {
public:
    IconLabel(std::function<void()> clicked, QWidget* parent) : QLabel(parent), m_clicked(std::move(clicked)) {
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            m_clicked();
        else
            QLabel::mouseReleaseEvent(event);
    }

private:
    std::function<void()> m_clicked;
};

}  // namespace

CAboutDlg::CAboutDlg(QWidget* owner, Prompter& prompter) : QDialog(owner), m_prompter(prompter) {
    // The template IDD_ABOUTBOX: 210 x 35 dialog units, its controls in tab order.
    setWindowTitle(QString::fromUtf8(texts::kAboutCaption));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setFont(DialogFont());
    const QFont units = font();
    setFixedSize(DialogUnitsToPixels(units, 0, 0, 210, 35).size());

    auto* icon = new IconLabel([this] { OnHomepageIcon(); }, this);
    icon->setObjectName(QStringLiteral("IDC_HOMEPAGE_ICON"));
    icon->setGeometry(DialogUnitsToPixels(units, 7, 7, 20, 20));
    icon->setPixmap(LoadAppIcon().pixmap(std::min(icon->width(), icon->height())));

    auto* versionText = new QLabel(QString::fromUtf8(texts::kVersion), this);
    versionText->setTextFormat(Qt::PlainText);
    versionText->setGeometry(DialogUnitsToPixels(units, 39, 7, 119, 8));
    auto* rights = new QLabel(QString::fromUtf8(texts::kRightsNotice), this);
    rights->setTextFormat(Qt::PlainText);
    rights->setGeometry(DialogUnitsToPixels(units, 39, 20, 142, 8));

    auto* ok = new QPushButton(QString::fromUtf8(texts::kOk), this);
    ok->setObjectName(QStringLiteral("IDOK"));
    ok->setGeometry(DialogUnitsToPixels(units, 184, 7, 19, 21));
    ok->setDefault(true);
    // "OK" and closing the box end it alike.
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    ok->setFocus();
}

void CAboutDlg::OnHomepageIcon() {
    // The box stays open and answers while the browser starts; a browser
    // that cannot start is told only while the box is still open.
    m_prompter.OpenInBrowser(this, texts::kHomePageUrl, [this](bool opened) {
        if (!opened) m_prompter.ShowMessageBox(this, texts::kBrowserFailed, MB_OK);
    });
}
