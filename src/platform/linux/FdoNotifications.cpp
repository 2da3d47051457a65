/*
 * Shows, replaces and closes desktop notifications over D-Bus and reports clicks on them. The
 * server's id becomes known only in the reply to post, which fills m_ids and m_names; later posts
 * and withdraw use it, and onActionInvoked maps it back to the identifier for clicked. A
 * withdrawal that comes before the id is parked in m_withdrawnEarly and carried out by the reply
 * handler.
 */
#include "platform/linux/FdoNotifications.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

QDBusMessage method(const QString& name) {
    return QDBusMessage::createMethodCall(kService, kPath, kInterface, name);
}
} // namespace

std::unique_ptr<Notifications> Notifications::createDefault() {
    return std::make_unique<FdoNotifications>();
}

FdoNotifications::FdoNotifications() {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                SLOT(onActionInvoked(uint, QString)));
}

void FdoNotifications::post(const QString& identifier, const QString& title, const QString& body) {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    // A new post overrides an earlier parked withdrawal; otherwise the reply handler would close
    // this notification at once.
    m_withdrawnEarly.remove(identifier);
    QDBusMessage call = method(QStringLiteral("Notify"));
    const QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral("tavelko")},
                            {QStringLiteral("sound-name"), QStringLiteral("message-new-instant")}};
    // The second argument is the id to replace, 0 for a new notification. The action list holds
    // key and label pairs, and the final -1 leaves the expiry time to the server.
    call << QStringLiteral("Tavelko") << m_ids.value(identifier, 0u) << QStringLiteral("tavelko")
         << title << body << QStringList{QStringLiteral("default"), QStringLiteral("Open")} << hints
         << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, identifier](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                QDBusPendingReply<uint> reply = *w;
                if (reply.isError()) return;
                const uint id = reply.value();
                // When the server answers with a different id, the old one must stop leading to
                // this identifier, or a late action on it would count as a click.
                if (const uint old = m_ids.value(identifier); old && old != id) m_names.remove(old);
                m_ids.insert(identifier, id);
                m_names.insert(id, identifier);
                // Must follow the inserts: withdraw looks the id up in m_ids and would only park
                // the identifier again.
                if (m_withdrawnEarly.remove(identifier)) withdraw(identifier);
            });
}

void FdoNotifications::withdraw(const QString& identifier) {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    const uint id = m_ids.value(identifier, 0u);
    if (!id) {
        m_withdrawnEarly.insert(identifier);
        return;
    }
    // Dropped without waiting for the server, so a later post starts a new notification instead of
    // naming the closed one.
    forget(id);
    QDBusMessage call = method(QStringLiteral("CloseNotification"));
    call << id;
    bus.asyncCall(call);
}

void FdoNotifications::onActionInvoked(uint id, const QString& action) {
    // An id not in the map, such as one belonging to another program, gives an empty string and is
    // ignored.
    const QString identifier = m_names.value(id);
    if (identifier.isEmpty() || action != QLatin1String("default")) return;
    emit clicked(identifier);
}

void FdoNotifications::forget(uint id) {
    m_ids.remove(m_names.take(id));
}
