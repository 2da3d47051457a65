#include "platform/linux/X11WindowHints.h"

#include "platform/linux/WaylandWindowHints.h"
#include "platform/linux/X11Connection.h"

#include <QGuiApplication>
#include <QPointer>
#include <cstdlib>

void X11WindowHints::activate(QWindow* window, const QByteArray& token) {
    if (!window) return;
    window->raise();
    const X11Connection x;
    if (!x) return;
    const auto id = xcb_window_t(window->winId());
    if (!token.isEmpty()) {
        xcb_change_property(x.connection, XCB_PROP_MODE_REPLACE, id, x.atom("_NET_STARTUP_ID"),
                            x.atom("UTF8_STRING"), 8, uint32_t(token.size()), token.constData());
    }
    // A startup id ends in "_TIME" and the X time of the user's action: with it the window
    // manager's focus-stealing prevention lets the window come forward.
    uint32_t time = XCB_CURRENT_TIME;
    if (const qsizetype at = token.lastIndexOf("_TIME"); at >= 0) {
        bool ok = false;
        const uint32_t parsed = token.mid(at + 5).toUInt(&ok);
        if (ok) time = parsed;
    }
    x.ask(id, x.atom("_NET_ACTIVE_WINDOW"), {1, time}); // 1: from an application
    xcb_flush(x.connection);
    window->requestActivate();
}

void X11WindowHints::keepOutOfTaskbar(WId window) {
    const X11Connection x;
    if (!x) return;
    // Qt adds its own states to these when it maps the window.
    const xcb_atom_t states[] = {x.atom("_NET_WM_STATE_SKIP_TASKBAR"),
                                 x.atom("_NET_WM_STATE_SKIP_PAGER")};
    xcb_change_property(x.connection, XCB_PROP_MODE_APPEND, xcb_window_t(window),
                        x.atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 2, states);
    xcb_flush(x.connection);
}

bool X11WindowHints::unmanagedTakesFocus() const {
    return !m_sway.running() && X11Connection().windowManager() != QByteArrayLiteral("KWin");
}

void X11WindowHints::takeFocus(QWindow* window) {
    if (!window || m_sway.running()) return;
    const X11Connection x;
    if (!x) {
        window->requestActivate();
        return;
    }
    const auto id = xcb_window_t(window->winId());
    if (window->flags() & Qt::X11BypassWindowManagerHint) {
        // Not at once: GNOME's window manager hears which X window has the keyboard from focus
        // events it asks for on an unmanaged window only once it has seen the window map.
        // Focused before that (always on the window's first showing), the window has the X
        // focus while the compositor keeps the keyboard where it was: no Escape, and no focus
        // to lose to a click elsewhere. Once the window manager has answered a request sent
        // after the map, it has seen the map.
        m_roundTrip.then([window = QPointer<QWindow>(window), id] {
            const X11Connection x;
            if (!x || !window || !window->isVisible()) return;
            xcb_set_input_focus(x.connection, XCB_INPUT_FOCUS_PARENT, id, XCB_CURRENT_TIME);
            xcb_flush(x.connection);
        });
        return;
    }
    window->requestActivate();
    // Source 2: a request on the user's behalf, as from a taskbar, which the window manager's
    // focus-stealing prevention lets through.
    x.ask(id, x.atom("_NET_ACTIVE_WINDOW"), {2, XCB_CURRENT_TIME});
    xcb_flush(x.connection);
}

void X11WindowHints::place(QWindow* window, QPoint at) {
    if (window && m_sway.running()) m_sway.place(quint32(window->winId()), at);
}

bool X11WindowHints::fullScreenHidesLaterWindows() const {
    // KWin as a Wayland compositor (its X clients run on Xwayland).
    return qEnvironmentVariableIsSet("WAYLAND_DISPLAY") &&
           X11Connection().windowManager() == QByteArrayLiteral("KWin");
}

bool X11WindowHints::compositorPresent() const {
    const X11Connection x;
    if (!x) return true;
    xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(
        x.connection, xcb_get_selection_owner(x.connection, x.atom("_NET_WM_CM_S0")), nullptr);
    const bool owned = reply && reply->owner != 0;
    free(reply);
    return owned;
}

QRect X11WindowHints::workArea(const QRect& screen) const {
    // sway tells X clients nothing of its bars; its socket does.
    if (m_sway.running()) return m_sway.within(screen);
    const X11Connection x;
    return x ? x.workArea(screen) : QRect();
}

std::optional<QRect> X11WindowHints::focusedArea() const {
    // sway names only X windows active on X; its focused workspace holds any window.
    if (m_sway.running()) return m_sway.focusedWorkspace();
    const X11Connection x;
    return x ? x.activeWindow() : std::nullopt;
}

void X11WindowHints::onTrayBackgroundChanged(QObject* context, std::function<void()> changed) {
    QObject::connect(&m_sway, &SwaySession::barChanged, context, std::move(changed));
}

// X11 wherever Qt runs on it (also XWayland, the default), the Wayland rules under native
// Wayland.
std::unique_ptr<WindowHints> WindowHints::createDefault() {
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        return std::make_unique<WaylandWindowHints>();
    return std::make_unique<X11WindowHints>();
}
