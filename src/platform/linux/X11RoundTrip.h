#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <deque>
#include <functional>
#include <xcb/xcb.h>

// Runs a callback once the window manager has handled every request sent before: it is asked
// for the frame extents of a window of our own that is never mapped (EWMH
// _NET_REQUEST_FRAME_EXTENTS) and answers, in order, by setting them on that window. Where no
// window manager answers, the callback runs after a quarter of a second. Main thread; the
// callbacks run on the event loop, never inside then().
class X11RoundTrip final : public QAbstractNativeEventFilter {
  public:
    X11RoundTrip() = default;
    X11RoundTrip(const X11RoundTrip&) = delete;
    X11RoundTrip& operator=(const X11RoundTrip&) = delete;
    ~X11RoundTrip() override;

    void then(std::function<void()> done);
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override;

  private:
    void answered();

    QObject m_timers; // their context: they end with this
    xcb_window_t m_probe = 0;
    xcb_atom_t m_extents = 0;
    quint64 m_asked = 0;
    std::deque<std::pair<quint64, std::function<void()>>> m_waiting;
};
