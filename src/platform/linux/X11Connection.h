#pragma once

#include <QByteArray>
#include <QList>
#include <QRect>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <xcb/xcb.h>

// The application's own X connection (Qt's), for the EWMH requests and reads Qt has no call
// for. Empty (false) when the application does not run on X11. Every read is one round trip to
// the X server; nothing here waits on the window manager. The reads answer nothing, and the
// requests must not be made, on an empty one. Main thread, like Qt's connection.
struct X11Connection {
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;

    X11Connection();
    explicit operator bool() const { return connection && root; }

    xcb_atom_t atom(const char* name) const;
    // Sends the window manager a request about window (EWMH's client messages to the root).
    void ask(xcb_window_t window, xcb_atom_t type, std::initializer_list<uint32_t> data) const;
    // window's property of that type, at most maxWords 32-bit words of it; empty when it has
    // none or of another type.
    QByteArray property(xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                        uint32_t maxWords = 64) const;
    // The same, read as 32-bit values (CARDINAL, WINDOW, ATOM).
    QList<uint32_t> words(xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                          uint32_t maxWords = 64) const;

    // The running window manager's name (EWMH: the check window's _NET_WM_NAME); empty where
    // none says it.
    QByteArray windowManager() const;
    // The frame of the window the window manager holds active, in root coordinates; nullopt
    // when it names none (a Wayland compositor names only X windows).
    std::optional<QRect> activeWindow() const;
    // The work area inside screen (root coordinates) as the session tells it for that screen
    // alone: the per-monitor list some window managers publish (_GTK_WORKAREAS_D<desktop>),
    // else the edges its docks reserve (_NET_WM_STRUT_PARTIAL, _NET_WM_STRUT); invalid when
    // neither says anything about it.
    QRect workArea(const QRect& screen) const;
};

// The work area rules, apart from the X server (pure, for tests).
namespace X11WorkArea {

// A dock's reserved edges: EWMH's _NET_WM_STRUT_PARTIAL (left, right, top, bottom, then the
// start and end of each along its edge); a plain _NET_WM_STRUT's four widths reserve the whole
// edge.
using Strut = std::array<uint32_t, 12>;
Strut fromWords(const QList<uint32_t>& words);

// screen minus every strut's band that reaches into it; root is the whole X screen, whose
// edges the struts are measured from. Invalid when no strut touches screen.
QRect fromStruts(const QRect& screen, const QSize& root, const QList<Strut>& struts);
// The rectangle of a per-monitor list that lies inside screen; invalid for none.
QRect fromList(const QRect& screen, const QList<QRect>& areas);

} // namespace X11WorkArea
