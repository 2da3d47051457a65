/*
 * Puts the application's icon and menu in the desktop's tray over D-Bus and keeps track of whether
 * a host is there to draw them. The setters store their values in SniItemObject and SniMenuObject,
 * which emit change signals, and hosts read the new values back through properties and method
 * calls. Clicks come in as bus calls and leave as queued TrayItem signals; the menu also tells the
 * item when it opens and closes, so that a click closing it is not taken for an activation. show()
 * exports both objects, subscribes to the bus signals and then registers with the watcher, whose
 * asynchronous answers end in setHost(). The wire types must be registered before that, which the
 * constructor does.
 */
#include "platform/linux/SniTrayItem.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QStyleHints>
#include <QTimer>
#include <QtEndian>
#include <algorithm>
#include <array>
#include <unistd.h>

// ---- wire types --------------------------------------------------------------------------

// One picture of an icon, (iiay): ARGB32 pixels in network byte order.
struct SniPixmap {
    int width = 0;
    int height = 0;
    // Holds width * height * 4 bytes, rows from top to bottom without padding: a 22x22 picture
    // takes 1936.
    QByteArray data;
};
using SniPixmaps = QList<SniPixmap>;

// (sa(iiay)ss): icon name, pictures, title, text.
struct SniToolTip {
    QString iconName;
    SniPixmaps pixmaps;
    QString title;
    QString text;
};

// A dbusmenu layout node, (ia{sv}av): the children travel as variants of the same structure.
struct MenuLayoutItem {
    // 0 is the root; the entry at index i of the menu has the id i + 1.
    int id = 0;
    QVariantMap properties;
    QList<MenuLayoutItem> children;
};

// (ia{sv})
struct MenuItemProperties {
    int id = 0;
    QVariantMap properties;
};
using MenuItemPropertiesList = QList<MenuItemProperties>;

// (ias)
struct MenuItemPropertyNames {
    int id = 0;
    // Names only, without values: in ItemsPropertiesUpdated this type carries the properties that
    // were removed.
    QStringList names;
};
using MenuItemPropertyNamesList = QList<MenuItemPropertyNames>;

// (isvu)
struct MenuEvent {
    int id = 0;
    QString eventId;
    QDBusVariant data;
    // Carried only to keep the wire structure complete: Event() ignores both the data and the
    // timestamp.
    uint timestamp = 0;
};
using MenuEventList = QList<MenuEvent>;

// The lists of these types need no line of their own, since Qt derives the metatype of a QList
// from that of its element.
Q_DECLARE_METATYPE(SniPixmap)
Q_DECLARE_METATYPE(SniToolTip)
Q_DECLARE_METATYPE(MenuLayoutItem)
Q_DECLARE_METATYPE(MenuItemProperties)
Q_DECLARE_METATYPE(MenuItemPropertyNames)
Q_DECLARE_METATYPE(MenuEvent)

QDBusArgument& operator<<(QDBusArgument& arg, const SniPixmap& p) {
    // In this and the other operators the order of the fields is the D-Bus signature, so writer
    // and reader must change together, and with them the signature noted at the struct.
    arg.beginStructure();
    arg << p.width << p.height << p.data;
    arg.endStructure();
    return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, SniPixmap& p) {
    arg.beginStructure();
    arg >> p.width >> p.height >> p.data;
    arg.endStructure();
    return arg;
}
QDBusArgument& operator<<(QDBusArgument& arg, const SniToolTip& t) {
    arg.beginStructure();
    arg << t.iconName << t.pixmaps << t.title << t.text;
    arg.endStructure();
    return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, SniToolTip& t) {
    arg.beginStructure();
    arg >> t.iconName >> t.pixmaps >> t.title >> t.text;
    arg.endStructure();
    return arg;
}
QDBusArgument& operator<<(QDBusArgument& arg, const MenuLayoutItem& item) {
    arg.beginStructure();
    arg << item.id << item.properties;
    // The element type is given explicitly so that a node without children still writes a
    // correctly typed empty array. QtDBus also finds a type's signature by writing a
    // default-constructed value, which has no children.
    arg.beginArray(qMetaTypeId<QDBusVariant>());
    for (const MenuLayoutItem& child : item.children)
        arg << QDBusVariant(QVariant::fromValue(child));
    arg.endArray();
    arg.endStructure();
    return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, MenuLayoutItem& item) {
    arg.beginStructure();
    arg >> item.id >> item.properties;
    arg.beginArray();
    // The target may be reused, and children from an earlier read would otherwise stay in front of
    // the new ones.
    item.children.clear();
    while (!arg.atEnd()) {
        QDBusVariant v;
        arg >> v;
        MenuLayoutItem child;
        // A structure inside a variant arrives as an unread QDBusArgument, so this operator calls
        // itself on it; the recursion ends at nodes whose child array is empty.
        v.variant().value<QDBusArgument>() >> child;
        item.children.append(child);
    }
    arg.endArray();
    arg.endStructure();
    return arg;
}
QDBusArgument& operator<<(QDBusArgument& arg, const MenuItemProperties& p) {
    arg.beginStructure();
    arg << p.id << p.properties;
    arg.endStructure();
    return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, MenuItemProperties& p) {
    arg.beginStructure();
    arg >> p.id >> p.properties;
    arg.endStructure();
    return arg;
}
QDBusArgument& operator<<(QDBusArgument& arg, const MenuItemPropertyNames& p) {
    arg.beginStructure();
    arg << p.id << p.names;
    arg.endStructure();
    return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, MenuItemPropertyNames& p) {
    arg.beginStructure();
    arg >> p.id >> p.names;
    arg.endStructure();
    return arg;
}
QDBusArgument& operator<<(QDBusArgument& arg, const MenuEvent& e) {
    arg.beginStructure();
    arg << e.id << e.eventId << e.data << e.timestamp;
    arg.endStructure();
    return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, MenuEvent& e) {
    arg.beginStructure();
    arg >> e.id >> e.eventId >> e.data >> e.timestamp;
    arg.endStructure();
    return arg;
}

namespace {

// Serves as the bus name and as the interface name in the calls and signal connections below.
const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString kItemPath = QStringLiteral("/StatusNotifierItem");
// Hosts learn this path from the item's Menu property, so the export in show() and that property
// have to use the same constant.
const QString kMenuPath = QStringLiteral("/MenuBar");
const QString kXfconf = QStringLiteral("org.xfce.Xfconf");
const QString kXfconfPath = QStringLiteral("/org/xfce/Xfconf");

// The xfconf setting that turns XFCE's panel dark or light.
bool recoloursTray(const QString& channel, const QString& property) {
    return channel == QLatin1String("xfce4-panel") &&
           property == QLatin1String("/panels/dark-mode");
}

// After a change, when the icon is announced again (ms after the change).
constexpr std::array kRestyleMs{300, 1500, 5000};

// XFCE's host loads an icon again only when the name or the largest picture differs from what it
// has: the alpha of that picture's first pixel moves by one step, which no one can see.
void nudgeLargest(SniPixmaps& pixmaps) {
    // Largest by area; among equals max_element takes the first. An empty list gives end(), which
    // must not be dereferenced.
    const auto largest = std::max_element(pixmaps.begin(), pixmaps.end(),
                                          [](const SniPixmap& a, const SniPixmap& b) {
                                              return a.width * a.height < b.width * b.height;
                                          });
    // Byte 0 is the alpha because toPixmaps() writes the pixels big-endian. Flipping the lowest
    // bit turns 255 into 254 and 0 into 1, and a second call turns it back, so repeated calls
    // never drift and each one differs from the picture before it.
    if (largest != pixmaps.end() && !largest->data.isEmpty())
        largest->data[0] = char(largest->data[0] ^ 1);
}

void registerWireTypes() {
    // The initialiser of a local static runs once per process, so further items pay nothing for
    // calling this again.
    static const bool once = [] {
        // The aliases are registered under the spelling used in the properties, slots and signals
        // below, because the meta-object system knows those types by that text.
        qRegisterMetaType<SniPixmaps>("SniPixmaps");
        qRegisterMetaType<MenuItemPropertiesList>("MenuItemPropertiesList");
        qRegisterMetaType<MenuItemPropertyNamesList>("MenuItemPropertyNamesList");
        qRegisterMetaType<MenuEventList>("MenuEventList");
        // By name, for the slot that takes xfconf's changes: a signal connection finds its
        // slot's parameter types by their names.
        qRegisterMetaType<QDBusVariant>("QDBusVariant");
        // Gives QtDBus the streaming operators. Element types and their lists each need a call,
        // since both occur on the wire.
        qDBusRegisterMetaType<SniPixmap>();
        qDBusRegisterMetaType<SniPixmaps>();
        qDBusRegisterMetaType<SniToolTip>();
        qDBusRegisterMetaType<MenuLayoutItem>();
        qDBusRegisterMetaType<MenuItemProperties>();
        qDBusRegisterMetaType<MenuItemPropertiesList>();
        qDBusRegisterMetaType<MenuItemPropertyNames>();
        qDBusRegisterMetaType<MenuItemPropertyNamesList>();
        qDBusRegisterMetaType<MenuEvent>();
        qDBusRegisterMetaType<MenuEventList>();
        return true;
    }();
    (void)once;
}

SniPixmaps toPixmaps(const QIcon& icon) {
    SniPixmaps out;
    if (icon.isNull()) return out;
    QList<QSize> sizes = icon.availableSizes();
    // An icon without fixed sizes, such as a scalable one, reports none; it is drawn at usual tray
    // sizes so the host still has a choice.
    if (sizes.isEmpty()) sizes = {{16, 16}, {22, 22}, {24, 24}, {32, 32}, {48, 48}, {64, 64}};
    for (const QSize& size : sizes) {
        // The ratio 1.0 keeps device pixels equal to the size asked for. ARGB32 is not
        // premultiplied, and its 32-bit pixels are what the QRgb cast below relies on.
        const QImage image =
            icon.pixmap(size, 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
        if (image.isNull()) continue;
        // The dimensions come from the image and not from the size asked for, as QIcon may return
        // a smaller picture.
        SniPixmap p{image.width(), image.height(), {}};
        // Widened before multiplying, so the byte count is computed in qsizetype and not in int.
        p.data.resize(qsizetype(image.width()) * image.height() * 4);
        auto* dst = reinterpret_cast<uchar*>(p.data.data());
        for (int y = 0; y < image.height(); ++y) {
            // Source rows are fetched one by one because a QImage may pad them, while dst runs on
            // without gaps. The pixel 0x80FF0000 becomes the bytes 80 FF 00 00 on any machine.
            const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            for (int x = 0; x < image.width(); ++x, dst += 4)
                qToBigEndian<quint32>(row[x], dst);
        }
        out.append(p);
    }
    return out;
}

// Hosts that have no point to give send (0, 0).
std::optional<QPoint> hostPoint(int x, int y) {
    // Only both zeros count as no point: (0, 5), on the left edge of a screen, is passed on.
    if (x == 0 && y == 0) return std::nullopt;
    return QPoint(x, y);
}

} // namespace

// ---- org.kde.StatusNotifierItem ------------------------------------------------------------

class SniItemObject final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_PROPERTY(QString Category READ category)
    Q_PROPERTY(QString Id READ id)
    Q_PROPERTY(QString Title READ title)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(int WindowId READ windowId)
    Q_PROPERTY(QString IconThemePath READ empty)
    Q_PROPERTY(QDBusObjectPath Menu READ menu)
    Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)
    Q_PROPERTY(QString IconName READ iconName)
    Q_PROPERTY(SniPixmaps IconPixmap READ iconPixmap)
    Q_PROPERTY(QString OverlayIconName READ empty)
    Q_PROPERTY(SniPixmaps OverlayIconPixmap READ noPixmaps)
    Q_PROPERTY(QString AttentionIconName READ empty)
    Q_PROPERTY(SniPixmaps AttentionIconPixmap READ noPixmaps)
    Q_PROPERTY(QString AttentionMovieName READ empty)
    Q_PROPERTY(SniToolTip ToolTip READ toolTip)
  public:
    // The owner is still being constructed at this time, so only the reference is kept and nothing
    // is called on it.
    explicit SniItemObject(TrayItem& owner) : m_owner(owner) {}

    QString category() const { return QStringLiteral("ApplicationStatus"); }
    QString id() const { return QStringLiteral("tavelko"); }
    QString title() const { return QStringLiteral("Tavelko"); }
    QString status() const { return m_status; }
    int windowId() const { return 0; }
    QString empty() const { return {}; }
    QDBusObjectPath menu() const { return QDBusObjectPath(kMenuPath); }
    // Tells the host that a plain click is an activation, and not just another way to open the
    // menu.
    bool itemIsMenu() const { return false; }
    QString iconName() const { return m_iconName; }
    SniPixmaps iconPixmap() const { return m_pixmaps; }
    SniPixmaps noPixmaps() const { return {}; }
    SniToolTip toolTip() const { return {{}, {}, m_toolTip, {}}; }

    // SniTrayItem writes these fields directly and then emits the matching signal. The host reads
    // the property again on that signal, so the value has to be in place first.
    QString m_iconName;
    SniPixmaps m_pixmaps;
    QString m_toolTip;
    // Starts as the name setStatus() uses for every status but needsAttention, so setting such a
    // status first emits nothing.
    QString m_status = QStringLiteral("Active");

    // The host opened or closed the item's menu (the dbusmenu events of its root).
    void menuShown(bool open) {
        // An open menu is one whose m_menuOpened is valid. Closing records how long it was open
        // before the timer is invalidated, and a close without a known opening changes nothing.
        if (open) {
            m_menuOpened.start();
        } else if (m_menuOpened.isValid()) {
            m_menuOpenFor = m_menuOpened.elapsed();
            m_menuOpened.invalidate();
            m_menuClosed.start();
        }
    }
    // The host activates the item after a click that closed a menu the user had open (GNOME's
    // AppIndicator extension, on an item's first use, counts the press and the release of that
    // one click as a double click): that click only closes the menu. A menu open for less than
    // a double click's time was opened by the first click of a real double click.
    bool closingMenu() const {
        const qint64 doubleClick = QGuiApplication::styleHints()->mouseDoubleClickInterval();
        // The activation may arrive before the close event, so a menu still open is judged by its
        // age so far. With a double click interval of 400 ms, a menu opened 150 ms ago lets the
        // activation through and one opened 2 s ago swallows it.
        if (m_menuOpened.isValid()) return m_menuOpened.elapsed() >= doubleClick;
        // The close event came first: with the same 400 ms, a menu that was open for 2 s and
        // closed 100 ms ago swallows the click. After 500 ms a click counts as a new one.
        return m_menuClosed.isValid() && m_menuClosed.elapsed() < 500 &&
               m_menuOpenFor >= doubleClick;
    }

  public slots:
    // The host shows the exported menu itself; nothing to do for a request to show it.
    void ContextMenu(int, int) {}
    void Activate(int x, int y) {
        if (closingMenu()) return;
        deliver(&TrayItem::activated, hostPoint(x, y));
    }
    void SecondaryActivate(int x, int y) {
        deliver(&TrayItem::secondaryActivated, hostPoint(x, y));
    }
    // Accepted and ignored, so that a host calling it gets a normal reply and not an
    // unknown-method error.
    void Scroll(int, const QString&) {}
    void ProvideXdgActivationToken(const QString&) {}

  signals:
    void NewTitle();
    void NewIcon();
    void NewAttentionIcon();
    void NewOverlayIcon();
    void NewToolTip();
    void NewStatus(const QString& status);
    void NewMenu();

  private:
    QElapsedTimer m_menuOpened; // valid while the menu is open
    QElapsedTimer m_menuClosed;
    // Milliseconds the menu was open the last time; it has a meaning only once m_menuClosed is
    // valid.
    qint64 m_menuOpenFor = 0;

    // On a later turn, so the host has its reply before the application reacts (a panel
    // opening, a modal question).
    void deliver(void (TrayItem::*signal)(std::optional<QPoint>), std::optional<QPoint> at) {
        // The owner is also the context object of the call, so Qt drops a call still queued when
        // the owner is destroyed, and the raw pointer is not used after that.
        QMetaObject::invokeMethod(
            &m_owner, [owner = &m_owner, signal, at] { emit(owner->*signal)(at); },
            Qt::QueuedConnection);
    }

    TrayItem& m_owner;
};

// ---- com.canonical.dbusmenu: one flat menu ------------------------------------------------

class SniMenuObject final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
    Q_PROPERTY(uint Version READ version)
    Q_PROPERTY(QString TextDirection READ textDirection)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(QStringList IconThemePath READ iconThemePath)
  public:
    // Keeps a reference to the item object to report the menu's opening and closing, so the item
    // object must outlive this one.
    SniMenuObject(TrayItem& owner, SniItemObject& item) : m_owner(owner), m_item(item) {}

    uint version() const { return 3; }
    QString textDirection() const { return QStringLiteral("ltr"); }
    QString status() const { return QStringLiteral("normal"); }
    QStringList iconThemePath() const { return {}; }

    void setEntries(const QList<TrayItem::MenuEntry>& entries) {
        // An equal menu keeps its revision, which spares the host from loading the layout again
        // and redrawing a menu that may be open.
        if (entries == m_entries) return;
        m_entries = entries;
        // Raised before the signal, so a host that answers with GetLayout() gets the revision it
        // was told. The parent 0 in the signal stands for the whole menu.
        ++m_revision;
        emit LayoutUpdated(m_revision, 0);
    }

  public slots:
    // QtDBus sends the return value as the first reply argument and the non-const reference as the
    // second.
    uint GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames,
                   MenuLayoutItem& layout) {
        layout = node(parentId, propertyNames);
        // Only the root has children, so every depth but 0, negative ones included, gives the same
        // result. With three entries the root gets children 1, 2 and 3; with depth 0 it comes
        // alone.
        if (parentId == 0 && recursionDepth != 0) {
            for (int i = 0; i < m_entries.size(); ++i)
                layout.children.append(node(i + 1, propertyNames));
        }
        return m_revision;
    }
    MenuItemPropertiesList GetGroupProperties(const QList<int>& ids,
                                              const QStringList& propertyNames) {
        MenuItemPropertiesList out;
        for (int id : ids) {
            // Both ends are valid ids: 0 is the root and size() the last entry. Others are left
            // out of the answer, as a host may still ask about entries of a longer, older menu.
            if (id < 0 || id > m_entries.size()) continue;
            out.append({id, properties(id, propertyNames)});
        }
        return out;
    }
    QDBusVariant GetProperty(int id, const QString& name) {
        return QDBusVariant(properties(id, {name}).value(name));
    }
    void Event(int id, const QString& eventId, const QDBusVariant&, uint) {
        // Opening and closing count for the root only, and are handled before the click filter
        // below, which returns for them.
        if (id == 0 && (eventId == QLatin1String("opened") || eventId == QLatin1String("closed")))
            m_item.menuShown(eventId == QLatin1String("opened"));
        // The root cannot be clicked, so the lower bound is 1 here and not 0 as in the other
        // methods.
        if (eventId != QLatin1String("clicked") || id < 1 || id > m_entries.size()) return;
        const TrayItem::MenuEntry& entry = m_entries.at(id - 1);
        // The host decides what it lets the user click, so the entry's own state is checked again
        // here.
        if (entry.separator || !entry.enabled) return;
        // Queued, as in SniItemObject::deliver(): the host has its reply before a handler runs,
        // even one that opens a modal dialog. Id 1 is reported as index 0.
        QMetaObject::invokeMethod(
            &m_owner, [owner = &m_owner, index = id - 1] { emit owner->menuTriggered(index); },
            Qt::QueuedConnection);
    }
    // Handles the events in the order sent and returns the ids that do not exist; one bad id does
    // not stop the rest. A click on a separator is no error, as Event() just ignores it.
    QList<int> EventGroup(const MenuEventList& events) {
        QList<int> errors;
        for (const MenuEvent& e : events) {
            if (e.id < 0 || e.id > m_entries.size())
                errors.append(e.id);
            else
                Event(e.id, e.eventId, e.data, e.timestamp);
        }
        return errors;
    }
    // No refresh is needed before showing, because setEntries() announces each change when it
    // happens.
    bool AboutToShow(int) { return false; }
    QList<int> AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors) {
        for (int id : ids)
            if (id < 0 || id > m_entries.size()) idErrors.append(id);
        // The empty list says that no menu needs an update; unknown ids go out separately through
        // idErrors.
        return {};
    }

  signals:
    void ItemsPropertiesUpdated(const MenuItemPropertiesList& updated,
                                const MenuItemPropertyNamesList& removed);
    void LayoutUpdated(uint revision, int parent);
    void ItemActivationRequested(int id, uint timestamp);

  private:
    // Builds the full set for the id and then narrows it to the wanted names. An unknown id gives
    // an empty map.
    QVariantMap properties(int id, const QStringList& wanted) const {
        QVariantMap p;
        if (id == 0) {
            p.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
        } else if (id > 0 && id <= m_entries.size()) {
            const TrayItem::MenuEntry& e = m_entries.at(id - 1);
            if (e.separator) {
                p.insert(QStringLiteral("type"), QStringLiteral("separator"));
            } else {
                // dbusmenu reads "_" as the mnemonic marker: a literal one is doubled.
                QString label = e.label;
                // "save_as" is sent as "save__as" and shown with one underscore.
                label.replace(u'_', QStringLiteral("__"));
                p.insert(QStringLiteral("label"), label);
                p.insert(QStringLiteral("enabled"), e.enabled);
            }
            p.insert(QStringLiteral("visible"), true);
        }
        // An empty list of names asks for all of them. Below, names the entry does not have are
        // left out, such as "label" for a separator.
        if (wanted.isEmpty()) return p;
        QVariantMap filtered;
        for (const QString& key : wanted)
            if (p.contains(key)) filtered.insert(key, p.value(key));
        return filtered;
    }
    MenuLayoutItem node(int id, const QStringList& wanted) const {
        return {id, properties(id, wanted), {}};
    }

    TrayItem& m_owner;
    SniItemObject& m_item;
    QList<TrayItem::MenuEntry> m_entries;
    // Starts at 1, so the first real change of the menu is announced as 2.
    uint m_revision = 1;
};

// ---- the item -----------------------------------------------------------------------------

std::unique_ptr<TrayItem> TrayItem::createDefault() {
    return std::make_unique<SniTrayItem>();
}

namespace {

QDBusConnection openItemConnection() {
    static int instances = 0;
    // connectToBus() returns the existing connection when the name is already in use. The counter
    // gives each item a name, and so a connection and a unique bus name, of its own.
    return QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                         QStringLiteral("tavelko-tray-%1").arg(++instances));
}

} // namespace

SniTrayItem::SniTrayItem() : SniTrayItem(openItemConnection()) {
    // Marks the connection as the item's to close; the destructor leaves a connection given by the
    // caller open.
    m_ownConnection = m_bus.name();
}

// m_item has to be built before m_menu, which takes a reference to it. The order of the members in
// the class decides this, not the order written here, and it also makes the menu go first on
// destruction.
SniTrayItem::SniTrayItem(QDBusConnection bus)
    : m_bus(std::move(bus)), m_item(std::make_unique<SniItemObject>(*this)),
      m_menu(std::make_unique<SniMenuObject>(*this, *m_item)) {
    registerWireTypes();
}

SniTrayItem::~SniTrayItem() {
    // Taken off the bus while the objects still exist, so that no call reaches them during
    // destruction.
    if (m_shown) {
        m_bus.unregisterObject(kItemPath);
        m_bus.unregisterObject(kMenuPath);
    }
    // Being a child it would be deleted anyway, but only after the members are gone. Deleting it
    // here ends its signals to the lambda that calls setHost() and registerWithWatcher().
    delete m_watcher;
    m_bus.disconnect(kWatcher, kWatcherPath, kWatcher,
                     QStringLiteral("StatusNotifierHostRegistered"), this,
                     SLOT(registerWithWatcher()));
    m_bus.disconnect(kXfconf, kXfconfPath, kXfconf, QStringLiteral("PropertyChanged"), this,
                     SLOT(xfconfChanged(QString, QString, QDBusVariant)));
    m_bus.disconnect(kXfconf, kXfconfPath, kXfconf, QStringLiteral("PropertyRemoved"), this,
                     SLOT(xfconfRemoved(QString, QString)));
    // The unique name leaves the bus, and every watcher forgets the item.
    if (!m_ownConnection.isEmpty()) QDBusConnection::disconnectFromBus(m_ownConnection);
}

// Announced without a comparison, unlike the other setters. The new pictures replace those changed
// by nudgeLargest(), so a restyle series still running goes on with the new icon.
void SniTrayItem::setIcon(const QString& themeName, const QIcon& pictures) {
    m_item->m_iconName = themeName;
    m_item->m_pixmaps = toPixmaps(pictures);
    emit m_item->NewIcon();
}

void SniTrayItem::setToolTip(const QString& title) {
    if (m_item->m_toolTip == title) return;
    m_item->m_toolTip = title;
    emit m_item->NewToolTip();
}

void SniTrayItem::setStatus(Status status) {
    const QString name = status == Status::needsAttention ? QStringLiteral("NeedsAttention")
                                                          : QStringLiteral("Active");
    // The comparison is made on the wire name, so statuses that map to the same name cause no
    // signal.
    if (m_item->m_status == name) return;
    m_item->m_status = name;
    emit m_item->NewStatus(name);
}

void SniTrayItem::setMenu(const QList<MenuEntry>& entries) {
    m_menu->setEntries(entries);
}

void SniTrayItem::show() {
    if (m_shown) return;
    // Set before the checks that can fail, so a second show() does nothing even after a failure.
    // registerWithWatcher() also returns early while this is false.
    m_shown = true;
    if (!m_bus.isConnected()) {
        setHost(Host::absent);
        return;
    }
    // Exported before the registration call is sent, since a host may read the properties and the
    // menu as soon as it hears of the item.
    const auto exported = QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                          QDBusConnection::ExportAllProperties;
    if (!m_bus.registerObject(kItemPath, m_item.get(), exported) ||
        !m_bus.registerObject(kMenuPath, m_menu.get(), exported)) {
        setHost(Host::absent);
        return;
    }
    m_watcher =
        new QDBusServiceWatcher(kWatcher, m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    // Covers a restarted watcher too: the new process knows nothing of earlier items, so a new
    // owner means registering again.
    connect(m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& owner) {
                if (owner.isEmpty())
                    setHost(Host::absent);
                else
                    registerWithWatcher();
            });
    // A watcher whose host arrives later (the panel's tray plugin after the panel) says so.
    m_bus.connect(kWatcher, kWatcherPath, kWatcher, QStringLiteral("StatusNotifierHostRegistered"),
                  this, SLOT(registerWithWatcher()));
    // Either signal can change the panel's colours: removing the property brings back its default.
    // Both lead to panelSettingChanged(), which needs the name of the setting and not its value.
    m_bus.connect(kXfconf, kXfconfPath, kXfconf, QStringLiteral("PropertyChanged"), this,
                  SLOT(xfconfChanged(QString, QString, QDBusVariant)));
    m_bus.connect(kXfconf, kXfconfPath, kXfconf, QStringLiteral("PropertyRemoved"), this,
                  SLOT(xfconfRemoved(QString, QString)));

    // The service watcher reports only changes of owner, so a watcher already running has to be
    // asked here.
    registerWithWatcher();
}

void SniTrayItem::xfconfChanged(const QString& channel, const QString& property,
                                const QDBusVariant&) {
    panelSettingChanged(channel, property);
}

void SniTrayItem::xfconfRemoved(const QString& channel, const QString& property) {
    panelSettingChanged(channel, property);
}

void SniTrayItem::panelSettingChanged(const QString& channel, const QString& property) {
    if (!recoloursTray(channel, property)) return;
    // Created on the first relevant change, so on desktops without that setting the timer never
    // exists.
    if (!m_restyle) {
        m_restyle = new QTimer(this);
        m_restyle->setSingleShot(true);
        connect(m_restyle, &QTimer::timeout, this, [this] {
            nudgeLargest(m_item->m_pixmaps);
            emit m_item->NewIcon();
            // The table counts from the change, so each wait is the difference to the step before:
            // 300 ms, then 1200, then 3500. After the third announcement the step is 3 and the
            // single-shot timer is not started again.
            if (++m_restyleStep < int(kRestyleMs.size()))
                m_restyle->start(kRestyleMs[m_restyleStep] - kRestyleMs[m_restyleStep - 1]);
        });
    }
    // A new change during a running series starts it over, because restarting the timer drops the
    // pending shot.
    m_restyleStep = 0;
    m_restyle->start(kRestyleMs[0]);
}

void SniTrayItem::registerWithWatcher() {
    if (!m_shown) return;
    // Each call makes the answers of earlier ones stale. Several can overlap at startup, when
    // show(), a new watcher and a newly registered host all lead here.
    const int attempt = ++m_attempt;
    QDBusMessage call = QDBusMessage::createMethodCall(
        kWatcher, kWatcherPath, kWatcher, QStringLiteral("RegisterStatusNotifierItem"));
    // Passes the unique bus name and no path, so the host looks for the item at the standard path,
    // which is kItemPath.
    call << m_bus.baseService();
    // Asynchronous, so a slow watcher does not block the interface. As a child of the item, the
    // pending call goes away with it.
    auto* pending = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this,
            [this, attempt](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                // If attempt 1 is answered after attempt 2 began, its result is dropped here, even
                // an error, and attempt 2 alone decides the host state.
                if (attempt != m_attempt) return;
                if (w->isError()) {
                    setHost(Host::absent);
                    return;
                }
                // Registered; a watcher without a host shows nothing.
                QDBusMessage get = QDBusMessage::createMethodCall(
                    kWatcher, kWatcherPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                    QStringLiteral("Get"));
                get << kWatcher << QStringLiteral("IsStatusNotifierHostRegistered");
                // The second question carries the same attempt number, and its answer is checked
                // again because a newer registration may have started while it was under way.
                auto* hostCall = new QDBusPendingCallWatcher(m_bus.asyncCall(get), this);
                connect(hostCall, &QDBusPendingCallWatcher::finished, this,
                        [this, attempt](QDBusPendingCallWatcher* h) {
                            h->deleteLater();
                            if (attempt != m_attempt) return;
                            QDBusPendingReply<QDBusVariant> reply = *h;
                            // A watcher that cannot say is taken at its word of registration.
                            const bool host = reply.isError() || reply.value().variant().toBool();
                            setHost(host ? Host::present : Host::absent);
                        });
            });
}

void SniTrayItem::setHost(Host host) {
    // Repeated registrations with the same result stay silent. The state starts as unknown, so the
    // first result is always reported.
    if (host == m_host) return;
    // Stored before the signal, so a handler that calls host() sees the new state.
    m_host = host;
    emit hostChanged(host);
}

#include "SniTrayItem.moc"
