// A minimal StatusNotifierItem watcher and host for the private test session. It owns
// org.kde.StatusNotifierWatcher (with a host registered, so applications use the protocol),
// reads every registered item's icon, tooltip, status and menu, and appends them to the log
// file as one JSON object per line whenever one of them changes (with "op": "registered" when
// an item registers). Tests act on the item through the extra interface app.tavelko.TestTray as
// a tray host does: Activate(x, y) and SecondaryActivate(x, y) for clicks, ClickMenu(id) for
// a menu entry.
#include <QColor>
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <cstdio>

namespace {

const QString kItem = QStringLiteral("org.kde.StatusNotifierItem");
const QString kProps = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kMenu = QStringLiteral("com.canonical.dbusmenu");

// Peels every D-Bus variant layer, so a value wrapped twice comes out the same as one wrapped
// once. Anything else, including the invalid QVariant of a property the item does not have, is
// returned unchanged.
QVariant unwrap(QVariant v) {
    while (v.userType() == qMetaTypeId<QDBusVariant>())
        v = v.value<QDBusVariant>().variant();
    return v;
}

// The average colour of the opaque pixels of the largest a(iiay) pixmap, and its size.
QJsonObject pixmapSummary(const QVariant& value) {
    QJsonObject out;
    const QVariant v = unwrap(value);
    // A composite D-Bus value stays an undecoded QDBusArgument until it is streamed out. A missing
    // property is not one, so it gives an empty object and not an error.
    if (v.userType() != qMetaTypeId<QDBusArgument>()) return out;
    const QDBusArgument arg = v.value<QDBusArgument>();
    int bestW = 0, bestH = 0;
    QByteArray best;
    // Extraction moves a cursor, so the begin and end calls and the reads must follow the
    // signature a(iiay) exactly, and each element is read in full even when it is not chosen.
    arg.beginArray();
    while (!arg.atEnd()) {
        int w = 0, h = 0;
        QByteArray data;
        arg.beginStructure();
        arg >> w >> h >> data;
        arg.endStructure();
        // Requires four bytes for each pixel, because the loop below indexes the buffer by width
        // and height: 22 by 22 needs at least 1936 bytes. The strict comparison keeps the first of
        // two equally large pixmaps.
        if (w * h > bestW * bestH && data.size() >= w * h * 4) bestW = w, bestH = h, best = data;
    }
    arg.endArray();
    if (!bestW) return out;
    // 64-bit sums, since a channel adds up to 255 for each pixel and would pass the int range at
    // about 8.4 million pixels.
    qint64 r = 0, g = 0, b = 0, n = 0;
    for (int i = 0; i < bestW * bestH; ++i) {
        // ARGB32 in network byte order.
        const auto* p = reinterpret_cast<const uchar*>(best.constData()) + i * 4;
        // The bytes are alpha, red, green, blue. Skipping pixels with alpha below 250 keeps
        // translucent edges from pulling the average away from the fill colour.
        if (p[0] < 250) continue;
        r += p[1], g += p[2], b += p[3], ++n;
    }
    out[QStringLiteral("width")] = bestW;
    out[QStringLiteral("height")] = bestH;
    // With no opaque pixel the key is left out, which also avoids dividing by zero. The division
    // truncates: red values 255 and 0 average to 127, written as 7f in the #rrggbb name.
    if (n) out[QStringLiteral("color")] = QColor(int(r / n), int(g / n), int(b / n)).name();
    return out;
}

// The labels of a dbusmenu layout (ia{sv}av), depth first.
void menuLabels(const QDBusArgument& arg, QJsonArray& out) {
    int id = 0;
    QVariantMap props;
    arg.beginStructure();
    arg >> id >> props;
    // Nodes without a label, as separators and the root usually are, add no entry, but their
    // children are still visited below.
    if (props.contains(QStringLiteral("label"))) {
        QJsonObject item;
        item[QStringLiteral("id")] = id;
        item[QStringLiteral("label")] = props.value(QStringLiteral("label")).toString();
        // dbusmenu leaves out properties that have their default value, so an absent "enabled"
        // means true.
        item[QStringLiteral("enabled")] = props.value(QStringLiteral("enabled"), true).toBool();
        out.append(item);
    }
    arg.beginArray();
    while (!arg.atEnd()) {
        // Each child is a variant around another structure of the same shape, so it has to be
        // taken out of the variant before the recursion.
        QDBusVariant child;
        arg >> child;
        menuLabels(child.variant().value<QDBusArgument>(), out);
    }
    arg.endArray();
    arg.endStructure();
}

// Keeps the list of registered items and follows the latest one. Registration and the item's
// change signals all lead to read(), which fetches the state asynchronously and ends in write().
// The public service, path and menuPath are shared with TestControl, which sends its calls to
// them.
class Watcher final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
  public:
    explicit Watcher(QString log) : m_log(std::move(log)) {}

    QStringList items() const { return m_items; }
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }

    // The one item tests act on: the last registered, and its menu.
    QString service, path, menuPath;

  public slots:
    // QtDBus fills in the trailing QDBusMessage itself; it is not part of the D-Bus signature, and
    // it is how the slot learns the sender. An argument "/Foo" from :1.42 gives service :1.42 and
    // path /Foo, while a bus name is kept and gets the default path.
    void RegisterStatusNotifierItem(const QString& serviceOrPath, const QDBusMessage& message) {
        // Items give their bus name, or only their object path on the sender's connection.
        service = serviceOrPath.startsWith(u'/') ? message.service() : serviceOrPath;
        path =
            serviceOrPath.startsWith(u'/') ? serviceOrPath : QStringLiteral("/StatusNotifierItem");
        const QString id = service + path;
        // A repeated registration is not listed twice, but it is still logged and announced.
        if (!m_items.contains(id)) m_items.append(id);
        write({{QStringLiteral("op"), QStringLiteral("registered")},
               {QStringLiteral("item"), id},
               {QStringLiteral("sender"), message.service()}});
        emit StatusNotifierItemRegistered(id);
        auto bus = QDBusConnection::sessionBus();
        // itemChanged() takes no parameters, so one slot serves signals with and without
        // arguments; the new values come from reading the properties again.
        for (const char* signal :
             {"NewIcon", "NewToolTip", "NewStatus", "NewTitle", "NewAttentionIcon"})
            bus.connect(service, path, kItem, QLatin1String(signal), this, SLOT(itemChanged()));
        // Logs the initial state without waiting for a first change signal.
        read();
    }
    void RegisterStatusNotifierHost(const QString&) {}

  signals:
    void StatusNotifierItemRegistered(const QString& item);
    void StatusNotifierItemUnregistered(const QString& item);
    void StatusNotifierHostRegistered();

  private slots:
    void itemChanged() { read(); }
    void menuChanged() { read(); }

  private:
    // Fetches the properties, then the menu layout if there is one, and writes a single entry at
    // the end. The calls do not block, so the registration slot can return first: an item waiting
    // for its registration reply could not answer GetAll before that. Each call leads to its own
    // entry, even if the values are the same as before.
    void read() {
        QDBusMessage call =
            QDBusMessage::createMethodCall(service, path, kProps, QStringLiteral("GetAll"));
        call << kItem;
        auto* pending =
            new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
        connect(
            pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
                // The watcher is still emitting finished here, so its deletion is left to the
                // event loop.
                w->deleteLater();
                const QDBusMessage reply = w->reply();
                if (reply.type() != QDBusMessage::ReplyMessage) return;
                const QVariantMap props = qdbus_cast<QVariantMap>(reply.arguments().value(0));
                QJsonObject entry;
                entry[QStringLiteral("op")] = QStringLiteral("item");
                entry[QStringLiteral("id")] = unwrap(props.value(QStringLiteral("Id"))).toString();
                entry[QStringLiteral("status")] =
                    unwrap(props.value(QStringLiteral("Status"))).toString();
                entry[QStringLiteral("icon_name")] =
                    unwrap(props.value(QStringLiteral("IconName"))).toString();
                entry[QStringLiteral("icon")] =
                    pixmapSummary(props.value(QStringLiteral("IconPixmap")));
                const QVariant tip = unwrap(props.value(QStringLiteral("ToolTip")));
                if (tip.userType() == qMetaTypeId<QDBusArgument>()) {
                    const QDBusArgument arg = tip.value<QDBusArgument>();
                    QString iconName, title, text;
                    arg.beginStructure();
                    arg >> iconName;
                    // The tooltip is (sa(iiay)ss). Its pixmaps are discarded, but they must be
                    // read to reach the title and text behind them.
                    arg.beginArray();
                    while (!arg.atEnd()) {
                        int w, h;
                        QByteArray data;
                        arg.beginStructure();
                        arg >> w >> h >> data;
                        arg.endStructure();
                    }
                    arg.endArray();
                    arg >> title >> text;
                    arg.endStructure();
                    entry[QStringLiteral("tooltip_title")] = title;
                    entry[QStringLiteral("tooltip_text")] = text;
                }
                const QString menuPath =
                    unwrap(props.value(QStringLiteral("Menu"))).value<QDBusObjectPath>().path();
                // Without a menu the entry is written at once and has no "menu" key; a failed
                // GetLayout gives an empty array instead.
                if (menuPath.isEmpty() || menuPath == QLatin1String("/")) {
                    write(entry);
                    return;
                }
                // read() runs after every signal, so the menu signals are connected only when the
                // path differs from the stored one. Storing it also enables ClickMenu and
                // MenuShown, which return false until then.
                if (this->menuPath != menuPath) {
                    this->menuPath = menuPath;
                    auto bus = QDBusConnection::sessionBus();
                    bus.connect(service, menuPath, kMenu, QStringLiteral("LayoutUpdated"), this,
                                SLOT(menuChanged()));
                    bus.connect(service, menuPath, kMenu, QStringLiteral("ItemsPropertiesUpdated"),
                                this, SLOT(menuChanged()));
                }
                QDBusMessage layout = QDBusMessage::createMethodCall(service, menuPath, kMenu,
                                                                     QStringLiteral("GetLayout"));
                // Parent 0 is the root, depth -1 asks for the whole tree, and an empty name list
                // asks for all properties.
                layout << 0 << -1 << QStringList{};
                auto* menu = new QDBusPendingCallWatcher(
                    QDBusConnection::sessionBus().asyncCall(layout), this);
                // The entry is captured by copy because the outer handler has returned when this
                // reply arrives; mutable lets the copy take the menu.
                connect(menu, &QDBusPendingCallWatcher::finished, this,
                        [this, entry](QDBusPendingCallWatcher* m) mutable {
                            m->deleteLater();
                            const QDBusMessage r = m->reply();
                            QJsonArray labels;
                            // The reply holds the layout revision first and the root node second.
                            if (r.type() == QDBusMessage::ReplyMessage && r.arguments().size() >= 2)
                                menuLabels(r.arguments().at(1).value<QDBusArgument>(), labels);
                            entry[QStringLiteral("menu")] = labels;
                            write(entry);
                        });
            });
    }

    // Opens and closes the file for each entry, so a line is flushed before the function returns
    // and a test can read it at once. Compact JSON has no line breaks, which keeps one object on
    // each line.
    void write(const QJsonObject& entry) {
        QFile file(m_log);
        if (file.open(QIODevice::Append))
            file.write(QJsonDocument(entry).toJson(QJsonDocument::Compact) + '\n');
    }

    QString m_log;
    QStringList m_items;
};

// Plays the user's part by forwarding calls to the item that Watcher follows. The bool results say
// only that a target was known: the calls are sent without waiting, and a refusal by the item is
// not reported.
class TestControl final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "app.tavelko.TestTray")
  public:
    explicit TestControl(Watcher* watcher) : m_watcher(watcher) {}

  public slots:
    // Clicks the item as a host does: Activate(x, y) on the item.
    bool Activate(int x, int y) { return click(QStringLiteral("Activate"), x, y); }
    bool SecondaryActivate(int x, int y) {
        return click(QStringLiteral("SecondaryActivate"), x, y);
    }
    // Chooses a menu entry as a host does: the dbusmenu "clicked" event.
    bool ClickMenu(int id) {
        if (m_watcher->service.isEmpty() || m_watcher->menuPath.isEmpty()) return false;
        QDBusMessage call = QDBusMessage::createMethodCall(m_watcher->service, m_watcher->menuPath,
                                                           kMenu, QStringLiteral("Event"));
        // The arguments must marshal as isvu: the QDBusVariant wrapper makes the data a variant,
        // and 0u makes the timestamp unsigned. The id is one of those logged under "menu".
        call << id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0u;
        QDBusConnection::sessionBus().asyncCall(call);
        return true;
    }

    // Opens (true) or closes the item's menu as a host that shows it does: the dbusmenu
    // "opened" and "closed" events of its root.
    bool MenuShown(bool open) {
        if (m_watcher->service.isEmpty() || m_watcher->menuPath.isEmpty()) return false;
        QDBusMessage call = QDBusMessage::createMethodCall(m_watcher->service, m_watcher->menuPath,
                                                           kMenu, QStringLiteral("Event"));
        call << 0 << (open ? QStringLiteral("opened") : QStringLiteral("closed"))
             << QVariant::fromValue(QDBusVariant(0)) << 0u;
        QDBusConnection::sessionBus().asyncCall(call);
        return true;
    }

  private:
    bool click(const QString& method, int x, int y) {
        if (m_watcher->service.isEmpty()) return false;
        QDBusMessage call =
            QDBusMessage::createMethodCall(m_watcher->service, m_watcher->path, kItem, method);
        call << x << y;
        QDBusConnection::sessionBus().asyncCall(call);
        return true;
    }

    // Not owned; main declares the watcher first, so it is destroyed after this object.
    Watcher* m_watcher;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: tavelko-test-snwatcher LOGFILE\n");
        return 64;
    }
    Watcher watcher(QString::fromLocal8Bit(argv[1]));
    TestControl control(&watcher);
    auto bus = QDBusConnection::sessionBus();
    // The objects are registered before the name is claimed, so an application that sees the name
    // appear can call them right away. If any step fails, the short-circuit stops there and the
    // process exits with 1.
    if (!bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                                QDBusConnection::ExportAllProperties) ||
        !bus.registerObject(QStringLiteral("/TestTray"), &control,
                            QDBusConnection::ExportAllSlots) ||
        !bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"))) {
        std::fprintf(stderr, "tavelko-test-snwatcher: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    return app.exec();
}

#include "main.moc"
