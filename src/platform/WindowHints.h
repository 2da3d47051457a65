#pragma once

#include "common/Installed.h"

#include <QRect>
#include <QWindow>
#include <memory>

// What a floating, always-on-top window asks of the window system beyond what Qt's window
// flags say. Where the window system has no such requests (Wayland, off screen) the requests do
// nothing and compositorPresent() is true. Main thread; each call is a short round trip to the
// display server at most.
class WindowHints : public InstalledService<WindowHints> {
  public:
    virtual ~WindowHints() = default;
    // Puts window on every workspace. Before the window is first mapped this sets what the
    // window manager reads when mapping; once mapped (mapped = true) it asks the window manager.
    virtual void showOnAllWorkspaces(WId window, bool mapped) = 0;
    // Brings window forward and gives it the keyboard for the user action that token names (a
    // launcher's startup id or activation token, which carries the action's time on X11); with
    // no token, as far as the window system lets an application do so by itself.
    virtual void activate(QWindow* window, const QByteArray& token) = 0;
    // Keeps window out of taskbars and pagers; before the window is first mapped.
    virtual void keepOutOfTaskbar(WId window) = 0;
    // Whether a window managed by no window manager may take the keyboard by itself here
    // (takeFocus). Not under sway: sway 1.7 stops drawing an unmanaged X window that asks for the
    // keyboard. Where it may not, a window that has to hear of a click elsewhere is shown managed
    // instead, the window manager hands it the keyboard, and place() puts it where asked.
    virtual bool unmanagedTakesFocus() const = 0;
    // Gives window, mapped and managed by no window manager, the keyboard focus now. Such a
    // window asks the display server itself, and a request stamped with the application's
    // last input event time is refused when it opens on a click the application learnt of
    // over the bus.
    virtual void takeFocus(QWindow* window) = 0;
    // Puts window, managed and floating, at at (the screen's coordinates) where the window
    // manager places such windows itself and moves them only when asked over its own channel
    // (sway centres them when they map and on every resize): now, in case it is mapped, and each
    // time it is mapped again. Elsewhere nothing: the position Qt asked for holds. Before show().
    virtual void place(QWindow* window, QPoint at) = 0;
    // Whether translucent parts of a window show as translucent: a compositor runs.
    virtual bool compositorPresent() const = 0;
    // The work area inside screen (the screen's geometry) that a compositor reports outside the
    // X protocol (sway, over its own socket), as last heard; invalid where there is none. Never
    // waits: the report is read in the background from the first use of the service.
    virtual QRect reportedWorkArea(const QRect& screen) const = 0;

    static std::unique_ptr<WindowHints> createDefault();
};
