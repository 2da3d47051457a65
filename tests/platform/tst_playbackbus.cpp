// The timeline mix of independently arriving captures, in injected time.
#include "platform/linux/PlaybackBus.h"

#include <QtTest>
#include <cmath>
#include <numbers>
#include <vector>

namespace {
using Clock = PlaybackBus::Clock;
constexpr int rate = 1000; // one frame a millisecond
const Clock::time_point t0{};

Clock::time_point at(int ms) {
    return t0 + std::chrono::milliseconds(ms);
}

// Mono output of the bus, both mixes, appended frame by frame.
struct Out {
    std::vector<float> all, app;
    int appSources = 0;
    PlaybackBus::Output fn() {
        return [this](const float* a, const float* p, std::size_t n, int sources) {
            all.insert(all.end(), a, a + n);
            app.insert(app.end(), p, p + n);
            appSources = sources;
        };
    }
};

std::vector<float> filled(std::size_t n, float v) {
    return std::vector<float>(n, v);
}
} // namespace

class TestPlaybackBus final : public QObject {
    Q_OBJECT
  private slots:
    // Two sources land where their audio belongs on the timeline and add up; only the app's
    // source is in the app's mix; time no source covered is silence.
    void sourcesMeetOnTheTimeline() {
        PlaybackBus bus(1, rate, {std::chrono::milliseconds(250)});
        const int music = bus.addSource();
        const int meeting = bus.addSource();
        bus.start(t0);
        bus.attach(music, false);
        bus.attach(meeting, true);
        auto m = filled(100, 0.25f);
        bus.write(music, m.data(), 100, at(300));  // frames 200..299
        bus.write(meeting, m.data(), 50, at(350)); // frames 300..349
        Out out;
        QCOMPARE(bus.mix(at(500), out.fn()), std::size_t(250)); // a quarter second behind
        QCOMPARE(bus.mix(at(700), out.fn(), true), std::size_t(450));
        QCOMPARE(out.all.size(), std::size_t(700));
        QCOMPARE(out.all[199], 0.0f);
        QCOMPARE(out.all[200], 0.25f);
        QCOMPARE(out.all[299], 0.25f);
        QCOMPARE(out.app[299], 0.0f);
        QCOMPARE(out.all[300], 0.25f);
        QCOMPARE(out.app[349], 0.25f);
        QCOMPARE(out.all[350], 0.0f);
        QCOMPARE(out.appSources, 1);
    }

    // A stream that is reopened (moved to another device) goes on where it was: the gap
    // between its streams is silence, and nothing it wrote before is lost.
    void reattachKeepsWhatWasWritten() {
        PlaybackBus bus(1, rate);
        const int s = bus.addSource();
        bus.start(t0);
        bus.attach(s, true);
        auto a = filled(100, 0.5f);
        bus.write(s, a.data(), 100, at(100)); // 0..99
        bus.attach(s, true);
        bus.write(s, a.data(), 100, at(230)); // 130..229
        Out out;
        bus.mix(at(400), out.fn(), true);
        QCOMPARE(out.app[99], 0.5f);
        QCOMPARE(out.app[100], 0.0f);
        QCOMPARE(out.app[129], 0.0f);
        QCOMPARE(out.app[130], 0.5f);
        QCOMPARE(out.app[229], 0.5f);
    }

    // A source whose clock runs ahead is pulled back a frame at a time; one far off (a stall)
    // is moved at once; audio for frames already mixed is dropped, never mixed late.
    void driftAndLateAudio() {
        PlaybackBus bus(1, rate);
        const int s = bus.addSource();
        bus.start(t0);
        bus.attach(s, false);
        auto a = filled(10, 1.0f);
        bus.write(s, a.data(), 10, at(10));
        // 10 frames every 9 ms: ahead by a frame each time, corrected past the drift bound (3 ms).
        for (int i = 2; i <= 100; ++i)
            bus.write(s, a.data(), 10, at(10 + (i - 1) * 9));
        Out out;
        bus.mix(at(2000), out.fn());
        std::size_t ones = 0;
        for (float v : out.all)
            ones += v == 1.0f;
        // The last write ends at frame 901 by the clock: the track is never more than the drift
        // bound ahead of it.
        QVERIFY2(ones >= 901 && ones <= 904, qPrintable(QString::number(ones)));
        // Audio for frames mixed long ago: dropped, and the next audio is placed by the clock.
        bus.write(s, a.data(), 10, at(500));
        bus.mix(at(3000), out.fn(), true);
        QCOMPARE(bus.mixed(), std::int64_t(3000));
    }

    // A source placed a little off the clock at first (pipewire-pulse's first timing report of
    // a new capture can be 7 ms off) is caught up without a click: its audio is stretched,
    // never cut or repeated, and the track ends within the drift bound of the clock.
    void catchingUpDoesNotClick_data() {
        QTest::addColumn<int>("offMs");
        QTest::newRow("placed late") << 8;
        QTest::newRow("placed early") << -8;
    }
    void catchingUpDoesNotClick() {
        QFETCH(int, offMs);
        constexpr int hz = 48000;
        constexpr std::size_t buffer = 1024;
        constexpr double f = 440;
        PlaybackBus bus(1, hz);
        const int s = bus.addSource();
        bus.start(t0);
        bus.attach(s, true);
        std::vector<float> tone(buffer);
        std::size_t sent = 0;
        Out out;
        Clock::time_point now = t0;
        for (int i = 0; i < 140; ++i) { // 3 s of audio, from half a second on
            for (std::size_t j = 0; j < buffer; ++j)
                tone[j] = float(0.5 * std::sin(2 * std::numbers::pi * f * double(sent + j) / hz));
            sent += buffer;
            now = at(500) + std::chrono::microseconds(std::int64_t(double(sent) * 1e6 / hz));
            bus.write(s, tone.data(), buffer,
                      i == 0 ? now + std::chrono::milliseconds(offMs) : now);
            bus.mix(now, out.fn());
        }
        bus.mix(now + std::chrono::milliseconds(50), out.fn(), true);
        // A sine of 0.5 moves at most 2π f / rate × 0.5 between frames; half a percent more
        // when stretched. A cut or a repeat of 5 frames jumps about five times as far.
        const double most = 1.01 * 2 * std::numbers::pi * f / hz * 0.5;
        double steepest = 0;
        std::size_t end = 0;
        for (std::size_t i = 1; i < out.app.size(); ++i) {
            if (out.app[i] != 0.0f) end = i + 1;
            if (out.app[i - 1] != 0.0f && out.app[i] != 0.0f)
                steepest = std::max(steepest, double(std::abs(out.app[i] - out.app[i - 1])));
        }
        QVERIFY2(steepest <= most, qPrintable(QStringLiteral("%1 > %2").arg(steepest).arg(most)));
        // Where the last write ends against the clock: within the drift bound (3 ms).
        const auto clock = std::int64_t(sent) + hz / 2;
        QVERIFY2(std::abs(std::int64_t(end) - clock) <= 3 * hz / 1000 + 1,
                 qPrintable(QStringLiteral("%1 against %2").arg(end).arg(clock)));
    }
};

QTEST_GUILESS_MAIN(TestPlaybackBus)
#include "tst_playbackbus.moc"
