// The mix made while recording against the offline mix of the same capture files: the same
// channels, length, peaks and samples, and the cases where the stream leaves the decision to
// the capture files.
#include "audio/CaptureFile.h"
#include "audio/Mixer.h"
#include "audio/StreamingMix.h"
#include "tst_mixer_fixtures.h"

#include <QTemporaryDir>
#include <QtTest>
#include <chrono>
#include <thread>

namespace {

// One capture track as the test delivers it: rate × channels, seconds long; silent (as a
// capture is while the sound server is away) over [gapFrom, gapTo).
struct TrackSpec {
    int channels = 1;
    int rate = 48000;
    double seconds = 0;
    double amplitude = 0.5;
    double hz = 440;
    double gapFrom = -1;
    double gapTo = -1;

    float sample(long frame, int channel) const {
        const double t = double(frame) / rate;
        if (t >= gapFrom && t < gapTo) return 0.0f;
        // The channels differ, so a wrong downmix shows.
        const double a = amplitude * (channel == 0 ? 1.0 : 0.6);
        return float(a * std::sin(2 * std::numbers::pi * hz * (channel + 1) * t));
    }
    long frames() const { return long(seconds * rate); }
};

// Delivers the tracks as the capture threads would: interleaved buffers of a few milliseconds,
// the tracks in step by time, each buffer into the capture file and into the feed. The feed is
// waited on when full, as fast as the mix takes it (no real time).
struct Delivery {
    std::vector<TrackSpec> specs;
    std::vector<std::unique_ptr<CaptureFile>> files;
    std::vector<std::unique_ptr<StreamFeed>> feeds;

    Delivery(const QString& folder, std::vector<TrackSpec> tracks) : specs(std::move(tracks)) {
        const char* names[] = {"/mic.caf", "/system.caf"};
        for (std::size_t i = 0; i < specs.size(); ++i) {
            files.push_back(std::make_unique<CaptureFile>());
            files.back()->open(folder + names[i], specs[i].channels, specs[i].rate);
            feeds.push_back(std::make_unique<StreamFeed>());
            feeds.back()->open(specs[i].channels, specs[i].rate);
        }
    }
    std::vector<StreamFeed*> feedList() const {
        std::vector<StreamFeed*> out;
        for (const auto& f : feeds)
            out.push_back(f.get());
        return out;
    }
    void run() {
        std::vector<long> done(specs.size(), 0);
        std::vector<float> buffer;
        // Buffer lengths vary, so the ring wraps at odd places.
        const int lengths[] = {480, 1024, 441, 4096, 960};
        for (int round = 0;; ++round) {
            bool any = false;
            const double until = (round + 1) * 0.02;
            for (std::size_t i = 0; i < specs.size(); ++i) {
                const TrackSpec& s = specs[i];
                while (done[i] < std::min<long>(s.frames(), long(until * s.rate))) {
                    const long n =
                        std::min<long>(lengths[(round + int(i)) % 5], s.frames() - done[i]);
                    buffer.resize(std::size_t(n * s.channels));
                    for (long f = 0; f < n; ++f)
                        for (int c = 0; c < s.channels; ++c)
                            buffer[std::size_t(f * s.channels + c)] = s.sample(done[i] + f, c);
                    while (feeds[i]->space() < std::size_t(n))
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    files[i]->write(buffer.data(), std::size_t(n));
                    feeds[i]->push(buffer.data(), std::size_t(n));
                    done[i] += n;
                }
                any = any || done[i] < s.frames();
            }
            if (!any) break;
        }
        for (auto& f : files)
            f->close();
    }
    std::vector<std::int64_t> inFiles() const {
        std::vector<std::int64_t> out;
        for (const auto& f : files)
            out.push_back(f->framesWritten());
        return out;
    }
};

} // namespace

Q_DECLARE_METATYPE(std::vector<TrackSpec>)

class TestStreamingMix : public QObject {
    Q_OBJECT
  private slots:
    void sameAsOffline_data() {
        QTest::addColumn<std::vector<TrackSpec>>("tracks");
        QTest::addColumn<bool>("stereo");
        QTest::addColumn<double>("seconds");

        const TrackSpec mic{1, 48000, 6, 0.5, 440};
        const TrackSpec system{2, 48000, 6, 0.4, 300};
        QTest::newRow("both tracks, equal length") << std::vector{mic, system} << true << 6.0;
        TrackSpec longMic = mic, shortSystem = system;
        longMic.seconds = 10;
        shortSystem.seconds = 7;
        QTest::newRow("microphone 10 s, system audio 7 s")
            << std::vector{longMic, shortSystem} << true << 10.0;
        TrackSpec silent = system;
        silent.amplitude = 0;
        QTest::newRow("system audio silent") << std::vector{mic, silent} << true << 6.0;
        TrackSpec restarted = system;
        restarted.seconds = 8;
        restarted.gapFrom = 2;
        restarted.gapTo = 5;
        TrackSpec micRestarted = mic;
        micRestarted.seconds = 8;
        micRestarted.gapFrom = 2;
        micRestarted.gapTo = 5;
        QTest::newRow("sound server restart, 3 s of silence")
            << std::vector{micRestarted, restarted} << true << 8.0;
        const TrackSpec cd{2, 44100, 6, 0.5, 440};
        QTest::newRow("44.1 kHz stereo microphone") << std::vector{cd, system} << true << 6.0;
        QTest::newRow("stereo off") << std::vector{mic} << false << 6.0;
    }
    void sameAsOffline() {
        QFETCH(std::vector<TrackSpec>, tracks);
        QFETCH(bool, stereo);
        QFETCH(double, seconds);
        QTemporaryDir dir;
        Delivery delivery(dir.path(), tracks);
        auto stream = std::make_unique<StreamingMix>(dir.path() + "/streamed.m4a",
                                                     delivery.feedList(), stereo);
        delivery.run();
        const std::optional<Mixer::Result> streamed = stream->finish(delivery.inFiles());
        QVERIFY(streamed);
        stream.reset();

        QStringList inputs{dir.path() + "/mic.caf"};
        if (tracks.size() == 2) inputs << dir.path() + "/system.caf";
        const Mixer::Result offline = Mixer::mix(inputs, dir.path() + "/offline.m4a", stereo);

        QCOMPARE(streamed->stereo, offline.stereo);
        QCOMPARE(streamed->stereo, stereo);
        QCOMPARE(streamed->seconds, offline.seconds);
        QVERIFY(std::abs(streamed->seconds - seconds) < 0.001);
        QCOMPARE(streamed->peaks, offline.peaks);
        // Measured before mixing: a mono track's own amplitude; silence is 0, not "heard".
        for (std::size_t i = 0; i < tracks.size(); ++i) {
            const float peak = streamed->peaks[qsizetype(i)];
            if (tracks[i].amplitude == 0)
                QCOMPARE(peak, 0.0f);
            else if (tracks[i].channels == 1)
                QVERIFY2(std::abs(peak - float(tracks[i].amplitude)) < 0.01,
                         qPrintable(QString::number(peak)));
            else
                QVERIFY(peak > 0.2f);
        }

        const auto a = fixture::decode(dir.path() + "/streamed.m4a");
        const auto b = fixture::decode(dir.path() + "/offline.m4a");
        QVERIFY(a && b);
        QCOMPARE(a->channels, stereo ? 2 : 1);
        QCOMPARE(a->channels, b->channels);
        QCOMPARE(a->duration, b->duration);
        for (std::size_t c = 0; c < a->tracks.size(); ++c) {
            QCOMPARE(a->tracks[c].size(), b->tracks[c].size());
            // Sample for sample: the same input to the same encoder.
            QVERIFY(a->tracks[c] == b->tracks[c]);
            QCOMPARE(fixture::peakOf(a->tracks[c]), fixture::peakOf(b->tracks[c]));
        }
        // Each track on its own side: the system track's tone is on the right only.
        if (stereo && tracks[1].amplitude > 0)
            QVERIFY(fixture::correlation(a->tracks[0], a->tracks[1], 0.5, 1.5) < 0.2);
    }

    // Where the capture files say otherwise than the stream assumed, the stream gives nothing
    // and the owner mixes the files.
    void leavesItToTheFiles_data() {
        QTest::addColumn<QString>("fault");
        QTest::newRow("system audio never delivered") << "silentTap";
        QTest::newRow("a file holds other frames") << "shortFile";
        QTest::newRow("a feed overflowed") << "overflow";
    }
    void leavesItToTheFiles() {
        QFETCH(QString, fault);
        QTemporaryDir dir;
        TrackSpec mic{1, 48000, 3, 0.5, 440};
        TrackSpec system{2, 48000, fault == "silentTap" ? 0.0 : 3.0, 0.4, 300};
        Delivery delivery(dir.path(), {mic, system});
        StreamingMix stream(dir.path() + "/streamed.m4a", delivery.feedList(), true);
        delivery.run();
        if (fault == "overflow") {
            std::vector<float> lots(std::size_t(StreamFeed::seconds + 1) * 48000 * 2);
            delivery.feeds[1]->push(lots.data(), lots.size() / 2);
            QVERIFY(delivery.feeds[1]->overflowed());
        }
        std::vector<std::int64_t> inFile = delivery.inFiles();
        if (fault == "shortFile") inFile[1] -= 480;
        QVERIFY(!stream.finish(inFile));
    }
};

QTEST_GUILESS_MAIN(TestStreamingMix)
#include "tst_streamingmix.moc"
