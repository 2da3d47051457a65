// The tray icon as our own StatusNotifierItem on the private session bus, seen by the watcher
// and host of scripts/testenv (tools/snwatcher): registration, the icon by name or drawn, the
// tooltip, the menu, and the point of a click reaching the application. Without a watcher on
// the bus, Qt's tray icon stands in until one appears.
#include "app/AppState.h"
#include "app/AppStateStage.h"
#include "audio/Recorder.h"
#include "platform/linux/SniTrayItem.h"
#include "support/AppRig.h"
#include "ui/Brand.h"
#include "ui/MenuIcon.h"
#include "ui/Panel.h"
#include "update/Updater.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStyleHints>
#include <QSystemTrayIcon>
#include <QtTest>

namespace {

QList<QJsonObject> logEntries(const QString& log, const QString& op) {
    QFile file(log);
    QList<QJsonObject> out;
    if (!file.open(QIODevice::ReadOnly)) return out;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.value(QStringLiteral("op")).toString() == op) out.append(o);
    }
    return out;
}

// The item as the host saw it last.
QJsonObject lastItem(const QString& log = qEnvironmentVariable("TAVELKO_TRAY_LOG")) {
    const QList<QJsonObject> items = logEntries(log, QStringLiteral("item"));
    return items.isEmpty() ? QJsonObject() : items.last();
}

QStringList menuLabels(const QJsonObject& item) {
    QStringList out;
    for (const QJsonValue& v : item.value(QStringLiteral("menu")).toArray()) {
        const QString label = v.toObject().value(QStringLiteral("label")).toString();
        if (!label.isEmpty()) out << label;
    }
    return out;
}

int menuId(const QJsonObject& item, const QString& label) {
    for (const QJsonValue& v : item.value(QStringLiteral("menu")).toArray())
        if (v.toObject().value(QStringLiteral("label")).toString() == label)
            return v.toObject().value(QStringLiteral("id")).toInt();
    return -1;
}

QString iconColor(const QJsonObject& item) {
    return item.value(QStringLiteral("icon")).toObject().value(QStringLiteral("color")).toString();
}

// Acts on the item through the test host, as a tray host does on a click.
void host(const QString& method, const QVariantList& args) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("/TestTray"),
        QStringLiteral("app.tavelko.TestTray"), method);
    call.setArguments(args);
    QDBusConnection::sessionBus().asyncCall(call);
}

// The application's state, panel and icon, with an account.
struct TrayFixture {
    AppRig app;
    AppState& state = *app.state;
    Updater updater;
    Panel panel{state, updater};
    TrayFixture() { AppStateStage::setToken(state, QStringLiteral("token")); }
};

} // namespace

class TestTray final : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase() {
        if (QGuiApplication::platformName() != QLatin1String("xcb") ||
            qEnvironmentVariableIsEmpty("TAVELKO_TRAY_LOG"))
            QSKIP("needs the X display and the tray watcher of scripts/testenv");
        pinLanguage(false);
    }

    void itemIconMenuAndClicks_data() {
        QTest::addColumn<bool>("themed");
        QTest::newRow("icon theme has tavelko-symbolic") << true;
        QTest::newRow("no theme icon: drawn in symbolic grey") << false;
    }
    void itemIconMenuAndClicks() {
        QFETCH(bool, themed);
        const QStringList paths = QIcon::themeSearchPaths();
        QTemporaryDir empty;
        if (!themed) QIcon::setThemeSearchPaths({empty.path()});
        const auto restore = qScopeGuard([&] { QIcon::setThemeSearchPaths(paths); });
        QCOMPARE(MenuIcon::idleIconName().isEmpty(), !themed);

        QFile::resize(qEnvironmentVariable("TAVELKO_TRAY_LOG"), 0);
        TrayFixture f;
        MenuIcon icon(f.state, f.panel);
        QSignalSpy activations(&icon, &MenuIcon::activated);

        QTRY_COMPARE_WITH_TIMEOUT(icon.trayItem().host(), TrayItem::Host::present, 10000);
        QVERIFY(!icon.fallbackIcon());
        QTRY_COMPARE(menuLabels(lastItem()),
                     (QStringList{QStringLiteral("Open panel"), QStringLiteral("Start recording"),
                                  QStringLiteral("Quit")}));
        QCOMPARE(logEntries(qEnvironmentVariable("TAVELKO_TRAY_LOG"), QStringLiteral("registered"))
                     .size(),
                 1);
        QJsonObject item = lastItem();
        QCOMPARE(item.value(QStringLiteral("id")).toString(), QStringLiteral("tavelko"));
        QCOMPARE(item.value(QStringLiteral("status")).toString(), QStringLiteral("Active"));
        QCOMPARE(item.value(QStringLiteral("tooltip_title")).toString(), QStringLiteral("Tavelko"));
        // Idle: the host finds the symbolic icon by name and recolours it; the pictures beside
        // it, and the drawn mark where the theme lacks it, are the symbolic grey, never the
        // text colour that vanishes on a dark bar.
        QCOMPARE(item.value(QStringLiteral("icon_name")).toString(),
                 themed ? QStringLiteral("tavelko-symbolic") : QString());
        QCOMPARE(iconColor(item), MenuIcon::symbolicGrey().name());

        // A click: the host's point reaches the application and the panel drops down.
        QVERIFY(!f.panel.isVisible());
        host(QStringLiteral("Activate"), {1180, 12});
        // A host that reports both clicks of a double click: one activation.
        host(QStringLiteral("Activate"), {1180, 12});
        QTRY_COMPARE(activations.size(), 1);
        QCOMPARE(activations.at(0).at(0).value<std::optional<QPoint>>(),
                 std::optional<QPoint>(QPoint(1180, 12)));
        QTRY_VERIFY(f.panel.isVisible());
        QTest::qWait(100);
        QCOMPARE(activations.size(), 1);
        QVERIFY(f.panel.isVisible());
        QVERIFY(f.panel.isDropDown());
        QVERIFY(!f.panel.windowFlags().testFlag(Qt::Popup));
        // No tooltip over the open panel's header while the pointer rests on the icon.
        QTRY_COMPARE(lastItem().value(QStringLiteral("tooltip_title")).toString(), QString());
        f.panel.hide();
        QTRY_COMPARE(lastItem().value(QStringLiteral("tooltip_title")).toString(),
                     QStringLiteral("Tavelko"));
        // A host without a point sends (0, 0): no point, rather than the screen's corner.
        QTest::qWait(300); // past the guard against reopening on the click that closed it
        host(QStringLiteral("Activate"), {0, 0});
        QTRY_COMPARE(activations.size(), 2);
        QCOMPARE(activations.at(1).at(0).value<std::optional<QPoint>>(), std::nullopt);
        QTRY_VERIFY(f.panel.isVisible());
        f.panel.hide();
        // "Open panel" in the host's menu carries no point either.
        QTest::qWait(300);
        host(QStringLiteral("ClickMenu"), {menuId(item, QStringLiteral("Open panel"))});
        QTRY_COMPARE(activations.size(), 3);
        QCOMPARE(activations.at(2).at(0).value<std::optional<QPoint>>(), std::nullopt);
        QTRY_VERIFY(f.panel.isVisible());
        f.panel.hide();
        // A host that activates the item after the click on the icon that closed its menu
        // (GNOME's AppIndicator extension, on an item's first use): that click only closes it.
        const int doubleClick = QGuiApplication::styleHints()->mouseDoubleClickInterval();
        QTest::qWait(300);
        host(QStringLiteral("MenuShown"), {true});
        QTest::qWait(doubleClick + 50); // the user looked at the menu
        host(QStringLiteral("MenuShown"), {false});
        host(QStringLiteral("Activate"), {1180, 12});
        QTest::qWait(100);
        QCOMPARE(activations.size(), 3);
        QVERIFY(!f.panel.isVisible());
        // A double click: its first click opened the menu, its second closes it and activates.
        QTest::qWait(500);
        host(QStringLiteral("MenuShown"), {true});
        host(QStringLiteral("MenuShown"), {false});
        host(QStringLiteral("Activate"), {1180, 12});
        QTRY_COMPARE(activations.size(), 4);
        QTRY_VERIFY(f.panel.isVisible());
        f.panel.hide();

        // Recording: the red mark and no theme name, the elapsed time, "Stop and upload".
        auto recorder = std::make_shared<Recorder>();
        AppStateStage::setRecorder(f.state, recorder);
        AppStateStage::setElapsed(f.state, 65.4);
        QTRY_COMPARE(iconColor(lastItem()), Mark::red().name());
        QCOMPARE(lastItem().value(QStringLiteral("icon_name")).toString(), QString());
        QTRY_COMPARE(lastItem().value(QStringLiteral("tooltip_title")).toString(),
                     QStringLiteral("Tavelko · Recording 01:05"));
        QTRY_VERIFY(menuLabels(lastItem()).contains(QStringLiteral("Stop and upload")));
        AppStateStage::setElapsed(f.state, 3725);
        QTRY_COMPARE(lastItem().value(QStringLiteral("tooltip_title")).toString(),
                     QStringLiteral("Tavelko · Recording 1:02:05"));
        f.state.discardRecording();
        QTRY_COMPARE(iconColor(lastItem()), MenuIcon::symbolicGrey().name());
        QCOMPARE(activations.size(), 4);
    }

    // A menu entry that is disabled in our menu does nothing when a host sends its click
    // anyway; "Start recording" without an account is one.
    void disabledMenuEntryIgnored() {
        QFile::resize(qEnvironmentVariable("TAVELKO_TRAY_LOG"), 0);
        TrayFixture f;
        AppStateStage::setToken(f.state, std::nullopt);
        MenuIcon icon(f.state, f.panel);
        QTRY_VERIFY(menuLabels(lastItem()).contains(QStringLiteral("Start recording")));
        const QJsonObject item = lastItem();
        const int start = menuId(item, QStringLiteral("Start recording"));
        for (const QJsonValue& v : item.value(QStringLiteral("menu")).toArray())
            if (v.toObject().value(QStringLiteral("id")).toInt() == start)
                QCOMPARE(v.toObject().value(QStringLiteral("enabled")).toBool(), false);
        host(QStringLiteral("ClickMenu"), {start});
        QTest::qWait(200);
        QVERIFY(!f.state.recorder());
    }

    // On a bus without a watcher (an XEmbed-only desktop) Qt's tray icon stands in; a watcher
    // that arrives later (the panel started after us) takes our item and the stand-in goes.
    void fallbackUntilAWatcherAppears() {
        QProcess bus;
        bus.start(QStringLiteral("dbus-daemon"),
                  {QStringLiteral("--session"), QStringLiteral("--nofork"),
                   QStringLiteral("--print-address")});
        QVERIFY(bus.waitForReadyRead(5000));
        const QString address = QString::fromUtf8(bus.readLine()).trimmed();
        const auto stopBus = qScopeGuard([&] {
            bus.terminate();
            bus.waitForFinished(3000);
        });
        QDBusConnection connection =
            QDBusConnection::connectToBus(address, QStringLiteral("tray-fallback"));
        const auto disconnect = qScopeGuard(
            [] { QDBusConnection::disconnectFromBus(QStringLiteral("tray-fallback")); });
        QVERIFY(connection.isConnected());

        TrayFixture f;
        MenuIcon icon(f.state, f.panel, std::make_unique<SniTrayItem>(connection));
        QTRY_COMPARE(icon.trayItem().host(), TrayItem::Host::absent);
        QVERIFY(icon.fallbackIcon());
        QCOMPARE(icon.fallbackIcon()->toolTip(), QStringLiteral("Tavelko"));
        QCOMPARE(icon.fallbackIcon()->contextMenu(), &icon.menu());

        QTemporaryDir dir;
        const QString log = dir.filePath(QStringLiteral("tray.jsonl"));
        QProcess watcher;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
        watcher.setProcessEnvironment(env);
        watcher.start(binPath("tavelko-test-snwatcher"), {log});
        const auto stopWatcher = qScopeGuard([&] {
            watcher.terminate();
            watcher.waitForFinished(3000);
        });
        QTRY_COMPARE_WITH_TIMEOUT(icon.trayItem().host(), TrayItem::Host::present, 10000);
        QVERIFY(!icon.fallbackIcon());
        QTRY_COMPARE(menuLabels(lastItem(log)).size(), 3);
    }
};

int main(int argc, char** argv) {
    useTestX11Display();
    // The symbolic icon in this program's data folder, where Qt's icon theme looks for it.
    const QString apps = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                         QStringLiteral("/icons/hicolor/symbolic/apps");
    QDir().mkpath(apps);
    QFile::copy(QStringLiteral(TAVELKO_SOURCE_DIR "/src/ui/icons/tavelko-symbolic.svg"),
                apps + QStringLiteral("/tavelko-symbolic.svg"));
    QApplication app(argc, argv);
    TestTray test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_tray.moc"
