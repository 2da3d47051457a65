// ctest-labels: sound-server
// What the computer plays, captured from the private sound server of the test environment:
// playback on any output device, only the meeting app's own, and the fallback to all of it.
#include "audio/Recorder.h"
#include "platform/AudioCapture.h"
#include "platform/linux/PulseClients.h"
#include "support/Command.h"
#include "support/PlayClient.h"
#include "support/Spectrum.h"
#include "support/Tone.h"

#include <QtTest>
#include <cmath>
#include <memory>
#include <mutex>
#include <numbers>
#include <vector>

namespace {

constexpr int rate = 48000;
constexpr float played = 0.5f; // every client's tone amplitude

AppProcess playclient(qint32 pid) {
    return AppProcess{pid, QStringLiteral("tavelko-playclient"), {}};
}

// Both tracks of a computer capture, left channel only.
struct Captured {
    std::vector<float> all;
    std::vector<float> app;
    bool matched = false;
};

// Captures target for `seconds`; during() runs once the capture has started.
Captured capture(const CaptureTarget& target, double seconds,
                 const std::function<void()>& during = {}) {
    Captured c;
    std::mutex lock;
    auto cap = AudioCapture::createPlatform(target);
    if (!cap->probe().present) return c;
    cap->setAppCallback([&](const float* s, std::size_t frames, bool matched) {
        std::lock_guard guard(lock);
        for (std::size_t i = 0; i < frames; ++i)
            c.app.push_back(s[2 * i]);
        c.matched = c.matched || matched;
    });
    cap->start(2, rate, [&](const float* s, std::size_t frames) {
        std::lock_guard guard(lock);
        for (std::size_t i = 0; i < frames; ++i)
            c.all.push_back(s[2 * i]);
    });
    if (during) during();
    QTest::qWait(int(seconds * 1000));
    cap->stop();
    return c;
}

double amplitudeOf(const std::vector<float>& s, double f, double from, double to) {
    return ::amplitudeOf(Channel{s, 1, 0, rate}, f, from, to);
}

double dB(double amplitude) {
    return decibels(amplitude, played);
}

// Whether frequency f is missing from s in [from, to): below `below` dB of what was played, or no
// higher than the floor beside it (f - 100 Hz, which nobody plays). A gap or a click in the
// track, as a stream recreated or moved, or PipeWire's late first packets make them, spreads
// over every frequency, up to -35 dB in a tenth of a second; a sound that leaked in stands out.
bool missing(const std::vector<float>& s, double f, double from, double to, double* level,
             double below = -60) {
    *level = dB(amplitudeOf(s, f, from, to));
    const double floor = dB(amplitudeOf(s, f - 100, from, to));
    return *level < below || *level < floor + 6;
}

// The longest stretch, in ms, within [from, to) seconds in which a tone of amplitude `played`
// is missing: 5 ms windows whose RMS is below a quarter of the tone's.
double longestGapMs(const std::vector<float>& s, double from, double to, double* at = nullptr) {
    constexpr std::size_t window = rate / 200;
    const double floor = 0.25 * played / std::numbers::sqrt2;
    double longest = 0, current = 0;
    for (std::size_t i = std::size_t(from * rate);
         i + window <= std::min(s.size(), std::size_t(to * rate)); i += window) {
        double sum = 0;
        for (std::size_t j = i; j < i + window; ++j)
            sum += double(s[j]) * s[j];
        if (std::sqrt(sum / window) < floor) {
            current += 5;
            if (current > longest && at) *at = double(i) / rate;
            longest = std::max(longest, current);
        } else {
            current = 0;
        }
    }
    return longest;
}

} // namespace

class TestPlayback final : public QObject {
    Q_OBJECT
    std::vector<std::unique_ptr<Tone>> m_keep;
  private slots:
    // A null sink that starts running renders its first two seconds in one lump, a quirk of
    // the test server (a real output runs steadily): silence keeps the test outputs running.
    void initTestCase() {
        for (const char* sink : {"speakers", "bluetooth", "micfeed"}) {
            m_keep.push_back(std::make_unique<Tone>(QString::fromLatin1(sink), 0, 0.0f));
            QVERIFY(m_keep.back()->playing());
        }
        QTest::qWait(2500);
    }
    void cleanupTestCase() { m_keep.clear(); }

    // Playback on any output device is in the computer track as loud as it played; playback
    // into the output that feeds the microphone is not (the microphone track has it).
    // When the microphone goes away the server makes a monitor (here the speakers') the default
    // input: the microphone track holds silence then, and the speakers stay in this one.
    void everyOutput_data() {
        QTest::addColumn<QString>("sink");
        QTest::addColumn<QString>("input");
        QTest::newRow("the default output") << "speakers"
                                            << "mic";
        QTest::newRow("a second output the meeting app picked") << "bluetooth"
                                                                << "mic";
        QTest::newRow("the microphone gone, the speakers' monitor the default input")
            << "speakers"
            << "speakers.monitor";
    }
    void everyOutput() {
        QFETCH(QString, sink);
        QFETCH(QString, input);
        const QString previous = commandOutput({"pactl", "get-default-source"});
        commandOutput({"pactl", "set-default-source", input});
        auto restore = qScopeGuard([&] {
            commandOutput({"pactl", "set-default-source", previous});
        });
        PlayClient meeting({"--sink", sink, "--freq", "440"});
        QVERIFY(meeting.ready());
        Tone voice(QStringLiteral("micfeed"), 700);
        QVERIFY(voice.playing());
        const Captured c = capture(CaptureTarget::computer(), 2.0);
        QVERIFY(c.all.size() > std::size_t(1.5 * rate));
        const double tone = dB(amplitudeOf(c.all, 440, 0.5, 1.9));
        // The output that feeds the microphone is never recorded as the computer's: that would
        // put the voice in at 0 dB. A few milliseconds of it at the start of a capture on either
        // server (-56 dB over the second and a half, seen once in many runs) are not that fault.
        double mic = 0;
        const bool micMissing = missing(c.all, 700, 0.5, 1.9, &mic, -40);
        qInfo("%s: 440 Hz at %.2f dB of what was played; the microphone's 700 Hz at %.1f dB",
              qPrintable(sink), tone, mic);
        QVERIFY2(std::abs(tone) <= 3, qPrintable(QString::number(tone)));
        if (input == QLatin1String("mic")) QVERIFY2(micMissing, qPrintable(QString::number(mic)));
    }

    // Only the meeting app: its tone is there without a gap while it recreates its stream and
    // moves to another output; the music and the microphone are not, also after the app's
    // stream has ended.
    void meetingAppOnly() {
        // Ends itself 6 s in: the last second and a half has no stream of the app.
        PlayClient meeting({"--sink", "speakers", "--freq", "440", "--recreate", "2.5", "--move",
                            "4:bluetooth", "--seconds", "6"});
        PlayClient music({"--sink", "speakers", "--freq", "1000", "--name", "Music"});
        QVERIFY(meeting.ready() && music.ready());
        Tone voice(QStringLiteral("micfeed"), 700);
        QVERIFY(voice.playing());
        const MeetingTarget target{QStringLiteral("Meeting"), {playclient(meeting.pid())}};
        constexpr double seconds = 7.5;
        const Captured c = capture(CaptureTarget::computer(target), seconds);
        QVERIFY(c.matched);
        QVERIFY(c.app.size() > std::size_t(7 * rate));
        const double tone = dB(amplitudeOf(c.app, 440, 0.5, 5.5));
        double musicLevel = 0, micAfter = 0;
        const bool musicMissing = missing(c.app, 1000, 0.5, 7.0, &musicLevel);
        const double micAll = dB(amplitudeOf(c.all, 700, 0.5, 7.0));
        const bool micMissing = missing(c.app, 700, 6.3, 7.0, &micAfter);
        double gapEnd = 0;
        const double gap = longestGapMs(c.app, 0.5, 5.7, &gapEnd);
        const double allMusic = dB(amplitudeOf(c.all, 1000, 0.5, 7.0));
        qInfo("meeting app only: 440 Hz at %.2f dB, music at %.1f dB, longest gap %.0f ms (to "
              "%.2f s), the "
              "microphone at %.1f dB after the app's stream ended; all sound: music at %.2f dB, "
              "the microphone at %.1f dB",
              tone, musicLevel, gap, gapEnd, micAfter, allMusic, micAll);
        QVERIFY2(std::abs(tone) <= 3, qPrintable(QString::number(tone)));
        QVERIFY2(musicMissing, qPrintable(QString::number(musicLevel)));
        QVERIFY2(micMissing, qPrintable(QString::number(micAfter)));
        // A new capture of a stream on PipeWire delivers once WirePlumber has linked it, 30 to
        // 150 ms after it was opened (240 ms seen on a loaded machine); with another app's
        // stream on the same output the bridge may not stand in for the app's sound alone.
        // PulseAudio reopens a moved stream's capture 60 to 80 ms later; the bridge covers most
        // of that (55 ms left once on a loaded machine).
        const bool pipewire = qEnvironmentVariable("TAVELKO_SOUND_SERVER") == "pipewire";
        QVERIFY2(gap <= (pipewire ? 300 : 80), qPrintable(QString::number(gap)));
        QVERIFY2(std::abs(allMusic) <= 3, qPrintable(QString::number(allMusic)));
    }

    // A browser records with one connection and plays with another, under other names: the
    // facts detection has of the recording connection find the playing one.
    void browserLikeClient() {
        PlayClient browser({"--sink", "speakers", "--freq", "440", "--name", "Chromium", "--mic",
                            "Chromium input"});
        PlayClient music({"--sink", "bluetooth", "--freq", "1000", "--name", "Music"});
        QVERIFY(browser.ready() && music.ready());
        PulseClients clients;
        AppProcess recorder;
        const auto find = [&] {
            const auto streams = clients.captureStreams();
            for (const PulseClients::Stream& s : streams.value_or(QList<PulseClients::Stream>{})) {
                if (s.appName == QLatin1String("Chromium input"))
                    recorder = AppProcess{s.pid, s.binary, s.portalAppId};
            }
            return recorder.pid > 0;
        };
        QTRY_VERIFY_WITH_TIMEOUT(find(), 5000);
        QCOMPARE(recorder.pid, browser.pid());
        const Captured c = capture(
            CaptureTarget::computer(MeetingTarget{QStringLiteral("Chromium"), {recorder}}), 1.5);
        QVERIFY(c.matched);
        const double tone = dB(amplitudeOf(c.app, 440, 0.5, 1.4));
        double other = 0;
        const bool otherMissing = missing(c.app, 1000, 0.5, 1.4, &other);
        qInfo("browser-like client: its 440 Hz at %.2f dB, other playback at %.1f dB", tone, other);
        QVERIFY2(std::abs(tone) <= 3, qPrintable(QString::number(tone)));
        QVERIFY2(otherMissing, qPrintable(QString::number(other)));
    }

    // No stream of the app at all (its sound comes from elsewhere): the recording keeps all
    // computer sound, and says so.
    void nothingMatches() {
        PlayClient other({"--sink", "bluetooth", "--freq", "440", "--name", "Helper"});
        QVERIFY(other.ready());
        const MeetingTarget target{QStringLiteral("Meeting"), {playclient(other.pid() + 100000)}};
        Recorder recorder;
        recorder.start(CaptureTarget::computer(target));
        QVERIFY(!recorder.systemError());
        QCOMPARE(recorder.computerMode(), ComputerMode::App);
        QTest::qWait(1500);
        const Recorder::Result result = recorder.finish();
        qInfo("nothing matches: mode %s, computer sound heard %d",
              qPrintable(computerModeName(result.mode)), int(result.systemHeard));
        QCOMPARE(result.mode, ComputerMode::Fallback);
        QVERIFY(result.systemHeard);
        recorder.cleanup();
    }
};

QTEST_GUILESS_MAIN(TestPlayback)
#include "tst_playback.moc"
