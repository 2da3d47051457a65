// When the meeting app's own sound can no longer stand for the meeting.
#include "audio/AppSoundWatch.h"

#include <QtTest>

namespace {
constexpr int rate = 1000; // a frame a millisecond

// One stretch of a recording: seconds of buffers with these peaks.
struct Stretch {
    double seconds;
    float all;
    float app;
    // False stands for no stream of the app being found, which is borne for less than 10 s of
    // other sound; a matched but silent stream gets 30 s.
    bool matched;
};

// Plays the stretches through one watch in 100 ms buffers, so its counts carry over from one
// stretch to the next; 10 s make 100 feeds. The verdict is read only after the last buffer, so a
// fallback reached midway has to hold until then.
bool fellBack(const QList<Stretch>& recording) {
    AppSoundWatch watch(rate);
    for (const Stretch& s : recording) {
        for (int ms = 0; ms < int(s.seconds * 1000); ms += 100)
            watch.feed(s.all, s.app, s.matched, 100);
    }
    return watch.fellBack();
}
} // namespace

Q_DECLARE_METATYPE(QList<Stretch>)

class TestAppSoundWatch final : public QObject {
    Q_OBJECT
  private slots:
    void decides_data() {
        QTest::addColumn<QList<Stretch>>("recording");
        QTest::addColumn<bool>("fallBack");
        const float loud = 0.3f, none = 0.0f;
        QTest::newRow("the app is heard") << QList<Stretch>{{60, loud, loud, true}} << false;
        QTest::newRow("nothing plays at all") << QList<Stretch>{{60, none, none, false}} << false;
        QTest::newRow("no stream of the app while others sound for 10 s")
            << QList<Stretch>{{10, loud, none, false}} << true;
        QTest::newRow("... for 9 s only") << QList<Stretch>{{9, loud, none, false}} << false;
        // Together the silent stretches last 50 s, past the 30 s limit, so only the second of app
        // sound between them prevents the fallback.
        QTest::newRow("the app's stream silent for 25 s while music plays: a pause")
            << QList<Stretch>{{25, loud, none, true}, {1, loud, loud, true}, {25, loud, none, true}}
            << false;
        QTest::newRow("... for 30 s") << QList<Stretch>{{30, loud, none, true}} << true;
        QTest::newRow("the app heard in between starts the stretch over")
            << QList<Stretch>{{8, loud, none, false}, {1, loud, loud, true}, {8, loud, none, false}}
            << false;
        // 6 s and 4 s add up to exactly the 10 s limit, with the 20 quiet seconds left out.
        QTest::newRow("quiet stretches neither count nor end it")
            << QList<Stretch>{{6, loud, none, false},
                              {20, none, none, false},
                              {4, loud, none, false}}
            << true;
        QTest::newRow("once fallen back, the app heard again changes nothing")
            << QList<Stretch>{{10, loud, none, false}, {10, loud, loud, true}} << true;
    }
    void decides() {
        QFETCH(QList<Stretch>, recording);
        QFETCH(bool, fallBack);
        QCOMPARE(fellBack(recording), fallBack);
    }
};

QTEST_GUILESS_MAIN(TestAppSoundWatch)
#include "tst_appsoundwatch.moc"
