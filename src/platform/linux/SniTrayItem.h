#pragma once

#include "platform/TrayItem.h"

#include <QDBusConnection>
#include <QString>
#include <memory>

class QDBusServiceWatcher;
class SniItemObject;
class SniMenuObject;

// The tray item as a StatusNotifierItem (org.kde.StatusNotifierItem at /StatusNotifierItem,
// under a bus name of its own) with its menu as com.canonical.dbusmenu at /MenuBar, registered
// with the org.kde.StatusNotifierWatcher of the session bus. The watcher's arrival (a panel
// started after us, or restarted) registers the item again; its departure, a refused
// registration or a watcher without a host make host() absent.
class SniTrayItem final : public TrayItem {
    Q_OBJECT
  public:
    explicit SniTrayItem(QDBusConnection bus = QDBusConnection::sessionBus());
    ~SniTrayItem() override;

    void setIcon(const QString& themeName, const QIcon& pictures) override;
    void setToolTip(const QString& title) override;
    void setStatus(Status status) override;
    void setMenu(const QList<MenuEntry>& entries) override;
    void show() override;
    Host host() const override { return m_host; }

    // The bus name hosts know the item by.
    QString serviceName() const { return m_serviceName; }

  private slots:
    void registerWithWatcher();

  private:
    void setHost(Host host);

    QDBusConnection m_bus;
    QString m_serviceName;
    std::unique_ptr<SniItemObject> m_item;
    std::unique_ptr<SniMenuObject> m_menu;
    QDBusServiceWatcher* m_watcher = nullptr;
    Host m_host = Host::unknown;
    bool m_shown = false;
    bool m_nameOwned = false;
    // Answers of an older registration that arrive after a newer one started are ignored.
    int m_attempt = 0;
};
