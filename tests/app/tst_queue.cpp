// The upload pass against the reference service.
#include "app/AppStateStage.h"
#include "app/UploadQueue.h"
#include "platform/Paths.h"
#include "support/AppRig.h"

#include <QtTest>

class TestQueue : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase() {
        pinLanguage(false);
        QDir(Paths::pendingDir()).removeRecursively();
    }
    void cleanup() { QDir(Paths::pendingDir()).removeRecursively(); }

    void emptyPassStillFetchesSettings() {
        AppRig f(AppRig::served);
        QVERIFY2(f.service->isRunning(), qPrintable(f.service->error()));
        f.signIn();
        // Fails the next settings request; a pass that asks for settings uses it up.
        QVERIFY(f.service->fault({{"path", "/api/settings"}, {"status", 503}}));
        f.pass();
        QCOMPARE(f.service->request("GET", "/api/settings", {}, *f.state->token()).status, 200);
        QVERIFY(!f.state->uploading());
        QCOMPARE(f.state->busy(), std::nullopt);
    }

    void uploadsInOrderAndStopsAtFirstFailure() {
        AppRig f(AppRig::served);
        f.signIn();
        QVERIFY(f.service->setDefaultLanguage("zh"));
        const Pending first =
            f.queue("First", true, QDateTime::fromMSecsSinceEpoch(1700000012900, Qt::UTC));
        const Pending second = f.queue("Second");
        const Pending third = f.queue("Third");
        // Refuse the second upload once the first is listed.
        connect(f.state.get(), &AppState::changed, this, [&] {
            static bool armed = false;
            if (f.state->uploads().size() == 1 && !armed) {
                armed = true;
                f.service->fault({{"path", "/api/jobs"},
                                  {"method", "POST"},
                                  {"status", 500},
                                  {"detail", "Disk full"}});
            }
        });
        f.pass();
        QCOMPARE(f.state->uploads().size(), 1);
        QCOMPARE(f.state->uploads().first().name, QString("First"));
        QCOMPARE(f.pending(), (QList<Pending>{second, third}));
        QCOMPARE(f.state->pendingCount(), 2);
        QVERIFY(!QFile::exists(Paths::pendingDir() + "/" + first.file));
        QVERIFY(QFile::exists(Paths::pendingDir() + "/" + second.file));
        QCOMPARE(
            f.state->message(),
            std::optional<QString>(
                "Upload failed: Disk full. The recording is saved on this Mac; try again later."));
        QCOMPARE(f.state->busy(), std::nullopt);

        const QJsonObject job = f.service->received(f.state->uploads().first().id);
        QCOMPARE(job.value("name").toString(), QString("First"));
        QCOMPARE(job.value("language").toString(), QString("zh"));
        QCOMPARE(job.value("started").toString(), QString("1700000012")); // fraction dropped
        QCOMPARE(job.value("tracks").toString(), QString("me_left"));
        QCOMPARE(f.notifications->posted.first().identifier, "up-" + f.state->uploads().first().id);
        QVERIFY(f.state->watchingJobs().contains(f.state->uploads().first().id));
        QCOMPARE(f.defaults->value("uploads").toArray().size(), 1);
    }

    void monoRecordHasNoTracksAndSettingsFailureMeansAuto() {
        AppRig f(AppRig::served);
        f.signIn();
        QVERIFY(f.service->fault({{"path", "/api/settings"}, {"status", 500}}));
        f.queue("Mono", std::nullopt);
        f.queue("Mono too", false);
        f.pass();
        QCOMPARE(f.state->pendingCount(), 0);
        QCOMPARE(f.state->uploads().size(), 2);
        for (const Upload& upload : f.state->uploads()) {
            const QJsonObject job = f.service->received(upload.id);
            QCOMPARE(job.value("tracks").toString(), QString());
            QCOMPARE(job.value("language").toString(), QString("auto"));
        }
    }

    void keepsTheFiveNewest() {
        AppRig f(AppRig::served);
        f.signIn();
        for (int i = 1; i <= 6; ++i)
            f.queue(QString("R%1").arg(i));
        f.pass();
        QStringList names;
        for (const Upload& u : f.state->uploads())
            names << u.name;
        QCOMPARE(names, (QStringList{"R6", "R5", "R4", "R3", "R2"}));
        QCOMPARE(decodeUploads(f.defaults->value("uploads"))->size(), 5);
    }

    void rejectedTokenSignsOutAndKeepsTheRecording() {
        AppRig f(AppRig::served);
        f.secrets->setItems({"revoked"});
        AppStateStage::setToken(*f.state, QString("revoked"));
        f.defaults->setValue("email", "me@example.com");
        const Pending record = f.queue("Kept");
        f.pass();
        QCOMPARE(f.state->token(), std::nullopt);
        QTRY_VERIFY(f.secrets->items().isEmpty());
        QCOMPARE(f.state->message(),
                 std::optional<QString>("This Mac was disconnected. Sign in again and your "
                                        "recording will upload automatically."));
        QCOMPARE(f.pending(), QList<Pending>{record});
        QVERIFY(QFile::exists(Paths::pendingDir() + "/" + record.file));

        // Signed out: the next pass sends nothing and keeps the message it finds.
        f.pass();
        QVERIFY(f.state->message()->startsWith("This Mac was disconnected."));
        f.state->setMessage(std::nullopt);
        f.state->refreshPending();
        f.pass();
        QCOMPARE(f.state->message(),
                 std::optional<QString>("Sign in and the recording will upload."));
    }

    // Nothing a test does reaches the user's folders: they are the test process's own.
    void foldersAreTheTestsOwn() {
        const QString root = qEnvironmentVariable("TAVELKO_TEST_ROOT");
        QVERIFY(!root.isEmpty());
        for (const QString& folder : {Paths::pendingDir(), Paths::tempDir(), Paths::supportDir(),
                                      JsonFileDefaults::defaultPath()})
            QVERIFY2(folder.startsWith(root + "/"), qPrintable(folder));
    }

    // The pending folder is the truth: a malformed entry costs only itself, a loose recording
    // is adopted (named from its time), records of gone files and unsafe names are dropped
    // without their target ever being touched.
    void folderIsTheTruth() {
        AppRig f(AppRig::served);
        const Pending good = f.queue("Good");
        const Pending gone = f.queue("Gone");
        QFile::remove(Paths::pendingDir() + "/" + gone.file);
        const QString loose = "A1B2C3D4-0000-4000-8000-000000000001.m4a";
        QFile looseFile(Paths::pendingDir() + "/" + loose);
        QVERIFY(looseFile.open(QIODevice::WriteOnly));
        looseFile.write(QByteArray(100, 'a'));
        looseFile.close();
        const QDateTime looseTime = QFileInfo(looseFile).lastModified().toUTC();
        // Outside files an entry must never reach.
        QTemporaryDir outside;
        QFile victim(outside.filePath("victim.m4a"));
        QVERIFY(victim.open(QIODevice::WriteOnly));
        victim.close();
        QVERIFY(QFile::link(victim.fileName(), Paths::pendingDir() + "/LINK.m4a"));
        QVERIFY(QDir().mkpath(Paths::pendingDir() + "/DIR.m4a"));
        QJsonArray stored = f.defaults->value("pending").toArray();
        stored.append(QJsonObject{{"file", 42}, {"name", "Bad"}, {"at", 1}});
        stored.append("not an object");
        for (const QString& file : QStringList{"../escape.m4a", "sub/x.m4a", "..",
                                               victim.fileName(), "LINK.m4a", "DIR.m4a"})
            stored.append(QJsonObject{{"file", file}, {"name", "Unsafe"}, {"at", 1}});
        f.defaults->setValue("pending", stored);

        f.state->refreshPending();
        const QList<Pending> pending = f.pending();
        QCOMPARE(pending.size(), 2);
        QCOMPARE(pending[0], good);
        QCOMPARE(pending[1].file, loose);
        QCOMPARE(pending[1].name, "Recording " + looseTime.toLocalTime().toString("M/d HH:mm"));
        QCOMPARE(f.state->pendingCount(), 2);
        QVERIFY(victim.exists());
        QVERIFY(QFileInfo(Paths::pendingDir() + "/LINK.m4a").isSymLink());

        // And they upload.
        f.signIn();
        f.pass();
        QCOMPARE(f.state->pendingCount(), 0);
        QCOMPARE(f.state->uploads().size(), 2);
        QVERIFY(victim.exists());
    }

    // A service that fails, then recovers: the upload happens by itself after the first pause,
    // on the injected clock; the pauses grow from 30 s to at most 30 min.
    void failedUploadIsRetriedByItself() {
        QCOMPARE(UploadQueue::pauseAfter(1), std::chrono::milliseconds(30000));
        QCOMPARE(UploadQueue::pauseAfter(2), std::chrono::milliseconds(60000));
        QCOMPARE(UploadQueue::pauseAfter(7), std::chrono::milliseconds(1800000));
        QCOMPARE(UploadQueue::pauseAfter(40), std::chrono::milliseconds(1800000));
        AppRig f(AppRig::fakeTime | AppRig::served);
        f.signIn();
        f.queue("Later");
        QVERIFY(f.service->fault({{"path", "/api/jobs"}, {"method", "POST"}, {"status", 503}}));
        const QDateTime before = f.clock.now();
        QDateTime uploadedAt;
        connect(f.state.get(), &AppState::changed, this, [&] {
            if (f.state->pendingCount() == 0 && !uploadedAt.isValid()) uploadedAt = f.clock.now();
        });
        f.pass();
        QVERIFY(f.state->message().value_or("").startsWith("Upload failed:"));
        QCOMPARE(f.state->pendingCount(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(f.state->pendingCount(), 0, 10000);
        QCOMPARE(f.state->uploads().size(), 1);
        QCOMPARE(before.secsTo(uploadedAt), 30);
    }

    void refreshDropsRecordsWithoutFiles() {
        AppRig f(AppRig::served);
        const Pending kept = f.queue("Kept");
        const Pending gone = f.queue("Gone");
        QFile::remove(Paths::pendingDir() + "/" + gone.file);
        f.state->refreshPending();
        QCOMPARE(f.pending(), QList<Pending>{kept});
        QCOMPARE(f.state->pendingCount(), 1);
    }
};

QTEST_GUILESS_MAIN(TestQueue)
#include "tst_queue.moc"
