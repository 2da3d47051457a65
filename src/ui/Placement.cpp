/*
 * Works out which screen a window should go on and which part of that screen is free of bars. The
 * overloads taking plain rectangles hold the decisions, each a chain of sources tried from best to
 * weakest; the others feed them live values from Qt and WindowHints.
 */
#include "ui/Placement.h"

#include "platform/WindowHints.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

namespace Placement {

QRect workArea(const QRect& screen, const QRect& session, const QRect& available,
               std::optional<QPoint> trayPoint) {
    if (session.isValid() && screen.contains(session)) return session;
    // An available area equal to the whole screen says nothing about bars, so it falls through to
    // the estimate from the tray click.
    if (available.isValid() && available != screen && screen.contains(available)) return available;
    // A click in the top eighth of the screen was on a top bar; anything lower is no bar we
    // can measure.
    if (!trayPoint || !screen.contains(*trayPoint) ||
        trayPoint->y() - screen.y() >= screen.height() / 8)
        return screen;
    // Takes the click to be at the middle of the bar: 13 pixels below the screen's top gives 13
    // above, 13 below and the row itself, 27.
    const int barHeight = 2 * (trayPoint->y() - screen.y()) + 1;
    return screen.adjusted(0, barHeight, 0, 0);
}

QRect workArea(const QScreen* screen, std::optional<QPoint> trayPoint) {
    if (!screen) return {};
    return workArea(screen->geometry(), WindowHints::shared().workArea(screen->geometry()),
                    screen->availableGeometry(), trayPoint);
}

qsizetype cardScreen(const QList<QRect>& screens, qsizetype primary, std::optional<QRect> focused,
                     std::optional<QPoint> pointer) {
    if (focused && focused->isValid()) {
        qsizetype best = -1;
        qint64 most = 0;
        for (qsizetype i = 0; i < screens.size(); ++i) {
            const QRect shared = screens[i].intersected(*focused);
            const qint64 size = qint64(shared.width()) * shared.height();
            // Strictly greater, so on equal overlap the earlier screen stays. A window with 120
            // columns on screen 0 and 680 on screen 1 picks screen 1.
            if (shared.isValid() && size > most) {
                most = size;
                best = i;
            }
        }
        if (best >= 0) return best;
    }
    if (pointer)
        for (qsizetype i = 0; i < screens.size(); ++i)
            if (screens[i].contains(*pointer)) return i;
    return primary;
}

QScreen* cardScreen() {
    const QList<QScreen*> screens = QGuiApplication::screens();
    if (screens.size() <= 1) return QGuiApplication::primaryScreen();
    QList<QRect> rects;
    for (const QScreen* s : screens)
        rects << s->geometry();
    const qsizetype primary = screens.indexOf(QGuiApplication::primaryScreen());
    // indexOf gives -1 when the primary screen is not listed; the index is raised to 0 to stay
    // usable.
    const qsizetype at = cardScreen(rects, std::max<qsizetype>(primary, 0),
                                    WindowHints::shared().focusedArea(), QCursor::pos());
    return screens.value(at, QGuiApplication::primaryScreen());
}

QScreen* screenAt(std::optional<QPoint> at) {
    QScreen* screen = at ? QGuiApplication::screenAt(*at) : nullptr;
    return screen ? screen : QGuiApplication::primaryScreen();
}

} // namespace Placement
