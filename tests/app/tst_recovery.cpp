// ctest-labels: sound-server
// Faults that must not lose a recording: a process killed while recording, mixing or
// uploading; a full scratch or pending file system. Each ends with the audio in the pending
// queue (decoded, with its length) and prints the seconds recovered against those recorded.
// The killed processes are this program run as a helper (see main()).
#include "app/AppState.h"
#include "app/PendingList.h"
#include "app/Recovery.h"
#include "audio/CaptureFile.h"
#include "audio/Recorder.h"
#include "audio/ScratchFolder.h"
#include "audio/tst_mixer_fixtures.h"
#include "platform/Paths.h"
#include "service/Api.h"
#include "support/AppRig.h"
#include "support/SmallDisk.h"
#include "support/Tone.h"

using fixture::decode;
using fixture::sineCaf;

#include <QElapsedTimer>
#include <QProcess>
#include <QStorageInfo>
#include <QtTest>
#include <csignal>
#include <thread>

namespace {

// Helper: records (microphone and system audio) until killed; prints the folder once capture
// runs. With a number, stops after that many seconds, prints "mixing" and finishes.
int recordMain(const QStringList& args) {
    Recorder recorder;
    recorder.start(CaptureTarget::computer());
    ScratchFolder::setName(recorder.folder(), QStringLiteral("Zoom"));
    std::printf("%s\n", qPrintable(recorder.folder()));
    std::fflush(stdout);
    if (args.isEmpty()) {
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(int(args.first().toDouble() * 1000)));
    std::printf("mixing\n");
    std::fflush(stdout);
    recorder.finish();
    std::printf("mixed\n");
    std::fflush(stdout);
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Helper: recovers the scratch folders into the store at args[0].
int recoverMain(const QStringList& args) {
    JsonFileDefaults store(args.value(0));
    const auto installed = Defaults::install(store);
    std::printf("recovering\n");
    std::fflush(stdout);
    Recovery::recoverScratch();
    return 0;
}

// Helper: one upload pass of the queue in the store at args[0] with token args[1].
int uploadMain(int argc, char** argv, const QStringList& args) {
    QCoreApplication app(argc, argv);
    JsonFileDefaults store(args.value(0));
    const auto installed = Defaults::install(store);
    SecretScope secrets;
    NotificationsScope notifications;
    PresenterScope presenter;
    AppState state;
    AppStateStage::setToken(state, args.value(1));
    QTimer::singleShot(0, &state, [&] { state.retryPending(); });
    return app.exec();
}

struct Helper {
    QProcess process;
    QElapsedTimer since;
    explicit Helper(const QStringList& args) {
        process.start(QCoreApplication::applicationFilePath(), args);
    }
    ~Helper() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    // The next line the helper prints (10 s at most).
    QString line() {
        while (!process.canReadLine()) {
            if (!process.waitForReadyRead(10000)) return {};
        }
        return QString::fromLocal8Bit(process.readLine()).trimmed();
    }
    void kill9() {
        ::kill(pid_t(process.processId()), SIGKILL);
        process.waitForFinished(5000);
    }
};

double durationOf(const Pending& record) {
    const auto d = decode(Paths::pendingDir() + u'/' + record.file);
    return d ? double(d->tracks.empty() ? 0 : d->tracks[0].size()) / 48000.0 : -1;
}

void report(const char* fault, double recovered, double recorded) {
    std::printf("FAULT %s: recovered %.2f s of %.2f s recorded\n", fault, recovered, recorded);
    std::fflush(stdout);
}

// Seconds of audio in a folder's capture files (the longer track), as a reader finds them.
double secondsOnDisk(const QString& folder) {
    double seconds = 0;
    for (const char* name : {"/mic.caf", "/system.caf"}) {
        const CaptureReader file(folder + name);
        if (file.isOpen() && file.rate() > 0)
            seconds = std::max(seconds, double(file.frames()) / file.rate());
    }
    return seconds;
}

// What the panel's notice says right after the disk fills, and once it has room again.
const QString diskFull = "The disk is full. Tavelko keeps the recording in memory for up to 10 "
                         "minutes and writes it to the disk as soon as there is space. Free some "
                         "space now.";
const QString spaceAgain = "There is space on the disk again; nothing of the recording was lost.";

QStringList scratchFolders() {
    return QDir(Paths::tempDir()).entryList({"tavelko-*"}, QDir::Dirs | QDir::NoDotAndDotDot);
}

} // namespace

class TestRecovery : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase() {
        REQUIRE_TESTENV();
        pinLanguage(false);
    }
    void cleanup() {
        QDir(Paths::pendingDir()).removeRecursively();
        for (const QString& f : scratchFolders())
            QDir(Paths::tempDir() + "/" + f).removeRecursively();
    }

    // kill -9 while recording, at a few seconds: the next recovery queues what was captured,
    // named from the meeting and start time the recorder left in its folder.
    void killedWhileRecording_data() {
        QTest::addColumn<double>("seconds");
        QTest::newRow("3 s") << 3.0;
        QTest::newRow("8 s") << 8.0;
    }
    void killedWhileRecording() {
        QFETCH(double, seconds);
        DefaultsScope defaults;
        Tone mic("micfeed", 440), speakers("speakers", 660);
        Helper helper({"--helper-record"});
        const QString folder = helper.line();
        QVERIFY2(QDir(folder).exists(), qPrintable(folder));
        helper.since.start();
        QTest::qWait(int(seconds * 1000));
        const double recorded = double(helper.since.elapsed()) / 1000.0;
        helper.kill9();

        const auto started = ScratchFolder::read(folder)->at;
        const double onDisk = secondsOnDisk(folder);
        const Recovery::Summary summary = Recovery::recoverScratch();
        QCOMPARE(summary.queued, 1);
        QVERIFY(!QDir(folder).exists());
        const QList<Pending> pending = decodePending(defaults->value("pending")).value();
        QCOMPARE(pending.size(), 1);
        QCOMPARE(pending[0].name, "Zoom " + started.toLocalTime().toString("M/d HH:mm"));
        QCOMPARE(pending[0].at, started);
        QCOMPARE(pending[0].stereo, std::optional<bool>(true));
        QCOMPARE(pending[0].computer, std::optional(ComputerMode::All));
        const double recovered = durationOf(pending[0]);
        report(qPrintable("kill -9 while recording at " + QString::number(seconds) + " s"),
               recovered, recorded);
        std::printf("FAULT kill -9 at %g s: %.2f s of %.2f s on disk kept\n", seconds, recovered,
                    onDisk);
        // Every frame that reached the disk is read, whatever the header says.
        QVERIFY2(recovered >= 0.99 * onDisk, qPrintable(QString::number(recovered)));
        QVERIFY2(recovered > recorded - 0.5, qPrintable(QString::number(recovered)));
    }

    // A live recording, in another process, is never adopted; nor is its folder removed.
    void liveRecordingIsNeverAdopted() {
        DefaultsScope defaults;
        Helper helper({"--helper-record"});
        const QString folder = helper.line();
        QTest::qWait(500);
        const Recovery::Summary summary = Recovery::recoverScratch();
        QCOMPARE(summary.queued, 0);
        QCOMPARE(summary.removed, 0);
        QVERIFY(QFileInfo::exists(folder + "/mic.caf"));
        helper.kill9();
    }

    // kill -9 while the recorder mixes, and again while a recovery mixes: still one recording.
    void killedWhileMixing() {
        DefaultsScope defaults;
        QVERIFY(defaults->sync());
        Tone mic("micfeed", 440);
        Helper recording({"--helper-record", "6"});
        const QString folder = recording.line();
        recording.since.start();
        QCOMPARE(recording.line(), QString("mixing"));
        const double recorded = double(recording.since.elapsed()) / 1000.0;
        recording.kill9();

        // A recovery killed as soon as it starts mixing.
        Helper recovering({"--helper-recover", defaults->path()});
        QCOMPARE(recovering.line(), QString("recovering"));
        QElapsedTimer waited;
        waited.start();
        while (!QFileInfo::exists(folder + "/recording.m4a") && waited.elapsed() < 5000)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        recovering.kill9();

        Recovery::recoverScratch();
        const QList<Pending> pending = decodePending(defaults->value("pending")).value();
        QCOMPARE(pending.size(), 1);
        QCOMPARE(PendingList::files().size(), 1);
        QVERIFY(!QDir(folder).exists());
        const double recovered = durationOf(pending[0]);
        report("kill -9 while mixing (recorder, then recovery)", recovered, recorded);
        QVERIFY2(recovered > recorded - 1.6, qPrintable(QString::number(recovered)));
    }

    // kill -9 while uploading: the staged form goes at the next pass, the recording stays
    // queued and is uploaded then.
    void killedWhileUploading() {
        AppRig f(AppRig::served);
        QVERIFY2(f.service->isRunning(), qPrintable(f.service->error()));
        const QString token = f.service->token();
        const Pending record = f.queue("Upload me");
        QVERIFY(f.defaults->sync());
        QVERIFY(f.service->fault({{"path", "/api/jobs"}, {"method", "POST"}, {"delay_ms", 20000}}));
        Helper helper({"--helper-upload", f.defaults->path(), token});
        const auto forms = [] {
            return QDir(Paths::tempDir()).entryList({"upload-*"}, QDir::Files);
        };
        QTRY_VERIFY_WITH_TIMEOUT(!forms().isEmpty(), 15000);
        QTest::qWait(500);
        helper.kill9();
        QVERIFY(!forms().isEmpty());

        f.signIn();
        f.pass();
        QVERIFY(forms().isEmpty());
        QCOMPARE(f.state->pendingCount(), 0);
        QCOMPARE(f.state->uploads().size(), 1);
        QCOMPARE(f.state->uploads().first().name, record.name);
    }

    // A scratch file system still full when the application quits while the end of a recording
    // waits in memory for room: what reached the disk stays, and once space is freed the next
    // start's pass queues it.
    void fullScratchDisk() {
        AppRig f(AppRig::fakeTime | AppRig::served);
        SmallDisk disk(Paths::tempDir(), "3m");
        if (!disk.mounted) QSKIP("cannot mount a tmpfs here");
        disk.fill(1024 * 1024);
        Tone mic("micfeed", 440);
        f.state->startRecording(std::nullopt);
        QTRY_VERIFY_WITH_TIMEOUT(f.state->recorder(), 10000);
        const QString folder = f.state->recorder()->folder();
        QElapsedTimer since;
        since.start();
        QTest::qWait(3000);
        const double recorded = double(since.elapsed()) / 1000.0;
        f.state->stopRecording();
        QTRY_VERIFY2_WITH_TIMEOUT(
            f.state->message().value_or("").startsWith("The disk is still full."),
            qPrintable(f.state->message().value_or("")), 10000);
        QCOMPARE(f.state->pendingCount(), 0);
        f.state.reset();
        QTest::qWait(200); // the waiting finish ends with its owner and lets the recording go
        QVERIFY(QFileInfo::exists(folder + "/mic.caf"));

        disk.free();
        f.state = std::make_unique<AppState>();
        f.pass();
        QCOMPARE(f.state->pendingCount(), 1);
        QVERIFY(!QDir(folder).exists());
        report("full scratch file system", durationOf(f.pending().first()), recorded);
        QVERIFY(durationOf(f.pending().first()) > 0.5);
    }

    // A scratch disk that fills during a recording, in real time on a small tmpfs: the user is
    // told at once (the panel's notice and a notification); what the disk refused is held in
    // memory and written when there is room, so a disk freed costs nothing, also when it is
    // freed only after the stop: the recording waits in memory, says so, and is finished and
    // queued then. Prints the seconds kept of those recorded.
    void scratchFillsWhileRecording_data() {
        QTest::addColumn<double>("fullAt"); // 0: before the recording starts
        QTest::addColumn<double>("freeAt"); // past stopAt: after the stop
        QTest::addColumn<double>("stopAt");
        QTest::newRow("full at the start, freed at 2 s") << 0.0 << 2.0 << 4.0;
        QTest::newRow("full at 1.5 s, freed after the stop") << 1.5 << 6.0 << 4.0;
        QTest::newRow("full at 1.5 s, freed at 3 s") << 1.5 << 3.0 << 5.0;
    }
    void scratchFillsWhileRecording() {
        QFETCH(double, fullAt);
        QFETCH(double, freeAt);
        QFETCH(double, stopAt);
        AppRig f(AppRig::fakeTime | AppRig::served);
        SmallDisk disk(Paths::tempDir(), "16m");
        if (!disk.mounted) QSKIP("cannot mount a tmpfs here");
        Tone mic("micfeed", 440), speakers("speakers", 660);
        if (fullAt == 0) disk.fill(0);
        f.state->startRecording(std::nullopt);
        QTRY_VERIFY_WITH_TIMEOUT(f.state->recorder(), 10000);
        const QString folder = f.state->recorder()->folder();
        // 16 MB hold far less than an hour: said once the tracks run, and the recording goes on.
        QTRY_VERIFY2_WITH_TIMEOUT(
            f.state->message().value_or("").contains(
                "There is room for less than an hour of recording on this disk"),
            qPrintable(f.state->message().value_or("")), 10000);
        QElapsedTimer since;
        since.start();
        const auto until = [&](double seconds) {
            while (since.elapsed() < qint64(seconds * 1000))
                QTest::qWait(10);
        };
        if (fullAt > 0) {
            until(fullAt);
            disk.fill(0);
        }
        QElapsedTimer told;
        told.start();
        QTRY_COMPARE_WITH_TIMEOUT(f.state->message(), std::optional(diskFull), 3000);
        const double toldAfter = double(told.elapsed()) / 1000.0;
        const auto& posted = f.notifications->posted;
        QVERIFY(std::any_of(posted.begin(), posted.end(), [](const auto& p) {
            return p.title == "The disk is full" && p.body == diskFull;
        }));
        if (freeAt < stopAt) {
            until(freeAt);
            disk.free();
            QTRY_COMPARE_WITH_TIMEOUT(f.state->message(), std::optional(spaceAgain), 3000);
        }
        until(stopAt);
        const double recorded = double(since.elapsed()) / 1000.0;
        QSignalSpy finished(f.state.get(), &AppState::finished);
        f.state->stopRecording();
        if (freeAt > stopAt) {
            // Still full at the stop: the held audio waits in memory, the user is told what is
            // held, and nothing is queued yet.
            const QString held = "The disk is still full. Tavelko holds the last ";
            QTRY_VERIFY2_WITH_TIMEOUT(f.state->message().value_or("").startsWith(held),
                                      qPrintable(f.state->message().value_or("")), 5000);
            QVERIFY2(f.state->message()->endsWith(
                         " of the recording in memory and finishes and uploads it as soon as "
                         "there is space. Free some space now, and keep Tavelko running until "
                         "then."),
                     qPrintable(*f.state->message()));
            QVERIFY(std::any_of(posted.begin(), posted.end(), [&](const auto& p) {
                return p.title == "The disk is full" && p.body.startsWith(held);
            }));
            // The panel opened meanwhile checks the room for a next recording; what is held
            // stays said.
            const std::optional<QString> told = f.state->message();
            f.state->checkRoom();
            QCOMPARE(f.state->message(), told);
            until(freeAt);
            QVERIFY(finished.isEmpty());
            QCOMPARE(f.state->pendingCount(), 0);
            disk.free();
        }
        QVERIFY(finished.wait(30000));
        const QString said = f.state->message().value_or("");
        QCOMPARE(f.state->pendingCount(), 1);
        QVERIFY(!QDir(folder).exists());
        const double kept = durationOf(f.pending().first());
        std::printf("FAULT scratch %s: %.2f s of %.2f s recorded kept; told after %.2f s: \"%s\"; "
                    "at the end: \"%s\"\n",
                    QTest::currentDataTag(), kept, recorded, toldAfter, qPrintable(diskFull),
                    qPrintable(said));
        QVERIFY2(said.isEmpty() || said == spaceAgain || said.startsWith("No system audio"),
                 qPrintable(said));
        QVERIFY2(kept >= 0.95 * recorded, qPrintable(QString::number(kept)));
    }

    // A scratch disk with room for less than an hour is said before a start: on the offer card
    // and in the panel's notice, and once as a notification, not again at the panel's next
    // check or at the start.
    void lowRoomToldBeforeStart() {
        AppRig f(AppRig::fakeTime | AppRig::served);
        SmallDisk disk(Paths::tempDir(), "16m");
        if (!disk.mounted) QSKIP("cannot mount a tmpfs here");
        const QString low = "There is room for less than an hour of recording on this disk";
        const auto notified = [&] {
            const auto& posted = f.notifications->posted;
            return std::count_if(posted.begin(), posted.end(), [&](const auto& p) {
                return p.title == "Little room on the disk" && p.body.startsWith(low);
            });
        };
        f.state->meetingStarted("zoom", "Zoom");
        QVERIFY(f.presenter->shownCard);
        const auto* ask = std::get_if<AskCard>(&*f.presenter->shownCard);
        QVERIFY(ask && ask->warning);
        QVERIFY2(ask->warning->startsWith(low), qPrintable(*ask->warning));
        QVERIFY(f.state->message().value_or("").startsWith(low));
        QCOMPARE(notified(), 1);

        f.state->skipDetected();
        f.state->setMessage(std::nullopt);
        f.state->checkRoom(); // the panel opens
        QVERIFY(f.state->message().value_or("").startsWith(low));
        f.state->startRecording(std::nullopt);
        QTRY_VERIFY_WITH_TIMEOUT(f.state->message().value_or("").contains(low), 10000);
        QCOMPARE(notified(), 1);
        f.state->discardRecording();
    }

    // A recording from an earlier run that cannot be read stays on the computer and is said,
    // once, with its file and why; a sound one found beside it is uploaded in the same pass, and
    // so is the whole track of one whose other track is damaged (set aside, and said).
    void unreadableFolderToldOthersUploaded() {
        AppRig f(AppRig::served);
        QVERIFY2(f.service->isRunning(), qPrintable(f.service->error()));
        // Tracks of a folder: each a tone, damaged where asked.
        const auto folderWith = [](const QString& name, QStringList tracks,
                                   const QString& damaged) {
            const QString folder = Paths::tempDir() + "/tavelko-" + name;
            QDir().mkpath(folder);
            ScratchFolder::write(folder, {QDateTime::currentDateTimeUtc(), name, {}});
            for (const QString& track : tracks) {
                fixture::sineCaf(folder + "/" + track, 2, 0.5, 440);
                if (track != damaged) continue;
                QFile f(folder + "/" + track);
                f.open(QIODevice::ReadWrite);
                QByteArray bytes = f.readAll();
                bytes.replace(bytes.indexOf("lpcm"), 4, "zzzz");
                f.seek(0);
                f.write(bytes);
            }
            return folder;
        };
        const QString bad = folderWith("DAMAGED", {"mic.caf"}, "mic.caf");
        const QString good = folderWith("SOUND", {"mic.caf"}, {});
        // The microphone's track is whole, the computer's damaged: the microphone's goes alone.
        const QString half = folderWith("HALF", {"mic.caf", "system.caf"}, "system.caf");
        f.signIn();
        f.pass();
        QCOMPARE(f.state->uploads().size(), 2);
        QVERIFY(QFileInfo::exists(bad + "/mic.caf"));
        QVERIFY(!QDir(good).exists());
        QVERIFY(!QDir(half).exists());
        const QString setAside = Paths::damagedDir() + "/tavelko-HALF-system.caf";
        QVERIFY(QFileInfo::exists(setAside));
        const auto told = [&](const QString& title) {
            QStringList out;
            for (const auto& p : f.notifications->posted)
                if (p.title == title) out << p.body;
            return out;
        };
        const QStringList part = told("Part of a recording could not be read");
        QCOMPARE(part.size(), 1);
        QVERIFY2(part.first().startsWith("Part of a recording from an earlier run could not be "
                                         "read (" +
                                         setAside + ": "),
                 qPrintable(part.first()));
        QCOMPARE(told("A recording is not saved yet").size(), 1);
        const QString said = told("A recording is not saved yet").first();
        QVERIFY2(said.startsWith("Tavelko could not save all recordings from an earlier run "
                                 "(tavelko-DAMAGED: mic.caf: ") &&
                     said.endsWith("). They stay on this computer, and Tavelko tries again later."),
                 qPrintable(said));
        // Not said again for the same folder; nothing uploaded twice.
        f.pass();
        QCOMPARE(told("A recording is not saved yet").size(), 1);
        QCOMPARE(told("Part of a recording could not be read").size(), 1);
        QCOMPARE(f.state->uploads().size(), 2);
        QVERIFY(QFileInfo::exists(bad + "/mic.caf"));
    }

    // What a power cut or a full disk leaves: capture files shorter or longer than their headers
    // say are recovered to their last whole frame; a file too damaged to read keeps its folder,
    // named in the summary, and nothing in it is deleted.
    void captureFilesAgainstTheirHeaders_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<double>("kept"); // of 3 s written; -1: the folder is kept
        QTest::newRow("cut short") << "cut" << 2.5;
        QTest::newRow("left long") << "long" << 3.0;
        QTest::newRow("damaged") << "damaged" << -1.0;
    }
    void captureFilesAgainstTheirHeaders() {
        QFETCH(QString, fault);
        QFETCH(double, kept);
        DefaultsScope defaults;
        const QString folder = Paths::tempDir() + "/tavelko-HEADERS";
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(ScratchFolder::write(folder, {QDateTime::currentDateTimeUtc(), {}, {}}));
        {
            CaptureFile file;
            file.open(folder + "/mic.caf", 1, 48000);
            const fixture::Track tone = fixture::sineCaf(folder + "/tone.caf", 3, 0.5, 440);
            file.write(tone.data(), tone.size());
            QFile::remove(folder + "/tone.caf");
        }
        QFile f(folder + "/mic.caf");
        QVERIFY(f.open(QIODevice::ReadOnly));
        QByteArray bytes = f.readAll();
        f.close();
        const qsizetype audio = fixture::dataChunk(bytes) + 16;
        if (fault == "cut") bytes.truncate(audio + qsizetype(2.5 * 48000) * 4 + 3);
        if (fault == "long") fixture::setDataSize(bytes, 4 + 48000 * 4);
        if (fault == "damaged") bytes.replace(bytes.indexOf("lpcm"), 4, "zzzz");
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        f.close();
        const double onDisk = double(bytes.size() - audio) / 4 / 48000;

        const Recovery::Summary summary = Recovery::recoverScratch();
        if (kept < 0) {
            QCOMPARE(summary.queued, 0);
            QCOMPARE(summary.kept.size(), 1);
            QVERIFY2(summary.kept.first().startsWith("tavelko-HEADERS: mic.caf: "),
                     qPrintable(summary.kept.first()));
            QVERIFY(QFileInfo(folder + "/mic.caf").size() == bytes.size());
            return;
        }
        QCOMPARE(summary.queued, 1);
        QVERIFY(!QDir(folder).exists());
        const QList<Pending> pending = decodePending(defaults->value("pending")).value();
        QCOMPARE(pending.first().computer, std::optional(ComputerMode::None)); // no system.caf
        const double recovered = durationOf(pending.first());
        std::printf("FAULT capture file %s: %.2f s of %.2f s on disk kept\n", qPrintable(fault),
                    recovered, onDisk);
        QVERIFY2(std::fabs(recovered - kept) < 0.03, qPrintable(QString::number(recovered)));
    }

    // A full pending file system: the move fails with the system's text, the scratch folder
    // stays; freed, the next pass queues the whole recording.
    void fullPendingDisk() {
        AppRig f(AppRig::fakeTime | AppRig::served);
        SmallDisk disk(Paths::pendingDir(), "64k");
        if (!disk.mounted) QSKIP("cannot mount a tmpfs here");
        disk.fill(0);
        Tone mic("micfeed", 440);
        f.state->startRecording(std::nullopt);
        QTRY_VERIFY_WITH_TIMEOUT(f.state->recorder(), 10000);
        const QString folder = f.state->recorder()->folder();
        QElapsedTimer since;
        since.start();
        QTest::qWait(3000);
        const double recorded = double(since.elapsed()) / 1000.0;
        QSignalSpy finished(f.state.get(), &AppState::finished);
        f.state->stopRecording();
        QVERIFY(finished.wait(30000));
        QCOMPARE(f.state->message(),
                 std::optional<QString>("No space left on device. The recording is kept on this "
                                        "computer; Tavelko will save it again by itself."));
        QVERIFY(QDir(folder).exists());
        QCOMPARE(f.state->pendingCount(), 0);
        QVERIFY(PendingList::files().isEmpty()); // no partial file shows

        disk.free();
        f.pass();
        QCOMPARE(f.state->pendingCount(), 1);
        QVERIFY(!QDir(folder).exists());
        const double recovered = durationOf(f.pending().first());
        report("full pending file system", recovered, recorded);
        QVERIFY2(recovered > recorded - 0.5, qPrintable(QString::number(recovered)));
    }

    // Nothing audible and nothing at all: removed, never queued. Stale upload forms go too.
    void silentAndEmptyFoldersAndStaleFormsAreRemoved() {
        DefaultsScope defaults;
        const QString silent = Paths::tempDir() + "/tavelko-SILENT";
        QVERIFY(QDir().mkpath(silent));
        sineCaf(silent + "/mic.caf", 2, 0.0, 440);
        const QString empty = Paths::tempDir() + "/tavelko-EMPTY";
        QVERIFY(QDir().mkpath(empty));
        QFile form(Paths::tempDir() + "/upload-STALE");
        QVERIFY(form.open(QIODevice::WriteOnly));
        form.write("form");
        form.close();
        const Recovery::Summary summary = Recovery::recoverScratch();
        QCOMPARE(summary.queued, 0);
        QCOMPARE(summary.removed, 2);
        QVERIFY(scratchFolders().isEmpty());
        QVERIFY(!form.exists());
        QVERIFY(decodePending(defaults->value("pending")).value_or(QList<Pending>{}).isEmpty());
    }
};

int main(int argc, char** argv) {
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    if (args.value(0) == "--helper-record") {
        QCoreApplication app(argc, argv);
        return recordMain(args.mid(1));
    }
    if (args.value(0) == "--helper-recover") {
        QCoreApplication app(argc, argv);
        return recoverMain(args.mid(1));
    }
    if (args.value(0) == "--helper-upload") return uploadMain(argc, argv, args.mid(1));
    QCoreApplication app(argc, argv);
    TestRecovery test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_recovery.moc"
