#pragma once

#include <QIcon>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QPoint>
#include <QString>
#include <memory>
#include <optional>

// The application's item in the desktop's tray, offered to the tray host directly, so that the
// point the host reports with a click reaches the application. The host draws the icon, the
// tooltip and the menu; the item only describes them. Where no host answers, host() becomes
// absent and the caller shows the item some other way. Main thread; every bus call is
// asynchronous.
class TrayItem : public QObject {
    Q_OBJECT
  public:
    enum class Status { active, needsAttention };
    enum class Host { unknown, present, absent };
    struct MenuEntry {
        QString label;
        bool enabled = true;
        bool separator = false;
        bool operator==(const MenuEntry&) const = default;
    };

    // The icon: a name the host looks up in its icon theme (and recolours when the name ends in
    // "-symbolic"), and pictures for hosts that do not find the name. Either may be empty.
    virtual void setIcon(const QString& themeName, const QIcon& pictures) = 0;
    virtual void setToolTip(const QString& title) = 0;
    virtual void setStatus(Status status) = 0;
    virtual void setMenu(const QList<MenuEntry>& entries) = 0;
    // Starts offering the item; hostChanged() reports whether a host took it, and again
    // whenever a host comes or goes.
    virtual void show() = 0;
    virtual Host host() const = 0;

    static std::unique_ptr<TrayItem> createDefault();

  signals:
    // A primary click on the item; at is the point on the screen the host reported, when it
    // reported one.
    void activated(std::optional<QPoint> at);
    // A middle click.
    void secondaryActivated(std::optional<QPoint> at);
    // The entry at index of the last setMenu() was chosen in the host's menu.
    void menuTriggered(int index);
    void hostChanged(TrayItem::Host host);
};

Q_DECLARE_METATYPE(std::optional<QPoint>)
