// ctest-labels: unsettled
// Where the application's windows land on a real desktop session (scripts/testenv --xfce,
// --sway or --gnome), read from the compositor: the panel opens at the click on the tray icon
// (GNOME: its menu's "Open panel", which gives no point, at the top right of the work area) and
// closes when another window is clicked; an offer card shows in the top-right corner of the
// work area while a terminal keeps the keyboard, also over a full-screen terminal, and its
// buttons take clicks. Screenshots go to the artefacts.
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
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QtTest>
#include <csignal>

namespace {

QString text(const QRect& r) {
    return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

bool near(const QPoint& a, const QPoint& b, int slack = 2) {
    return qAbs(a.x() - b.x()) <= slack && qAbs(a.y() - b.y()) <= slack;
}

// The compositor's window of ours that is size wide (the panel and the cards have the title
// "Tavelko" both).
std::optional<SessionWindow> oursOfWidth(int width) {
    for (const SessionWindow& w : Session::windows())
        if (w.title == QLatin1String("Tavelko") && w.rect.width() == width) return w;
    return std::nullopt;
}

// A terminal of the session's own, ended with the test row.
struct Terminal {
    QString title;
    qint64 pid = 0;
    explicit Terminal(QString t) : title(std::move(t)), pid(Session::startTerminal(title)) {}
    ~Terminal() {
        if (pid > 0) ::kill(pid_t(pid), SIGTERM);
    }
    std::optional<SessionWindow> window() const { return Session::window(title); }
};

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

} // namespace

class TestDesktopWindows final : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase() {
        REQUIRE_SESSION();
        pinLanguage(false);
        m_time.start();
    }
    void cleanupTestCase() {
        if (m_time.isValid())
            qInfo("windows on %s: %lld ms", qPrintable(Session::kind()), m_time.elapsed());
    }

    // Runs first: on sway the click also shows the application where the top bar ends, which
    // the session does not report to X clients.
    void panelAtTheClickClosesOnAnotherWindow() {
        App app;
        Terminal other(QStringLiteral("tavelko-other"));
        QVERIFY(other.pid > 0);
        QTRY_COMPARE_WITH_TIMEOUT(app.icon.trayItem().host(), TrayItem::Host::present, 10000);
        const QRect area = Session::workArea();
        QVERIFY(area.isValid());

        const bool gnome = Session::kind() == QLatin1String("gnome");
        std::optional<QRect> drawn;
        QTRY_VERIFY((drawn = Session::trayIcon()).has_value());
        const QPoint at = drawn->center();
        Session::click(at);
        if (gnome) {
            // A click opens the item's menu; "Open panel" in it gives no point.
            std::optional<QPoint> entry;
            QTRY_VERIFY_WITH_TIMEOUT((entry = gnomeMenuEntry(QStringLiteral("Open panel"))), 5000);
            Session::click(*entry);
        }
        QTRY_VERIFY_WITH_TIMEOUT(app.panel.isVisible(), 5000);
        std::optional<SessionWindow> panel;
        QTRY_VERIFY_WITH_TIMEOUT((panel = oursOfWidth(Panel::panelWidth)).has_value(), 5000);
        QVERIFY(QTest::qWaitForWindowExposed(&app.panel));
        QTest::qWait(300); // drawn before the picture
        Session::screenshot(QStringLiteral("panel-open"));
        const QString where = QStringLiteral("panel at %1, clicked %2,%3, work area %4")
                                  .arg(text(panel->rect))
                                  .arg(at.x())
                                  .arg(at.y())
                                  .arg(text(area));
        if (gnome) {
            QVERIFY2(near(panel->rect.topLeft(),
                          QPoint(area.right() + 1 - Panel::panelWidth, area.top())),
                     qPrintable(where));
        } else {
            // Right under the bar, across the click (pushed left at the screen's edge).
            QVERIFY2(qAbs(panel->rect.top() - area.top()) <= 2, qPrintable(where));
            QVERIFY2(panel->rect.left() <= at.x() && at.x() <= panel->rect.right() + 1,
                     qPrintable(where));
            QVERIFY2(panel->rect.right() <= area.right() + 2, qPrintable(where));
        }

        // A click on another window closes it: here a Wayland window where there is one, which
        // an X pointer grab would never see.
        const auto otherWindow = other.window();
        QVERIFY(otherWindow.has_value());
        QTRY_VERIFY_WITH_TIMEOUT(app.panel.isActiveWindow(), 5000);
        Session::click(otherWindow->rect.center());
        // GNOME Shell leaves the X focus where it was when a Wayland window takes the
        // keyboard: the drop-down never hears that it lost it.
        if (gnome)
            QEXPECT_FAIL("", "GNOME: a click on a Wayland window does not close the panel", Abort);
        QTRY_VERIFY_WITH_TIMEOUT(!app.panel.isVisible(), 5000);
        QTRY_VERIFY(!oursOfWidth(Panel::panelWidth));
    }

    void cardInTheCornerKeepsTheFocus_data() {
        QTest::addColumn<bool>("fullscreen");
        QTest::newRow("terminal focused") << false;
        QTest::newRow("terminal full screen") << true;
    }
    void cardInTheCornerKeepsTheFocus() {
        QFETCH(bool, fullscreen);
        const QString title =
            fullscreen ? QStringLiteral("tavelko-meeting-full") : QStringLiteral("tavelko-meeting");
        Terminal meeting(title);
        QVERIFY(meeting.pid > 0);
        QVERIFY(Session::focus(title));
        if (fullscreen) QVERIFY(Session::fullscreen(title));
        QTRY_VERIFY_WITH_TIMEOUT(meeting.window() && meeting.window()->focused &&
                                     meeting.window()->fullscreen == fullscreen,
                                 5000);
        const QRect area = Session::workArea();

        // A meeting starts: the offer card.
        Floating floating;
        int records = 0;
        auto* card = new AskFloat(QStringLiteral("Zoom"), [&] { ++records; }, {});
        floating.show(card);
        const int width = floating.window()->width();
        std::optional<SessionWindow> shown;
        QTRY_VERIFY_WITH_TIMEOUT((shown = oursOfWidth(width)).has_value(), 15000);
        QVERIFY(QTest::qWaitForWindowExposed(floating.window()));
        QTest::qWait(300); // drawn before the picture
        Session::screenshot(fullscreen ? QStringLiteral("card-over-full-screen")
                                       : QStringLiteral("card"));
        const QPoint cardAt = shown->rect.topLeft() + card->pos();
        const QPoint expected(area.right() + 1 - Floating::marginRight - FloatCard::cardWidth,
                              area.top() + Floating::marginTop);
        QVERIFY2(near(cardAt, expected),
                 qPrintable(QStringLiteral("card at %1,%2, expected %3,%4 in the work area %5")
                                .arg(cardAt.x())
                                .arg(cardAt.y())
                                .arg(expected.x())
                                .arg(expected.y())
                                .arg(text(area))));
        // Placed by no window manager, so in no taskbar and above any full-screen window.
        QVERIFY2(shown->unmanaged,
                 qPrintable(QString::fromUtf8(QJsonDocument(shown->raw).toJson())));
        QTest::qWait(200);
        auto now = meeting.window();
        QVERIFY(now.has_value());
        QVERIFY(now->focused);
        QCOMPARE(now->fullscreen, fullscreen);

        // Its buttons take clicks, and the terminal keeps the keyboard.
        QAbstractButton* record = card->buttons().first();
        Session::click(record->mapToGlobal(record->rect().center()));
        QTRY_COMPARE_WITH_TIMEOUT(records, 1, 5000);
        QTest::qWait(200);
        now = meeting.window();
        QVERIFY(now && now->focused);
        floating.hide();
    }

  private:
    QElapsedTimer m_time;
};

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    TestDesktopWindows test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_desktop_windows.moc"
