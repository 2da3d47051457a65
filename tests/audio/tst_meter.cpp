/*
 * Checks the smoothing, peaks and lifetime of the level display. Each sample() shows the larger of
 * the raw level and three quarters of the level shown before, while the peaks keep the highest
 * level since start(). The table tests call sample() directly, so they need neither a recorder nor
 * a clock. The later tests go through start(), tick() and the timer with a real Recorder, which
 * the meter must not keep alive.
 */
#include "audio/Meter.h"
#include "audio/Recorder.h"
#include "support/Fakes.h"

#include <QSignalSpy>
#include <QtTest>

using Levels = QList<float>;
using OptLevels = QList<std::optional<float>>;
// The table stores its cells through Qt's metatype system, which has to know the optional levels
// held in the lists.
Q_DECLARE_METATYPE(std::optional<float>)

namespace {
// Repeated multiplication by 0.75 may leave float rounding errors, so smoothed levels are compared
// with a small tolerance.
bool near(float a, float b) {
    return std::abs(a - b) < 1e-5f;
}
} // namespace

class TestMeter : public QObject {
    Q_OBJECT
  private slots:
    // Raw microphone levels fed one per sample step, and the displayed level after each.
    void micSmoothing_data() {
        QTest::addColumn<Levels>("raw");
        QTest::addColumn<Levels>("shown");
        QTest::newRow("drop to silence falls by a quarter a step")
            << Levels{0.8f, 0, 0, 0, 0} << Levels{0.8f, 0.6f, 0.45f, 0.3375f, 0.253125f};
        QTest::newRow("steady level stays") << Levels{0.5f, 0.5f, 0.5f} << Levels{0.5f, 0.5f, 0.5f};
        // After 0.9 the fall-off allows no less than 0.9 * 0.75 = 0.675, so the raw 0.3 is not
        // shown yet.
        QTest::newRow("rises at once") << Levels{0.2f, 0.9f, 0.3f} << Levels{0.2f, 0.9f, 0.675f};
        QTest::newRow("fall-off wins over a lower raw level")
            << Levels{1.0f, 0.7f, 0.1f} << Levels{1.0f, 0.75f, 0.5625f};
    }
    void micSmoothing() {
        QFETCH(Levels, raw);
        QFETCH(Levels, shown);
        Meter meter;
        for (int i = 0; i < raw.size(); ++i) {
            meter.sample(raw[i], std::nullopt);
            QVERIFY2(near(meter.mic, shown[i]),
                     qPrintable(QStringLiteral("step %1: %2").arg(i).arg(meter.mic)));
            QVERIFY(!meter.system);
        }
        float peak = 0;
        for (float r : raw)
            peak = std::max(peak, r);
        QCOMPARE(meter.micPeak, peak);
        QCOMPARE(meter.systemPeak, 0.0f);
    }

    void systemSmoothing_data() {
        QTest::addColumn<OptLevels>("raw");
        QTest::addColumn<OptLevels>("shown");
        QTest::addColumn<float>("peak");
        QTest::newRow("falls like the microphone")
            << OptLevels{0.8f, 0.0f, 0.0f} << OptLevels{0.8f, 0.6f, 0.45f} << 0.8f;
        // The gap also ends the smoothing: 0.1 is shown as it is when the tap returns, where a
        // fall from 0.4 would still show 0.3.
        QTest::newRow("tap gone shows no system bar")
            << OptLevels{0.4f, std::nullopt, 0.1f} << OptLevels{0.4f, std::nullopt, 0.1f} << 0.4f;
        QTest::newRow("no tap at all") << OptLevels{std::nullopt, std::nullopt}
                                       << OptLevels{std::nullopt, std::nullopt} << 0.0f;
    }
    void systemSmoothing() {
        QFETCH(OptLevels, raw);
        QFETCH(OptLevels, shown);
        QFETCH(float, peak);
        Meter meter;
        for (int i = 0; i < raw.size(); ++i) {
            meter.sample(0, raw[i]);
            // Checked first because the next line dereferences both optionals once the expected
            // one has a value.
            QCOMPARE(meter.system.has_value(), shown[i].has_value());
            if (shown[i]) QVERIFY(near(*meter.system, *shown[i]));
        }
        QCOMPARE(meter.systemPeak, peak);
    }

    void changedOnlyOnChange() {
        Meter meter;
        QSignalSpy spy(&meter, &Meter::changed);
        meter.sample(0, std::nullopt);
        QCOMPARE(spy.count(), 0);
        meter.sample(0.5f, 0.2f);
        QCOMPARE(spy.count(), 1);
        // The same levels again lie above their fall-off values, 0.375 and 0.15, so the display
        // stays put and no signal is due.
        meter.sample(0.5f, 0.2f);
        QCOMPARE(spy.count(), 1);
        meter.stop();
        QCOMPARE(spy.count(), 2);
        // The first stop() already brought the display to nothing, so a second one has no change
        // to announce.
        meter.stop();
        QCOMPARE(spy.count(), 2);
    }

    // Peaks survive stop() so the setup test can judge its recording; start() resets them and
    // the display begins from nothing.
    void stopKeepsPeaksStartResets() {
        REQUIRE_TESTENV(); // a Recorder makes its folder in the cache directory
        auto recorder = std::make_shared<Recorder>();
        Meter meter;
        meter.start(recorder);
        QVERIFY(meter.isSampling());
        meter.sample(0.9f, 0.4f);
        // The display has fallen only to 0.675 and 0.3 by now, so the zeros after stop() come from
        // clearing it, not from the fall-off.
        meter.sample(0.1f, 0.2f);
        meter.stop();
        QVERIFY(!meter.isSampling());
        QCOMPARE(meter.mic, 0.0f);
        QVERIFY(!meter.system);
        QCOMPARE(meter.micPeak, 0.9f);
        QCOMPARE(meter.systemPeak, 0.4f);

        // Leftovers written straight into the fields, since stop() has just cleared them and
        // start() would otherwise have nothing visible to reset.
        meter.mic = 0.7f;
        meter.system = 0.3f;
        meter.start(recorder);
        QCOMPARE(meter.mic, 0.0f);
        QVERIFY(!meter.system);
        QCOMPARE(meter.micPeak, 0.0f);
        QCOMPARE(meter.systemPeak, 0.0f);
        recorder->cleanup();
    }

    // A recorder without a tap keeps the system bar hidden and its peak at 0; once the
    // recorder is gone the display keeps its last value.
    void readsRecorderWeakly() {
        REQUIRE_TESTENV();
        auto recorder = std::make_shared<Recorder>();
        // Taken while the recorder still exists, to check at the end that cleanup() removed the
        // folder.
        const QString folder = recorder->folder();
        Meter meter;
        meter.start(recorder);
        meter.tick();
        QCOMPARE(meter.mic, 0.0f);
        QVERIFY(!meter.system);
        QCOMPARE(meter.systemPeak, 0.0f);

        // A value that betrays any further sampling: a tick that took the missing recorder for
        // silence would let it fall to 0.45 and emit changed().
        meter.mic = 0.6f;
        recorder->cleanup();
        recorder.reset();
        QSignalSpy spy(&meter, &Meter::changed);
        meter.tick();
        QCOMPARE(meter.mic, 0.6f);
        QCOMPARE(spy.count(), 0);
        QVERIFY(!QFileInfo::exists(folder));
    }

    // The timer drives tick(): exercised once on the real event loop to prove the wiring.
    void timerSamples() {
        REQUIRE_TESTENV();
        auto recorder = std::make_shared<Recorder>();
        Meter meter;
        meter.mic = 0.8f;
        meter.start(recorder);
        QCOMPARE(meter.mic, 0.0f);
        // Set again because start() has just zeroed it. The recorder is silent, so the first timer
        // tick brings 0.8 down to 0.6, which the wait below notices while it runs the event loop.
        meter.mic = 0.8f;
        QTRY_VERIFY_WITH_TIMEOUT(meter.mic < 0.8f, 5000);
        meter.stop();
        recorder->cleanup();
    }
};

QTEST_GUILESS_MAIN(TestMeter)
#include "tst_meter.moc"
