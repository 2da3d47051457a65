/*
 * Checks how Level::of turns a buffer of float samples into a display level from 0 to 1. The
 * expected values lie on a scale linear in decibels, where -60 dBFS and below give 0 and full
 * scale gives 1. Constant buffers check the scale and its ends, a sine tells RMS from peak, and
 * interleaved stereo checks that the channel count is used as the stride. Input that can't be
 * measured has to give 0.
 */
#include "audio/Level.h"

#include <QtTest>
#include <cmath>
#include <vector>

class TestLevel : public QObject {
    Q_OBJECT
  private slots:
    void constantBuffers_data() {
        QTest::addColumn<float>("value");
        QTest::addColumn<int>("frames");
        QTest::addColumn<float>("expected");
        QTest::newRow("silence") << 0.0f << 512 << 0.0f;
        QTest::newRow("-80 dBFS is below the floor") << 0.0001f << 512 << 0.0f;
        QTest::newRow("-60 dBFS is the floor") << 0.001f << 512 << 0.0f;
        // 20 dB below full scale is 40 dB above the floor, and 40 / 60 = 0.6667.
        QTest::newRow("-20 dBFS") << 0.1f << 512 << 0.6667f;
        QTest::newRow("-6 dBFS") << 0.5f << 4096 << 0.8997f;
        QTest::newRow("full scale") << 1.0f << 512 << 1.0f;
        QTest::newRow("negative full scale") << -1.0f << 512 << 1.0f;
        QTest::newRow("above full scale is capped") << 4.0f << 64 << 1.0f;
        QTest::newRow("empty buffer") << 1.0f << 0 << 0.0f;
    }
    void constantBuffers() {
        QFETCH(float, value);
        QFETCH(int, frames);
        QFETCH(float, expected);
        const std::vector<float> samples(std::size_t(frames), value);
        const float level = Level::of(samples.data(), samples.size(), 1);
        QVERIFY2(std::abs(level - expected) < 1e-3f, qPrintable(QString::number(level)));
        QVERIFY(level >= 0.0f && level <= 1.0f);
    }

    void fullScaleSine() {
        std::vector<float> samples(48000);
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = float(std::sin(2 * M_PI * 1000.0 * double(i) / 48000.0));
        // The RMS of a full-scale sine is 0.7071, or -3.01 dBFS, and 56.99 / 60 rounds to 0.95; a
        // peak reading would give 1.
        QCOMPARE(std::round(Level::of(samples.data(), samples.size(), 1) * 100) / 100, 0.95f);
    }

    // Only the first channel counts: a loud second channel must not lift a silent first one.
    void firstChannelOfInterleaved() {
        std::vector<float> stereo(2 * 1024);
        for (std::size_t i = 0; i < 1024; ++i) {
            stereo[2 * i] = 0.1f;
            stereo[2 * i + 1] = 1.0f;
        }
        QVERIFY(std::abs(Level::of(stereo.data(), 1024, 2) - 0.6667f) < 1e-3f);
        for (std::size_t i = 0; i < 1024; ++i)
            std::swap(stereo[2 * i], stereo[2 * i + 1]);
        QCOMPARE(Level::of(stereo.data(), 1024, 2), 1.0f);
    }

    void unusableInput() {
        const float one = 1.0f;
        QCOMPARE(Level::of(nullptr, 100, 1), 0.0f);
        QCOMPARE(Level::of(&one, 1, 0), 0.0f);
        // Comparisons with NaN are false, so limiting the range with them alone could let it
        // through.
        const float nan = std::nanf("");
        QCOMPARE(Level::of(&nan, 1, 1), 0.0f);
    }
};

QTEST_APPLESS_MAIN(TestLevel)
#include "tst_level.moc"
