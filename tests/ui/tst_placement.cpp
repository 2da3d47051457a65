// Where cards and the panel go: the work area of a screen from what the session tells, and the
// screen a card goes to (where the user works). The X server's own reading of the docks'
// reserved edges is tested with the window hints on a real X server.
#include "platform/linux/X11Connection.h"
#include "ui/Placement.h"

#include <QtTest>

Q_DECLARE_METATYPE(std::optional<QPoint>)
Q_DECLARE_METATYPE(std::optional<QRect>)

class TestPlacement final : public QObject {
    Q_OBJECT
  private slots:
    // The session's word for the screen first; else Qt's available geometry where it differs
    // (one screen: _NET_WORKAREA); else below the top bar that the tray host's click showed (the
    // icon in the middle of the bar's height).
    void workArea_data() {
        QTest::addColumn<QRect>("session");
        QTest::addColumn<QRect>("available");
        QTest::addColumn<std::optional<QPoint>>("trayPoint");
        QTest::addColumn<QRect>("expected");
        const QRect screen(0, 0, 1280, 800);
        const std::optional<QPoint> inBar(QPoint(1260, 11));
        QTest::newRow("told by the session")
            << QRect(0, 30, 1280, 770) << screen << inBar << QRect(0, 30, 1280, 770);
        QTest::newRow("session first, before Qt's")
            << QRect(0, 30, 1280, 770) << QRect(0, 27, 1280, 773) << inBar
            << QRect(0, 30, 1280, 770);
        QTest::newRow("Qt's available geometry")
            << QRect() << QRect(0, 27, 1280, 773) << inBar << QRect(0, 27, 1280, 773);
        QTest::newRow("another screen's report ignored")
            << QRect(1280, 30, 1280, 770) << screen << std::optional<QPoint>() << screen;
        QTest::newRow("not told, click in a top bar")
            << QRect() << screen << inBar << QRect(0, 23, 1280, 777);
        QTest::newRow("not told, no click")
            << QRect() << screen << std::optional<QPoint>() << screen;
        QTest::newRow("not told, click low on the screen")
            << QRect() << screen << std::optional<QPoint>(QPoint(1260, 790)) << screen;
        QTest::newRow("not told, click on another screen")
            << QRect() << screen << std::optional<QPoint>(QPoint(2500, 11)) << screen;
    }
    void workArea() {
        QFETCH(QRect, session);
        QFETCH(QRect, available);
        QFETCH(std::optional<QPoint>, trayPoint);
        QFETCH(QRect, expected);
        QCOMPARE(Placement::workArea(QRect(0, 0, 1280, 800), session, available, trayPoint),
                 expected);
    }

    // Two screens side by side, the left one primary.
    void cardScreen_data() {
        QTest::addColumn<std::optional<QRect>>("focused");
        QTest::addColumn<std::optional<QPoint>>("pointer");
        QTest::addColumn<qsizetype>("expected");
        const std::optional<QRect> none;
        const std::optional<QPoint> nowhere;
        QTest::newRow("nothing known: primary") << none << nowhere << qsizetype(0);
        QTest::newRow("focused window on the right")
            << std::optional<QRect>(QRect(1400, 100, 600, 400)) << nowhere << qsizetype(1);
        QTest::newRow("focused window mostly on the right, pointer left")
            << std::optional<QRect>(QRect(1000, 100, 800, 400))
            << std::optional<QPoint>(QPoint(10, 10)) << qsizetype(1);
        QTest::newRow("focus unknown, pointer on the right")
            << none << std::optional<QPoint>(QPoint(2000, 300)) << qsizetype(1);
        QTest::newRow("focused window off every screen, pointer left")
            << std::optional<QRect>(QRect(-900, -900, 100, 100))
            << std::optional<QPoint>(QPoint(10, 10)) << qsizetype(0);
        QTest::newRow("pointer off every screen")
            << none << std::optional<QPoint>(QPoint(9000, 10)) << qsizetype(0);
    }
    void cardScreen() {
        QFETCH(std::optional<QRect>, focused);
        QFETCH(std::optional<QPoint>, pointer);
        QFETCH(qsizetype, expected);
        const QList<QRect> screens{QRect(0, 0, 1280, 800), QRect(1280, 0, 1280, 800)};
        QCOMPARE(Placement::cardScreen(screens, 0, focused, pointer), expected);
    }

    // The docks' reserved edges, measured from the whole X screen's edges (2560 × 1024 here: a
    // 1280 × 800 screen on the left, a 1280 × 1024 one on the right), cut only the screens they
    // reach into.
    void struts_data() {
        using S = X11WorkArea::Strut;
        QTest::addColumn<QRect>("screen");
        QTest::addColumn<QList<S>>("struts");
        QTest::addColumn<QRect>("expected");
        const QRect left(0, 0, 1280, 800), right(1280, 0, 1280, 1024);
        const S topLeft{0, 0, 28, 0, 0, 0, 0, 0, 0, 1279, 0, 0};
        const S bottomRight{0, 0, 0, 40, 0, 0, 0, 0, 0, 0, 1280, 2559};
        QTest::newRow("top bar on its screen")
            << left << QList<S>{topLeft, bottomRight} << QRect(0, 28, 1280, 772);
        QTest::newRow("bottom bar of the taller screen")
            << right << QList<S>{topLeft, bottomRight} << QRect(1280, 0, 1280, 984);
        QTest::newRow("no strut here") << right << QList<S>{topLeft} << QRect();
        QTest::newRow("a plain strut reserves its whole edge")
            << right << QList<S>{X11WorkArea::fromWords({0, 0, 24, 0})}
            << QRect(1280, 24, 1280, 1000);
        QTest::newRow("left dock of the right screen")
            << right << QList<S>{S{1330, 0, 0, 0, 0, 1023, 0, 0, 0, 0, 0, 0}}
            << QRect(1330, 0, 1230, 1024);
        QTest::newRow("a strut that covers the screen")
            << left << QList<S>{S{0, 0, 900, 0, 0, 0, 0, 0, 0, 2559, 0, 0}} << QRect();
        QTest::newRow("empty") << left << QList<S>{} << QRect();
    }
    void struts() {
        QFETCH(QRect, screen);
        QFETCH(QList<X11WorkArea::Strut>, struts);
        QFETCH(QRect, expected);
        QCOMPARE(X11WorkArea::fromStruts(screen, QSize(2560, 1024), struts), expected);
    }

    // A per-monitor list names each monitor's area; the one inside the screen is its own.
    void perMonitorList() {
        const QList<QRect> areas{QRect(0, 32, 1280, 768), QRect(1280, 0, 1280, 800)};
        QCOMPARE(X11WorkArea::fromList(QRect(0, 0, 1280, 800), areas), areas[0]);
        QCOMPARE(X11WorkArea::fromList(QRect(1280, 0, 1280, 800), areas), areas[1]);
        QCOMPARE(X11WorkArea::fromList(QRect(0, 800, 1280, 800), areas), QRect());
    }
};

QTEST_MAIN(TestPlacement)
#include "tst_placement.moc"
