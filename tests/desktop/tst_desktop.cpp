// The application on a real desktop session (scripts/testenv --xfce, --sway or --gnome; one
// ctest test per session, label "desktop"): the session's own tray host takes our item by its
// theme icon name, and a click on the icon the host drew reaches the application with the
// click's point. Geometry comes from the compositor; screenshots go to the artefacts.
#include "DesktopApp.h"
#include "Session.h"

#include "app/AppState.h"
#include "app/AppStateStage.h"
#include "support/Fakes.h"
#include "ui/Contrast.h"
#include "ui/MenuIcon.h"
#include "ui/Panel.h"
#include "update/Updater.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");

// A property as a host reads it: Get over the bus, from service at path. The item may be on
// another connection of this process, served by this thread: the answer is awaited in the event
// loop.
QVariant busProperty(const QString& service, const QString& path, const QString& interface,
                     const QString& name) {
    QDBusMessage get = QDBusMessage::createMethodCall(
        service, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << interface << name;
    QDBusPendingCallWatcher call(QDBusConnection::sessionBus().asyncCall(get, 5000));
    QEventLoop loop;
    QObject::connect(&call, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
    if (!call.isFinished()) loop.exec();
    const QDBusMessage reply = call.reply();
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    return reply.arguments().at(0).value<QDBusVariant>().variant();
}

} // namespace

class TestDesktop final : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase() {
        REQUIRE_SESSION();
        pinLanguage(false);
    }

    void trayItemRegisteredByNameAndClickDeliversPoint() {
        App app;
        QSignalSpy activations(&app.icon, &MenuIcon::activated);
        QTRY_COMPARE_WITH_TIMEOUT(app.icon.trayItem().host(), TrayItem::Host::present, 10000);
        QVERIFY(!app.icon.fallbackIcon());

        // The host's watcher lists the item; the host reads its theme icon name.
        const QStringList items =
            busProperty(kWatcher, QStringLiteral("/StatusNotifierWatcher"), kWatcher,
                        QStringLiteral("RegisteredStatusNotifierItems"))
                .toStringList();
        const auto ours = std::find_if(items.cbegin(), items.cend(), [](const QString& item) {
            // "service/path" (GNOME: "service@path", or the service alone).
            const QString service = item.section(u'/', 0, 0).remove(u'@');
            return busProperty(service, QStringLiteral("/StatusNotifierItem"),
                               QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("Id"))
                       .toString() == QLatin1String("tavelko");
        });
        QVERIFY2(ours != items.cend(), qPrintable(items.join(u' ')));
        QCOMPARE(busProperty(
                     ours->section(u'/', 0, 0).remove(u'@'), QStringLiteral("/StatusNotifierItem"),
                     QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("IconName"))
                     .toString(),
                 QStringLiteral("tavelko-symbolic"));
        if (Session::kind() == QLatin1String("gnome")) {
            // The AppIndicator extension shows it under the name, not a picture.
            QTRY_COMPARE(Session::eval(QStringLiteral(
                             "Object.keys(Main.panel.statusArea).filter(k => "
                             "k.startsWith('appindicator')).map(k => "
                             "Main.panel.statusArea[k]._indicator.icon[0]).join(',')")),
                         std::optional<QString>(QStringLiteral("tavelko-symbolic")));
        }

        // Where the host drew it, then a click there as a user makes it. GNOME opens an item's
        // menu on a single click and activates it on a double click.
        std::optional<QRect> drawn;
        QTRY_VERIFY((drawn = Session::trayIcon()).has_value());
        QVERIFY2(drawn->width() >= 8 && drawn->width() <= 48,
                 qPrintable(QStringLiteral("%1x%2").arg(drawn->width()).arg(drawn->height())));
        const QPoint at = drawn->center();
        if (Session::kind() == QLatin1String("gnome"))
            Session::doubleClick(at);
        else
            Session::click(at);
        QTRY_VERIFY_WITH_TIMEOUT(!activations.isEmpty(), 5000);
        const auto point = activations.first().at(0).value<std::optional<QPoint>>();
        QVERIFY2(point.has_value(), "the host gave no point");
        // The point is the click's, in screen pixels (a host may report the icon's corner).
        QVERIFY2(drawn->adjusted(-16, -16, 16, 16).contains(*point),
                 qPrintable(QStringLiteral("clicked %1,%2 on the icon at %3,%4 %5x%6; got %7,%8")
                                .arg(at.x())
                                .arg(at.y())
                                .arg(drawn->x())
                                .arg(drawn->y())
                                .arg(drawn->width())
                                .arg(drawn->height())
                                .arg(point->x())
                                .arg(point->y())));
        QTRY_VERIFY(app.panel.isVisible());
        Session::screenshot(QStringLiteral("panel-after-click"));
        app.panel.hide();
    }

    // GNOME's AppIndicator extension shows the item of every new process, with its icon and
    // its menu, within 5 s: start after start of the application, as a user who quits and
    // starts it again meets it.
    void iconShownOnEveryStart() {
        if (Session::kind() != QLatin1String("gnome"))
            QSKIP("the AppIndicator extension is GNOME's");
        const QString items = QStringLiteral(
            "JSON.stringify(Object.keys(Main.panel.statusArea).filter(k => "
            "k.startsWith('appindicator')).map(k => { const b = Main.panel.statusArea[k]; "
            "return b.visible && b.is_mapped() && b._indicator.isReady && !!b._icon.gicon && "
            "b.menu._getMenuItems().length > 0; }))");
        QStringList took;
        for (int start = 1; start <= 10; ++start) {
            QTRY_COMPARE_WITH_TIMEOUT(Session::eval(items),
                                      std::optional<QString>(QStringLiteral("[]")), 5000);
            QElapsedTimer clock;
            clock.start();
            const auto app = Session::startTavelko();
            QVERIFY(app->waitForStarted());
            const auto quit = qScopeGuard([&] {
                app->terminate();
                if (!app->waitForFinished(5000)) app->kill();
            });
            QTRY_VERIFY2_WITH_TIMEOUT(
                Session::eval(items) == std::optional<QString>(QStringLiteral("[true]")),
                qPrintable(QStringLiteral("start %1: %2")
                               .arg(start)
                               .arg(Session::eval(items).value_or(QString()))),
                5000);
            took << QString::number(clock.elapsed());
        }
        qInfo("icon shown after (ms): %s", qPrintable(took.join(u' ')));
    }

    // A Wayland session without XWayland (here: sway with the X display hidden from the
    // application): Tavelko runs on Qt's Wayland platform, and its first window (the
    // onboarding of a new user) shows as a native Wayland window; where it goes is the
    // compositor's.
    void startsWithoutXWayland() {
        if (Session::kind() != QLatin1String("sway"))
            QSKIP("sway's session stands for a Wayland session here");
        QTemporaryDir config;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "XAUTHORITY", "QT_QPA_PLATFORM"})
            env.remove(QLatin1String(name));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
        QProcess app;
        app.setProcessEnvironment(env);
        app.setProcessChannelMode(QProcess::ForwardedChannels);
        app.start(QStringLiteral(TAVELKO_BIN_DIR "/tavelko"), {});
        QVERIFY(app.waitForStarted());
        const auto cleanup = qScopeGuard([&] {
            app.terminate();
            if (!app.waitForFinished(5000)) app.kill();
        });
        const auto native = [] {
            const QList<SessionWindow> list = Session::windows();
            return std::any_of(list.begin(), list.end(), [](const SessionWindow& w) {
                return w.client == QLatin1String("wayland") &&
                       w.app.contains(QLatin1String("tavelko"), Qt::CaseInsensitive);
            });
        };
        QTRY_VERIFY_WITH_TIMEOUT(native() || app.state() == QProcess::NotRunning, 15000);
        QVERIFY2(app.state() == QProcess::Running,
                 qPrintable(QStringLiteral("ended with %1").arg(app.exitCode())));
    }

    // XFCE's panel in its light and its dark mode, swaybar light and dark: the idle icon stands
    // out from the bar (3:1, as for any graphic a user must see), whichever the bar shows, also
    // when the bar changes its colours under an icon already drawn.
    void iconSeenOnLightAndDarkPanel_data() {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<bool>("turned");
        QTest::newRow("light panel") << false << false;
        QTest::newRow("dark panel") << true << false;
        QTest::newRow("panel turned dark under the icon") << true << true;
        QTest::newRow("panel turned light under the icon") << false << true;
    }
    void iconSeenOnLightAndDarkPanel() {
        const bool sway = Session::kind() == QLatin1String("sway");
        if (Session::kind() != QLatin1String("xfce") && !sway)
            QSKIP("the bar's colours are set here on XFCE (its dark mode) and sway (its config)");
        QFETCH(bool, dark);
        QFETCH(bool, turned);
        // swaybar shows the icon as it comes, without recolouring a symbolic one for its bar.
        const auto swayBar = [](const char* colour) {
            return QProcess::execute(QStringLiteral("swaymsg"),
                                     {QStringLiteral("bar"), QStringLiteral("top"),
                                      QStringLiteral("colors"), QStringLiteral("background"),
                                      QLatin1String(colour)});
        };
        const auto setBar = [&](bool darkBar) {
            return sway ? swayBar(darkBar ? "#202020" : "#f2f2f2")
                        : QProcess::execute(
                              QStringLiteral("xfconf-query"),
                              {QStringLiteral("-c"), QStringLiteral("xfce4-panel"),
                               QStringLiteral("-p"), QStringLiteral("/panels/dark-mode"),
                               QStringLiteral("-n"), QStringLiteral("-t"), QStringLiteral("bool"),
                               QStringLiteral("-s"),
                               darkBar ? QStringLiteral("true") : QStringLiteral("false")});
        };
        const auto restore = qScopeGuard([&] {
            if (sway) swayBar("#000000");
        });
        QCOMPARE(setBar(turned ? !dark : dark), 0);
        // The pointer away from the bar: the pictures show it, and it would count as the icon.
        QVERIFY(Session::helper(
            {QStringLiteral("move"), QStringLiteral("640"), QStringLiteral("400")}));
        const int barHeight = Session::workArea().top();
        QVERIFY(barHeight > 0);
        const QString name = QStringLiteral("tray-%1%2")
                                 .arg(dark ? QLatin1String("dark") : QLatin1String("light"),
                                      turned ? QLatin1String("-turned") : QLatin1String(""));
        // The panel has taken its mode: a dark bar under 0.1 luminance, a light one over 0.5.
        // (Each look is a picture of a few hundred milliseconds: the waits here are qWaitFor's,
        // which count the time, where QTRY counts its steps.)
        const auto barIs = [&](bool darkBar) {
            const QImage shot = Session::screenshot(name);
            if (shot.isNull()) return false;
            const double l = relativeLuminance(Session::barBackground(shot, barHeight));
            return darkBar ? l < 0.1 : l > 0.5;
        };
        // The item comes once the panel has restyled: the host loads its icon for the colours
        // of that moment.
        QVERIFY(QTest::qWaitFor([&] { return barIs(turned ? !dark : dark); }, 10000));
        App app;
        QTRY_COMPARE_WITH_TIMEOUT(app.icon.trayItem().host(), TrayItem::Host::present, 10000);
        // The icon's strongest pixel against the bar, once the host drew the icon the item has
        // for this bar (the item may hear of the bar's colour after it was first drawn).
        double best = 1;
        QColor background;
        bool found = false;
        const auto measure = [&] {
            const std::optional<QRect> drawn = Session::trayIcon(name);
            found = drawn.has_value();
            if (!drawn) return false;
            const QImage shot = Session::screenshot(name);
            if (shot.isNull()) return false;
            background = Session::barBackground(shot, barHeight);
            best = 1;
            for (int y = drawn->top(); y <= drawn->bottom(); ++y)
                for (int x = drawn->left(); x <= drawn->right(); ++x)
                    best = std::max(best, contrastRatio(QColor(shot.pixel(x, y)), background));
            return best >= 3.0;
        };
        const auto failure = [&] {
            return found ? QStringLiteral("icon %1:1 against the bar's %2")
                               .arg(best, 0, 'f', 2)
                               .arg(background.name())
                         : QStringLiteral("no icon stands out on the bar (see %1.png)").arg(name);
        };
        if (turned) {
            // Drawn for the first colours, then the bar changes under it.
            QVERIFY2(QTest::qWaitFor(measure, 5000), qPrintable(failure()));
            QCOMPARE(setBar(dark), 0);
            QVERIFY(QTest::qWaitFor([&] { return barIs(dark); }, 10000));
        }
        QVERIFY2(QTest::qWaitFor(measure, 8000), qPrintable(failure()));
        qInfo("%s: icon %.2f:1 against %s", qPrintable(name), best, qPrintable(background.name()));
    }
};

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    TestDesktop test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_desktop.moc"
