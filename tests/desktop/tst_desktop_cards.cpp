// An offer card on a real desktop session (scripts/testenv --xfce, --sway or --gnome), read
// from the compositor: it shows in the top-right corner of the work area, placed by no window
// manager (so in no taskbar), while a terminal keeps the keyboard, also over a full-screen
// terminal, and its buttons take clicks. Screenshots go to the artefacts.
#include "Session.h"

#include "platform/WindowHints.h"
#include "support/Fakes.h"
#include "ui/Floating.h"

#include <QAbstractButton>
#include <QApplication>
#include <QJsonDocument>
#include <QtTest>

class TestDesktopCards final : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase() {
        REQUIRE_SESSION();
        pinLanguage(false);
        // As the application does at its start: sway's report of its bars is read from here on,
        // and has arrived long before the first meeting.
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        if (Session::kind() == QLatin1String("sway"))
            QTRY_VERIFY(WindowHints::shared().workArea(screen).isValid());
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
        Session::Terminal meeting(title);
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
        const std::optional<SessionWindow> shown = Session::showCard(
            floating, card,
            fullscreen ? QStringLiteral("card-over-full-screen") : QStringLiteral("card"));
        QVERIFY(shown.has_value());
        const int width = floating.window()->width();
        const QString misplaced = Session::cardMisplaced(*shown, card, area);
        QVERIFY2(misplaced.isEmpty(), qPrintable(misplaced));
        // Placed by no window manager, so in no taskbar and above any full-screen window.
        QVERIFY2(shown->unmanaged,
                 qPrintable(QString::fromUtf8(QJsonDocument(shown->raw).toJson())));
        QTest::qWait(200);
        auto now = meeting.window();
        QVERIFY(now.has_value());
        QVERIFY(now->focused);
        QCOMPARE(now->fullscreen, fullscreen);

        // On X, stacked above the terminal (the helper gives each X window its place).
        const auto above = Session::oursOfWidth(width);
        QVERIFY(above.has_value());
        if (now->raw.contains(QLatin1String("stack")))
            QVERIFY2(above->raw.value(QLatin1String("stack")).toInt() >
                         now->raw.value(QLatin1String("stack")).toInt(),
                     qPrintable(QString::fromUtf8(QJsonDocument(above->raw).toJson()) +
                                QString::fromUtf8(QJsonDocument(now->raw).toJson())));

        // Its buttons take clicks, and the terminal keeps the keyboard.
        QAbstractButton* record = card->buttons().first();
        Session::click(record->mapToGlobal(record->rect().center()));
        QTRY_COMPARE_WITH_TIMEOUT(records, 1, 5000);
        QTest::qWait(200);
        now = meeting.window();
        QVERIFY(now && now->focused);
        floating.hide();
    }
};

QTEST_MAIN(TestDesktopCards)

#include "tst_desktop_cards.moc"
