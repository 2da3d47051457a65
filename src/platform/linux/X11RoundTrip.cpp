/*
 * Queues callbacks and releases them one by one, from the front, as the window manager's answers
 * arrive as property changes on an unmapped probe window. The first then() on X11 creates the
 * probe and installs the event filter; later calls reuse both, so a non-zero m_probe also tells
 * the destructor there is a filter to remove.
 */
#include "platform/linux/X11RoundTrip.h"

#include "platform/linux/X11Connection.h"

#include <QGuiApplication>
#include <QTimer>

X11RoundTrip::~X11RoundTrip() {
    if (qGuiApp && m_probe) qGuiApp->removeNativeEventFilter(this);
}

void X11RoundTrip::then(std::function<void()> done) {
    const X11Connection x;
    if (!x) {
        QTimer::singleShot(0, &m_timers, std::move(done));
        return;
    }
    if (!m_probe) {
        qGuiApp->installNativeEventFilter(this);
        m_extents = x.atom("_NET_FRAME_EXTENTS");
        m_probe = xcb_generate_id(x.connection);
        const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(x.connection, XCB_COPY_FROM_PARENT, m_probe, x.root, -1, -1, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                          &events);
    }
    x.ask(m_probe, x.atom("_NET_REQUEST_FRAME_EXTENTS"), {});
    xcb_flush(x.connection);
    const quint64 asked = ++m_asked;
    m_waiting.push_back({asked, std::move(done)});
    // The number limits a timeout to its own request and older ones: when request 3 expires, 4
    // stays queued. If 3 was already answered, the loop finds nothing to run.
    QTimer::singleShot(250, &m_timers, [this, asked] {
        // Unanswered: this one and every one asked before it.
        while (!m_waiting.empty() && m_waiting.front().first <= asked)
            answered();
    });
}

bool X11RoundTrip::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
    if (type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
    const auto* change = static_cast<const xcb_property_notify_event_t*>(message);
    if (change->window != m_probe || change->atom != m_extents) return false;
    if (!m_waiting.empty()) answered();
    return true;
}

void X11RoundTrip::answered() {
    // Taken off the queue before it runs, because the callback may call then() and change
    // m_waiting.
    std::function<void()> done = std::move(m_waiting.front().second);
    m_waiting.pop_front();
    done();
}
