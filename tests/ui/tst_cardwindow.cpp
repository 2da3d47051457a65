// The card window on a real X server (Xvfb with openbox, from scripts/testenv): it lands in the
// top-right corner of the available area, stays above a normal window, sits on every
// workspace, and never takes the focus, neither when it appears nor when it is clicked.
#include "service/Config.h"
#include "support/Command.h"
#include "support/Fakes.h"
#include "ui/Floating.h"

#include <QApplication>
#include <QProcess>
#include <QScreen>
#include <QtTest>

namespace {

WId activeWindow() {
    return commandOutput({QStringLiteral("xdotool"), QStringLiteral("getactivewindow")})
        .toULongLong();
}

// The top-level window holding id: itself, or the frame a window manager put it in.
WId topLevel(WId id) {
    const QRegularExpression parent(QStringLiteral("Parent window id: (0x[0-9a-f]+)"));
    const QRegularExpression root(QStringLiteral("Root window id: (0x[0-9a-f]+)"));
    for (int depth = 0; depth < 8; ++depth) {
        const QString out = commandOutput({QStringLiteral("xwininfo"), QStringLiteral("-tree"),
                                           QStringLiteral("-id"), QString::number(id)});
        const auto p = parent.match(out), r = root.match(out);
        if (!p.hasMatch() || !r.hasMatch() || p.captured(1) == r.captured(1)) return id;
        id = p.captured(1).toULongLong(nullptr, 16);
    }
    return id;
}

// The display server's top-level windows, bottom to top, managed or not (xwininfo lists them
// top to bottom).
QList<WId> stacking() {
    QList<WId> ids;
    const QString out = commandOutput(
        {QStringLiteral("xwininfo"), QStringLiteral("-root"), QStringLiteral("-children")});
    const QRegularExpression line(QStringLiteral("^\\s+(0x[0-9a-f]+) "),
                                  QRegularExpression::MultilineOption);
    for (auto it = line.globalMatch(out); it.hasNext();)
        ids.prepend(it.next().captured(1).toULongLong(nullptr, 16));
    return ids;
}

bool above(WId upper, WId lower) {
    const QList<WId> order = stacking();
    const qsizetype u = order.indexOf(topLevel(upper)), l = order.indexOf(topLevel(lower));
    return u >= 0 && l >= 0 && u > l;
}

QPoint windowPosition(WId id) {
    // "Position: X,Y (screen: 0)"
    const QString out = commandOutput(
        {QStringLiteral("xdotool"), QStringLiteral("getwindowgeometry"), QString::number(id)});
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("Position: (-?\\d+),(-?\\d+)")).match(out);
    return m.hasMatch() ? QPoint(m.captured(1).toInt(), m.captured(2).toInt()) : QPoint(-1, -1);
}

void click(const QPoint& global) {
    commandOutput({QStringLiteral("xdotool"), QStringLiteral("mousemove"),
                   QString::number(global.x()), QString::number(global.y()),
                   QStringLiteral("click"), QStringLiteral("1")});
}

} // namespace

class TestCardWindow final : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase() {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs the X display of scripts/testenv");
        pinLanguage(false);
    }

    void cornerAboveAndNoFocus() {
        QWidget normal;
        normal.setWindowTitle(QStringLiteral("meeting"));
        normal.setGeometry(200, 100, 900, 600);
        normal.show();
        QVERIFY(QTest::qWaitForWindowExposed(&normal));
        // Asked again until the window manager has done it: a first request can be lost while
        // the window manager is still taking in the new window.
        QTRY_VERIFY_WITH_TIMEOUT((normal.activateWindow(), activeWindow() == normal.winId()),
                                 10000);

        Floating floating;
        int records = 0;
        auto* card = new AskFloat(QStringLiteral("Zoom"), [&] { ++records; }, {});
        floating.show(card);
        QWidget* window = floating.window();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        // The card's corner; the window reaches further by the shadow's margin, where a
        // compositor shows it (none here).
        const QPoint corner =
            QPoint(area.x() + area.width() - 342 - 16, area.y() + 12) - card->pos();
        QTRY_COMPARE(windowPosition(window->winId()), corner);
        QCOMPARE(card->width(), 342);

        // The meeting window keeps the focus.
        QTest::qWait(200);
        QCOMPARE(activeWindow(), normal.winId());
        QVERIFY(above(window->winId(), normal.winId()));

        // Raising the normal window leaves the card above it.
        commandOutput({QStringLiteral("xdotool"), QStringLiteral("windowraise"),
                       QString::number(normal.winId())});
        QTest::qWait(100);
        QVERIFY(above(window->winId(), normal.winId()));

        // No window manager manages it: it lands where it asks, on every workspace and in no
        // taskbar.
        QVERIFY(commandOutput({QStringLiteral("xwininfo"), QStringLiteral("-id"),
                               QString::number(window->winId())})
                    .contains(QStringLiteral("Override Redirect State: yes")));

        // A click on a button runs its action and leaves the focus where it was.
        QAbstractButton* record = card->buttons().first();
        click(record->mapToGlobal(record->rect().center()));
        QTRY_COMPARE(records, 1);
        QTest::qWait(200);
        QCOMPARE(activeWindow(), normal.winId());

        // Replaced by a second card: back in the corner after a drag, still not focused.
        window->move(corner - QPoint(300, -200));
        QTRY_VERIFY(windowPosition(window->winId()) != corner);
        floating.show(new EndingFloat(QStringLiteral("Zoom"),
                                      QDateTime::currentDateTimeUtc().addSecs(120), {}, {}));
        QTRY_COMPARE(windowPosition(window->winId()), corner);
        QTest::qWait(200);
        QCOMPARE(activeWindow(), normal.winId());
        floating.hide();
    }
};

int main(int argc, char** argv) {
    useTestX11Display();
    QApplication app(argc, argv);
    TestCardWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_cardwindow.moc"
