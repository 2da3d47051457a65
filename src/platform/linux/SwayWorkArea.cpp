/*
 * Keeps the visible workspaces' rectangles of a sway session current over two connections to its
 * IPC socket: one carries the requests for the workspace list, the other the subscription and its
 * events. An event's content is not read; it makes ask() request the list again, and the reply
 * replaces m_visible, from which within() answers without touching a socket. readMessages() cuts
 * both streams into messages and leaves a partial one in its buffer until the rest arrives.
 */
#include "platform/linux/SwayWorkArea.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstring>

namespace {

// i3's IPC: "i3-ipc", the payload's length and the message type (both 32-bit, in the host's
// order), then the payload. Events carry the type with its high bit set.
constexpr char magic[] = "i3-ipc";
constexpr qsizetype magicSize = sizeof(magic) - 1;
constexpr qsizetype headerSize = magicSize + 8;
constexpr quint32 getWorkspaces = 1;
constexpr quint32 subscribe = 2;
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

SwayWorkArea::SwayWorkArea(QObject* parent) : QObject(parent) {
    const QString path = qEnvironmentVariable("SWAYSOCK");
    if (path.isEmpty()) return;
    m_running = true;
    connect(&m_query, &QLocalSocket::readyRead, this, [this] {
        m_queryBuffer += m_query.readAll();
        const bool sound =
            readMessages(m_queryBuffer, [this](quint32 type, const QByteArray& payload) {
                if (type == getWorkspaces) takeWorkspaces(payload);
            });
        if (!sound) m_query.abort();
    });
    connect(&m_events, &QLocalSocket::connected, this,
            [this] { m_events.write(message(subscribe, R"(["workspace","output"])")); });
    connect(&m_events, &QLocalSocket::readyRead, this, [this] {
        m_eventBuffer += m_events.readAll();
        bool changed = false;
        const bool sound = readMessages(m_eventBuffer, [&](quint32 type, const QByteArray&) {
            // The reply to the subscription comes in here too, but without the high bit, so it
            // asks for nothing. Several events in one read lead to a single request.
            if (type & 0x80000000u) changed = true;
        });
        if (!sound) m_events.abort();
        if (changed) ask();
    });
    // An event that arrives before this connection is up finds ask() doing nothing; the request
    // made on connecting covers it.
    connect(&m_query, &QLocalSocket::connected, this, &SwayWorkArea::ask);
    m_query.connectToServer(path);
    m_events.connectToServer(path);
}

void SwayWorkArea::ask() {
    if (m_query.state() == QLocalSocket::ConnectedState) m_query.write(message(getWorkspaces, {}));
}

template <typename Handle> bool SwayWorkArea::readMessages(QByteArray& buffer, Handle handle) {
    while (buffer.size() >= headerSize) {
        quint32 size = 0, type = 0;
        std::memcpy(&size, buffer.constData() + magicSize, 4);
        std::memcpy(&type, buffer.constData() + magicSize + 4, 4);
        // Checked before the payload is waited for, so an absurd length ends the stream instead of
        // filling the buffer.
        if (!buffer.startsWith(magic) || size > maxPayload) {
            buffer.clear();
            return false;
        }
        // The header is 14 bytes, so a payload of 20 is handled once 34 bytes are there; until
        // then the buffer stays untouched.
        if (buffer.size() < headerSize + qsizetype(size)) return true;
        handle(type, buffer.mid(headerSize, size));
        buffer.remove(0, headerSize + size);
    }
    return true;
}

void SwayWorkArea::takeWorkspaces(const QByteArray& json) {
    QList<QRect> visible;
    for (const QJsonValue& v : QJsonDocument::fromJson(json).array()) {
        const QJsonObject w = v.toObject();
        if (!w.value(QLatin1String("visible")).toBool()) continue;
        const QJsonObject r = w.value(QLatin1String("rect")).toObject();
        const QRect rect(r.value(QLatin1String("x")).toInt(), r.value(QLatin1String("y")).toInt(),
                         r.value(QLatin1String("width")).toInt(),
                         r.value(QLatin1String("height")).toInt());
        // Missing numbers read as 0, and a QRect of zero width or height is invalid.
        if (rect.isValid()) visible << rect;
    }
    m_visible = visible;
}

QRect SwayWorkArea::within(const QRect& screen) const {
    for (const QRect& r : m_visible)
        if (screen.contains(r)) return r;
    return {};
}
