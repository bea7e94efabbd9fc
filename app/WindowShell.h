#pragma once

// The main window's shell: its system menu (Move, Close and the about
// entry) and its icon. Choosing an entry emits systemCommand; the window
// decides what a command does and hands the standard ones back to
// DefaultCommand.

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPoint>
#include <string>

// System commands of the system menu besides IDM_ABOUTBOX.
inline constexpr unsigned SC_MOVE = 0xF010;
inline constexpr unsigned SC_CLOSE = 0xF060;

class WindowShell : public QObject {
    Q_OBJECT

public:
    // The shell of window, whose font its menu takes.
    explicit WindowShell(QWidget* window);

    QMenu& SystemMenu() { return m_menu; }
    void SetIcon(const QIcon& icon);
    void OpenSystemMenu(QPoint globalPos);
    // What the platform does with a standard system command: Move and Close.
    void DefaultCommand(unsigned nID);

signals:
    void systemCommand(unsigned nID);

private:
    QWidget* m_window;
    QMenu m_menu;
};

// The application icon IDR_MAINFRAME in every size drawn for it.
QIcon LoadAppIcon();

// Appends a separator and the about entry (IDM_ABOUTBOX) with text to the
// system menu; with no menu or an empty text nothing is appended.
void AppendAboutBoxEntry(QMenu* systemMenu, const std::string& text);

// Where the icon of a minimised window is drawn: centred in the client area,
// in signed division truncating toward zero (negative when the client is
// smaller than the icon).
QPoint MinimisedIconOrigin(int clientWidth, int clientHeight, int iconWidth, int iconHeight);
