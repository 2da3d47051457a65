#pragma once

// What a desktop test does in the real session it runs in (scripts/testenv --xfce, --sway,
// --gnome), as a user would, and what it reads from the compositor: windows with their
// geometry, the work area, where the tray host drew our item. Screenshots go to the session's
// artefacts. All calls wait for their helper (scripts/session/bin/tavelko-session), a few
// hundred milliseconds at most; tests call them from the main thread between QTRY_ checks.
#include <QColor>
#include <QImage>
#include <QJsonObject>
#include <QList>
#include <QPoint>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <memory>
#include <optional>

class Floating;

struct SessionWindow {
    QString title;
    QString app;
    QString client; // "wayland" or "x11"
    QRect rect;     // the compositor's frame rectangle, in screen pixels
    bool focused = false;
    bool fullscreen = false;
    bool unmanaged = false; // an X window no window manager manages (override-redirect)
    QJsonObject raw;        // everything the compositor said
};

namespace Session {

// "xfce", "sway", "gnome"; empty outside a session.
QString kind();
// Why this session cannot be used (it did not start, or this is no session); empty when it can.
QString unavailable();

// Runs the session helper; its standard output, or nullopt when it failed.
std::optional<QString> helper(const QStringList& args, int timeoutMs = 10000);

QList<SessionWindow> windows();
std::optional<SessionWindow> window(const QString& title);
QRect workArea();
// Each monitor's work area, left to right.
QList<QRect> workAreas();
// Moves the window titled title to monitor index (0 the left-most) and gives it the focus.
bool toScreen(const QString& title, int index);
QRect screen();
void click(QPoint at, bool right = false);
// Presses Escape for the window with the keyboard; false where the harness has no keyboard to
// press with (sway, GNOME).
bool escape();
void doubleClick(QPoint at);
// Starts a terminal titled title and waits until the compositor lists it; its process id, or
// 0 when it did not appear.
qint64 startTerminal(const QString& title, bool x11 = false);
bool focus(const QString& title);
bool fullscreen(const QString& title);
// A picture of the whole screen, also saved as <name>.png with the artefacts.
QImage screenshot(const QString& name);
// Where the tray host drew the item: GNOME says; elsewhere the item is found in a picture of
// the top bar (the right-most drawing on it, where sway's and XFCE's trays put a lone item).
std::optional<QRect> trayIcon(const QString& name = QStringLiteral("tray"));
// The top bar's colour in a picture of the screen: the most common one along its rows.
QColor barBackground(const QImage& shot, int barHeight);
// JavaScript evaluated in GNOME Shell.
std::optional<QString> eval(const QString& js);

// The application itself (build/bin/tavelko), started in the session with args; ended with
// the returned process object.
std::unique_ptr<QProcess> startTavelko(const QStringList& args = {});

// "x,y wxh", for failure messages.
QString rectText(const QRect& r);
// Within slack pixels of each other on both axes.
bool near(const QPoint& a, const QPoint& b, int slack = 2);
// The compositor's window of ours that is width wide (the panel and the cards are both titled
// "Tavelko").
std::optional<SessionWindow> oursOfWidth(int width);

// Shows card in floating and waits until the compositor lists it and it is drawn (15 s at
// most); a picture then goes to the artefacts as name. The compositor's window, or nullopt.
std::optional<SessionWindow> showCard(Floating& floating, QWidget* card, const QString& name);
// Empty when card, shown in the compositor's window shown, sits where cards go in the work
// area (its top-right corner); else where it sits and where it should.
QString cardMisplaced(const SessionWindow& shown, const QWidget* card, const QRect& area);

// A terminal of the session's own (startTerminal), ended with the object.
struct Terminal {
    QString title;
    qint64 pid = 0;
    // x11: an X client also on a Wayland session.
    explicit Terminal(QString t, bool x11 = false);
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    std::optional<SessionWindow> window() const { return Session::window(title); }
};

} // namespace Session

#define REQUIRE_SESSION()                                                                          \
    do {                                                                                           \
        if (!Session::unavailable().isEmpty()) QSKIP(qPrintable(Session::unavailable()));          \
    } while (false)
