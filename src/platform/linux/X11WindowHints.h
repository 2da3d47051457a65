#pragma once

#include "platform/WindowHints.h"
#include "platform/linux/SwaySession.h"
#include "platform/linux/X11RoundTrip.h"

// EWMH through the application's own X connection, with what the window managers that differ
// need: sway (over its own socket: where its bars end, its bar's colour, and the place of a
// managed floating window) and KWin (sends keys only to its active window). Main thread.
class X11WindowHints final : public WindowHints {
  public:
    void activate(QWindow* window, const QByteArray& token) override;
    void keepOutOfTaskbar(WId window) override;
    bool unmanagedTakesFocus() const override;
    void takeFocus(QWindow* window) override;
    void place(QWindow* window, QPoint at) override;
    bool fullScreenHidesLaterWindows() const override;
    bool compositorPresent() const override;
    QRect workArea(const QRect& screen) const override;
    std::optional<QRect> focusedArea() const override;
    QColor trayBackground() const override { return m_sway.barBackground(); }
    void onTrayBackgroundChanged(QObject* context, std::function<void()> changed) override;

  private:
    SwaySession m_sway;
    X11RoundTrip m_roundTrip;
};
