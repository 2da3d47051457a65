#pragma once

#include "platform/Notifications.h"

#include <QHash>
#include <QSet>

// org.freedesktop.Notifications on the session bus. Calls are asynchronous, so a slow or
// missing server never blocks the caller; their errors are ignored. The server's numeric ids
// are mapped to our identifiers to honour replacement, withdrawal and clicks.
class FdoNotifications final : public Notifications {
    Q_OBJECT
  public:
    FdoNotifications();

    void post(const QString& identifier, const QString& title, const QString& body) override;
    void withdraw(const QString& identifier) override;

  private slots:
    void onActionInvoked(uint id, const QString& action);

  private:
    void forget(uint id);

    QHash<QString, uint> m_ids;   // identifier -> server id
    QHash<uint, QString> m_names; // server id -> identifier
    // Withdrawn while their Notify call was still in flight: closed once the id arrives.
    QSet<QString> m_withdrawnEarly;
};
