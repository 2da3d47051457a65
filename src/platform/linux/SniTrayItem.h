#pragma once

#include "platform/TrayItem.h"

#include <QDBusConnection>
#include <QDBusVariant>
#include <QString>
#include <memory>

class QDBusServiceWatcher;
class QTimer;
class SniItemObject;
class SniMenuObject;

// The tray item as a StatusNotifierItem (org.kde.StatusNotifierItem at /StatusNotifierItem)
// with its menu as com.canonical.dbusmenu at /MenuBar, registered with the
// org.kde.StatusNotifierWatcher of the session bus under the unique name of a bus connection of
// its own. Hosts forget an item when its name leaves the bus; the connection leaves with the
// item, also in a process that goes on. A well-known name is not used: GNOME's AppIndicator
// extension (Debian 12) watches such a name and, when the name's arrival reaches it after the
// item's properties, drops the item for good (about one start in ten here). The watcher's
// arrival (a panel started after us, or restarted) registers the item again; its departure, a
// refused registration or a watcher without a host make host() absent.
//
// XFCE's tray plugin recolours a symbolic icon for its panel when it loads the icon, and not when
// the panel later turns dark or light: the icon would stay drawn for the old colours (light on a
// light bar, dark on a dark one). The item hears the panel's dark mode change from xfconf and
// announces its icon again, so the host loads it for its new colours.
class SniTrayItem final : public TrayItem {
    Q_OBJECT
  public:
    // On a session bus connection opened for the item (a local socket: a few milliseconds).
    SniTrayItem();
    // On bus, which the caller keeps open for the item's life (tests: a private bus).
    explicit SniTrayItem(QDBusConnection bus);
    ~SniTrayItem() override;

    void setIcon(const QString& themeName, const QIcon& pictures) override;
    void setToolTip(const QString& title) override;
    void setStatus(Status status) override;
    void setMenu(const QList<MenuEntry>& entries) override;
    void show() override;
    Host host() const override { return m_host; }

  private slots:
    void registerWithWatcher();
    void xfconfChanged(const QString& channel, const QString& property, const QDBusVariant&);
    void xfconfRemoved(const QString& channel, const QString& property);

  private:
    void setHost(Host host);
    void panelSettingChanged(const QString& channel, const QString& property);

    QDBusConnection m_bus;
    // The name of the connection opened by the item, closed with it; empty for a given bus.
    QString m_ownConnection;
    std::unique_ptr<SniItemObject> m_item;
    std::unique_ptr<SniMenuObject> m_menu;
    QDBusServiceWatcher* m_watcher = nullptr;
    Host m_host = Host::unknown;
    bool m_shown = false;
    // Answers of an older registration that arrive after a newer one started are ignored.
    int m_attempt = 0;
    // The host hears the same change and restyles on its own time: the icon is announced a few
    // times after it (m_restyleStep counts them), so that one comes after the host restyled.
    QTimer* m_restyle = nullptr;
    int m_restyleStep = 0;
};
