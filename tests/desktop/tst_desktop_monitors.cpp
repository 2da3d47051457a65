// ctest-sessions: xfce2;sway2;gnome2
// Two monitors side by side (scripts/testenv with TAVELKO_SESSION_MONITORS=2): the offer card
// goes to the top-right corner of the work area of the monitor the user works on, whichever
// it is, below that monitor's bar where it has one. The meeting is an X client, as most meeting
// apps are: GNOME names the active window to X clients only when it is one of theirs.
// Screenshots go to the artefacts.
#include "Session.h"

#include "platform/WindowHints.h"
#include "support/Fakes.h"
#include "ui/Floating.h"

#include <QApplication>
#include <QScreen>
#include <QtTest>

class TestDesktopMonitors final : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase() {
        REQUIRE_SESSION();
        pinLanguage(false);
        QTRY_COMPARE(QGuiApplication::screens().size(), 2);
        QTRY_COMPARE_WITH_TIMEOUT(Session::workAreas().size(), 2, 5000);
        // sway's report of its bars is read in the background from the service's first use.
        for (const QScreen* screen : QGuiApplication::screens())
            if (Session::kind() == QLatin1String("sway"))
                QTRY_VERIFY(WindowHints::shared().workArea(screen->geometry()).isValid());
    }

    void cardOnTheMonitorInUse_data() {
        QTest::addColumn<int>("monitor");
        QTest::newRow("right monitor") << 1;
        QTest::newRow("left monitor") << 0;
    }
    void cardOnTheMonitorInUse() {
        QFETCH(int, monitor);
        const QString title = QStringLiteral("tavelko-meeting-%1").arg(monitor);
        Session::Terminal meeting(title, true);
        QVERIFY(meeting.pid > 0);
        const QRect area = Session::workAreas().value(monitor);
        QVERIFY(area.isValid());
        QVERIFY(Session::toScreen(title, monitor));
        QTRY_VERIFY_WITH_TIMEOUT(meeting.window() && meeting.window()->focused &&
                                     area.contains(meeting.window()->rect.center()),
                                 5000);
        // As the application has heard it by the time a meeting is detected (sway tells it
        // over its socket, in the background).
        QTRY_VERIFY_WITH_TIMEOUT(WindowHints::shared().focusedArea() &&
                                     area.intersects(*WindowHints::shared().focusedArea()),
                                 5000);

        Floating floating;
        auto* card = new AskFloat(QStringLiteral("Zoom"), {}, {});
        const std::optional<SessionWindow> shown =
            Session::showCard(floating, card, QStringLiteral("card-on-monitor-%1").arg(monitor));
        QVERIFY(shown.has_value());
        const QString misplaced = Session::cardMisplaced(*shown, card, area);
        QVERIFY2(misplaced.isEmpty(), qPrintable(misplaced));
        QTest::qWait(200);
        QVERIFY(meeting.window() && meeting.window()->focused);
        floating.hide();
    }
};

QTEST_MAIN(TestDesktopMonitors)

#include "tst_desktop_monitors.moc"
