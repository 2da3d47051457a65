#include "platform/WindowHints.h"
#include "platform/linux/SwaySession.h"

#include <QGuiApplication>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <qguiapplication_platform.h>
#include <xcb/xcb.h>

namespace {

// EWMH through the application's own X connection (none on other window systems).
class X11WindowHints final : public WindowHints {
  public:
    void showOnAllWorkspaces(WId window, bool mapped) override {
        const Display x;
        if (!x) return;
        const uint32_t all = 0xFFFFFFFF;
        const xcb_atom_t desktop = x.atom("_NET_WM_DESKTOP");
        if (!mapped) {
            xcb_change_property(x.connection, XCB_PROP_MODE_REPLACE, xcb_window_t(window), desktop,
                                XCB_ATOM_CARDINAL, 32, 1, &all);
            return;
        }
        x.ask(xcb_window_t(window), desktop, {all, 2}); // 2: from a pager, honoured as asked
        xcb_flush(x.connection);
    }

    void activate(QWindow* window, const QByteArray& token) override {
        if (!window) return;
        window->raise();
        const Display x;
        if (!x) {
            // Wayland: the compositor honours an activation request that carries a token; Qt's
            // Wayland backend takes it from the environment when asked to activate.
            if (!token.isEmpty()) qputenv("XDG_ACTIVATION_TOKEN", token);
            window->requestActivate();
            return;
        }
        const auto id = xcb_window_t(window->winId());
        if (!token.isEmpty()) {
            xcb_change_property(x.connection, XCB_PROP_MODE_REPLACE, id, x.atom("_NET_STARTUP_ID"),
                                x.atom("UTF8_STRING"), 8, uint32_t(token.size()),
                                token.constData());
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

    void keepOutOfTaskbar(WId window) override {
        const Display x;
        if (!x) return;
        // Qt adds its own states to these when it maps the window.
        const xcb_atom_t states[] = {x.atom("_NET_WM_STATE_SKIP_TASKBAR"),
                                     x.atom("_NET_WM_STATE_SKIP_PAGER")};
        xcb_change_property(x.connection, XCB_PROP_MODE_APPEND, xcb_window_t(window),
                            x.atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 2, states);
        xcb_flush(x.connection);
    }

    bool unmanagedTakesFocus() const override {
        return !m_sway.running() && windowManager() != QByteArrayLiteral("KWin");
    }

    void takeFocus(QWindow* window) override {
        if (!window || m_sway.running()) return;
        window->requestActivate();
        const Display x;
        if (!x) return;
        const auto id = xcb_window_t(window->winId());
        if (window->flags() & Qt::X11BypassWindowManagerHint) {
            xcb_set_input_focus(x.connection, XCB_INPUT_FOCUS_PARENT, id, XCB_CURRENT_TIME);
        } else {
            // Source 2: a request on the user's behalf, as from a taskbar, which the window
            // manager's focus-stealing prevention lets through.
            x.ask(id, x.atom("_NET_ACTIVE_WINDOW"), {2, XCB_CURRENT_TIME});
        }
        xcb_flush(x.connection);
    }

    void place(QWindow* window, QPoint at) override {
        if (window && m_sway.running()) m_sway.place(quint32(window->winId()), at);
    }

    bool compositorPresent() const override {
        const Display x;
        if (!x) return true;
        xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(
            x.connection, xcb_get_selection_owner(x.connection, x.atom("_NET_WM_CM_S0")), nullptr);
        const bool owned = reply && reply->owner != 0;
        free(reply);
        return owned;
    }

    QRect reportedWorkArea(const QRect& screen) const override { return m_sway.within(screen); }
    QColor trayBackground() const override { return m_sway.barBackground(); }
    void onTrayBackgroundChanged(QObject* context, std::function<void()> changed) override {
        QObject::connect(&m_sway, &SwaySession::barChanged, context, std::move(changed));
    }

  private:
    SwaySession m_sway;

    // The running window manager's name (EWMH: the check window's _NET_WM_NAME); empty where
    // none says it or off X11.
    QByteArray windowManager() const {
        const Display x;
        if (!x) return {};
        const auto read = [&](xcb_window_t w, xcb_atom_t property, xcb_atom_t type) {
            xcb_get_property_reply_t* reply = xcb_get_property_reply(
                x.connection, xcb_get_property(x.connection, 0, w, property, type, 0, 64), nullptr);
            QByteArray value;
            if (reply && reply->type == type)
                value = QByteArray(static_cast<const char*>(xcb_get_property_value(reply)),
                                   xcb_get_property_value_length(reply));
            free(reply);
            return value;
        };
        const QByteArray check = read(x.root, x.atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW);
        if (check.size() != 4) return {};
        xcb_window_t w = 0;
        std::memcpy(&w, check.constData(), 4);
        return read(w, x.atom("_NET_WM_NAME"), x.atom("UTF8_STRING"));
    }

    // The connection and first root window, when the application runs on X11.
    struct Display {
        xcb_connection_t* connection = nullptr;
        xcb_window_t root = 0;

        Display() {
            auto* app =
                qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
            if (!app || !(connection = app->connection())) return;
            xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
            if (it.rem) root = it.data->root;
        }
        explicit operator bool() const { return connection && root; }

        // Sends the window manager a request about window (EWMH's client messages to the root).
        void ask(xcb_window_t window, xcb_atom_t type, std::initializer_list<uint32_t> data) const {
            xcb_client_message_event_t event{};
            event.response_type = XCB_CLIENT_MESSAGE;
            event.format = 32;
            event.window = window;
            event.type = type;
            std::copy_n(data.begin(), std::min<size_t>(data.size(), 5), event.data.data32);
            xcb_send_event(connection, 0, root,
                           XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT |
                               XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                           reinterpret_cast<const char*>(&event));
        }

        xcb_atom_t atom(const char* name) const {
            xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
                connection, xcb_intern_atom(connection, 0, uint16_t(strlen(name)), name), nullptr);
            const xcb_atom_t a = reply ? reply->atom : 0;
            free(reply);
            return a;
        }
    };
};

} // namespace

std::unique_ptr<WindowHints> WindowHints::createDefault() {
    return std::make_unique<X11WindowHints>();
}
