// What a screen reader sees of one application: finds it on the session's accessibility bus
// (AT-SPI) by process id or name and prints its accessible tree as one JSON document, each node
// with its role, name, description, states, interfaces, and where it has them its value, text
// and screen extents. Every D-Bus call is given 2 s, so that a stuck application never hangs
// the caller. It runs as a process of its own because an application answers AT-SPI on its
// main thread; it asks about a whole level of the tree at once, which the application answers
// in one turn of its event loop, however seldom that loop turns.
//
//   tavelko-atspi-dump [--pid PID] [--name APPNAME]
//
// Exit 0 with the JSON on standard output; 2 with a message on standard error when there is no
// accessibility bus or no such application.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <cstdio>
#include <optional>

namespace {

constexpr int timeoutMs = 2000;
// Far more than any real window has; a tree that never ends stops here.
constexpr int maxNodes = 5000;

// AT-SPI's names of its roles (AtspiRole) and state bits (AtspiStateType), in number order: the
// names a screen reader shows. An application's own GetRoleName may say otherwise (Qt calls a
// menu button "button menu"), so the role comes from GetRole.
const QStringList roleNames =
    QStringLiteral(
        "invalid|accelerator label|alert|animation|arrow|calendar|canvas|check box|"
        "check menu item|color chooser|column header|combo box|date editor|desktop icon|"
        "desktop frame|dial|dialog|directory pane|drawing area|file chooser|filler|"
        "focus traversable|font chooser|frame|glass pane|html container|icon|image|"
        "internal frame|label|layered pane|list|list item|menu|menu bar|menu item|option pane|"
        "page tab|page tab list|panel|password text|popup menu|progress bar|push button|"
        "radio button|radio menu item|root pane|row header|scroll bar|scroll pane|separator|"
        "slider|spin button|split pane|status bar|table|table cell|table column header|"
        "table row header|tearoff menu item|terminal|text|toggle button|tool bar|tool tip|tree|"
        "tree table|unknown|viewport|window|extended|header|footer|paragraph|ruler|application|"
        "autocomplete|editbar|embedded|entry|chart|caption|document frame|heading|page|section|"
        "redundant object|form|link|input method window|table row|tree item|document spreadsheet|"
        "document presentation|document text|document web|document email|comment|list box|"
        "grouping|image map|notification|info bar|level bar|title bar|block quote|audio|video|"
        "definition|article|landmark|log|marquee|math|rating|timer|static|math fraction|"
        "math root|subscript|superscript|description list|description term|description value|"
        "footnote|content deletion|content insertion|mark|suggestion|push button menu")
        .split(u'|');
const QStringList stateNames =
    QStringLiteral(
        "invalid|active|armed|busy|checked|collapsed|defunct|editable|enabled|expandable|"
        "expanded|focusable|focused|has-tooltip|horizontal|iconified|modal|multi-line|"
        "multiselectable|opaque|pressed|resizable|selectable|selected|sensitive|showing|"
        "single-line|stale|transient|vertical|visible|manages-descendants|indeterminate|required|"
        "truncated|animated|invalid-entry|supports-autocompletion|selectable-text|is-default|"
        "visited|checkable|has-popup|read-only")
        .split(u'|');

struct Ref {
    QString service;
    QString path;
};

// The accessibility bus, once main() has connected to it.
std::optional<QDBusConnection> bus;

const QString atspi = QStringLiteral("org.a11y.atspi.");
const QString accessible = atspi + QStringLiteral("Accessible");

// Sends a call (on the accessibility bus unless told otherwise); answer() waits for its reply.
QDBusPendingCall ask(const Ref& r, const QString& iface, const QString& method,
                     const QList<QVariant>& args = {}, const QDBusConnection& on = *bus) {
    QDBusMessage m = QDBusMessage::createMethodCall(r.service, r.path, iface, method);
    m.setArguments(args);
    return on.asyncCall(m, timeoutMs);
}

// A property, through org.freedesktop.DBus.Properties.Get.
QDBusPendingCall askProperty(const Ref& r, const QString& iface, const QString& name) {
    return ask(r, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
               {iface, name});
}

// The first value of the answer (a property unwrapped from its variant); invalid after an error
// or the timeout.
QVariant answer(QDBusPendingCall call) {
    call.waitForFinished();
    const QDBusMessage reply = call.reply();
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    const QVariant v = reply.arguments().first();
    return v.canConvert<QDBusVariant>() ? v.value<QDBusVariant>().variant() : v;
}

// An a(so) answer: references to accessible objects.
QList<Ref> refs(const QVariant& v) {
    QList<Ref> out;
    if (!v.canConvert<QDBusArgument>()) return out;
    const QDBusArgument arg = v.value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
        Ref r;
        QDBusObjectPath p;
        arg.beginStructure();
        arg >> r.service >> p;
        arg.endStructure();
        r.path = p.path();
        out.append(r);
    }
    arg.endArray();
    return out;
}

// An au answer: the set state bits, by name.
QJsonArray states(const QVariant& v) {
    QJsonArray out;
    if (!v.canConvert<QDBusArgument>()) return out;
    QList<uint> words;
    v.value<QDBusArgument>() >> words;
    for (int i = 0; i < words.size() * 32; ++i)
        if (words[i / 32] & (1u << (i % 32)))
            out.append(stateNames.value(i, QStringLiteral("state-%1").arg(i)));
    return out;
}

// An (iiii) answer: x, y, width, height.
QJsonArray extents(const QVariant& v) {
    if (!v.canConvert<QDBusArgument>()) return {};
    const QDBusArgument arg = v.value<QDBusArgument>();
    int x = 0, y = 0, w = 0, h = 0;
    arg.beginStructure();
    arg >> x >> y >> w >> h;
    arg.endStructure();
    return {x, y, w, h};
}

struct Node {
    Ref ref;
    QJsonObject o;
    QList<qsizetype> children; // indexes into the list of all nodes
};

QJsonObject tree(const QList<Node>& nodes, qsizetype at) {
    QJsonObject o = nodes[at].o;
    QJsonArray children;
    for (qsizetype c : nodes[at].children)
        children.append(tree(nodes, c));
    o[QStringLiteral("children")] = children;
    return o;
}

// The application's tree, level by level: first what every object of a level is, then what
// its interfaces say. An object already seen (a child that names an ancestor) is not walked
// again.
QJsonObject walk(const Ref& app) {
    QList<Node> nodes{{app, {}, {}}};
    QSet<QString> seen{app.service + app.path};
    QList<qsizetype> level{0};
    while (!level.isEmpty()) {
        QList<QList<QDBusPendingCall>> asked;
        for (qsizetype i : level) {
            const Ref& r = nodes[i].ref;
            asked.append({ask(r, accessible, QStringLiteral("GetRole")),
                          ask(r, accessible, QStringLiteral("GetRoleName")),
                          askProperty(r, accessible, QStringLiteral("Name")),
                          askProperty(r, accessible, QStringLiteral("Description")),
                          ask(r, accessible, QStringLiteral("GetState")),
                          ask(r, accessible, QStringLiteral("GetInterfaces")),
                          ask(r, accessible, QStringLiteral("GetChildren"))});
        }
        QList<qsizetype> next;
        for (qsizetype k = 0; k < level.size(); ++k) {
            const QList<QDBusPendingCall>& a = asked[k];
            QJsonObject& o = nodes[level[k]].o;
            o[QStringLiteral("path")] = nodes[level[k]].ref.path;
            const QVariant role = answer(a[0]);
            o[QStringLiteral("role")] =
                role.isValid() ? roleNames.value(role.toInt(), QStringLiteral("unknown"))
                               : QString();
            o[QStringLiteral("roleName")] = answer(a[1]).toString();
            o[QStringLiteral("name")] = answer(a[2]).toString();
            o[QStringLiteral("description")] = answer(a[3]).toString();
            o[QStringLiteral("states")] = states(answer(a[4]));
            o[QStringLiteral("interfaces")] =
                QJsonArray::fromStringList(answer(a[5]).toStringList());
            for (const Ref& c : refs(answer(a[6]))) {
                if (c.path == QLatin1String("/org/a11y/atspi/null") ||
                    seen.contains(c.service + c.path) || nodes.size() >= maxNodes)
                    continue;
                seen.insert(c.service + c.path);
                nodes[level[k]].children.append(nodes.size());
                next.append(nodes.size());
                nodes.append({c, {}, {}});
            }
        }
        // What the interfaces say, for the objects that have them.
        QList<QList<std::pair<QString, QDBusPendingCall>>> more;
        for (qsizetype i : level) {
            const Ref& r = nodes[i].ref;
            const QJsonArray ifaces = nodes[i].o.value(QStringLiteral("interfaces")).toArray();
            QList<std::pair<QString, QDBusPendingCall>> m;
            if (ifaces.contains(atspi + QStringLiteral("Value")))
                m.append({QStringLiteral("value"), askProperty(r, atspi + QStringLiteral("Value"),
                                                               QStringLiteral("CurrentValue"))});
            if (ifaces.contains(atspi + QStringLiteral("Text")))
                m.append({QStringLiteral("text"), ask(r, atspi + QStringLiteral("Text"),
                                                      QStringLiteral("GetText"), {0, -1})});
            if (ifaces.contains(atspi + QStringLiteral("Component")))
                m.append({QStringLiteral("extents"), ask(r, atspi + QStringLiteral("Component"),
                                                         QStringLiteral("GetExtents"), {0u})});
            more.append(m);
        }
        for (qsizetype k = 0; k < level.size(); ++k)
            for (const auto& [field, call] : more[k]) {
                const QVariant v = answer(call);
                nodes[level[k]].o[field] = field == QLatin1String("extents")
                                               ? QJsonValue(extents(v))
                                               : QJsonValue::fromVariant(v);
            }
        level = next;
    }
    return tree(nodes, 0);
}

int fail(const QString& message) {
    std::fprintf(stderr, "tavelko-atspi-dump: %s\n", qPrintable(message));
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    std::optional<qint64> pid;
    QString name;
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--pid")) pid = args[i + 1].toLongLong();
        if (args[i] == QLatin1String("--name")) name = args[i + 1];
    }
    if (!pid && name.isEmpty())
        return fail(QStringLiteral("usage: tavelko-atspi-dump [--pid PID] [--name APPNAME]"));

    // The session bus names the accessibility bus (its launcher starts on this first call).
    const QString address =
        answer(ask({QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus")},
                   QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress"), {},
                   QDBusConnection::sessionBus()))
            .toString();
    if (address.isEmpty()) return fail(QStringLiteral("no accessibility bus on the session bus"));
    bus = QDBusConnection::connectToBus(address, QStringLiteral("a11y"));
    if (!bus->isConnected())
        return fail(QStringLiteral("cannot connect to the accessibility bus at ") + address);

    // The registry's children are the applications, each the root of its own tree.
    const QVariant apps = answer(ask({QStringLiteral("org.a11y.atspi.Registry"),
                                      QStringLiteral("/org/a11y/atspi/accessible/root")},
                                     accessible, QStringLiteral("GetChildren")));
    if (!apps.isValid()) return fail(QStringLiteral("the registry does not answer"));
    QStringList others;
    for (const Ref& a : refs(apps)) {
        const qint64 appPid = answer(ask({QStringLiteral("org.freedesktop.DBus"),
                                          QStringLiteral("/org/freedesktop/DBus")},
                                         QStringLiteral("org.freedesktop.DBus"),
                                         QStringLiteral("GetConnectionUnixProcessID"), {a.service}))
                                  .toLongLong();
        const QString appName =
            answer(askProperty(a, accessible, QStringLiteral("Name"))).toString();
        if ((pid && appPid != *pid) || (!name.isEmpty() && appName != name)) {
            others << QStringLiteral("%1 (pid %2)").arg(appName).arg(appPid);
            continue;
        }
        std::fputs(QJsonDocument(walk(a)).toJson().constData(), stdout);
        return 0;
    }
    return fail(QStringLiteral("no such application; there are: ") +
                (others.isEmpty() ? QStringLiteral("none") : others.join(QStringLiteral(", "))));
}
