// ctest-labels: sound-server
// The five-second setup test: its timeline and verdicts in injected time over the real
// recorder, and with real sounds on the private sound server.
#include "app/AppState.h"
#include "audio/Recorder.h"
#include "platform/Paths.h"
#include "platform/TonePlayer.h"
#include "support/Fakes.h"
#include "support/Tone.h"
#include "ui/Check.h"
#include "ui/Onboarding.h"
#include "ui/PillButton.h"

#include <QCoroTimer>
#include <QLabel>
#include <QProcess>
#include <QtTest>

using OnboardingSteps::Check;

namespace {

// Time that moves by each sleep at once; before each step returns, the test may feed the
// meter, as the capture would during that second.
class SteppingClock final : public Clock {
  public:
    QDateTime t = QDateTime(QDate(2026, 12, 1), QTime(9, 0), Qt::UTC);
    int sleeps = 0;
    // Runs after the time has moved and before the sleeper resumes, so levels fed here are in
    // place when the code after that sleep reads the meter.
    std::function<void()> onStep;
    QDateTime now() const override { return t; }
    // Moves the time by the full wait, then yields to the event loop with a zero wait, so a
    // five-second run takes almost no real time but still passes through the loop at each step.
    // sleeps counts the calls, not the seconds.
    QCoro::Task<> sleep(std::chrono::milliseconds d) override {
        ++sleeps;
        t = t.addMSecs(d.count());
        if (onStep) onStep();
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    }
};

class RecordingPlayer final : public TonePlayer {
  public:
    // Must be set before the first play, since calling an empty std::function throws.
    std::function<QDateTime()> now;
    QList<QPair<Sound, QDateTime>> played;
    void play(Sound sound) override { played.append({sound, now()}); }
};

// The names of the folders in the temporary directory. Tests compare the list from before a run
// with the one after it: a recording folder left behind would show as an extra name.
QStringList scratch() {
    return QDir(Paths::tempDir()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
}

// The test's objects installed as the shared ones.
struct Rig {
    DefaultsScope defaults;
    DesktopScope desktop;
    SteppingClock clock;
    RecordingPlayer player;
    const Clock::Scope clockInstalled = Clock::install(clock);
    const TonePlayer::Scope playerInstalled = TonePlayer::install(player);
    int nexts = 0;
    // Declared last on purpose: members are built in order and destroyed in reverse, so the view
    // finds the clock and player installed when it is made and is gone before they are.
    Check check{[this] { ++nexts; }};
    Rig() {
        player.now = [this] { return clock.t; };
        check.show();
    }
    PillButton* button(const char* name) const {
        return check.findChild<PillButton*>(QLatin1String(name));
    }
    // The buttons of both rows have the same object name, so the search starts from the row. The
    // row itself must exist.
    QAbstractButton* settings(const char* row) const {
        return check.findChild<QWidget*>(QLatin1String(row))
            ->findChild<QAbstractButton*>(QStringLiteral("settings"));
    }
    // The limit is in real time, and waiting keeps the event loop turning, which the run needs
    // even with the injected clock.
    bool waitForResult() const {
        return QTest::qWaitFor([this] { return check.phase() == Check::Phase::result; }, 20000);
    }
};

// Returns after pactl has exited, so the next step does not race with the command.
void setDefaultSource(const QString& name) {
    QProcess::execute(QStringLiteral("pactl"), {QStringLiteral("set-default-source"), name});
}

} // namespace

class TestCheck final : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase() { pinLanguage(false); }

    void timelineInInjectedTime() {
        REQUIRE_TESTENV();
        const QStringList before = scratch();
        Rig rig;
        QList<int> shown;
        // Only changes during the running phase are noted, so the list compared below also proves
        // that no second is announced twice or left out.
        QObject::connect(&rig.check, &Check::changed, [&] {
            if (rig.check.phase() == Check::Phase::running) shown << rig.check.left();
        });
        const QDateTime start = rig.clock.t;
        QCOMPARE(rig.check.phase(), Check::Phase::ready);
        QTest::mouseClick(rig.button("start"), Qt::LeftButton);
        QVERIFY(rig.waitForResult());
        QCOMPARE(shown, (QList<int>{5, 4, 3, 2, 1}));
        QCOMPARE(rig.player.played.size(), 3);
        const TonePlayer::Sound order[] = {TonePlayer::Sound::glass, TonePlayer::Sound::purr,
                                           TonePlayer::Sound::hero};
        // The sounds fall at 1, 2 and 3 s: glass at 09:00:01, purr at 09:00:02 and hero at
        // 09:00:03 on the injected clock.
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(rig.player.played[i].first, order[i]);
            QCOMPARE(start.secsTo(rig.player.played[i].second), i + 1);
        }
        // The verdict comes at 5 s, one second after the countdown showed 1.
        QCOMPARE(start.secsTo(rig.clock.t), 5);
        QCOMPARE(rig.clock.sleeps, 5);
        QVERIFY(!rig.check.meter().isSampling());
        // The recording is thrown away.
        QCOMPARE(scratch(), before);
    }

    void verdicts_data() {
        QTest::addColumn<float>("mic");
        QTest::addColumn<float>("sys");
        QTest::addColumn<bool>("micOK");
        QTest::addColumn<bool>("sysOK");
        QTest::addColumn<bool>("settingsProgram");
        // The thresholds themselves fail: the microphone needs more than 0.3 and the system more
        // than 0.1. In the first four rows the other side is well above its own threshold, so only
        // one verdict is in question.
        QTest::newRow("mic at threshold") << 0.3f << 0.5f << false << true << true;
        QTest::newRow("mic above") << 0.31f << 0.5f << true << true << true;
        QTest::newRow("system at threshold") << 0.5f << 0.1f << true << false << true;
        QTest::newRow("system above") << 0.5f << 0.11f << true << true << true;
        QTest::newRow("silent") << 0.0f << 0.0f << false << false << true;
        QTest::newRow("silent, no sound-settings program")
            << 0.0f << 0.0f << false << false << false;
    }
    void verdicts() {
        REQUIRE_TESTENV();
        QFETCH(float, mic);
        QFETCH(float, sys);
        QFETCH(bool, micOK);
        QFETCH(bool, sysOK);
        QFETCH(bool, settingsProgram);
        Rig rig;
        rig.desktop->soundSettingsInstalled = settingsProgram;
        // Feeds the same pair of levels at every sleep, so the verdict does not depend on which
        // second is looked at.
        rig.clock.onStep = [&] { rig.check.meter().sample(mic, sys); };
        QTest::mouseClick(rig.button("start"), Qt::LeftButton);
        QVERIFY(rig.waitForResult());
        // Compared with a filled optional, so a verdict that was never reached fails as well as a
        // wrong one.
        QCOMPARE(rig.check.micOK(), std::optional<bool>(micOK));
        QCOMPARE(rig.check.sysOK(), std::optional<bool>(sysOK));
        QCOMPARE(rig.check.micNote(),
                 micOK ? QStringLiteral("I can hear you.")
                       : QStringLiteral("Didn't hear anything. Check that the mic isn't muted, or "
                                        "pick another input in Sound Settings."));
        QVERIFY(rig.check.sysNote().startsWith(sysOK ? QStringLiteral("I can hear your computer")
                                                     : QStringLiteral("Couldn't hear")));
        const bool both = micOK && sysOK;
        // "Test again" changes places: it is the link when both sides pass and the main button
        // when one fails.
        QCOMPARE(rig.button("resultPrimary")->text(),
                 both ? QStringLiteral("Next") : QStringLiteral("Test again"));
        QCOMPARE(rig.button("resultLink")->text(),
                 both ? QStringLiteral("Test again") : QStringLiteral("Continue anyway"));
        // A failing row offers its side of the sound settings, where a program can open them.
        QCOMPARE(!rig.settings("micRow")->isHidden(), !micOK && settingsProgram);
        // isHidden reads the button's own state, so the result does not depend on whether its
        // parents are on screen.
        QCOMPARE(!rig.settings("sysRow")->isHidden(), !sysOK && settingsProgram);
        if (!micOK && settingsProgram) {
            QTest::mouseClick(rig.settings("micRow"), Qt::LeftButton);
            QCOMPARE(rig.desktop->soundSettings, QList<SoundSide>{SoundSide::input});
        }
        if (!sysOK && settingsProgram) {
            // In the silent row the click on the microphone's button has already added the input
            // side; without clearing, the list would hold both sides.
            rig.desktop->soundSettings.clear();
            QTest::mouseClick(rig.settings("sysRow"), Qt::LeftButton);
            QCOMPARE(rig.desktop->soundSettings, QList<SoundSide>{SoundSide::output});
        }
        // "Next" or "Continue anyway" moves on.
        QTest::mouseClick(both ? rig.button("resultPrimary") : rig.button("resultLink"),
                          Qt::LeftButton);
        QCOMPARE(rig.nexts, 1);
    }

    void secondStartIsIgnored() {
        REQUIRE_TESTENV();
        const QStringList before = scratch();
        Rig rig;
        rig.check.start();
        // Called before the event loop has turned, so the first run has barely begun. Two runs
        // would make ten sleeps and six sounds instead of five and three.
        rig.check.start();
        QVERIFY(rig.check.inProgress());
        QVERIFY(rig.waitForResult());
        QCOMPARE(rig.clock.sleeps, 5);
        QCOMPARE(rig.player.played.size(), 3);
        QCOMPARE(scratch(), before);
    }

    void noMicrophone() {
        REQUIRE_TESTENV();
        const QStringList before = scratch();
        Rig rig;
        // The monitor of an output as default source counts as no microphone. The default is put
        // back before the first QVERIFY, which could return early and leave the later tests
        // without one.
        setDefaultSource(QStringLiteral("speakers.monitor"));
        rig.check.start();
        const bool done = rig.waitForResult();
        setDefaultSource(QStringLiteral("mic"));
        QVERIFY(done);
        QCOMPARE(rig.check.micOK(), std::optional<bool>(false));
        QCOMPARE(rig.check.micNote(), QStringLiteral("No microphone found"));
        // No verdict at all, as distinct from false: with no sleeps made, the run ended before the
        // countdown and the system side was never judged.
        QCOMPARE(rig.check.sysOK(), std::nullopt);
        QCOMPARE(rig.clock.sleeps, 0);
        QCOMPARE(scratch(), before);
    }

    // Real sounds on the private server, in real time: the system capture hears them, a
    // silent microphone does not; a tone into the microphone feed makes both pass; a run after
    // a loud one starts from fresh peaks.
    void realSounds() {
        REQUIRE_TESTENV();
        const QStringList before = scratch();
        // No clock or player is installed here, so the run takes its real five seconds and plays
        // its real sounds.
        DefaultsScope defaults;
        int nexts = 0;
        Check check([&] { ++nexts; });
        auto result = [&] {
            return QTest::qWaitFor([&] { return check.phase() == Check::Phase::result; }, 20000);
        };
        check.start();
        QVERIFY(result());
        QCOMPARE(check.sysOK(), std::optional<bool>(true));
        QCOMPARE(check.micOK(), std::optional<bool>(false));
        {
            // Lives only in this block, so the tone has stopped before the third run, which
            // expects the microphone to be silent again.
            Tone voice(QStringLiteral("micfeed"), 440, 0.5f);
            QVERIFY(voice.playing());
            check.start();
            // The phase is still the result of the run before. Without waiting for running first,
            // result() could return at once and the old verdicts would be checked.
            QVERIFY(QTest::qWaitFor([&] { return check.phase() == Check::Phase::running; }));
            QVERIFY(result());
        }
        QCOMPARE(check.micOK(), std::optional<bool>(true));
        QCOMPARE(check.sysOK(), std::optional<bool>(true));
        check.start();
        QVERIFY(QTest::qWaitFor([&] { return check.phase() == Check::Phase::running; }));
        QVERIFY(result());
        QCOMPARE(check.micOK(), std::optional<bool>(false));
        QCOMPARE(scratch(), before);
    }

    void viewGoneDuringRun() {
        REQUIRE_TESTENV();
        const QStringList before = scratch();
        DefaultsScope defaults;
        ClockScope slow; // every wait yields one turn; the view goes away meanwhile
        InstalledFake<TonePlayer, RecordingPlayer> player;
        player->now = [&] { return slow->t; };
        // Goes before the fakes it runs on, also when a check below returns early.
        auto check = std::make_unique<Check>([] {});
        check->start();
        QVERIFY(QTest::qWaitFor([&] { return check->phase() == Check::Phase::running; }));
        // Destroys the view while its run is suspended in a wait.
        check.reset();
        // Turns the event loop for a while, so whatever the run left pending can resume or clean
        // up before the folders are compared.
        QTest::qWait(50);
        QCOMPARE(scratch(), before);
    }
};

QTEST_MAIN(TestCheck)
#include "tst_check.moc"
