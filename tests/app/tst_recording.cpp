// The recording state machine, driven the way the watcher, the cards and the timer drive it,
// with real recorders on the test environment's sound server and time under the test's control.
#include "app/AppState.h"
#include "app/AppStateStage.h"
#include "audio/Recorder.h"
#include "detect/FakeCaptureClients.h"
#include "platform/Paths.h"
#include "service/Config.h"
#include "support/AppRig.h"
#include "support/HungServer.h"

#include <QTemporaryDir>
#include <QtTest>
#include <pulse/def.h>
#include <pulse/error.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
// The application rig in injected time, driven by scripts.
struct Fixture {
    AppRig app{AppRig::fakeTime};
    AppState& state = *app.state;

    // Runs one step of a script such as "started us.zoom.xos Zoom", "record", "advance 119".
    // "seen KEY PID BINARY" lists a process of KEY recording the microphone to the watcher's
    // next poll and polls (with fake capture clients installed).
    void step(const QString& line) {
        const QStringList w = line.split(u' ');
        const QString op = w.value(0);
        if (op == "seen") {
            CaptureClientsScope clients;
            clients->add(w.value(1), w.value(2).toInt(), true, w.value(3));
            AppStateStage::watcher(state).poll();
        } else if (op == "started")
            state.meetingStarted(w.value(1), w.mid(2).join(u' '));
        else if (op == "ended")
            state.meetingEnded(w.value(1));
        else if (op == "skip")
            state.skipDetected();
        else if (op == "keep")
            state.keepRecording();
        else if (op == "announce")
            AppStateStage::watcher(state).markAnnounced(w.value(1));
        else if (op == "record") {
            state.startRecording(w.size() > 1 ? std::optional(w.value(1)) : std::nullopt);
            QTRY_VERIFY_WITH_TIMEOUT(state.recorder() || state.message(), 10000);
            QVERIFY2(state.recorder(), qPrintable(state.message().value_or("")));
        } else if (op == "advance") {
            app.clock.advance(w.value(1).toDouble());
            state.tick();
        } else {
            QFAIL(qPrintable("unknown step " + line));
        }
    }
};
} // namespace

class TestRecording : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase() {
        REQUIRE_TESTENV();
        pinLanguage(false);
    }
    // A test that ends mid-recording leaves its scratch folder (as a crash would), and one that
    // stops may still be finishing: neither may reach the next test's queue, as the recovery
    // pass of a stop reads every capture file to its end.
    void cleanup() {
        QThreadPool::globalInstance()->waitForDone();
        QDir(Paths::pendingDir()).removeRecursively();
        const QDir temp(Paths::tempDir());
        for (const QString& f : temp.entryList({"tavelko-*"}, QDir::Dirs | QDir::NoDotAndDotDot))
            QDir(temp.filePath(f)).removeRecursively();
    }

    void script_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("detected"); // key, or "-"
        QTest::addColumn<bool>("recording");
        QTest::addColumn<QString>("key");  // recordingKey, or "-"
        QTest::addColumn<QString>("name"); // meetingName, or "-"
        QTest::addColumn<bool>("ending");
        QTest::addColumn<QString>("card");

        QTest::newRow("offer") << "started us.zoom.xos Zoom"
                               << "us.zoom.xos" << false << "-"
                               << "-" << false << "ask";
        QTest::newRow("skip") << "started z Zoom; skip; started z Zoom"
                              << "-" << false << "-"
                              << "-" << false << "none";
        QTest::newRow("offered again after the meeting ended")
            << "started z Zoom; skip; ended z; started z Zoom"
            << "z" << false << "-"
            << "-" << false << "ask";
        QTest::newRow("another meeting replaces the offer") << "started z Zoom; started t Teams"
                                                            << "t" << false << "-"
                                                            << "-" << false << "ask";
        QTest::newRow("record the offer") << "started z Zoom; record"
                                          << "-" << true << "z"
                                          << "Zoom" << false << "none";
        QTest::newRow("manual start names an announced app") << "announce us.zoom.xos; record"
                                                             << "-" << true << "us.zoom.xos"
                                                             << "Zoom" << false << "none";
        QTest::newRow("manual recording adopts the next meeting") << "record; started z Zoom"
                                                                  << "-" << true << "z"
                                                                  << "Zoom" << false << "none";
        QTest::newRow("adopted meeting's end starts the countdown")
            << "record; started z Zoom; ended z"
            << "-" << true << "z"
            << "Zoom" << true << "ending";
        QTest::newRow("other meeting ignored while recording")
            << "started z Zoom; record; started t Teams; ended t"
            << "-" << true << "z"
            << "Zoom" << false << "none";
        QTest::newRow("countdown cancelled when the meeting resumes")
            << "started z Zoom; record; ended z; advance 60; started z Zoom"
            << "-" << true << "z"
            << "Zoom" << false << "none";
        QTest::newRow("keep unties the recording") << "started z Zoom; record; ended z; keep"
                                                   << "-" << true << "-"
                                                   << "Zoom" << false << "none";
        QTest::newRow("kept recording adopts again, keeping its name")
            << "started z Zoom; record; ended z; keep; started t Teams; ended t"
            << "-" << true << "t"
            << "Zoom" << true << "ending";
        QTest::newRow("one second before the deadline")
            << "started z Zoom; record; ended z; advance 119"
            << "-" << true << "z"
            << "Zoom" << true << "ending";
        QTest::newRow("stops on the first tick at the deadline")
            << "started z Zoom; record; ended z; advance 119; advance 1"
            << "-" << false << "-"
            << "-" << false << "none";
        QTest::newRow("stops on a late tick") << "started z Zoom; record; ended z; advance 121.5"
                                              << "-" << false << "-"
                                              << "-" << false << "none";
        QTest::newRow("14399 seconds keep going") << "record; advance 14399"
                                                  << "-" << true << "-"
                                                  << "-" << false << "none";
        QTest::newRow("14400 seconds stop") << "record; advance 14400"
                                            << "-" << false << "-"
                                            << "-" << false << "none";
    }
    void script() {
        QFETCH(QString, script);
        Fixture f;
        for (const QString& line : script.split(QStringLiteral("; "))) {
            f.step(line);
            if (QTest::currentTestFailed()) return;
        }
        const auto orDash = [](const std::optional<QString>& v) { return v.value_or("-"); };
        QTEST(f.state.detected() ? f.state.detected()->key : QString("-"), "detected");
        QTEST(bool(f.state.recorder()), "recording");
        QTEST(orDash(f.state.recordingKey()), "key");
        QTEST(orDash(f.state.meetingName()), "name");
        QTEST(f.state.endingAt().has_value(), "ending");
        QTEST(f.app.presenter->card(), "card");
        f.state.discardRecording();
    }

    // What the recording asks of the computer's sound: nothing when it is off; the meeting
    // app's own when only that is wanted and the recording belongs to a meeting whose
    // processes the watcher saw (detected, or announced for a manual start); else all of it.
    void computerTarget_data() {
        QTest::addColumn<bool>("systemAudio");
        QTest::addColumn<bool>("appOnly");
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("expected");
        const QString zoom = "seen us.zoom.xos 100 zoom; started us.zoom.xos Zoom; record";
        QTest::newRow("computer sound off") << false << true << zoom << "none";
        QTest::newRow("all of it") << true << false << zoom << "all";
        QTest::newRow("the detected meeting's app") << true << true << zoom << "app Zoom 100/zoom";
        QTest::newRow("manual start during an announced meeting")
            << true << true << "seen us.zoom.xos 100 zoom; announce us.zoom.xos; record"
            << "app Zoom 100/zoom";
        QTest::newRow("manual start, no meeting") << true << true << "record"
                                                  << "all";
        QTest::newRow("a meeting the watcher never saw")
            << true << true << "started us.zoom.xos Zoom; record"
            << "all";
    }
    void computerTarget() {
        QFETCH(bool, systemAudio);
        QFETCH(bool, appOnly);
        QFETCH(QString, script);
        Fixture f;
        f.state.setSystemAudio(systemAudio);
        f.state.setMeetingAppOnly(appOnly);
        for (const QString& line : script.split(QStringLiteral("; "))) {
            f.step(line);
            if (QTest::currentTestFailed()) return;
        }
        const CaptureTarget& target = f.state.computerTarget();
        QStringList got{target.kind == CaptureTarget::Kind::None ? "none"
                        : target.app                             ? "app"
                                                                 : "all"};
        if (target.app) {
            got << target.app->name;
            for (const AppProcess& p : target.app->processes)
                got << QString::number(p.pid) + u'/' + p.binary;
        }
        QTEST(got.join(u' '), "expected");
        f.state.discardRecording();
        QCOMPARE(f.state.computerTarget(), CaptureTarget::none());
    }

    void countdownCardCarriesDeadlineAndName() {
        Fixture f;
        f.step("record");
        f.step("ended x"); // not the recording's meeting: nothing
        QVERIFY(!f.state.endingAt());
        f.step("started x Tencent Meeting");
        f.step("ended x");
        const auto* card = std::get_if<EndingCard>(&*f.app.presenter->shownCard);
        QVERIFY(card);
        QCOMPARE(card->name, QString("Tencent Meeting"));
        QCOMPARE(card->deadline, f.app.clock.now().addSecs(120));
        card->onKeep();
        QVERIFY(!f.state.endingAt());
        f.state.discardRecording();
    }

    void fourHourStopPostsNotification() {
        Fixture f;
        f.step("record");
        f.step("advance 14400");
        QCOMPARE(f.app.notifications->posted.size(), 1);
        QCOMPARE(f.app.notifications->posted.first().title, QString("Recorded for 4 hours"));
        QCOMPARE(f.state.busy(), std::optional<QString>("Preparing the recording…"));
        // The few captured milliseconds are queued; they must not reach the next test.
        QTRY_COMPARE_WITH_TIMEOUT(f.state.finishing(), 0, 30000);
        for (const QString& file : QDir(Paths::pendingDir()).entryList(QDir::Files))
            QFile::remove(Paths::pendingDir() + "/" + file);
    }

    void discardStoresNothing() {
        Fixture f;
        f.step("record");
        const QString folder = f.state.recorder()->folder();
        f.state.discardRecording();
        QVERIFY(!f.state.recorder());
        // At once, or as soon as a start still talking to the sound server returns.
        QTRY_VERIFY(!QDir(folder).exists());
        QCOMPARE(f.state.busy(), std::nullopt);
        QCOMPARE(f.state.pendingCount(), 0);
    }

    // A sound server that hangs: the recording shows at once, the main thread keeps answering
    // while the start waits for the server, and the start then fails with the server's text.
    void hungServerKeepsTheMainThreadFree() {
        QTemporaryDir dir;
        const QString socket = dir.path() + "/native";
        HungServer server(socket);
        QVERIFY(server.ok());
        qputenv("PULSE_SERVER", QFile::encodeName("unix:" + socket));
        auto unset = qScopeGuard([] { qunsetenv("PULSE_SERVER"); });
        Fixture f;

        QElapsedTimer sinceTick;
        qint64 longestGap = 0;
        QTimer heartbeat;
        heartbeat.setInterval(5);
        connect(&heartbeat, &QTimer::timeout, this,
                [&] { longestGap = std::max(longestGap, sinceTick.restart()); });
        sinceTick.start();
        heartbeat.start();
        f.state.startRecording(std::nullopt);
        QVERIFY(f.state.recorder());
        QTRY_VERIFY_WITH_TIMEOUT(!f.state.recorder(), 15000);
        heartbeat.stop();
        QCOMPARE(f.state.message(), std::optional(QString::fromUtf8(pa_strerror(PA_ERR_TIMEOUT))));
        QVERIFY2(longestGap < 50, qPrintable(QString::number(longestGap)));
    }

    // A real recording of about a second, queued while signed out.
    void stoppedRecordingIsQueued() {
        Fixture f;
        f.step("started us.zoom.xos Zoom");
        f.step("record");
        const QDateTime started = f.state.recorder()->startedAt();
        QTest::qWait(1200); // let real audio reach the capture files
        f.state.stopRecording();
        QVERIFY(!f.state.recorder());
        QTRY_COMPARE_WITH_TIMEOUT(f.state.pendingCount(), 1, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(f.state.busy(), std::nullopt, 10000);
        const QJsonArray stored = f.app.defaults->value("pending").toArray();
        QCOMPARE(stored.size(), 1);
        const QJsonObject record = stored.first().toObject();
        QCOMPARE(record.value("name").toString(),
                 "Zoom " + started.toLocalTime().toString("M/d HH:mm"));
        QVERIFY(QFile::exists(Paths::pendingDir() + "/" + record.value("file").toString()));
        QVERIFY(record.value("file").toString().endsWith(".m4a"));
        // Nothing played into the speakers: the no-system-audio notice wins over the sign-in one.
        QVERIFY(
            f.state.message().value_or("").startsWith("No sound from the computer was captured."));
        QFile::remove(Paths::pendingDir() + "/" + record.value("file").toString());
    }
};

QTEST_MAIN(TestRecording)
#include "tst_recording.moc"
