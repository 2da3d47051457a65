/*
 * Runs Mixer::mix, CaptureFile, CaptureReader, M4aWriter and the tavelko-mix tool on synthetic
 * audio and checks what comes out. The usual path is to write an input whose samples are known,
 * mix it to an .m4a, compare the returned seconds, peaks and stereo flag, then decode the .m4a and
 * compare it with the known samples. The encoding is lossy, so decoded audio is judged by
 * correlation and rms within a tolerance. Slots with a _data suffix supply the rows for the slot
 * of the same name.
 */
#include "audio/CaptureFile.h"
#include "audio/M4aWriter.h"
#include "audio/Mixer.h"
#include "common/Error.h"
#include "common/Report.h"
#include "service/Config.h"
#include "support/Fakes.h"
#include "tst_mixer_fixtures.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtConcurrent>
#include <QtTest>
#include <limits>

using namespace fixture;

namespace {

// The clipped mono sum of two tracks.
Track clippedSum(const Track& a, const Track& b) {
    // The longer track sets the length and the shorter one adds zeros past its end. Clamping
    // follows the addition, so 0.8 + 0.7 gives 1.
    Track out(std::max(a.size(), b.size()), 0.0f);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const float v = (i < a.size() ? a[i] : 0.0f) + (i < b.size() ? b[i] : 0.0f);
        out[i] = std::clamp(v, -1.0f, 1.0f);
    }
    return out;
}

// Aborts the whole test run on failure: QVERIFY leaves its function with a plain return, so it
// cannot be used in one that returns a value.
Decoded decodeOrFail(const QString& path) {
    auto d = decode(path);
    if (!d) qFatal("cannot decode %s", qPrintable(path));
    return *d;
}

} // namespace

// One temporary folder serves all the tests, and names such as mic.caf are written by several of
// them, so a test has to write its inputs before mixing them. Names that stand for an absent file,
// such as missing.caf, must not be created by any test here.
class TestMixer : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString path(const QString& name) const { return m_dir.filePath(name); }

  private slots:
    // Qt Test calls this before each test function and each data row. The error tests compare
    // exact texts, and false selects the English ones.
    void init() { pinLanguage(false); }
    void cleanup() { pinLanguage(std::nullopt); }

    void stereoPutsFirstInputLeftAndSecondRight() {
        const Track mic = sineCaf(path("mic.caf"), 3, 0.5, 440);
        const Track sys = sineCaf(path("system.caf"), 3, 0.3, 1500);
        const auto r = Mixer::mix({path("mic.caf"), path("system.caf")}, path("out.m4a"), true);

        QVERIFY(r.stereo);
        QCOMPARE(r.seconds, 3.0);
        QCOMPARE(r.peaks, (QList<float>{peakOf(mic), peakOf(sys)}));

        const Decoded d = decodeOrFail(path("out.m4a"));
        QCOMPARE(d.brand, QStringLiteral("M4A "));
        QCOMPARE(d.rate, 48000);
        QCOMPARE(d.channels, 2);
        // AAC packs 1024 frames to a block and 144000 / 1024 is 140.625, so whole blocks alone
        // cannot give 3 seconds: the container has to trim the padding.
        QCOMPARE(d.duration, 3.0);
        // The first and last tenth of a second are left out, as the codec is least exact at the
        // edges. The window of 2.8 s holds 1232 cycles of 440 Hz and 4200 of 1500 Hz, both whole
        // numbers, so the two sines have almost no correlation unless one leaks into the other's
        // channel.
        QVERIFY2(correlation(d.tracks[0], mic, 0.1, 2.9) > 0.99, "left is the microphone");
        QVERIFY2(correlation(d.tracks[1], sys, 0.1, 2.9) > 0.99, "right is the system audio");
        QVERIFY2(std::fabs(correlation(d.tracks[0], sys, 0.1, 2.9)) < 0.05, "no cross-talk");
        QVERIFY2(std::fabs(correlation(d.tracks[1], mic, 0.1, 2.9)) < 0.05, "no cross-talk");
        // Correlation ignores gain, so the level needs its own check: a track at half volume would
        // still correlate fully.
        QVERIFY(std::fabs(rms(d.tracks[0], 0.1, 2.9) / rms(mic, 0.1, 2.9) - 1) < 0.05);
        QVERIFY(std::fabs(rms(d.tracks[1], 0.1, 2.9) / rms(sys, 0.1, 2.9) - 1) < 0.05);
    }

    void monoSumsInputsAndClips() {
        // In phase: the sum reaches 1.5 and is cut flat at 1.
        const Track mic = sineCaf(path("loud-mic.caf"), 2, 0.8, 300);
        const Track sys = sineCaf(path("loud-sys.caf"), 2, 0.7, 300);
        const auto r =
            Mixer::mix({path("loud-mic.caf"), path("loud-sys.caf")}, path("mono.m4a"), false);

        QVERIFY(!r.stereo);
        QCOMPARE(r.seconds, 2.0);
        // Measured on each input before mixing and clipping.
        QCOMPARE(r.peaks, (QList<float>{peakOf(mic), peakOf(sys)}));

        const Decoded d = decodeOrFail(path("mono.m4a"));
        QCOMPARE(d.channels, 1);
        const Track expected = clippedSum(mic, sys);
        QVERIFY(correlation(d.tracks[0], expected, 0.1, 1.9) > 0.99);
        // An unclipped sum would be over a quarter louder than the expected track, far outside the
        // 8 percent allowed below.
        const double level = rms(d.tracks[0], 0.1, 1.9);
        // Clipped: about 0.84 (the encoder drops some of the clipping's harmonics); the plain
        // sum would be 1.06 with peaks of 1.5.
        QVERIFY2(std::fabs(level / rms(expected, 0.1, 1.9) - 1) < 0.08,
                 qPrintable(QStringLiteral("rms %1").arg(level)));
        // The codec can overshoot the flat tops a little, hence a limit above 1 but still well
        // under the unclipped 1.5.
        QVERIFY(peakOf(d.tracks[0]) < 1.2f);
    }

    void bitRate_data() {
        QTest::addColumn<bool>("stereo");
        QTest::addColumn<int>("channels");
        QTest::addColumn<int>("bitRate");
        // Both rows come to 64000 bits per second for each channel.
        QTest::newRow("stereo") << true << 2 << 128000;
        QTest::newRow("mono") << false << 1 << 64000;
    }
    void bitRate() {
        QFETCH(bool, stereo);
        QFETCH(int, channels);
        QFETCH(int, bitRate);
        // Noise keeps the encoder at its budget.
        uint32_t seed = 1;
        // The seed is captured by reference, so the second file continues the sequence and differs
        // from the first. Values stay within 0.5 of zero, so the mono sum of both files cannot go
        // past 1 and clip.
        auto noise = [&seed](long, int) {
            seed = seed * 1664525u + 1013904223u;
            return float(int32_t(seed) / 2147483648.0 * 0.5);
        };
        writeAudio(path("noise-a.caf"), 48000, 1, 4 * 48000, noise);
        writeAudio(path("noise-b.caf"), 48000, 1, 4 * 48000, noise);
        Mixer::mix({path("noise-a.caf"), path("noise-b.caf")}, path("noise.m4a"), stereo);
        const Decoded d = decodeOrFail(path("noise.m4a"));
        QCOMPARE(d.channels, channels);
        // Allows a tenth either way: the mono row passes between 57600 and 70400.
        QVERIFY2(std::abs(d.bitRate - bitRate) < bitRate / 10,
                 qPrintable(QString::number(d.bitRate)));
    }

    void shorterInputLeavesSilenceOnItsSide() {
        const Track mic = sineCaf(path("mic10.caf"), 10, 0.5, 440);
        const Track sys = sineCaf(path("sys7.caf"), 7, 0.5, 700);
        const auto r = Mixer::mix({path("mic10.caf"), path("sys7.caf")}, path("10-7.m4a"), true);
        QVERIFY(r.stereo);
        // The longest input sets the length of the mix.
        QCOMPARE(r.seconds, 10.0);

        const Decoded d = decodeOrFail(path("10-7.m4a"));
        QCOMPARE(d.duration, 10.0);
        // A sine of amplitude 0.5 has an rms of about 0.35.
        QVERIFY(rms(d.tracks[1], 0.1, 6.9) > 0.3);
        // Starts 50 ms after the 7 s mark, which leaves room for the codec to smear the end of the
        // sine.
        QVERIFY2(rms(d.tracks[1], 7.05, 9.95) < 1e-3, "silent after the system audio ends");
        // This window spans the 7 s mark, so it shows that the left side carries on unchanged when
        // the right one ends.
        QVERIFY(correlation(d.tracks[0], mic, 6.5, 9.9) > 0.99);
        QVERIFY(correlation(d.tracks[1], sys, 6.0, 6.95) > 0.99);
    }

    void convertsToMono48k_data() {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("container");
        // The cast makes the value an int like its column, since Qt Test insists that the types
        // match. The 48 kHz row needs only the downmix, the others a change of rate as well.
        QTest::newRow("44.1 kHz stereo CAF") << 44100 << int(SF_FORMAT_CAF);
        QTest::newRow("44.1 kHz stereo WAV") << 44100 << int(SF_FORMAT_WAV);
        QTest::newRow("48 kHz stereo CAF") << 48000 << int(SF_FORMAT_CAF);
        QTest::newRow("16 kHz stereo CAF") << 16000 << int(SF_FORMAT_CAF);
    }
    void convertsToMono48k() {
        QFETCH(int, rate);
        QFETCH(int, container);
        // Channels 0.6 and 0.2 of one sine average to a 0.4 sine.
        writeAudio(
            path("in.snd"), rate, 2, 2 * rate,
            [rate](long f, int c) {
                return float((c == 0 ? 0.6 : 0.2) *
                             std::sin(2 * std::numbers::pi * 440 * f / rate));
            },
            container);
        // Stereo is asked for, but one input gives a mono file, even though that input has two
        // channels itself.
        const auto r = Mixer::mix({path("in.snd")}, path("converted.m4a"), true);
        QVERIFY(!r.stereo);
        // Changing the rate may gain or lose a few frames; the limit of 0.001 s is 48 of them.
        QVERIFY2(std::fabs(r.seconds - 2.0) < 0.001, qPrintable(QString::number(r.seconds)));
        QVERIFY2(std::fabs(r.peaks.value(0) - 0.4f) < 0.01,
                 qPrintable(QString::number(r.peaks[0])));

        const Decoded d = decodeOrFail(path("converted.m4a"));
        QCOMPARE(d.rate, 48000);
        QCOMPARE(d.channels, 1);
        // Computed afresh at 48 kHz, because the samples written above are at the source rate and
        // cannot be compared index by index.
        Track expected(96000);
        for (std::size_t i = 0; i < expected.size(); ++i)
            expected[i] = float(0.4 * std::sin(2 * std::numbers::pi * 440 * double(i) / 48000));
        // This also catches a shift in time: one cycle of 440 Hz is about 109 frames, so a delay
        // of 3 frames turns the phase by some 10 degrees and brings the correlation down to about
        // 0.985.
        QVERIFY(correlation(d.tracks[0], expected, 0.1, 1.9) > 0.99);
        QVERIFY(std::fabs(rms(d.tracks[0], 0.1, 1.9) / rms(expected, 0.1, 1.9) - 1) < 0.05);
    }

    void unusableInputsAreSkipped_data() {
        QTest::addColumn<QStringList>("inputs");
        QTest::addColumn<bool>("stereo");
        QTest::addColumn<int>("usable"); // position of the one usable input
        QTest::newRow("missing first") << QStringList{"missing", "valid"} << true << 1;
        QTest::newRow("zero frames first") << QStringList{"empty", "valid"} << true << 1;
        QTest::newRow("not audio first") << QStringList{"garbage", "valid"} << true << 1;
        QTest::newRow("missing second") << QStringList{"valid", "missing"} << true << 0;
        QTest::newRow("single input, stereo asked") << QStringList{"valid"} << true << 0;
        QTest::newRow("three inputs") << QStringList{"missing", "valid", "empty"} << true << 1;
    }
    void unusableInputsAreSkipped() {
        QFETCH(QStringList, inputs);
        QFETCH(bool, stereo);
        QFETCH(int, usable);
        const Track valid = sineCaf(path("valid.caf"), 1.5, 0.5, 440);
        // With zero frames the sample function is not called, so this sine only fills the
        // parameter. The file has a valid header and no audio.
        writeAudio(path("empty.caf"), 48000, 1, 0, sine(0, 1, 48000));
        QFile garbage(path("garbage.caf"));
        QVERIFY(garbage.open(QIODevice::WriteOnly));
        garbage.write(QByteArray(5000, 'x'));
        garbage.close();

        QStringList files;
        for (const QString& kind : inputs)
            files << path(kind + ".caf");
        const auto r = Mixer::mix(files, path("skip.m4a"), stereo);
        // The layout follows the inputs that could be used, not those that were named: one is
        // left, so the result is mono although every row asks for stereo.
        QVERIFY(!r.stereo);
        QCOMPARE(r.seconds, 1.5);
        // Peaks keep one entry for each input given, in order, with 0 for a skipped one. For
        // missing, valid, empty the list is 0, the sine's peak, 0, so a caller can still match
        // peaks to files.
        QList<float> peaks(inputs.size(), 0.0f);
        peaks[usable] = peakOf(valid);
        QCOMPARE(r.peaks, peaks);
        const Decoded d = decodeOrFail(path("skip.m4a"));
        QCOMPARE(d.channels, 1);
        QVERIFY(correlation(d.tracks[0], valid, 0.1, 1.4) > 0.99);
    }

    void nothingUsable_data() {
        QTest::addColumn<QStringList>("inputs");
        QTest::addColumn<bool>("chinese");
        QTest::newRow("no inputs") << QStringList{} << false;
        QTest::newRow("missing") << QStringList{"missing"} << false;
        QTest::newRow("zero frames") << QStringList{"empty"} << false;
        QTest::newRow("all unusable, Chinese")
            << QStringList{"missing", "empty", "garbage"} << true;
    }
    void nothingUsable() {
        QFETCH(QStringList, inputs);
        QFETCH(bool, chinese);
        // Replaces the language set by init() for this row.
        pinLanguage(chinese);
        writeAudio(path("empty.caf"), 48000, 1, 0, sine(0, 1, 48000));
        QFile garbage(path("garbage.caf"));
        QVERIFY(garbage.open(QIODevice::WriteOnly));
        garbage.write("not audio");
        garbage.close();
        QStringList files;
        for (const QString& kind : inputs)
            files << path(kind + ".caf");
        const QString output = path("nothing.m4a");
        try {
            Mixer::mix(files, output, true);
            // QFAIL records the failure and returns instead of throwing, so the handler below sees
            // only what mix throws.
            QFAIL("mixed nothing");
        } catch (const RecorderError& e) {
            QCOMPARE(e.message(), chinese ? QStringLiteral("没录到声音")
                                          : QStringLiteral("Nothing was recorded"));
        }
        QVERIFY2(!QFile::exists(output), "no output file for nothing");
    }

    // Capture files whose header's data size is not what the file holds: every whole frame
    // present is read, by the reader and by the mixer. One fixture per case, written by the
    // capture file itself or by the audio library (which puts other chunks before the audio).
    void captureFilesReadToTheirRealEnd_data() {
        // True when CaptureFile writes the fixture, false when libsndfile does.
        QTest::addColumn<bool>("ours");
        QTest::addColumn<int>("channels");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<double>("keptSeconds"); // of 2 s written
        QTest::newRow("closed") << true << 1 << "none" << 2.0;
        QTest::newRow("killed: size unknown") << true << 2 << "unknown" << 2.0;
        QTest::newRow("power cut: size says more, half a frame at the end")
            << true << 2 << "cut" << 1.25;
        QTest::newRow("header lagging: size says less") << true << 1 << "lagging" << 2.0;
        QTest::newRow("half a frame past the declared end") << true << 2 << "half frame" << 2.0;
        QTest::newRow("a chunk after the audio is not audio") << true << 1 << "chunk after" << 2.0;
        QTest::newRow("header only") << true << 1 << "header only" << 0.0;
        QTest::newRow("audio library's file cut short") << false << 2 << "cut" << 1.25;
        QTest::newRow("audio library's file, size unknown") << false << 1 << "unknown" << 2.0;
        QTest::newRow("audio library's file, header lagging") << false << 2 << "lagging" << 2.0;
    }
    // Writes 2 s of intact audio, edits the file's bytes to create the named fault, then reads it
    // back through CaptureReader and through the mixer. "closed" matches none of the branches and
    // so keeps the file as written.
    void captureFilesReadToTheirRealEnd() {
        QFETCH(bool, ours);
        QFETCH(int, channels);
        QFETCH(QString, fault);
        QFETCH(double, keptSeconds);
        const QString file = path("real-end.caf");
        const long frames = 2 * 48000;
        // Each channel has its own pitch, 440 and 660 Hz, so swapped channels or a read that
        // starts in mid-frame would not match.
        const auto sample = [](long f, int c) {
            return float(0.5 *
                         std::sin(2 * std::numbers::pi * (440 + 220 * c) * double(f) / 48000));
        };
        std::vector<float> interleaved;
        for (long f = 0; f < frames; ++f)
            for (int c = 0; c < channels; ++c)
                interleaved.push_back(sample(f, c));
        if (ours) {
            CaptureFile capture;
            capture.open(file, channels, 48000);
            capture.write(interleaved.data(), std::size_t(frames));
            capture.close();
        } else {
            writeAudio(file, 48000, channels, frames, sample);
        }
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QByteArray bytes = f.readAll();
        f.close();
        const qsizetype data = dataChunk(bytes);
        QVERIFY(data > 0);
        // Skips the chunk's 4-byte type, its 8-byte size and the 4-byte edit count that a CAF data
        // chunk holds ahead of the samples.
        const qsizetype audio = data + 16;
        const qsizetype frameBytes = qsizetype(4 * channels);
        if (fault == "unknown") {
            // CAF uses a size of -1 for a data chunk whose length is not known yet.
            setDataSize(bytes, -1);
        } else if (fault == "cut") {
            // Keeps 60000 frames and a broken one. A stereo frame is 8 bytes, so 8 / 2 + 1 = 5
            // extra bytes end inside the second channel's sample. The size field still claims the
            // full 2 s.
            bytes.truncate(audio + qsizetype(1.25 * 48000) * frameBytes + frameBytes / 2 + 1);
        } else if (fault == "lagging") {
            // The declared size counts the 4-byte edit count too. It covers 62400 frames, while
            // all 96000 are in the file and have to be read.
            setDataSize(bytes, 4 + qsizetype(1.3 * 48000) * frameBytes);
        } else if (fault == "half frame") {
            // Five stray bytes after the last stereo frame, too few for a frame of 8, must be
            // dropped.
            bytes.append(QByteArray(frameBytes / 2 + 1, '\x7f'));
        } else if (fault == "chunk after") {
            // A well-formed chunk of 20 bytes: type, big-endian size of 8, then 8 zero bytes.
            // Taken for audio it would add five mono frames. The explicit length of 12 is needed
            // because the literal contains zero bytes.
            bytes.append(QByteArray("free\0\0\0\0\0\0\0\x08", 12) + QByteArray(8, '\0'));
        } else if (fault == "header only") {
            bytes.truncate(audio);
        }
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        f.close();

        const long kept = long(keptSeconds * 48000);
        CaptureReader reader(file);
        QVERIFY2(reader.isOpen(), qPrintable(reader.error()));
        QCOMPARE(reader.frames(), kept);
        QCOMPARE(reader.channels(), channels);
        // Room for 10 frames more than were written, so that the read below can ask for too many
        // and has to stop at the real end by itself.
        std::vector<float> back(std::size_t(frames + 10) * std::size_t(channels));
        QCOMPARE(reader.read(back.data(), frames + 10), kept);
        // Compared exactly, since the capture stores the floats as they are and no codec is
        // involved.
        QVERIFY(std::equal(back.begin(), back.begin() + kept * channels, interleaved.begin()));

        // A capture without frames counts as unusable, and as the only input it leaves nothing to
        // mix.
        if (kept == 0) {
            QVERIFY_THROWS_EXCEPTION(RecorderError,
                                     Mixer::mix({file}, path("real-end.m4a"), false));
            return;
        }
        const auto r = Mixer::mix({file}, path("real-end.m4a"), false);
        QCOMPARE(r.seconds, keptSeconds);
    }

    // A header too damaged to read is no audio: the reader says why, the mixer skips it.
    void damagedCaptureFile_data() {
        QTest::addColumn<QByteArray>("replace");
        QTest::addColumn<QByteArray>("with");
        QTest::newRow("unknown encoding") << QByteArray("lpcm") << QByteArray("zzzz");
        QTest::newRow("no description") << QByteArray("desc") << QByteArray("dexc");
    }
    void damagedCaptureFile() {
        QFETCH(QByteArray, replace);
        QFETCH(QByteArray, with);
        const QString file = path("damaged.caf");
        {
            // The enclosing block destroys the capture before the file is opened again below;
            // close() is not called here.
            CaptureFile capture;
            capture.open(file, 1, 48000);
            std::vector<float> second(48000, 0.25f);
            capture.write(second.data(), second.size());
        }
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QByteArray bytes = f.readAll();
        // Changes only the first match, which lies in the header. Both texts have the same length,
        // so no chunk moves and the file can be rewritten in place without truncating it.
        bytes.replace(bytes.indexOf(replace), replace.size(), with);
        // readAll() left the position at the end; without going back, the damaged copy would be
        // appended behind the intact one.
        f.seek(0);
        f.write(bytes);
        f.close();
        const CaptureReader reader(file);
        QVERIFY(!reader.isOpen());
        QVERIFY(!reader.error().isEmpty());
        QVERIFY_THROWS_EXCEPTION(RecorderError, Mixer::mix({file}, path("damaged.m4a"), false));
    }

    void silentSystemTrackHasZeroPeak() {
        sineCaf(path("mic.caf"), 1, 0.5, 440);
        writeAudio(path("silent.caf"), 48000, 2, 48000, [](long, int) { return 0.0f; });
        const auto r = Mixer::mix({path("mic.caf"), path("silent.caf")}, path("s.m4a"), true);
        // Silence is still usable audio and keeps its channel. A skipped input would also show a
        // peak of 0, but would turn the mix to mono.
        QVERIFY(r.stereo);
        QCOMPARE(r.peaks.value(1), 0.0f);
    }

    void notANumberCountsAsSilence() {
        // NaN in a damaged capture must not make the encoder refuse the whole recording.
        writeAudio(path("nan.caf"), 48000, 1, 48000, [](long f, int) {
            // Puts NaN in 480 of the 48000 frames, spread over the whole second.
            return f % 100 == 0 ? std::numeric_limits<float>::quiet_NaN()
                                : float(0.25 * std::sin(double(f) * 0.05));
        });
        const Track sys = sineCaf(path("sys.caf"), 1, 0.5, 440);
        for (bool stereo : {true, false}) {
            const auto r = Mixer::mix({path("nan.caf"), path("sys.caf")}, path("nan.m4a"), stereo);
            QCOMPARE(r.stereo, stereo);
            QCOMPARE(r.seconds, 1.0);
            // A NaN peak fails here as well, because comparisons with NaN are false.
            QVERIFY(r.peaks[0] > 0.24f && r.peaks[0] <= 0.25f);
            const Decoded d = decodeOrFail(path("nan.m4a"));
            for (const Track& t : d.tracks)
                QVERIFY(std::all_of(t.begin(), t.end(), [](float v) { return std::isfinite(v); }));
            // The last track is the system audio alone in stereo, but the sum of both in mono.
            // There the other sine, at half the amplitude, lowers the ideal value to 0.5 /
            // sqrt(0.5² + 0.25²), about 0.89, hence the looser limit.
            QVERIFY(correlation(d.tracks.back(), sys, 0.1, 0.9) > (stereo ? 0.99 : 0.8));
        }
    }

    void outputThatCannotBeCreatedFails() {
        sineCaf(path("mic.caf"), 1, 0.5, 440);
        // The folder must stay absent, as it is what makes creating the output fail.
        const QString output = path("no-such-folder/out.m4a");
        try {
            Mixer::mix({path("mic.caf")}, output, false);
            QFAIL("wrote into a missing folder");
        } catch (const RecorderError&) {
            QFAIL("a file error is not the recorder's");
        } catch (const UserError& e) {
            QVERIFY2(e.message().contains(output), qPrintable(e.message()));
        }
    }

    void writerRefusesWhatItsBoxesCannotHold() {
        // Durations beyond 32 bits (about 24 hours at 48 kHz) would wrap in the sample tables.
        M4aWriter::Format format;
        format.channels = 1;
        format.audioSpecificConfig = QByteArray::fromHex("1188");
        M4aWriter writer(path("long.m4a"), format);
        // Arbitrary bytes are enough, since the file is only opened here and its packets are not
        // decoded.
        const uint8_t packet[4] = {1, 2, 3, 4};
        writer.write(packet, 4, int64_t(1) << 31);
        // Brings the total to 2^31 + 2^31 - 1 = 4294967295, the largest value 32 bits can hold, so
        // even one more frame has to be refused.
        writer.write(packet, 4, (int64_t(1) << 31) - 1);
        QVERIFY_THROWS_EXCEPTION(UserError, writer.write(packet, 4, 1));
        writer.finish(int64_t(1) << 32); // the playable length is capped at what was written
        AVFormatContext* format2 = nullptr;
        QCOMPARE(avformat_open_input(&format2, QFile::encodeName(path("long.m4a")).constData(),
                                     nullptr, nullptr),
                 0);
        // The refused packet left no entry behind, and the writer could still finish the file.
        QCOMPARE(format2->streams[0]->nb_frames, int64_t(2));
        QCOMPARE(format2->streams[0]->duration, int64_t(0xffffffff));
        avformat_close_input(&format2);
    }

    void mixesRunSideBySide() {
        const Track a = sineCaf(path("a.caf"), 2, 0.5, 440);
        const Track b = sineCaf(path("b.caf"), 2, 0.25, 660);
        // The two mixes share no file, so any interference would have to come from state inside
        // the mixer.
        auto one =
            QtConcurrent::run([&] { return Mixer::mix({path("a.caf")}, path("a.m4a"), false); });
        auto two =
            QtConcurrent::run([&] { return Mixer::mix({path("b.caf")}, path("b.m4a"), false); });
        // result() waits for its mix to end, so both outputs are complete before they are decoded
        // below.
        QCOMPARE(one.result().peaks, QList<float>{peakOf(a)});
        QCOMPARE(two.result().peaks, QList<float>{peakOf(b)});
        QVERIFY(correlation(decodeOrFail(path("a.m4a")).tracks[0], a, 0.1, 1.9) > 0.99);
        QVERIFY(correlation(decodeOrFail(path("b.m4a")).tracks[0], b, 0.1, 1.9) > 0.99);
    }

    // tavelko-mix, the command-line front of the same mixer.
    void toolPrintsReport_data() {
        QTest::addColumn<QStringList>("flags");
        QTest::addColumn<QString>("stereoLine");
        // Without a flag the tool mixes to stereo.
        QTest::newRow("stereo") << QStringList{} << "stereo=true";
        QTest::newRow("--mono") << QStringList{"--mono"} << "stereo=false";
    }
    void toolPrintsReport() {
        QFETCH(QStringList, flags);
        QFETCH(QString, stereoLine);
        const Track mic = sineCaf(path("mic.caf"), 2.5, 0.5, 440);
        const Track sys = sineCaf(path("sys.caf"), 1, 0.125, 660);
        QProcess tool;
        // The output comes before the inputs.
        tool.start(binPath("tavelko-mix"),
                   flags + QStringList{path("tool.m4a"), path("mic.caf"), path("sys.caf")});
        QVERIFY(tool.waitForFinished(60000));
        QCOMPARE(tool.exitCode(), 0);
        // The whole text is compared, so the order of the lines and the final newline count too.
        // The length is that of the longer input, 2.5 s.
        QCOMPARE(QString::fromUtf8(tool.readAllStandardOutput()),
                 QStringLiteral("seconds=2.5\npeaks=[%1, %2]\n%3\n")
                     .arg(Report::number(peakOf(mic)), Report::number(peakOf(sys)), stereoLine));
        QCOMPARE(decodeOrFail(path("tool.m4a")).channels, flags.isEmpty() ? 2 : 1);
    }

    void toolFails_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("message");
        QTest::newRow("English") << "en_US"
                                 << "Nothing was recorded\n";
        QTest::newRow("Chinese") << "zh_CN"
                                 << "没录到声音\n";
    }
    void toolFails() {
        QFETCH(QString, language);
        QFETCH(QString, message);
        QProcess tool;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The tool is a process of its own, so a language pinned in this one does not reach it and
        // has to come through the environment. LANG is the same in both rows, which leaves
        // LANGUAGE to make the difference.
        env.insert("LANGUAGE", language);
        env.insert("LANG", "C.UTF-8");
        tool.setProcessEnvironment(env);
        tool.start(binPath("tavelko-mix"), {path("never.m4a"), path("missing.caf")});
        QVERIFY(tool.waitForFinished(60000));
        QCOMPARE(tool.exitCode(), 1);
        const QString errors = QString::fromUtf8(tool.readAllStandardError());
        // Only the end is compared, because the tool also reports the skipped input on this
        // stream.
        QVERIFY2(errors.endsWith(": " + message), qPrintable(errors)); // names the file
        QVERIFY(tool.readAllStandardOutput().isEmpty());
        QVERIFY(!QFile::exists(path("never.m4a")));
    }
};

QTEST_GUILESS_MAIN(TestMixer)
#include "tst_mixer.moc"
