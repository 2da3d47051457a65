#pragma once

#include "common/Installed.h"

#include <QColor>
#include <QRect>
#include <QWindow>
#include <functional>
#include <memory>
#include <optional>

// What a floating, always-on-top window asks of the window system beyond what Qt's window
// flags say. Where the window system has no such requests (Wayland, off screen) the requests do
// nothing and compositorPresent() is true. Main thread; each call is a short round trip to the
// display server at most.
class WindowHints : public InstalledService<WindowHints> {
  public:
    virtual ~WindowHints() = default;
    // Brings window forward and gives it the keyboard for the user action that token names (a
    // launcher's startup id or activation token, which carries the action's time on X11); with
    // no token, as far as the window system lets an application do so by itself.
    virtual void activate(QWindow* window, const QByteArray& token) = 0;
    // Keeps window out of taskbars and pagers; before the window is first mapped.
    virtual void keepOutOfTaskbar(WId window) = 0;
    // Whether a window managed by no window manager may take the keyboard by itself here
    // (takeFocus). Not under sway, which stops drawing an unmanaged X window that asks for the
    // keyboard, nor under KWin, which sends keys only to the window it holds active and never
    // makes an unmanaged one that. Where it may not, a window that has to hear of a click
    // elsewhere or of Escape is shown managed instead, and place() puts it where asked.
    virtual bool unmanagedTakesFocus() const = 0;
    // Gives window, just shown on a click on the tray icon that the application learnt of over
    // the bus, the keyboard focus now. Unmanaged, it asks the display server itself; managed, it
    // asks the window manager as a taskbar does, since a request stamped with the application's
    // own last input time is refused as focus stealing. Under sway nothing: sway gives a new
    // floating window the keyboard itself.
    virtual void takeFocus(QWindow* window) = 0;
    // Puts window, managed and floating, at at (the screen's coordinates) where the window
    // manager places such windows itself and moves them only when asked over its own channel
    // (sway centres them when they map and on every resize): now, in case it is mapped, and each
    // time it is mapped again. Elsewhere nothing: the position Qt asked for holds. Before show().
    virtual void place(QWindow* window, QPoint at) = 0;
    // Whether a window mapped above a full-screen one stays undrawn unless a window of ours was
    // mapped above everything before the other went full screen (KWin on Wayland with its X
    // clients): a window that must show over full screen then keeps a 1 × 1 stand-in mapped
    // from the start.
    virtual bool fullScreenHidesLaterWindows() const { return false; }
    // Whether translucent parts of a window show as translucent: a compositor runs.
    virtual bool compositorPresent() const = 0;
    // The work area inside screen (the screen's geometry, in the session's coordinates) as the
    // session tells it for that screen alone: the edges its bars reserve there, or the
    // compositor's own report (sway, over its socket, as last heard); invalid where it tells
    // none. Never waits on the window manager.
    virtual QRect workArea(const QRect& screen) const = 0;
    // Where the user works now: the frame of the window with the keyboard, or the workspace
    // that holds it where only that is told (sway); nullopt where the session names none (a
    // Wayland window under GNOME, native Wayland).
    virtual std::optional<QRect> focusedArea() const = 0;
    // The background of the bar that shows the tray, where the session tells it and its tray
    // host draws icons as they come (swaybar: a symbolic icon stays its grey); invalid where the
    // host recolours symbolic icons for its bar itself, or nothing was heard yet.
    virtual QColor trayBackground() const { return {}; }
    // Calls changed, in context, whenever trayBackground() changes.
    virtual void onTrayBackgroundChanged(QObject* context, std::function<void()> changed) {
        (void)context;
        (void)changed;
    }

    static std::unique_ptr<WindowHints> createDefault();
};
