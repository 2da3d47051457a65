// ctest-labels: sound-server
// The test sounds: played on the default sink of the private server, silent without one.
#include "platform/linux/PulseTonePlayer.h"
#include "support/Fakes.h"

#include <QtConcurrent>
#include <QtTest>

// Calls PulseTonePlayer::playNow on a pool thread and waits for its bool, and checks
// TonePlayer::samples for the three sounds without playing anything.
class TestTonePlayer final : public QObject {
    Q_OBJECT
  private slots:
    void playsEachSound() {
        REQUIRE_TESTENV();
        for (auto sound :
             {TonePlayer::Sound::glass, TonePlayer::Sound::purr, TonePlayer::Sound::hero})
            QVERIFY(
                QtConcurrent::run([sound] { return PulseTonePlayer::playNow(sound); }).result());
    }

    void silentWithoutServer() {
        const QByteArray previous = qgetenv("PULSE_SERVER");
        qputenv("PULSE_SERVER", "unix:/nonexistent/tavelko-test/native");
        // result() blocks until the call has returned, so the variable still names the missing
        // socket for as long as the player runs.
        const bool played = QtConcurrent::run([] {
                                return PulseTonePlayer::playNow(TonePlayer::Sound::glass);
                            }).result();
        // qgetenv gives a null array for an unset variable and an empty one for a variable set to
        // nothing, so the two are told apart here. The restore comes before QVERIFY, which leaves
        // the function when it fails.
        if (previous.isNull())
            qunsetenv("PULSE_SERVER");
        else
            qputenv("PULSE_SERVER", previous);
        QVERIFY(!played);
    }

    void soundsDiffer() {
        const auto glass = TonePlayer::samples(TonePlayer::Sound::glass);
        const auto purr = TonePlayer::samples(TonePlayer::Sound::purr);
        const auto hero = TonePlayer::samples(TonePlayer::Sound::hero);
        QVERIFY(glass != purr && purr != hero && glass != hero);
        for (const auto* s : {&glass, &purr, &hero}) {
            QVERIFY(!s->empty() && s->size() < std::size_t(TonePlayer::rate));
            float peak = 0;
            // The peak is taken over absolute values, so a negative swing counts too.
            for (float v : *s)
                peak = std::max(peak, std::abs(v));
            // Loud enough for the system capture, never clipped.
            QVERIFY(peak > 0.2f && peak < 1.0f);
        }
    }
};

QTEST_MAIN(TestTonePlayer)
#include "tst_toneplayer.moc"
