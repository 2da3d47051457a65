/*
 * Reads window manager state over the xcb connection that Qt already holds, and works out the part
 * of a screen that docks leave free. The public questions about the window manager, the active
 * window and the work area first test that there is a connection, then go through atom(),
 * property() and words(), each of which waits for the server's reply. The work area comes from a
 * ready-made list where one fits the screen, otherwise from the docks' struts; the X11WorkArea
 * functions do that arithmetic on plain values, without a connection.
 */
#include "platform/linux/X11Connection.h"

#include <QGuiApplication>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <qguiapplication_platform.h>

// Without a QGuiApplication, or on a platform other than X11, this leaves before root is looked
// up. The root is that of the first screen in the server's setup.
X11Connection::X11Connection() {
    auto* app = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!app || !(connection = app->connection())) return;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    if (it.rem) root = it.data->root;
}

// Creates the atom if the server does not know it yet, and gives 0 when the request fails. Nothing
// is cached: each call costs a round trip, and the connection must exist.
xcb_atom_t X11Connection::atom(const char* name) const {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, uint16_t(strlen(name)), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : 0;
    free(reply);
    return a;
}

// Sends a client message about window to the root window, with the event masks under which a
// window manager listens there. Data beyond five words is cut off; missing words stay 0.
void X11Connection::ask(xcb_window_t window, xcb_atom_t type,
                        std::initializer_list<uint32_t> data) const {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = type;
    std::copy_n(data.begin(), std::min<size_t>(data.size(), 5), event.data.data32);
    xcb_send_event(connection, 0, root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
}

// The value's bytes, at most maxWords times 4. Empty stands alike for a failed request, an absent
// property, one of another type and one that is really empty.
QByteArray X11Connection::property(xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                                   uint32_t maxWords) const {
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, property, type, 0, maxWords), nullptr);
    QByteArray value;
    if (reply && reply->type == type)
        value = QByteArray(static_cast<const char*>(xcb_get_property_value(reply)),
                           xcb_get_property_value_length(reply));
    free(reply);
    return value;
}

QList<uint32_t> X11Connection::words(xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                                     uint32_t maxWords) const {
    const QByteArray bytes = X11Connection::property(window, property, type, maxWords);
    // Bytes left over after the last whole word are dropped. An empty value gives an empty list,
    // which callers detect by its size.
    QList<uint32_t> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.constData(), size_t(out.size()) * 4);
    return out;
}

QByteArray X11Connection::windowManager() const {
    if (!*this) return {};
    // The root names a helper window of the window manager, and that window carries the name;
    // without the first property there is nobody to ask.
    const QList<uint32_t> check = words(root, atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 1);
    if (check.size() != 1) return {};
    return property(check[0], atom("_NET_WM_NAME"), atom("UTF8_STRING"));
}

std::optional<QRect> X11Connection::activeWindow() const {
    if (!*this) return std::nullopt;
    const QList<uint32_t> active = words(root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 1);
    // The property can be present and hold 0 when no window is active.
    if (active.size() != 1 || active[0] == 0) return std::nullopt;
    const xcb_window_t window = active[0];
    xcb_get_geometry_reply_t* geometry =
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr);
    // A window's own geometry is relative to its parent, which is often the window manager's
    // frame, so its origin is translated to the root. If the window has gone meanwhile, a reply is
    // null and the result is nullopt.
    xcb_translate_coordinates_reply_t* at = xcb_translate_coordinates_reply(
        connection, xcb_translate_coordinates(connection, window, root, 0, 0), nullptr);
    std::optional<QRect> frame;
    if (geometry && at) frame = QRect(at->dst_x, at->dst_y, geometry->width, geometry->height);
    free(geometry);
    free(at);
    return frame;
}

QRect X11Connection::workArea(const QRect& screen) const {
    if (!*this) return {};
    // The desktop shown now; its per-monitor list where the window manager keeps one (mutter).
    const QList<uint32_t> desktop = words(root, atom("_NET_CURRENT_DESKTOP"), XCB_ATOM_CARDINAL, 1);
    // Without a current desktop this falls back to desktop 0, so the name read is
    // _GTK_WORKAREAS_D0.
    const QByteArray listName =
        QByteArrayLiteral("_GTK_WORKAREAS_D") + QByteArray::number(desktop.value(0, 0));
    const QList<uint32_t> list = words(root, atom(listName.constData()), XCB_ATOM_CARDINAL, 256);
    QList<QRect> areas;
    // Four words make one rectangle: x, y, width, height. An incomplete group at the end is
    // skipped.
    for (qsizetype i = 0; i + 3 < list.size(); i += 4)
        areas << QRect(int(list[i]), int(list[i + 1]), int(list[i + 2]), int(list[i + 3]));
    if (const QRect area = X11WorkArea::fromList(screen, areas); area.isValid()) return area;

    // The docks' reserved edges, from every window the window manager manages: all the
    // requests go out before the first reply is awaited, so the whole read costs about one
    // round trip however many windows there are.
    const xcb_atom_t partial = atom("_NET_WM_STRUT_PARTIAL");
    const xcb_atom_t plain = atom("_NET_WM_STRUT");
    const QList<uint32_t> windows = words(root, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 4096);
    QList<std::pair<xcb_get_property_cookie_t, xcb_get_property_cookie_t>> asked;
    for (const uint32_t window : windows)
        asked.append({xcb_get_property(connection, 0, window, partial, XCB_ATOM_CARDINAL, 0, 12),
                      xcb_get_property(connection, 0, window, plain, XCB_ATOM_CARDINAL, 0, 4)});
    // Gives an empty list when the window has vanished or lacks the property, so one such window
    // does not spoil the rest.
    const auto take = [this](xcb_get_property_cookie_t cookie) {
        xcb_get_property_reply_t* reply = xcb_get_property_reply(connection, cookie, nullptr);
        QList<uint32_t> out;
        if (reply && reply->type == XCB_ATOM_CARDINAL && reply->format == 32) {
            const auto* values = static_cast<const uint32_t*>(xcb_get_property_value(reply));
            out = QList<uint32_t>(values, values + xcb_get_property_value_length(reply) / 4);
        }
        free(reply);
        return out;
    };
    QList<X11WorkArea::Strut> struts;
    for (const auto& [partialCookie, plainCookie] : asked) {
        QList<uint32_t> strut = take(partialCookie);
        // Collected even when the partial strut suffices: xcb would otherwise keep the unclaimed
        // reply queued. The 12-word form wins over the 4-word one, and other sizes are ignored.
        const QList<uint32_t> whole = take(plainCookie);
        if (strut.size() != 12) strut = whole;
        if (strut.size() == 12 || strut.size() == 4) struts << X11WorkArea::fromWords(strut);
    }
    const xcb_screen_t* first = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const QSize rootSize = first ? QSize(first->width_in_pixels, first->height_in_pixels) : QSize();
    return X11WorkArea::fromStruts(screen, rootSize, struts);
}

namespace X11WorkArea {

// Brings both strut forms to twelve values. Fewer than four words leave all zeros, which
// fromStruts() passes over.
Strut fromWords(const QList<uint32_t>& words) {
    Strut s{};
    if (words.size() >= 12) {
        std::copy_n(words.cbegin(), 12, s.begin());
    } else if (words.size() >= 4) {
        // A whole edge: from 0 to the largest coordinate there is.
        std::copy_n(words.cbegin(), 4, s.begin());
        for (int i = 5; i < 12; i += 2)
            s[size_t(i)] = UINT32_MAX;
    }
    return s;
}

// Struts count from the root's edges, not the screen's, so each is tested for reaching this
// screen. With two 1920x1080 screens side by side, a bottom strut of 40 spanning x 0 to 1919 cuts
// the left one to 1920x1040 (bottom = 1080 - 40 - 1 = 1039) and misses the right one.
QRect fromStruts(const QRect& screen, const QSize& root, const QList<Strut>& struts) {
    if (!screen.isValid() || !root.isValid()) return {};
    // Inclusive edges, widened so that a strut's arithmetic never wraps.
    qint64 left = screen.left(), top = screen.top(), right = screen.right(),
           bottom = screen.bottom();
    bool touched = false;
    const auto overlaps = [](qint64 a0, qint64 a1, qint64 b0, qint64 b1) {
        return a0 <= b1 && b0 <= a1;
    };
    for (const Strut& s : struts) {
        const qint64 w = root.width(), h = root.height();
        // left, right, top, bottom; then left_start_y, left_end_y, right_start_y, right_end_y,
        // top_start_x, top_end_x, bottom_start_x, bottom_end_x.
        if (s[0] > 0 && overlaps(s[4], s[5], screen.top(), screen.bottom()) &&
            qint64(s[0]) > screen.left()) {
            left = std::max<qint64>(left, s[0]);
            touched = true;
        }
        if (s[1] > 0 && overlaps(s[6], s[7], screen.top(), screen.bottom()) &&
            w - qint64(s[1]) <= screen.right()) {
            right = std::min<qint64>(right, w - qint64(s[1]) - 1);
            touched = true;
        }
        if (s[2] > 0 && overlaps(s[8], s[9], screen.left(), screen.right()) &&
            qint64(s[2]) > screen.top()) {
            top = std::max<qint64>(top, s[2]);
            touched = true;
        }
        if (s[3] > 0 && overlaps(s[10], s[11], screen.left(), screen.right()) &&
            h - qint64(s[3]) <= screen.bottom()) {
            bottom = std::min<qint64>(bottom, h - qint64(s[3]) - 1);
            touched = true;
        }
    }
    // Invalid both when no strut reaches the screen and when they leave nothing of it; the caller
    // cannot tell which.
    if (!touched || left > right || top > bottom) return {};
    return QRect(QPoint(int(left), int(top)), QPoint(int(right), int(bottom)));
}

// The first area lying wholly inside the screen, even one equal to it; an invalid result sends
// workArea() on to the struts.
QRect fromList(const QRect& screen, const QList<QRect>& areas) {
    for (const QRect& area : areas)
        if (area.isValid() && screen.contains(area)) return area;
    return {};
}

} // namespace X11WorkArea
