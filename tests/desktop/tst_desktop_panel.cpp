// ctest-sessions: xfce;sway;gnome;xfce2;sway2;gnome2
// Where the panel lands on a real desktop session (scripts/testenv --xfce, --sway or --gnome),
// read from the compositor: it opens at the click on the tray icon (GNOME: its menu's "Open
// panel", which gives no point, at the top right of the work area), the compositor draws it,
// and it closes when another window is clicked and on Escape (where the harness can press it:
// XFCE). On sway the panel is a managed window that sway is asked over its socket to move
// under the click. Screenshots go to the artefacts.
#include "DesktopApp.h"
#include "Session.h"

#include "app/AppState.h"
#include "app/AppStateStage.h"
#include "support/Fakes.h"
#include "ui/Floating.h"
#include "ui/MenuIcon.h"
#include "ui/Panel.h"
#include "update/Updater.h"

#include <QApplication>
#include <QJsonDocument>
#include <QtTest>
#include <csignal>

namespace {

// GNOME: the centre of the entry labelled label in our item's open menu.
std::optional<QPoint> gnomeMenuEntry(const QString& label) {
    const auto out = Session::eval(
        QStringLiteral("const k = Object.keys(Main.panel.statusArea).find(k => "
                       "k.startsWith('appindicator')); const m = Main.panel.statusArea[k].menu;"
                       "const i = m.isOpen && m._getMenuItems().find(i => i.label && "
                       "i.label.text === '%1'); if (!i) ''; else { const [x, y] = "
                       "i.get_transformed_position(); const [w, h] = i.get_transformed_size(); "
                       "[Math.round(x + w / 2), Math.round(y + h / 2)].join(' '); }")
            .arg(label));
    const QStringList v = out.value_or(QString()).split(u' ', Qt::SkipEmptyParts);
    if (v.size() != 2) return std::nullopt;
    return QPoint(v[0].toInt(), v[1].toInt());
}

// GNOME: our item's menu holds its entries (the AppIndicator extension builds it from the
// item's menu over the bus, some time after the icon shows).
bool gnomeMenuBuilt() {
    return Session::eval(QStringLiteral("const k = Object.keys(Main.panel.statusArea).find(k => "
                                        "k.startsWith('appindicator')); !!k && "
                                        "Main.panel.statusArea[k].menu._getMenuItems().some(i => "
                                        "i.label && i.label.text === 'Open panel')"))
               .value_or(QString())
               .trimmed() == QLatin1String("true");
}

} // namespace

class TestDesktopPanel final : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase() {
        REQUIRE_SESSION();
        pinLanguage(false);
    }

    // Runs first: on sway the click also shows the application where the top bar ends, which
    // the session does not report to X clients.
    void panelAtTheClickClosesOnAnotherWindow() {
        App app;
        Session::Terminal other(QStringLiteral("tavelko-other"));
        QVERIFY(other.pid > 0);
        QTRY_COMPARE_WITH_TIMEOUT(app.icon.trayItem().host(), TrayItem::Host::present, 10000);
        const bool gnome = Session::kind() == QLatin1String("gnome");
        std::optional<QRect> drawn;
        QTRY_VERIFY((drawn = Session::trayIcon()).has_value());
        const QPoint at = drawn->center();
        // The work area of the monitor clicked (with two, sway's right-most tray is on the
        // second; GNOME's and XFCE's bar is on the first).
        QRect area = Session::workArea();
        for (const QRect& monitor : Session::workAreas())
            if (monitor.left() <= at.x() && at.x() <= monitor.right()) area = monitor;
        QVERIFY(area.isValid());
        if (gnome) QTRY_VERIFY_WITH_TIMEOUT(gnomeMenuBuilt(), 15000);
        const auto open = [&] {
            Session::click(at);
            if (!gnome) return;
            // A click opens the item's menu; "Open panel" in it gives no point.
            std::optional<QPoint> entry;
            // The menu opens with a short animation; its entries have their places after it.
            QTest::qWait(1000);
            QTRY_VERIFY_WITH_TIMEOUT((entry = gnomeMenuEntry(QStringLiteral("Open panel"))), 10000);
            Session::click(*entry);
        };
        open();
        QTRY_VERIFY_WITH_TIMEOUT(app.panel.isVisible(), 5000);
        std::optional<SessionWindow> panel;
        QTRY_VERIFY_WITH_TIMEOUT((panel = Session::oursOfWidth(Panel::panelWidth)).has_value(),
                                 5000);
        QVERIFY(QTest::qWaitForWindowExposed(&app.panel));
        // GNOME: the compositor gives it the keyboard too, not only the X server, from its first
        // opening on; only then do Escape and a click elsewhere reach it.
        if (gnome)
            QTRY_VERIFY_WITH_TIMEOUT(
                Session::oursOfWidth(Panel::panelWidth).value_or(SessionWindow{}).focused, 5000);
        QTest::qWait(300); // drawn before the picture
        const QImage shot = Session::screenshot(QStringLiteral("panel-open"));
        const QString where = QStringLiteral("panel at %1, clicked %2,%3, work area %4")
                                  .arg(Session::rectText(panel->rect))
                                  .arg(at.x())
                                  .arg(at.y())
                                  .arg(Session::rectText(area));
        qInfo("%s", qPrintable(where));
        if (gnome) {
            QVERIFY2(Session::near(panel->rect.topLeft(),
                                   QPoint(area.right() + 1 - Panel::panelWidth, area.top())),
                     qPrintable(where));
        } else {
            // Right under the bar, across the click (pushed left at the screen's edge).
            QVERIFY2(qAbs(panel->rect.top() - area.top()) <= 2, qPrintable(where));
            QVERIFY2(panel->rect.left() <= at.x() && at.x() <= panel->rect.right() + 1,
                     qPrintable(where));
            QVERIFY2(panel->rect.right() <= area.right() + 2, qPrintable(where));
        }

        // On screen, as the compositor drew it: its background near its bottom-left corner.
        const QColor seen(shot.pixel(panel->rect.left() + 3, panel->rect.bottom() - 3));
        const QColor window = app.panel.palette().color(QPalette::Window);
        QVERIFY2(qAbs(seen.red() - window.red()) + qAbs(seen.green() - window.green()) +
                         qAbs(seen.blue() - window.blue()) <=
                     24,
                 qPrintable(seen.name() + QStringLiteral(" where the panel is")));

        // It grows with its content where it stands (sway centres a floating window that
        // resizes; the panel is put back).
        const int before = app.panel.height();
        AppStateStage::setBusy(app.state, QStringLiteral("Uploading…"));
        QTRY_VERIFY(app.panel.height() != before);
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const auto now = Session::oursOfWidth(Panel::panelWidth);
                return now && now->rect.height() == app.panel.height() &&
                       Session::near(now->rect.topLeft(), panel->rect.topLeft());
            }(),
            5000);

        // A click on another window closes it: here a Wayland window where there is one, which
        // an X pointer grab would never see.
        const auto otherWindow = other.window();
        QVERIFY(otherWindow.has_value());
        QTRY_VERIFY_WITH_TIMEOUT(app.panel.isActiveWindow(), 5000);
        Session::click(otherWindow->rect.center());
        QTRY_VERIFY_WITH_TIMEOUT(!app.panel.isVisible(), 5000);
        QTRY_VERIFY(!Session::oursOfWidth(Panel::panelWidth));

        // Escape closes it, where the harness has a keyboard to press it with (XFCE).
        QTest::qWait(300); // the next click is no double click
        open();
        QTRY_VERIFY_WITH_TIMEOUT(app.panel.isVisible(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(app.panel.isActiveWindow(), 5000);
        if (Session::escape())
            QTRY_VERIFY_WITH_TIMEOUT(!app.panel.isVisible(), 5000);
        else
            app.panel.hide();
        QTest::qWait(300);
        if (gnome) return; // its icon opens the menu

        // A second click on the icon closes it, whether the bar took the focus or not.
        Session::click(at);
        QTRY_VERIFY_WITH_TIMEOUT(app.panel.isVisible(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(app.panel.isActiveWindow(), 5000);
        QTest::qWait(300); // a second click, not a double click
        Session::click(at);
        QTRY_VERIFY_WITH_TIMEOUT(!app.panel.isVisible(), 5000);
        QTest::qWait(500); // and stays closed
        QVERIFY(!app.panel.isVisible());
    }
};

QTEST_MAIN(TestDesktopPanel)

#include "tst_desktop_panel.moc"
