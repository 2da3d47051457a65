// The floating cards, their window and the level bars.
#include "audio/Meter.h"
#include "service/Config.h"
#include "support/Fakes.h"
#include "ui/Floating.h"
#include "ui/LevelBar.h"
#include "ui/MeterRows.h"
#include "ui/Onboarding.h"
#include "ui/TextBlock.h"

#include <QScreen>
#include <QtTest>

class TestFloating final : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase() { pinLanguage(false); }
    void cleanupTestCase() { pinLanguage(std::nullopt); }

    void askTexts() {
        int records = 0, skips = 0;
        AskFloat card(
            QStringLiteral("Zoom"), [&] { ++records; }, [&] { ++skips; });
        QCOMPARE(card.title(), QStringLiteral("In a Zoom call?"));
        QCOMPARE(card.detail(), QStringLiteral("Record it and get notes when it's over."));
        QCOMPARE(card.buttons().size(), 2);
        QCOMPARE(card.buttons()[0]->text(), QStringLiteral("Record"));
        QCOMPARE(card.buttons()[1]->text(), QStringLiteral("Not now"));
        QVERIFY(card.closeButton());
        QCOMPARE(card.closeButton()->toolTip(), QStringLiteral("Close"));
        QCOMPARE(card.width(), 342);

        // Actions run on the next turn of the event loop, never inside the click.
        QTest::mouseClick(card.buttons()[0], Qt::LeftButton);
        QCOMPARE(records, 0);
        QCoreApplication::processEvents();
        QCOMPARE(records, 1);
        QTest::mouseClick(card.closeButton(), Qt::LeftButton); // closing counts as skipping
        QTest::mouseClick(card.buttons()[1], Qt::LeftButton);
        QCoreApplication::processEvents();
        QCOMPARE(skips, 2);
    }

    void chineseTexts() {
        pinLanguage(true);
        AskFloat ask(QStringLiteral("腾讯会议"), {}, {});
        EndingFloat ending(QStringLiteral("腾讯会议"), QDateTime::currentDateTimeUtc().addSecs(300),
                           {}, {});
        pinLanguage(false);
        QCOMPARE(ask.title(), QStringLiteral("腾讯会议在开会？"));
        QCOMPARE(ask.buttons()[0]->text(), QStringLiteral("开始录音"));
        QCOMPARE(ending.title(), QStringLiteral("腾讯会议好像结束了"));
        QVERIFY(ending.detail().endsWith(QStringLiteral(" 后自动停止并上传。")));
        QCOMPARE(ending.buttons()[1]->text(), QStringLiteral("继续录"));
    }

    // Rounded to the nearest second, halves away from zero; below 1 shows 00:00.
    void endingCountdown() {
        ClockScope time;
        const QDateTime deadline = time->t.addSecs(120);
        EndingFloat card(QStringLiteral("Zoom"), deadline, {}, {});
        QCOMPARE(card.title(), QStringLiteral("Zoom seems to have ended"));
        QCOMPARE(card.detail(), QStringLiteral("Stopping and uploading in 02:00."));
        QVERIFY(!card.closeButton());
        QCOMPARE(card.buttons()[0]->text(), QStringLiteral("Stop now"));
        QCOMPARE(card.buttons()[1]->text(), QStringLiteral("Keep recording"));
        time->advance(1);
        card.tick();
        QCOMPARE(card.detail(), QStringLiteral("Stopping and uploading in 01:59."));
        time->t = deadline.addMSecs(-600);
        card.tick();
        QCOMPARE(card.detail(), QStringLiteral("Stopping and uploading in 00:01."));
        time->t = deadline.addMSecs(-400);
        card.tick();
        QCOMPARE(card.detail(), QStringLiteral("Stopping and uploading in 00:00."));
        time->t = deadline.addSecs(30);
        card.tick();
        QCOMPARE(card.detail(), QStringLiteral("Stopping and uploading in 00:00."));

        EndingFloat hours(QStringLiteral("Zoom"), time->t.addSecs(3725), {}, {});
        QCOMPARE(hours.detail(), QStringLiteral("Stopping and uploading in 1:02:05."));
    }

    void longNames() {
        const QString name =
            QString(QStringLiteral("Weekly planning with the whole team ")).repeated(6);
        AskFloat card(name, {}, {});
        auto* title = card.findChild<TextBlock*>(QStringLiteral("title"));
        auto* detail = card.findChild<TextBlock*>(QStringLiteral("detail"));
        const QStringList lines = title->shownLines(title->width());
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines.last().endsWith(QChar(0x2026)));
        // The detail is never cut.
        QCOMPARE(detail->shownLines(detail->width()).join(u' '), card.detail());
        QCOMPARE(card.width(), 342);
    }

    // Without a system level only the microphone row shows; silence is a 4-px stub; a level
    // above 1 runs past the track.
    void meterRows() {
        Meter meter;
        MeterRows rows(meter);
        rows.resize(288, rows.sizeHint().height());
        rows.show();
        QVERIFY(QTest::qWaitForWindowExposed(&rows));
        QVERIFY(!rows.systemShown());
        QCOMPARE(rows.micBar()->fillWidth(), 4.0);

        meter.system = 0.5f;
        emit meter.changed();
        QVERIFY(rows.systemShown());
        // The change animates over 0.1 s, linearly.
        QTRY_COMPARE(rows.systemBar()->shownLevel(), 0.5);
        QCOMPARE(rows.systemBar()->fillWidth(), 0.5 * rows.systemBar()->width());

        meter.mic = 1.25f;
        emit meter.changed();
        QTRY_COMPARE(rows.micBar()->shownLevel(), 1.25);
        QVERIFY(rows.micBar()->fillWidth() > rows.micBar()->width());

        meter.system.reset();
        emit meter.changed();
        QVERIFY(!rows.systemShown());
    }

    // The scheme is fixed when the card is shown: a dark card keeps its dark material and
    // light text until it is shown again.
    void darkScheme() {
        AskFloat card(QStringLiteral("Zoom"), {}, {});
        card.setScheme(true);
        QVERIFY(card.isDark());
        QImage image(card.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        card.render(&image);
        const QColor material = image.pixelColor(card.width() - 30, card.height() - 8);
        QVERIFY2(material.lightness() < 80, qPrintable(material.name()));
        QCOMPARE(qAlpha(image.pixel(0, 0)), 0); // rounded corners
        // Somewhere in the title row there is light text.
        bool lightText = false;
        auto* title = card.findChild<TextBlock*>(QStringLiteral("title"));
        const QRect r(title->mapTo(&card, QPoint(0, 0)), title->size());
        for (int x = r.left(); x < r.right() && !lightText; ++x)
            for (int y = r.top(); y < r.bottom() && !lightText; ++y)
                lightText = image.pixelColor(x, y).lightness() > 200;
        QVERIFY(lightText);
    }

    void hideBeforeShow() {
        Floating floating;
        floating.hide();
        QVERIFY(!floating.window());
        QVERIFY(!floating.isShown());
    }

    // The window never takes the focus and stays on top; a second show replaces the card in
    // place, resized and back in the corner.
    void replaceInPlace() {
        Floating floating;
        auto* ask = new AskFloat(QStringLiteral("Zoom"), {}, {});
        floating.show(ask);
        QWidget* window = floating.window();
        QVERIFY(floating.isShown());
        QVERIFY(window->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
        QVERIFY(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        QVERIFY(window->windowFlags().testFlag(Qt::FramelessWindowHint));
        QVERIFY(window->windowFlags().testFlag(Qt::X11BypassWindowManagerHint));
        QVERIFY(window->testAttribute(Qt::WA_ShowWithoutActivating));
        // The card sits in the corner; the shadow's margin lies around it, inside the window.
        const int m = Floating::shadow;
        QCOMPARE(window->size(), ask->size() + QSize(2 * m, 2 * m));
        QCOMPARE(ask->pos(), QPoint(m, m));
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        const QPoint corner(area.right() + 1 - 342 - 16, area.top() + 12);
        QCOMPARE(ask->mapToGlobal(QPoint(0, 0)), corner);

        window->move(window->pos() - QPoint(200, -150)); // dragged away
        QPointer<QWidget> old = ask;
        auto* ending =
            new EndingFloat(QStringLiteral("A meeting with a rather long name that wraps"),
                            QDateTime::currentDateTimeUtc().addSecs(120), {}, {});
        floating.show(ending);
        QCOMPARE(floating.window(), window);
        QCOMPARE(floating.card(), ending);
        QVERIFY(floating.isShown());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!old);
        QCOMPARE(window->size(), ending->size() + QSize(2 * m, 2 * m));
        QCOMPARE(ending->mapToGlobal(QPoint(0, 0)), corner);

        floating.hide();
        QVERIFY(!floating.isShown());
    }

    // Where a full-screen window hides windows mapped after it, a transparent stand-in that
    // takes no input is mapped from the start; elsewhere none.
    void keeperWhereFullScreenHidesLaterWindows() {
        FakeWindowHints hints;
        const auto installed = WindowHints::install(hints);
        QVERIFY(!Floating().keeper());
        hints.hidesLater = true;
        Floating floating;
        QWidget* keeper = floating.keeper();
        QVERIFY(keeper);
        QVERIFY(keeper->isVisible());
        QCOMPARE(keeper->size(), QSize(1, 1));
        QVERIFY(keeper->windowFlags().testFlag(Qt::WindowTransparentForInput));
        QVERIFY(keeper->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
        QVERIFY(keeper->testAttribute(Qt::WA_TranslucentBackground));
    }

    // Without a compositor the card's corners are cut off instead of showing black, and the
    // card fills the window; with one, its shadow lies around it. The window asks no window
    // manager for anything: none manages it.
    void compositedOrNot_data() {
        QTest::addColumn<bool>("compositor");
        QTest::newRow("composited") << true;
        QTest::newRow("no compositor") << false;
    }
    void compositedOrNot() {
        QFETCH(bool, compositor);
        FakeWindowHints hints;
        hints.compositor = compositor;
        const auto installed = WindowHints::install(hints);
        Floating floating;
        floating.show(new AskFloat(QStringLiteral("Zoom"), {}, {}));
        QVERIFY(floating.window()->windowFlags().testFlag(Qt::X11BypassWindowManagerHint));
        QVERIFY(hints.outOfTaskbar.isEmpty());
        QCOMPARE(floating.window()->mask().isEmpty(), compositor);
        const int m = compositor ? Floating::shadow : 0;
        QCOMPARE(floating.card()->pos(), QPoint(m, m));
        floating.show(new AskFloat(QStringLiteral("Teams"), {}, {}));
        QCOMPARE(floating.card()->pos(), QPoint(m, m));
    }

    // A card takes the desktop's appearance of the moment it is shown and keeps it.
    void schemeOfTheDesktop() {
        DesktopScope desktop;
        Floating floating;
        desktop->setPrefersDark(true);
        auto* dark = new AskFloat(QStringLiteral("Zoom"), {}, {});
        floating.show(dark);
        QVERIFY(dark->isDark());
        desktop->setPrefersDark(false);
        QVERIFY(dark->isDark());
        auto* light = new AskFloat(QStringLiteral("Zoom"), {}, {});
        floating.show(light);
        QVERIFY(!light->isDark());
        floating.hide();
    }

    void presenterShowsTheApplicationsCards() {
        Floating floating;
        Onboarding onboarding;
        CardPresenter presenter(floating, onboarding);
        int stops = 0;
        presenter.showCard(AskCard{QStringLiteral("Zoom"), {}, {}, QStringLiteral("Little room.")});
        QVERIFY(qobject_cast<AskFloat*>(floating.card()));
        QCOMPARE(qobject_cast<AskFloat*>(floating.card())->detail(),
                 QStringLiteral("Record it and get notes when it's over. Little room."));
        QVERIFY(floating.isShown());
        presenter.showCard(EndingCard{QStringLiteral("Zoom"),
                                      QDateTime::currentDateTimeUtc().addSecs(60),
                                      [&] { ++stops; },
                                      {}});
        auto* ending = qobject_cast<EndingFloat*>(floating.card());
        QVERIFY(ending);
        // The card's action may hide and replace the card: it runs after the click returns.
        QTest::mouseClick(ending->buttons()[0], Qt::LeftButton);
        QCoreApplication::processEvents();
        QCOMPARE(stops, 1);
        presenter.hideCard();
        QVERIFY(!floating.isShown());
    }
};

QTEST_MAIN(TestFloating)
#include "tst_floating.moc"
