// ctest-labels: sound-server
#include "audio/CaptureFile.h"
#include "audio/Recorder.h"
#include "audio/SystemAudioTap.h"
#include "common/Error.h"
#include "platform/AudioCapture.h"
#include "platform/Paths.h"
#include "service/Config.h"
#include "support/Fakes.h"
#include "support/PlayClient.h"
#include "support/SmallDisk.h"
#include "support/Spectrum.h"
#include "support/Tone.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>
#include <cmath>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

Q_DECLARE_METATYPE(AudioCapture::DeviceInfo)

namespace {

// What a capture file holds, read back the way the mixer reads it.
struct Track {
    bool ok = false;
    int format = 0;
    int channels = 0;
    int rate = 0;
    std::vector<float> samples; // interleaved
    sf_count_t frames() const { return channels ? sf_count_t(samples.size()) / channels : 0; }
};

Track readTrack(const QString& path) {
    Track t;
    CaptureReader f(path);
    if (!f.isOpen()) return t;
    t.ok = true;
    t.format = f.format();
    t.channels = f.channels();
    t.rate = f.rate();
    t.samples.resize(std::size_t(f.frames() * f.channels()));
    t.samples.resize(std::size_t(f.read(t.samples.data(), f.frames()) * f.channels()));
    return t;
}

// RMS and frequency (from upward zero crossings) of one channel over [from, from + seconds).
struct Heard {
    double rms = 0;
    double frequency = 0;
};
Heard analyse(const Track& t, double fromSeconds, double seconds, int channel = 0) {
    Heard r;
    const sf_count_t first = sf_count_t(fromSeconds * t.rate);
    const sf_count_t n = std::min<sf_count_t>(sf_count_t(seconds * t.rate), t.frames() - first);
    if (first < 0 || n <= 0) return r;
    double sum = 0;
    int crossings = 0;
    float previous = t.samples[std::size_t(first * t.channels + channel)];
    for (sf_count_t i = 0; i < n; ++i) {
        const float s = t.samples[std::size_t((first + i) * t.channels + channel)];
        sum += double(s) * s;
        if (previous < 0 && s >= 0) ++crossings;
        previous = s;
    }
    r.rms = std::sqrt(sum / double(n));
    r.frequency = crossings * double(t.rate) / double(n);
    return r;
}

QString pactl(const QStringList& args) {
    QProcess p;
    p.start(QStringLiteral("pactl"), args);
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// The sample rate of a source, as the server lists it.
int sourceRate(const QString& name) {
    for (const QString& line : pactl({"list", "short", "sources"}).split(u'\n')) {
        const QStringList f = line.split(u'\t');
        if (f.value(1) == name) return f.value(3).section(u' ', 2, 2).chopped(2).toInt();
    }
    return 0;
}

// Finishes a recording: the capture files closed and mixed. A failure to mix throws, which
// fails the test (the mix of the test server's tracks always succeeds).
Recorder::Result finishRecording(Recorder& recorder) {
    return recorder.finish();
}

// A capture that never touches the sound server, shared with the test through state.
struct FakeCaptureState {
    AudioCapture::DeviceInfo info{true, false, 2, 48000};
    std::optional<int> probeError;
    std::optional<int> startError;
    int created = 0;
    int destroyed = 0;
    int started = 0;
    int stopped = 0;
    AudioCapture::Callback callback;
};

class FakeCapture final : public AudioCapture {
  public:
    explicit FakeCapture(FakeCaptureState& s) : m_s(s) { ++m_s.created; }
    ~FakeCapture() override {
        stop();
        ++m_s.destroyed;
    }
    DeviceInfo probe() override {
        if (m_s.probeError) throw Error(*m_s.probeError, QStringLiteral("probe failed"));
        return m_s.info;
    }
    void start(int, int, Callback callback) override {
        if (m_s.startError) throw Error(*m_s.startError, QStringLiteral("start failed"));
        ++m_s.started;
        m_s.callback = std::move(callback);
    }
    void stop() override {
        ++m_s.stopped;
        m_s.callback = nullptr;
    }

  private:
    FakeCaptureState& m_s;
};

// Makes fakes for the captures of the given device; the other device stays real.
struct FakeDevice final : AudioCaptureFactory {
    FakeCaptureState state;
    CaptureTarget::Kind faked;
    explicit FakeDevice(CaptureTarget::Kind kind) : faked(kind) {}
    std::unique_ptr<AudioCapture> create(const CaptureTarget& d) override {
        if (d.kind == faked) return std::make_unique<FakeCapture>(state);
        return AudioCapture::createPlatform(d);
    }
};

// The fake device installed for the life of a scope.
using FakeDeviceScope = InstalledFake<AudioCaptureFactory, FakeDevice>;

constexpr double toneRms = 0.5 / M_SQRT2; // a sine of amplitude 0.5

} // namespace

class TestRecorder : public QObject {
    Q_OBJECT
    std::unique_ptr<Tone> m_keepSpeakers, m_keepMicfeed;
  private slots:
    // A null sink that starts running renders its first two seconds in one lump, a quirk of the
    // test server (a real output runs steadily while its monitor is captured). Silence keeps
    // both test sinks running, so the tones of each test join a steady stream.
    void initTestCase() {
        REQUIRE_TESTENV();
        m_keepSpeakers = std::make_unique<Tone>(QStringLiteral("speakers"), 0, 0.0f);
        m_keepMicfeed = std::make_unique<Tone>(QStringLiteral("micfeed"), 0, 0.0f);
        QVERIFY(m_keepSpeakers->playing() && m_keepMicfeed->playing());
        QTest::qWait(2500);
    }
    void cleanupTestCase() {
        m_keepSpeakers.reset();
        m_keepMicfeed.reset();
    }
    void cleanup() { pinLanguage(std::nullopt); }

    void scratchFolders() {
        Recorder a, b;
        const QRegularExpression name(QStringLiteral(
            "^tavelko-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
        for (Recorder* r : {&a, &b}) {
            const QFileInfo info(r->folder());
            QVERIFY2(name.match(info.fileName()).hasMatch(), qPrintable(info.fileName()));
            QCOMPARE(info.absolutePath(), QDir(Paths::tempDir()).absolutePath());
            QVERIFY(info.isDir());
            struct stat st {};
            QCOMPARE(::stat(QFile::encodeName(r->folder()).constData(), &st), 0);
            QCOMPARE(st.st_mode & 0777, 0700u);
            // Only the claim on the folder (its lock and description), no audio yet.
            QCOMPARE(
                QDir(r->folder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                (QStringList{"lock", "recording.json"}));
            QVERIFY(r->micLevel() == 0 && !r->systemLevel() && !r->systemError());
        }
        QVERIFY(a.folder() != b.folder());
        a.cleanup();
        QVERIFY(!QFileInfo::exists(a.folder()));
        a.cleanup(); // nothing left to remove: still fine
        b.discard(); // never started
        QVERIFY(!QFileInfo::exists(b.folder()));
    }

    // Everything that is not a usable microphone refuses to record before "mic.caf" exists.
    void noMicrophone_data() {
        QTest::addColumn<bool>("present");
        QTest::addColumn<bool>("monitor");
        QTest::addColumn<int>("channels");
        QTest::addColumn<int>("rate");
        QTest::addColumn<bool>("chinese");
        for (bool zh : {false, true}) {
            const char* lang = zh ? " (zh)" : " (en)";
            QTest::addRow("no default source%s", lang) << false << false << 0 << 0 << zh;
            QTest::addRow("monitor of a sink%s", lang) << true << true << 2 << 48000 << zh;
            QTest::addRow("no channels%s", lang) << true << false << 0 << 48000 << zh;
            QTest::addRow("rate 0%s", lang) << true << false << 1 << 0 << zh;
        }
    }
    void noMicrophone() {
        QFETCH(bool, present);
        QFETCH(bool, monitor);
        QFETCH(int, channels);
        QFETCH(int, rate);
        QFETCH(bool, chinese);
        pinLanguage(chinese);
        FakeDeviceScope fake(CaptureTarget::Kind::Microphone);
        fake->state.info = {present, monitor, channels, rate};
        Recorder recorder;
        try {
            recorder.start(CaptureTarget::computer());
            QFAIL("start succeeded");
        } catch (const RecorderError& e) {
            QCOMPARE(e.message(), chinese ? QStringLiteral("找不到麦克风")
                                          : QStringLiteral("No microphone found"));
        }
        QVERIFY(!QFileInfo::exists(recorder.folder() + "/mic.caf"));
        QVERIFY(!QFileInfo::exists(recorder.folder() + "/system.caf"));
        QCOMPARE(fake->state.started, 0);
        recorder.discard();
        QVERIFY(!QFileInfo::exists(recorder.folder()));
        QCOMPARE(fake->state.destroyed, fake->state.created);
    }

    // The same through the real sound server: the user picked a monitor as the input.
    void monitorAsDefaultSource() {
        const QString previous = pactl({"get-default-source"});
        pactl({"set-default-source", "speakers.monitor"});
        auto restore = qScopeGuard([&] { pactl({"set-default-source", previous}); });
        QCOMPARE(pactl({"get-default-source"}), QStringLiteral("speakers.monitor"));
        Recorder recorder;
        QVERIFY_THROWS_EXCEPTION(RecorderError, recorder.start(CaptureTarget::none()));
        QVERIFY(!QFileInfo::exists(recorder.folder() + "/mic.caf"));
        recorder.discard();
        QVERIFY(!QFileInfo::exists(recorder.folder()));
    }

    // A tone played into the microphone's feed lands in "mic.caf" at its level and pitch, in
    // the source's own format, and the file is readable while the recording runs (what a
    // killed process leaves behind).
    void microphoneTone() {
        Tone tone(QStringLiteral("micfeed"), 440, 0.5f);
        QVERIFY(tone.playing());
        Recorder recorder;
        recorder.start(CaptureTarget::none());
        QElapsedTimer elapsed;
        elapsed.start();
        QVERIFY(!recorder.systemLevel());
        QVERIFY(!recorder.systemError());
        QTRY_VERIFY_WITH_TIMEOUT(recorder.micLevel() > 0.8f, 5000);
        QVERIFY2(recorder.micLevel() < 0.9f, qPrintable(QString::number(recorder.micLevel())));

        QTest::qWait(2600);
        const Track live = readTrack(recorder.folder() + "/mic.caf");
        const double liveSeconds = elapsed.elapsed() / 1000.0;
        QVERIFY(live.ok);
        QVERIFY2(
            live.frames() >= sf_count_t((liveSeconds - 1.6) * live.rate),
            qPrintable(QStringLiteral("%1 frames after %2 s").arg(live.frames()).arg(liveSeconds)));

        const auto result = finishRecording(recorder);
        const double seconds = elapsed.elapsed() / 1000.0;
        const Track mic = readTrack(recorder.folder() + "/mic.caf");
        QVERIFY(mic.ok);
        QCOMPARE(mic.format & (SF_FORMAT_TYPEMASK | SF_FORMAT_SUBMASK),
                 SF_FORMAT_CAF | SF_FORMAT_FLOAT);
        // The test server's microphone: 2 channels at its own rate (44100 Hz on PulseAudio,
        // 48000 Hz on PipeWire).
        QCOMPARE(mic.channels, 2);
        QCOMPARE(mic.rate, sourceRate(QStringLiteral("mic")));
        QVERIFY2(std::abs(double(mic.frames()) / mic.rate - seconds) < 0.5,
                 qPrintable(QStringLiteral("%1 frames in %2 s").arg(mic.frames()).arg(seconds)));
        const Heard heard = analyse(mic, double(mic.frames()) / mic.rate - 1.5, 1.0);
        QVERIFY2(std::abs(heard.rms - toneRms) < 0.1 * toneRms,
                 qPrintable(QString::number(heard.rms)));
        QVERIFY2(std::abs(heard.frequency - 440) < 5, qPrintable(QString::number(heard.frequency)));
        QVERIFY(!QFileInfo::exists(recorder.folder() + "/system.caf"));
        QVERIFY(!result.stereo);
        QVERIFY(!result.systemHeard);
        QCOMPARE(result.url, recorder.folder() + "/recording.m4a");
        QVERIFY(QFileInfo::exists(recorder.folder() + "/mic.caf"));
        recorder.cleanup();
        QVERIFY(!QFileInfo::exists(recorder.folder()));
    }

    // What is played to the speakers lands in "system.caf", stereo, at its level and pitch.
    void systemTone() {
        Tone tone(QStringLiteral("speakers"), 660, 0.5f);
        QVERIFY(tone.playing());
        Recorder recorder;
        recorder.start(CaptureTarget::computer());
        QVERIFY2(!recorder.systemError(), qPrintable(recorder.systemError().value_or("")));
        QVERIFY(recorder.systemLevel());
        QTRY_VERIFY_WITH_TIMEOUT(*recorder.systemLevel() > 0.8f, 5000);
        QVERIFY(*recorder.systemLevel() < 0.9f);
        QTest::qWait(1500);
        const auto result = finishRecording(recorder);
        QVERIFY(!recorder.systemLevel());
        const Track system = readTrack(recorder.folder() + "/system.caf");
        QVERIFY(system.ok);
        QCOMPARE(system.format & (SF_FORMAT_TYPEMASK | SF_FORMAT_SUBMASK),
                 SF_FORMAT_CAF | SF_FORMAT_FLOAT);
        QCOMPARE(system.channels, 2);
        // The rate of the output at the start; a null sink takes that of its first stream.
        QVERIFY(system.rate == 44100 || system.rate == 48000);
        for (int channel : {0, 1}) {
            const Heard heard =
                analyse(system, double(system.frames()) / system.rate - 1.2, 1.0, channel);
            QVERIFY2(std::abs(heard.rms - toneRms) < 0.1 * toneRms,
                     qPrintable(QString::number(heard.rms)));
            QVERIFY2(std::abs(heard.frequency - 660) < 6,
                     qPrintable(QString::number(heard.frequency)));
        }
        QVERIFY(result.stereo);
        QVERIFY(result.systemHeard);
        recorder.cleanup();
    }

    // Whatever goes wrong with system audio, the microphone recording runs on, the reason is
    // kept for the user and nothing of the tap is left behind.
    void failingTap_data() {
        QTest::addColumn<AudioCapture::DeviceInfo>("info");
        QTest::addColumn<int>("probeError");
        QTest::addColumn<int>("startError");
        QTest::addColumn<bool>("chinese");
        QTest::addColumn<QString>("message");
        const AudioCapture::DeviceInfo ok{true, false, 2, 48000};
        QTest::newRow("server unreachable")
            << ok << 6 << 0 << false << "Couldn't capture system audio (6)";
        QTest::newRow("server unreachable (zh)")
            << ok << 6 << 0 << true << "没能开始录电脑声音（6）";
        QTest::newRow("no output device")
            << AudioCapture::DeviceInfo{} << 0 << 0 << false << "No audio output device found";
        QTest::newRow("no output device (zh)")
            << AudioCapture::DeviceInfo{} << 0 << 0 << true << "找不到电脑的扬声器";
        QTest::newRow("unusable format") << AudioCapture::DeviceInfo{true, false, 2, 0} << 0 << 0
                                         << false << "Couldn't read the system audio format";
        QTest::newRow("unusable format (zh)") << AudioCapture::DeviceInfo{true, false, 0, 48000}
                                              << 0 << 0 << true << "读不到电脑声音的格式";
        QTest::newRow("stream refused")
            << ok << 0 << 3 << false << "Couldn't capture system audio (3)";
    }
    void failingTap() {
        QFETCH(AudioCapture::DeviceInfo, info);
        QFETCH(int, probeError);
        QFETCH(int, startError);
        QFETCH(bool, chinese);
        QFETCH(QString, message);
        pinLanguage(chinese);
        FakeDeviceScope fake(CaptureTarget::Kind::Computer);
        fake->state.info = info;
        if (probeError) fake->state.probeError = probeError;
        if (startError) fake->state.startError = startError;
        Tone tone(QStringLiteral("micfeed"), 440, 0.5f);
        Recorder recorder;
        recorder.start(CaptureTarget::computer());
        QCOMPARE(recorder.systemError().value_or(QString()), message);
        QVERIFY(!recorder.systemLevel());
        QCOMPARE(fake->state.created, 1);
        QCOMPARE(fake->state.destroyed, 1);
        QTRY_VERIFY_WITH_TIMEOUT(recorder.micLevel() > 0.8f, 5000);
        const auto result = finishRecording(recorder);
        QVERIFY(readTrack(recorder.folder() + "/mic.caf").frames() > 0);
        QVERIFY(!result.stereo);
        QVERIFY(!result.systemHeard);
        recorder.cleanup();
    }

    void tapFileError() {
        FakeDeviceScope fake(CaptureTarget::Kind::Computer);
        SystemAudioTap tap;
        QVERIFY_THROWS_EXCEPTION(
            UserError, tap.start(QStringLiteral("/nonexistent/dir"), CaptureTarget::computer()));
        QCOMPARE(fake->state.destroyed, fake->state.created);
        QCOMPARE(fake->state.started, 0);
        tap.stop();
        tap.stop();
    }

    // stop() ends delivery: the capture is gone and a late buffer can't reach the file.
    void tapStopIsFinal() {
        FakeDeviceScope fake(CaptureTarget::Kind::Computer);
        QTemporaryDir dir;
        const QString path = dir.path() + "/system.caf";
        SystemAudioTap tap;
        tap.stop(); // before start: harmless
        tap.start(dir.path(), CaptureTarget::computer());
        QCOMPARE(fake->state.started, 1);
        std::vector<float> buffer(2 * 480, 0.25f);
        fake->state.callback(buffer.data(), 480);
        QVERIFY(tap.level() > 0.7f);
        const AudioCapture::Callback late = fake->state.callback;
        tap.stop();
        QCOMPARE(fake->state.destroyed, 1);
        late(buffer.data(), 480); // a buffer racing the stop
        tap.stop();
        const Track t = readTrack(path);
        QVERIFY(t.ok);
        QCOMPARE(t.channels, 2);
        QCOMPARE(t.rate, 48000);
        QCOMPARE(t.frames(), sf_count_t(480));
    }

    // A full disk costs no audio the memory bound holds: what the file system refuses is held,
    // and written in order before anything newer once there is room; past the bound the newest
    // frames are dropped and counted. At 100 Hz mono the bound is 60 000 frames. Frames carry
    // their own index, so the file shows what was kept and in which order.
    void captureFileOnFullDisk_data() {
        QTest::addColumn<int>("fullAt"); // frames written before the disk fills; -1 before open
        QTest::addColumn<int>("freeAt"); // frames written before it is freed; -1 never
        QTest::addColumn<int>("total");
        QTest::addColumn<int>("lostAtLeast");
        QTest::addColumn<int>("lostAtMost");
        const int bound = CaptureFile::heldSeconds * 100;
        // A file's last page takes a few frames more after the filler took the rest.
        const int slack = 4096 / 4;
        QTest::newRow("full before the start, freed") << -1 << 30000 << 40000 << 0 << 0;
        QTest::newRow("full mid-file, freed") << 10000 << 50000 << 60000 << 0 << 0;
        QTest::newRow("full mid-file, never freed")
            << 10000 << -1 << 20000 << 10000 - slack << 10000;
        QTest::newRow("full past the memory bound, freed")
            << 10000 << 10000 + bound + 5000 << 100000 << 5000 - slack - 100 << 5000;
    }
    void captureFileOnFullDisk() {
        QFETCH(int, fullAt);
        QFETCH(int, freeAt);
        QFETCH(int, total);
        QFETCH(int, lostAtLeast);
        QFETCH(int, lostAtMost);
        QTemporaryDir dir;
        SmallDisk disk(dir.path(), "1m");
        if (!disk.mounted) QSKIP("cannot mount a tmpfs here");
        const QString path = dir.path() + "/mic.caf";
        if (fullAt < 0) disk.fill(0);
        CaptureFile file;
        file.open(path, 1, 100);
        bool heldWhileFull = false;
        std::vector<float> buffer(10);
        for (int frame = 0; frame < total; frame += int(buffer.size())) {
            if (frame == fullAt) disk.fill(0);
            if (frame == freeAt) disk.free();
            for (std::size_t i = 0; i < buffer.size(); ++i)
                buffer[i] = float(frame + int(i));
            file.write(buffer.data(), buffer.size());
            const bool full = frame >= std::max(fullAt, 0) && (freeAt < 0 || frame < freeAt);
            if (full && frame > std::max(fullAt, 0) + 2000) {
                heldWhileFull = heldWhileFull || file.framesHeld() > 0;
                QCOMPARE(file.writeError(), ENOSPC);
            }
        }
        QVERIFY(heldWhileFull);
        if (freeAt >= 0) {
            QCOMPARE(file.framesHeld(), 0);
            QCOMPARE(file.writeError(), 0);
        }
        file.close();
        const qint64 lost = file.framesLost();
        QVERIFY2(lost >= lostAtLeast && lost <= lostAtMost, qPrintable(QString::number(lost)));
        QCOMPARE(file.framesWritten() + lost, qint64(total));

        // What is in the file: increasing indices, and the lost ones one stretch.
        const Track t = readTrack(path);
        QVERIFY(t.ok);
        QCOMPARE(t.frames(), sf_count_t(total - lost));
        int gaps = 0;
        for (std::size_t i = 1; i < t.samples.size(); ++i) {
            const float step = t.samples[i] - t.samples[i - 1];
            if (step != 1.0f) {
                ++gaps;
                QCOMPARE(step, float(lost + 1));
            }
        }
        QVERIFY(gaps <= 1);
        QCOMPARE(t.samples.empty() ? -1.0f : t.samples.front(), 0.0f);
        // Closed with everything written, the header holds the real size.
        if (freeAt >= 0) {
            SF_INFO info{};
            SNDFILE* f = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
            QVERIFY(f);
            QCOMPARE(info.frames, sf_count_t(total - lost));
            sf_close(f);
        }
    }

    // A start that fails half-way leaves files and a capture behind; discard takes them all.
    void discardAfterFailedStart_data() {
        QTest::addColumn<bool>("folderGone");
        QTest::newRow("mic.caf cannot be created") << true;
        QTest::newRow("microphone stream refused") << false;
    }
    void discardAfterFailedStart() {
        QFETCH(bool, folderGone);
        FakeDeviceScope fake(CaptureTarget::Kind::Microphone);
        if (!folderGone) fake->state.startError = 4;
        Recorder recorder;
        if (folderGone) QDir(recorder.folder()).removeRecursively();
        QVERIFY_THROWS_EXCEPTION(UserError, recorder.start(CaptureTarget::computer()));
        QVERIFY(!recorder.systemLevel());
        recorder.discard();
        QVERIFY(!QFileInfo::exists(recorder.folder()));
        QCOMPARE(fake->state.destroyed, fake->state.created);
    }

    void discardWhileRecording() {
        Recorder recorder;
        recorder.start(CaptureTarget::computer());
        QVERIFY(recorder.systemLevel());
        QTest::qWait(300);
        recorder.discard();
        QVERIFY(!recorder.systemLevel());
        QVERIFY(!QFileInfo::exists(recorder.folder()));
    }

    // Headphones plugged in mid-recording: the microphone moves to the new default input
    // within about a second and goes on without a gap or an error; the computer track had
    // both outputs all along, and the switch of the default output changes nothing in it.
    void followsDefaultDevices() {
        const QString sinkModule =
            pactl({"load-module", "module-null-sink", "sink_name=headphones"});
        const QString feedModule =
            pactl({"load-module", "module-null-sink", "sink_name=headsetfeed"});
        const QString sourceModule = pactl({"load-module", "module-remap-source",
                                            "source_name=headset", "master=headsetfeed.monitor"});
        auto restore = qScopeGuard([&] {
            pactl({"set-default-sink", "speakers"});
            pactl({"set-default-source", "mic"});
            for (const QString& m : {sourceModule, feedModule, sinkModule})
                pactl({"unload-module", m});
        });
        QVERIFY(!sinkModule.isEmpty() && !feedModule.isEmpty() && !sourceModule.isEmpty());

        Tone speakers(QStringLiteral("speakers"), 440, 0.5f);
        Tone headphones(QStringLiteral("headphones"), 880, 0.5f);
        Tone mic(QStringLiteral("micfeed"), 330, 0.5f);
        Tone headset(QStringLiteral("headsetfeed"), 550, 0.5f);
        QVERIFY(speakers.playing() && headphones.playing() && mic.playing() && headset.playing());
        QTest::qWait(2500); // the new sinks settle (see initTestCase)

        Recorder recorder;
        recorder.start(CaptureTarget::computer());
        QVERIFY(recorder.systemLevel());
        QElapsedTimer elapsed;
        elapsed.start();
        QTest::qWait(1500);
        QVERIFY(*recorder.systemLevel() > 0.8f);
        pactl({"set-default-sink", "headphones"});
        pactl({"set-default-source", "headset"});
        const double switchedAt = elapsed.elapsed() / 1000.0;
        // The server may take a second or more to start the new monitor stream (silence fills
        // the wait); the last second checked below begins well after that.
        QTest::qWait(3500);
        QVERIFY(recorder.systemLevel());
        QVERIFY(!recorder.systemError());
        finishRecording(recorder);
        const double seconds = elapsed.elapsed() / 1000.0;

        const Track system = readTrack(recorder.folder() + "/system.caf");
        const Track micTrack = readTrack(recorder.folder() + "/mic.caf");
        for (const Track* t : {&system, &micTrack}) {
            QVERIFY(t->ok);
            QVERIFY2(std::abs(double(t->frames()) / t->rate - seconds) < 1.0,
                     qPrintable(QStringLiteral("%1 frames in %2 s").arg(t->frames()).arg(seconds)));
        }
        const double end = double(system.frames()) / system.rate;
        QVERIFY(end > switchedAt + 2.5);
        for (const double f : {440.0, 880.0}) {
            const Channel left{system.samples, system.channels, 0, system.rate};
            for (const double from : {0.2, end - 1.2}) {
                const double level = decibels(amplitudeOf(left, f, from, from + 1.0), 0.5);
                QVERIFY2(
                    std::abs(level) < 3,
                    qPrintable(QStringLiteral("%1 Hz at %2 s: %3 dB").arg(f).arg(from).arg(level)));
            }
        }
        const double micEnd = double(micTrack.frames()) / micTrack.rate;
        // The first input before the switch, the new one after it, each measured by its own
        // frequency's level: a few milliseconds the loaded test server drops from its tone
        // player (on PipeWire, up to a tenth of a second while the computer captures join the
        // graph) cost a fraction of a decibel here, where they would shift a count of zero
        // crossings, while the wrong input leaves its tone tens of decibels down.
        const Channel input{micTrack.samples, micTrack.channels, 0, micTrack.rate};
        const auto micLevel = [&](double f, double from) {
            return decibels(amplitudeOf(input, f, from, from + 0.8), 0.5);
        };
        for (const auto& [heard, absent, from] :
             {std::tuple{330.0, 550.0, 0.6}, std::tuple{550.0, 330.0, micEnd - 1.0}}) {
            QVERIFY2(micLevel(heard, from) > -3 && micLevel(absent, from) < -30,
                     qPrintable(QStringLiteral("from %1 s: %2 Hz at %3 dB, %4 Hz at %5 dB")
                                    .arg(from)
                                    .arg(heard)
                                    .arg(micLevel(heard, from))
                                    .arg(absent)
                                    .arg(micLevel(absent, from))));
        }
        recorder.cleanup();
    }

    // The microphone goes away mid-recording (its module unloaded for 3 s, as an unplugged
    // headset's is): the server offers the computer's sound in its place, which must never be
    // recorded as the microphone. The microphone track holds silence for that time, the user
    // is told, and the microphone is heard again once it is back.
    void microphoneGoesAway() {
        const auto remap = [] {
            return pactl({"load-module", "module-remap-source", "source_name=mic",
                          "master=micfeed.monitor",
                          "source_properties=device.description=Microphone"});
        };
        const auto moduleOf = [](const QString& name) {
            for (const QString& line : pactl({"list", "short", "modules"}).split(u'\n')) {
                const QStringList f = line.split(u'\t');
                if (f.size() >= 3 && f[1] == QLatin1String("module-remap-source") &&
                    f[2].contains(QStringLiteral("source_name=") + name))
                    return f[0];
            }
            return QString();
        };
        QString module = moduleOf(QStringLiteral("mic"));
        QVERIFY(!module.isEmpty());
        auto restore = qScopeGuard([&] {
            if (moduleOf(QStringLiteral("mic")).isEmpty()) remap();
            if (!pactl({"list", "short", "modules"}).contains(QStringLiteral("source=mic")))
                pactl({"load-module", "module-loopback", "source=mic", "sink=micsink",
                       "latency_msec=20"});
            pactl({"set-default-source", "mic"});
        });
        Tone voice(QStringLiteral("micfeed"), 330, 0.5f);
        Tone speakers(QStringLiteral("speakers"), 440, 0.5f);
        QVERIFY(voice.playing() && speakers.playing());

        Recorder recorder;
        recorder.start(CaptureTarget::none());
        QElapsedTimer elapsed;
        elapsed.start();
        QTRY_VERIFY_WITH_TIMEOUT(recorder.micLevel() > 0.8f, 5000);
        QTest::qWait(1500);
        const double goneAt = elapsed.elapsed() / 1000.0;
        pactl({"unload-module", module});
        QTRY_VERIFY_WITH_TIMEOUT(recorder.micLost(), 3000);
        QTest::qWait(3000);
        const double backAt = elapsed.elapsed() / 1000.0;
        module = remap();
        QVERIFY(!module.isEmpty());
        pactl({"set-default-source", "mic"});
        QTest::qWait(2500);
        finishRecording(recorder);

        const Track mic = readTrack(recorder.folder() + "/mic.caf");
        QVERIFY(mic.ok);
        const Channel input{mic.samples, mic.channels, 0, mic.rate};
        const auto level = [&](double f, double from, double to) {
            return decibels(amplitudeOf(input, f, from, to), 0.5);
        };
        const double end = double(mic.frames()) / mic.rate;
        // The computer's tone is nowhere; the voice before the loss and after the return. The
        // track begins with its first audio, which a loaded server delivers a little after the
        // start: the windows keep half a second from the moments the test measured.
        QVERIFY2(level(440, 0.2, end - 0.1) < -40,
                 qPrintable(QStringLiteral("computer sound in the microphone track: %1 dB")
                                .arg(level(440, 0.2, end - 0.1))));
        QVERIFY2(level(330, goneAt + 0.5, backAt - 0.5) < -40,
                 qPrintable(QString::number(level(330, goneAt + 0.5, backAt - 0.5))));
        QVERIFY2(level(330, 0.3, goneAt - 0.5) > -3,
                 qPrintable(QString::number(level(330, 0.3, goneAt - 0.5))));
        QVERIFY2(level(330, end - 1.2, end - 0.2) > -6,
                 qPrintable(QString::number(level(330, end - 1.2, end - 0.2))));
        recorder.cleanup();
    }

    // The desktop's sound server is stopped mid-recording and started again: both tracks wait
    // for it, go on from the defaults once it is back, and hold silence for the time without
    // it, so each track is as long as the recording ran and the two stay aligned.
    void serverRestarts() {
        const QString ctl = qEnvironmentVariable("TAVELKO_SOUND_SERVER_CTL");
        if (ctl.isEmpty()) QSKIP("no sound server control in this environment");
        auto mic = std::make_unique<Tone>(QStringLiteral("micfeed"), 440, 0.5f);
        auto speakers = std::make_unique<Tone>(QStringLiteral("speakers"), 660, 0.5f);
        QVERIFY(mic->playing() && speakers->playing());
        Recorder recorder;
        recorder.start(CaptureTarget::computer());
        QElapsedTimer elapsed;
        elapsed.start();
        QVERIFY(recorder.systemLevel());
        QTRY_VERIFY_WITH_TIMEOUT(recorder.micLevel() > 0.8f && *recorder.systemLevel() > 0.8f,
                                 5000);
        QTest::qWait(1500);
        QVERIFY(!recorder.interrupted());

        const double stoppedAt = elapsed.elapsed() / 1000.0;
        QCOMPARE(QProcess::execute(ctl, {"stop"}), 0);
        const double stopDone = elapsed.elapsed() / 1000.0;
        mic.reset();
        speakers.reset();
        m_keepSpeakers.reset();
        m_keepMicfeed.reset();
        QTRY_VERIFY_WITH_TIMEOUT(recorder.interrupted(), 5000);
        QTest::qWait(1500);
        const double restartAt = elapsed.elapsed() / 1000.0;
        QCOMPARE(QProcess::execute(ctl, {"start"}), 0);
        m_keepSpeakers = std::make_unique<Tone>(QStringLiteral("speakers"), 0, 0.0f);
        m_keepMicfeed = std::make_unique<Tone>(QStringLiteral("micfeed"), 0, 0.0f);
        mic = std::make_unique<Tone>(QStringLiteral("micfeed"), 440, 0.5f);
        speakers = std::make_unique<Tone>(QStringLiteral("speakers"), 660, 0.5f);
        QVERIFY(mic->playing() && speakers->playing());
        QTRY_VERIFY_WITH_TIMEOUT(recorder.micLevel() > 0.8f && *recorder.systemLevel() > 0.8f,
                                 15000);
        // The restarted test sinks render their first two seconds in one lump (initTestCase).
        QTest::qWait(4000);

        finishRecording(recorder);
        const double seconds = elapsed.elapsed() / 1000.0;
        QVERIFY(recorder.interrupted());
        for (const char* name : {"/mic.caf", "/system.caf"}) {
            const Track t = readTrack(recorder.folder() + name);
            QVERIFY(t.ok);
            const double length = double(t.frames()) / t.rate;
            qInfo("%s: recorded %.2f s, %.2f s in the file (server stopped at %.2f s, started "
                  "again at %.2f s)",
                  name + 1, seconds, length, stoppedAt, restartAt);
            QVERIFY2(std::abs(length - seconds) < 0.6,
                     qPrintable(QStringLiteral("%1 s in %2 s").arg(length).arg(seconds)));
            // Before, during and after the time without a server.
            QVERIFY(analyse(t, 0.5, 1.0).rms > 0.8 * toneRms);
            QVERIFY2(analyse(t, stopDone + 0.3, restartAt - stopDone - 0.3).rms < 0.01,
                     qPrintable(QString::number(analyse(t, stopDone + 0.3, 1.0).rms)));
            QVERIFY(analyse(t, length - 1.5, 1.0).rms > 0.8 * toneRms);
        }
        recorder.cleanup();
    }

    // A sound server that never comes back: the tracks run on in silence and the recording
    // finishes at once with what was captured.
    void serverNeverReturns() {
        QTemporaryDir dir;
        const QString socket = dir.path() + "/native";
        QFile config(dir.path() + "/server.pa");
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write(QStringLiteral(
                         "load-module module-native-protocol-unix auth-anonymous=1 socket=%1\n"
                         "load-module module-null-sink sink_name=speakers\n"
                         "load-module module-null-sink sink_name=micfeed\n"
                         "load-module module-remap-source source_name=mic master=micfeed.monitor\n"
                         "set-default-sink speakers\nset-default-source mic\n")
                         .arg(socket)
                         .toUtf8());
        config.close();
        QProcess server;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PULSE_RUNTIME_PATH", dir.path() + "/runtime");
        server.setProcessEnvironment(env);
        server.start("pulseaudio",
                     {"-n", "-F", config.fileName(), "--daemonize=no", "--exit-idle-time=-1",
                      "--use-pid-file=no", "--log-target=file:" + dir.path() + "/log"});
        QVERIFY(server.waitForStarted());
        auto stopServer = qScopeGuard([&] {
            server.kill();
            server.waitForFinished();
            qunsetenv("PULSE_SERVER");
        });
        qputenv("PULSE_SERVER", QFile::encodeName("unix:" + socket));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(socket), 10000);

        Tone mic(QStringLiteral("micfeed"), 440, 0.5f);
        Tone speakers(QStringLiteral("speakers"), 660, 0.5f);
        QVERIFY(mic.playing() && speakers.playing());
        QTest::qWait(2500); // the new sinks settle (see initTestCase)
        Recorder recorder;
        recorder.start(CaptureTarget::computer());
        QElapsedTimer elapsed;
        elapsed.start();
        QVERIFY(recorder.systemLevel());
        QTRY_VERIFY_WITH_TIMEOUT(recorder.micLevel() > 0.8f && *recorder.systemLevel() > 0.8f,
                                 5000);
        QTest::qWait(1200);
        const double killedAt = elapsed.elapsed() / 1000.0;
        server.kill();
        server.waitForFinished();
        QTRY_VERIFY_WITH_TIMEOUT(recorder.interrupted(), 5000);
        QTest::qWait(1500);

        QElapsedTimer finishing;
        finishing.start();
        finishRecording(recorder);
        const double seconds = elapsed.elapsed() / 1000.0;
        QVERIFY2(finishing.elapsed() < 3000, qPrintable(QString::number(finishing.elapsed())));
        for (const char* name : {"/mic.caf", "/system.caf"}) {
            const Track t = readTrack(recorder.folder() + name);
            QVERIFY(t.ok);
            const double length = double(t.frames()) / t.rate;
            QVERIFY2(std::abs(length - seconds) < 0.6,
                     qPrintable(QStringLiteral("%1 s in %2 s").arg(length).arg(seconds)));
            QVERIFY(analyse(t, killedAt - 1.0, 0.5).rms > 0.8 * toneRms);
            QVERIFY(analyse(t, length - 1.0, 0.8).rms < 0.01);
        }
        recorder.cleanup();
    }

    // What the microphone and the computer heard at one moment sits at one place in both
    // tracks: one tone, stepping between 500 and 1000 Hz every second, is played into both,
    // and its steps line up within 20 ms (of how much later the server says it played the
    // tone on the computer's output than on the microphone's) from the start, and still after
    // the whole process stalled for 3 s (as under SIGSTOP) while the tone played on. Last of
    // the tests: the stall also stops this process's own tone players, whose streams the
    // server may have given up on by then.
    void tracksAligned() {
        PlayClient both(
            {"--sink", "micfeed", "--also", "speakers", "--freq", "500", "--steps", "1"});
        QVERIFY(both.ready());
        const QByteArray said = both.readLine();
        QVERIFY2(said.startsWith("offset "), said.constData());
        const double played = said.mid(7).toDouble() / 1e6;
        Recorder recorder;
        recorder.start(CaptureTarget::computer());
        QElapsedTimer elapsed;
        elapsed.start();
        QTest::qWait(4500);
        const double stalledAt = elapsed.elapsed() / 1000.0;
        QVERIFY(QProcess::startDetached(
            QStringLiteral("sh"),
            {"-c", QStringLiteral("kill -STOP %1; sleep 3; kill -CONT %1").arg(getpid())}));
        QTest::qWait(500); // stopped in here
        const double resumedAt = elapsed.elapsed() / 1000.0;
        QTest::qWait(4500);
        finishRecording(recorder);

        const Track mic = readTrack(recorder.folder() + "/mic.caf");
        const Track system = readTrack(recorder.folder() + "/system.caf");
        QVERIFY(mic.ok && system.ok);
        const auto steps = [](const Track& t) {
            return stepTimes(Channel{t.samples, t.channels, 0, t.rate}, 500);
        };
        const std::vector<double> micSteps = steps(mic), systemSteps = steps(system);
        const double before = stepOffset(micSteps, systemSteps, 0.5, stalledAt - 0.2);
        const double after = stepOffset(micSteps, systemSteps, resumedAt + 0.5, 1e9);
        qInfo("the computer's track later than the microphone's by %.1f ms, %.1f ms after a "
              "%.1f s stall, played %.1f ms later; %.2f and %.2f s in the files",
              before * 1000, after * 1000, resumedAt - stalledAt, played * 1000,
              double(mic.frames()) / mic.rate, double(system.frames()) / system.rate);
        // pipewire-pulse's timing places captures less closely: up to 40 ms off at the start
        // and 70 ms after the stall were seen there (as before the tracks shared one clock).
        const bool pipewire = qEnvironmentVariable("TAVELKO_SOUND_SERVER") == "pipewire";
        QVERIFY2(std::abs(before - played) <= (pipewire ? 0.060 : 0.020),
                 qPrintable(QString::number(before)));
        QVERIFY2(std::abs(after - played) <= (pipewire ? 0.100 : 0.020),
                 qPrintable(QString::number(after)));
        recorder.cleanup();
    }
};

QTEST_GUILESS_MAIN(TestRecorder)
#include "tst_recorder.moc"
