#pragma once

#include <QList>
#include <QPoint>
#include <QRect>
#include <optional>

class QScreen;

// Where the panel and the cards go, for every session: first the screen (for a card, the one
// the user works on; for the panel, the one clicked), then that screen's work area, in which
// the caller puts its window. The work area is the session's own word for that screen (the
// edges its bars reserve there, or the compositor's report: WindowHints::workArea), else Qt's
// available geometry where it differs from the screen (one screen: _NET_WORKAREA), else the
// screen below a top bar shown by the point where the tray host last reported a click on our
// item. Main thread.
namespace Placement {

// The work area from the screen's geometry, the session's report for it (invalid for none),
// Qt's available geometry, and the tray host's last click (a bar along the top edge ends about
// twice as far down as the icon's middle).
QRect workArea(const QRect& screen, const QRect& session, const QRect& available,
               std::optional<QPoint> trayPoint);
QRect workArea(const QScreen* screen, std::optional<QPoint> trayPoint = std::nullopt);

// Which of screens a card goes to: the one holding most of the area the user works in, else
// the one under the pointer, else primary.
qsizetype cardScreen(const QList<QRect>& screens, qsizetype primary, std::optional<QRect> focused,
                     std::optional<QPoint> pointer);
QScreen* cardScreen();

// The screen that holds at, else the primary one (the panel's, at the click).
QScreen* screenAt(std::optional<QPoint> at);

} // namespace Placement
