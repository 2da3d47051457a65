#include "ui/Placement.h"

#include "platform/WindowHints.h"

#include <QScreen>

namespace {
std::optional<QPoint> g_trayPoint;
} // namespace

namespace Placement {

QRect workArea(const QRect& screen, const QRect& available, const QRect& compositor,
               std::optional<QPoint> trayPoint) {
    if (available.isValid() && available != screen) return available;
    if (compositor.isValid() && screen.contains(compositor)) return compositor;
    // A click in the top eighth of the screen was on a top bar; anything lower is no bar we
    // can measure.
    if (!trayPoint || !screen.contains(*trayPoint) ||
        trayPoint->y() - screen.y() >= screen.height() / 8)
        return screen;
    const int barHeight = 2 * (trayPoint->y() - screen.y()) + 1;
    return screen.adjusted(0, barHeight, 0, 0);
}

QRect workArea(const QScreen* screen) {
    if (!screen) return {};
    return workArea(screen->geometry(), screen->availableGeometry(),
                    WindowHints::shared().reportedWorkArea(screen->geometry()), g_trayPoint);
}

void noteTrayPoint(QPoint at) {
    g_trayPoint = at;
}

std::optional<QPoint> trayPoint() {
    return g_trayPoint;
}

} // namespace Placement
