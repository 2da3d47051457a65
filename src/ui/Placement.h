#pragma once

#include <QPoint>
#include <QRect>
#include <optional>

class QScreen;

// Where the panel and the cards may go: the screen's work area. Most sessions report it
// (_NET_WORKAREA, which Qt reads as the available geometry); a Wayland compositor running X
// clients may not, and there it comes from the compositor's own report where it gives one
// (sway, WindowHints::reportedWorkArea), else from the tray host, whose clicks on our item land
// in the top bar. Main thread.
namespace Placement {

// The work area of screen: its available geometry where the session reports one, else the
// compositor's report, else the screen below the top bar that the last click on the tray item
// showed.
QRect workArea(const QScreen* screen);
// The same from the screen's geometry, its available geometry, the compositor's report
// (invalid for none) and a point where the tray host reported a click. The tray icon sits in
// the middle of its bar's height, so a bar along the top edge ends about twice as far down as
// the click.
QRect workArea(const QRect& screen, const QRect& available, const QRect& compositor,
               std::optional<QPoint> trayPoint);

// The tray host reported a click on our item at this point of the screen.
void noteTrayPoint(QPoint at);
std::optional<QPoint> trayPoint();

} // namespace Placement
