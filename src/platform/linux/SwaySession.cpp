#include "platform/linux/SwaySession.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <cstring>

namespace {

// i3's IPC: "i3-ipc", the payload's length and the message type (both 32-bit, in the host's
// order), then the payload. Events carry the type with its high bit set.
constexpr char magic[] = "i3-ipc";
constexpr qsizetype magicSize = sizeof(magic) - 1;
constexpr qsizetype headerSize = magicSize + 8;
constexpr quint32 runCommand = 0;
constexpr quint32 getWorkspaces = 1;
constexpr quint32 subscribe = 2;
constexpr quint32 getBarConfig = 6;
constexpr quint32 eventBit = 0x80000000u;
constexpr quint32 windowEvent = eventBit | 3;
constexpr quint32 barEvent = eventBit | 4;
// A reply this large is no workspace list; the socket is dropped instead of buffering more.
constexpr quint32 maxPayload = 4 << 20;

QByteArray message(quint32 type, const QByteArray& payload) {
    QByteArray out(magic, magicSize);
    const auto size = quint32(payload.size());
    out.append(reinterpret_cast<const char*>(&size), 4);
    out.append(reinterpret_cast<const char*>(&type), 4);
    return out + payload;
}

} // namespace

SwaySession::SwaySession(QObject* parent) : QObject(parent) {
    const QString path = qEnvironmentVariable("SWAYSOCK");
    if (path.isEmpty()) return;
    m_running = true;
    connect(&m_query, &QLocalSocket::readyRead, this, [this] {
        m_queryBuffer += m_query.readAll();
        const bool sound =
            readMessages(m_queryBuffer, [this](quint32 type, const QByteArray& payload) {
                if (type == getWorkspaces) takeWorkspaces(payload);
                if (type == getBarConfig) takeBars(payload);
            });
        if (!sound) m_query.abort();
    });
    connect(&m_events, &QLocalSocket::connected, this, [this] {
        // sway refuses a whole subscription that names an event it does not know, and
        // "output" came only with sway 1.8: asked for on its own.
        m_events.write(message(subscribe, R"(["workspace","window","barconfig_update"])"));
        m_events.write(message(subscribe, R"(["output"])"));
    });
    connect(&m_events, &QLocalSocket::readyRead, this, [this] {
        m_eventBuffer += m_events.readAll();
        const bool sound =
            readMessages(m_eventBuffer, [this](quint32 type, const QByteArray& payload) {
                takeEvent(type, payload);
            });
        if (!sound) m_events.abort();
    });
    connect(&m_query, &QLocalSocket::connected, this, [this] {
        ask();
        m_query.write(message(getBarConfig, {}));
    });
    m_query.connectToServer(path);
    m_events.connectToServer(path);
}

void SwaySession::ask() {
    if (m_query.state() == QLocalSocket::ConnectedState) m_query.write(message(getWorkspaces, {}));
}

void SwaySession::place(quint32 window, QPoint at) {
    m_places.insert(window, at);
    move(window, at);
}

void SwaySession::move(quint32 window, QPoint at) {
    // Numbers only go into the command: nothing from outside reaches sway's parser.
    if (m_query.state() != QLocalSocket::ConnectedState) return;
    m_query.write(message(runCommand, QStringLiteral("[id=%1] move absolute position %2 %3")
                                          .arg(window)
                                          .arg(at.x())
                                          .arg(at.y())
                                          .toLatin1()));
}

void SwaySession::takeEvent(quint32 type, const QByteArray& payload) {
    if (!(type & eventBit)) return;
    if (type == barEvent) {
        takeBars(payload);
        return;
    }
    if (type != windowEvent) {
        ask();
        return;
    }
    const QJsonObject event = QJsonDocument::fromJson(payload).object();
    const QString change = event.value(QLatin1String("change")).toString();
    // The focus moved, perhaps to another output's workspace: where the user works now.
    if (change == QLatin1String("focus")) ask();
    // A window sway maps is centred, and made floating, around its "new" event; ours is moved
    // where it was asked to be on each of them, and once more a moment later: a move handled
    // before sway's own centring was undone by it (about one panel in ten).
    if (m_places.isEmpty() ||
        (change != QLatin1String("new") && change != QLatin1String("floating")))
        return;
    const auto window = quint32(event.value(QLatin1String("container"))
                                    .toObject()
                                    .value(QLatin1String("window"))
                                    .toInteger());
    if (!m_places.contains(window)) return;
    move(window, m_places.value(window));
    QTimer::singleShot(150, this, [this, window] {
        if (const auto it = m_places.constFind(window); it != m_places.cend()) move(window, *it);
    });
}

template <typename Handle> bool SwaySession::readMessages(QByteArray& buffer, Handle handle) {
    while (buffer.size() >= headerSize) {
        quint32 size = 0, type = 0;
        std::memcpy(&size, buffer.constData() + magicSize, 4);
        std::memcpy(&type, buffer.constData() + magicSize + 4, 4);
        if (!buffer.startsWith(magic) || size > maxPayload) {
            buffer.clear();
            return false;
        }
        if (buffer.size() < headerSize + qsizetype(size)) return true;
        handle(type, buffer.mid(headerSize, size));
        buffer.remove(0, headerSize + size);
    }
    return true;
}

void SwaySession::takeWorkspaces(const QByteArray& json) {
    QList<QRect> visible;
    std::optional<QRect> focused;
    for (const QJsonValue& v : QJsonDocument::fromJson(json).array()) {
        const QJsonObject w = v.toObject();
        if (!w.value(QLatin1String("visible")).toBool()) continue;
        const QJsonObject r = w.value(QLatin1String("rect")).toObject();
        const QRect rect(r.value(QLatin1String("x")).toInt(), r.value(QLatin1String("y")).toInt(),
                         r.value(QLatin1String("width")).toInt(),
                         r.value(QLatin1String("height")).toInt());
        if (!rect.isValid()) continue;
        visible << rect;
        if (w.value(QLatin1String("focused")).toBool()) focused = rect;
    }
    m_visible = visible;
    m_focused = focused;
}

void SwaySession::takeBars(const QByteArray& json) {
    const QJsonDocument doc = QJsonDocument::fromJson(json);
    if (doc.isArray()) {
        m_barIds.clear();
        for (const QJsonValue& id : doc.array()) {
            const QString name = id.toString();
            if (name.isEmpty()) continue;
            m_barIds << name;
            // The id goes back to sway as the name of a bar to describe, never as a command.
            m_query.write(message(getBarConfig, name.toUtf8()));
        }
        return;
    }
    const QJsonObject bar = doc.object();
    const QString id = bar.value(QLatin1String("id")).toString();
    // "#rrggbb" or "#rrggbbaa" (QColor would read eight digits as #aarrggbb).
    const QString text =
        bar.value(QLatin1String("colors")).toObject().value(QLatin1String("background")).toString();
    const QColor background(text.left(7));
    if (id.isEmpty() || !background.isValid()) return;
    const QColor before = barBackground();
    m_bars.insert(id, background);
    if (!m_barIds.contains(id)) m_barIds << id;
    if (barBackground() != before) emit barChanged();
}

QColor SwaySession::barBackground() const {
    for (const QString& id : m_barIds)
        if (const auto it = m_bars.constFind(id); it != m_bars.cend()) return *it;
    return {};
}

QRect SwaySession::within(const QRect& screen) const {
    for (const QRect& r : m_visible)
        if (screen.contains(r)) return r;
    return {};
}
