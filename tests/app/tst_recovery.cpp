// Faults that must not lose a recording: a process killed while recording, mixing or
// uploading; a full scratch or pending file system. Each ends with the audio in the pending
// queue (decoded, with its length) and prints the seconds recovered against those recorded.
// The killed processes are this program run as a helper (see main()).
#include "app/AppState.h"
#include "app/Recovery.h"
#include "audio/Recorder.h"
#include "audio/ScratchFolder.h"
#include "audio/tst_mixer_fixtures.h"
#include "platform/Paths.h"
#include "service/Api.h"
#include "support/AppRig.h"
#include "support/Tone.h"

using fixture::decode;
using fixture::sineCaf;

#include <QElapsedTimer>
#include <QStorageInfo>
#include <QProcess>
#include <QtTest>
#include <csignal>
#include <thread>

namespace {

// Helper: records (microphone and system audio) until killed; prints the folder once capture
// runs. With a number, stops after that many seconds, prints "mixing" and finishes.
int recordMain(const QStringList& args) {
    Recorder recorder;
    recorder.start(true);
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

QStringList scratchFolders() {
    return QDir(Paths::tempDir()).entryList({"tavelko-*"}, QDir::Dirs | QDir::NoDotAndDotDot);
}

// A small tmpfs over folder for the life of the object, when this system lets the test mount.
struct SmallDisk {
    QString folder;
    bool mounted = false;
    SmallDisk(QString f, const QString& size) : folder(std::move(f)) {
        mounted = QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=" + size + ",mode=0700",
                                              "tmpfs", folder}) == 0;
    }
    ~SmallDisk() {
        if (mounted) QProcess::execute("umount", {"-l", folder});
    }
    // Takes all the space but `leave` bytes.
    void fill(qint64 leave) {
        QFile filler(folder + "/.filler");
        filler.open(QIODevice::WriteOnly);
        const QByteArray block(64 * 1024, 'x');
        QStorageInfo info(folder);
        while (true) {
            info.refresh();
            if (info.bytesAvailable() <= leave) break;
            const qint64 n = std::min<qint64>(block.size(), info.bytesAvailable() - leave);
            if (filler.write(block.constData(), n) <= 0) break;
            filler.flush();
        }
    }
    void free() { QFile::remove(folder + "/.filler"); }
};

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
        const Recovery::Outcome outcome = Recovery::recoverScratch();
        QCOMPARE(outcome.queued, 1);
        QVERIFY(!QDir(folder).exists());
        const QList<Pending> pending = decodePending(defaults->value("pending")).value();
        QCOMPARE(pending.size(), 1);
        QCOMPARE(pending[0].name, "Zoom " + started.toLocalTime().toString("M/d HH:mm"));
        QCOMPARE(pending[0].at, started);
        QCOMPARE(pending[0].stereo, std::optional<bool>(true));
        const double recovered = durationOf(pending[0]);
        report(qPrintable("kill -9 while recording at " + QString::number(seconds) + " s"),
               recovered, recorded);
        // The capture files' headers are brought up to date about once a second.
        QVERIFY2(recovered > recorded - 1.6, qPrintable(QString::number(recovered)));
    }

    // A live recording, in another process, is never adopted; nor is its folder removed.
    void liveRecordingIsNeverAdopted() {
        DefaultsScope defaults;
        Helper helper({"--helper-record"});
        const QString folder = helper.line();
        QTest::qWait(500);
        const Recovery::Outcome outcome = Recovery::recoverScratch();
        QCOMPARE(outcome.queued, 0);
        QCOMPARE(outcome.removed, 0);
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
        QCOMPARE(Recovery::pendingFiles().size(), 1);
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

    // A full scratch file system: what reached the disk stays when the mix cannot be written,
    // the message says so, and once space is freed the next pass queues it.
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
        QSignalSpy finished(f.state.get(), &AppState::finished);
        f.state->stopRecording();
        QVERIFY(finished.wait(30000));
        QVERIFY2(f.state->message().value_or("").endsWith(
                     "The recording is kept on this computer; Tavelko will save it again by itself."),
                 qPrintable(f.state->message().value_or("")));
        QVERIFY(QFileInfo::exists(folder + "/mic.caf"));
        QCOMPARE(f.state->pendingCount(), 0);

        disk.free();
        f.pass();
        QCOMPARE(f.state->pendingCount(), 1);
        QVERIFY(!QDir(folder).exists());
        report("full scratch file system", durationOf(f.pending().first()), recorded);
        QVERIFY(durationOf(f.pending().first()) > 0.5);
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
        QVERIFY(Recovery::pendingFiles().isEmpty()); // no partial file shows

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
        const Recovery::Outcome outcome = Recovery::recoverScratch();
        QCOMPARE(outcome.queued, 0);
        QCOMPARE(outcome.removed, 2);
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
