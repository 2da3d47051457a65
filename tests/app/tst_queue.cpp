// The upload pass against the reference service.
#include "app/AppStateStage.h"
#include "app/PendingList.h"
#include "app/UploadQueue.h"
#include "platform/Paths.h"
#include "service/Api.h"
#include "support/AppRig.h"

#include <QtTest>

namespace {
enum Run { TwoQueues, LostReply, QuitInGrace, QuitCutOff };

// A store that runs each change as the settings file does: once on this process's view, whose
// result the process sees and gets back, and once more on the file.
class ViewAndFile final : public Defaults {
  public:
    QJsonObject view, file;
    QJsonValue value(const QString& key) const override { return view.value(key); }
    void setValue(const QString& key, const QJsonValue& value) override {
        view.insert(key, value);
        file.insert(key, value);
    }
    QJsonValue update(const QString& key, Change change) override {
        const QJsonValue seen = change(view.value(key));
        view.insert(key, seen);
        file.insert(key, change(file.value(key)));
        return seen;
    }
};
} // namespace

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
        QCOMPARE(f.state->message(),
                 std::optional<QString>("Upload failed: Disk full. The recording is saved on this "
                                        "computer; Tavelko will try again by itself."));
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

    // A closed "Upload failed" stays closed through the automatic retries of the same record,
    // and comes back for a different error.
    void dismissedFailureStaysDismissed() {
        AppRig f(AppRig::served);
        f.signIn();
        f.queue("Kept");
        const auto failWith = [&](const char* detail) {
            QVERIFY(f.service->fault(
                {{"path", "/api/jobs"}, {"method", "POST"}, {"status", 500}, {"detail", detail}}));
            f.pass();
        };
        failWith("Disk full");
        QVERIFY(f.state->message().value_or("").startsWith("Upload failed: Disk full"));
        f.state->dismissMessage();
        failWith("Disk full");
        QCOMPARE(f.state->message(), std::nullopt);
        failWith("Busy");
        QVERIFY(f.state->message().value_or("").startsWith("Upload failed: Busy"));
        QCOMPARE(f.state->pendingCount(), 1);
    }

    // The settings lookup only picks the language: failed, or answered so slowly that it would
    // hold every upload pass for the minute and a half of a call (a byte every 100 ms of an
    // answer that would say "de"), the upload goes on with "auto" after the lookup's own bound.
    void monoRecordHasNoTracksAndSettingsFailureMeansAuto_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("trickleMs");
        QTest::newRow("settings fail") << 500 << 0;
        QTest::newRow("settings a byte at a time") << 200 << 100;
    }
    void monoRecordHasNoTracksAndSettingsFailureMeansAuto() {
        QFETCH(int, status);
        QFETCH(int, trickleMs);
        AppRig f(AppRig::served);
        f.signIn();
        const API::LimitsScope limits({.lookupMs = 500});
        QVERIFY(f.service->fault(
            {{"path", "/api/settings"},
             {"status", status},
             {"body",
              QString("{\"default_language\": \"de\", \"pad\": \"%1\"}").arg(QString(200, u'x'))},
             {"trickle_ms", trickleMs}}));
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
                 std::optional<QString>("This computer was disconnected. Sign in again and your "
                                        "recording will upload automatically."));
        QCOMPARE(f.pending(), QList<Pending>{record});
        QVERIFY(QFile::exists(Paths::pendingDir() + "/" + record.file));

        // Signed out: the next pass sends nothing and keeps the message it finds.
        f.pass();
        QVERIFY(f.state->message()->startsWith("This computer was disconnected."));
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

    // A record written by an older build (no key, or one of another form) gets a key at the
    // first refresh, stored and kept from then on; storing a record again keeps its key.
    void recordsGetAKeyOnce() {
        AppRig f(AppRig::served);
        const Pending a = f.queue("Old");
        const Pending b = f.queue("Odd");
        QJsonArray stored = f.defaults->value("pending").toArray();
        QJsonObject first = stored[0].toObject();
        first.remove("key");
        stored[0] = first;
        QJsonObject second = stored[1].toObject();
        second.insert("key", "one\r\nInjected: yes");
        stored[1] = second;
        f.defaults->setValue("pending", stored);

        f.state->refreshPending();
        const QList<Pending> keyed = f.pending();
        QCOMPARE(keyed.size(), 2);
        QVERIFY(isUploadKey(keyed[0].key));
        QVERIFY(isUploadKey(keyed[1].key));
        QVERIFY(keyed[0].key != keyed[1].key);
        QVERIFY(keyed[0].key != a.key && keyed[1].key != b.key);
        f.state->refreshPending();
        QCOMPARE(f.pending(), keyed);
        PendingList::store(Pending{a.file, "Renamed", a.at, true});
        QCOMPARE(f.pending().first().key, keyed[0].key);
        QCOMPARE(f.pending().first().name, QString("Renamed"));
    }

    // Recordings of one meeting started in the same minute keep names of their own; a record
    // stored again keeps its name.
    void namesRepeatedInAMinuteAreTold() {
        AppRig f(AppRig::served);
        const QDateTime at = QDateTime::fromString("2026-12-17T10:05:07", Qt::ISODate);
        const QString name = recordingName(QString("Zoom"), at);
        QStringList names;
        for (const char* file : {"a.m4a", "b.m4a", "c.m4a", "a.m4a"}) {
            const QList<Pending> list = PendingList::store(Pending{file, name, at, true});
            names << list.last().name;
        }
        QCOMPARE(names.mid(0, 3), (QStringList{name, name + ":07", name + ":07 (2)"}));
        QCOMPARE(f.pending().first().name, name); // a.m4a again: its own name is no repeat
        QCOMPARE(f.pending().size(), 3);
        // The first one uploaded, the second stored again (as recovery does): it keeps its name.
        QJsonArray stored = f.defaults->value("pending").toArray();
        stored.removeAt(0);
        f.defaults->setValue("pending", stored);
        QCOMPARE(PendingList::store(Pending{"b.m4a", name, at, true}).first().name, name + ":07");
        // The earlier ones already uploaded and gone from the pending list: their names, in the
        // recent list, are still taken.
        f.defaults->setValue("pending", QJsonArray());
        f.defaults->setValue("uploads",
                             encodeUploads({Upload{"job-2", name + ":07", at, std::nullopt},
                                            Upload{"job-1", name, at, QString("done")}}));
        QCOMPARE(PendingList::store(Pending{"d.m4a", name, at, true}).first().name,
                 name + ":07 (2)");
    }

    // The key a recording gets is the one written to the file, so another process, or this
    // one after a crash, sends the same key. The store runs each change twice: on the process's
    // view (what this process sends until the write is done) and on the file. Both runs must
    // give a new recording, and a record of an older build without a key, the same key.
    void theKeySentIsTheKeyStored() {
        AppRig f(AppRig::served);
        const Pending old = f.queue("Old");
        QJsonArray stored = f.defaults->value("pending").toArray();
        QJsonObject first = stored.first().toObject();
        first.remove("key");
        stored.first() = first;
        InstalledFake<Defaults, ViewAndFile> store;
        store->view.insert("pending", stored);
        store->file = store->view;

        f.state->refreshPending();
        const Pending fresh{old.file + ".m4a", "New", old.at, true};
        QFile file(Paths::pendingDir() + "/" + fresh.file);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("a");
        file.close();
        const QList<Pending> returned = PendingList::store(fresh);

        const auto keys = [](const QJsonValue& v) {
            QStringList out;
            for (const Pending& p : decodePending(v).value_or(QList<Pending>{}))
                out.append(p.key);
            return out;
        };
        const QStringList inFile = keys(store->file.value("pending"));
        QCOMPARE(inFile.size(), 2);
        for (const QString& key : inFile)
            QVERIFY(isUploadKey(key));
        QCOMPARE(keys(store->view.value("pending")), inFile);
        QCOMPARE(keys(encodePending(returned)), inFile);
    }

    // Each recording reaches the service once, whatever happens to the upload: a second queue
    // (another process) passing at the same time over a slow service, an answer lost after
    // the service stored the file, a quit while the answer is outstanding.
    void oneJobPerRecording_data() {
        QTest::addColumn<int>("run");
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<int>("recordings");
        QTest::addColumn<int>("repeats"); // uploads answered with an earlier job, at least
        const QJsonObject upload{{"path", "/api/jobs"}, {"method", "POST"}};
        auto with = [&](QJsonObject more) {
            for (auto it = upload.begin(); it != upload.end(); ++it)
                more.insert(it.key(), it.value());
            return more;
        };
        QTest::newRow("two queues, slow service")
            << int(TwoQueues) << with({{"delay_ms", 700}, {"count", -1}}) << 3 << 0;
        QTest::newRow("reply lost after the store")
            << int(LostReply) << with({{"after_store", true}, {"drop", true}, {"count", 3}}) << 2
            << 1;
        QTest::newRow("error answer after the store")
            << int(LostReply) << with({{"after_store", true}, {"status", 502}}) << 1 << 1;
        QTest::newRow("quit, the upload ends within the grace")
            << int(QuitInGrace) << with({{"after_store", true}, {"delay_ms", 800}}) << 1 << 0;
        QTest::newRow("quit, the grace ends first")
            << int(QuitCutOff) << with({{"after_store", true}, {"delay_ms", 1500}}) << 1 << 1;
    }
    void oneJobPerRecording() {
        QFETCH(int, run);
        QFETCH(QJsonObject, fault);
        QFETCH(int, recordings);
        QFETCH(int, repeats);
        AppRig f(AppRig::served);
        f.signIn();
        QStringList names;
        QList<Pending> records;
        for (int i = 0; i < recordings; ++i) {
            names << QString("Once %1").arg(i);
            records << f.queue(names.last());
        }
        QVERIFY(f.service->fault(fault));

        switch (Run(run)) {
        case TwoQueues: {
            AppState other;
            AppStateStage::setToken(other, f.service->token());
            auto mine = f.state->retryPending();
            auto theirs = other.retryPending();
            QCoro::waitFor(std::move(mine));
            QCoro::waitFor(std::move(theirs));
            QCOMPARE(f.state->uploads().size() + other.uploads().size(), recordings);
            break;
        }
        case LostReply:
            f.pass();
            QVERIFY(f.state->message().value_or("").startsWith("Upload failed:"));
            QCOMPARE(f.state->pendingCount(), recordings);
            f.state->setMessage(std::nullopt);
            QVERIFY(f.service->clearFaults()); // the network stack may have resent fewer times
            break;
        case QuitInGrace: {
            auto passing = f.state->retryPending();
            QTRY_VERIFY(f.state->busy().value_or("").startsWith("Uploading"));
            QCoro::waitFor(f.state->finishUploading());
            // Ended by the upload, not by the grace: it is recorded, and nothing starts after.
            QCOMPARE(f.state->pendingCount(), 0);
            QCOMPARE(f.state->uploads().size(), 1);
            QCoro::waitFor(std::move(passing));
            break;
        }
        case QuitCutOff: {
            ClockScope time;
            const QDateTime before = time->now();
            f.state->retryPending();
            QTRY_VERIFY(f.state->busy().value_or("").startsWith("Uploading"));
            QCoro::waitFor(f.state->finishUploading());
            QCOMPARE(before.msecsTo(time->now()), 10000);
            QVERIFY(f.state->uploading());
            // The process ends here; the next one finds the recording still pending once the
            // claim of the cut-off upload is gone.
            f.state.reset();
            QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(PendingList::claimPath(records[0].file)),
                                     10000);
            f.state = std::make_unique<AppState>();
            f.signIn();
            break;
        }
        }
        if (f.state->pendingCount() > 0 || run == QuitCutOff) f.pass();
        QCOMPARE(f.state->pendingCount(), 0);
        QCOMPARE(f.pending(), QList<Pending>{});

        const QJsonArray jobs =
            f.service->request("GET", "/web/jobs").json().value("jobs").toArray();
        QMap<QString, int> perName;
        int repeated = 0;
        for (const QJsonValue& job : jobs) {
            ++perName[job["name"].toString()];
            repeated += job["repeats"].toInt();
            QVERIFY(!job["key"].toString().isEmpty());
        }
        for (const QString& name : names)
            QVERIFY2(perName.value(name) == 1,
                     qPrintable(name + " has " + QString::number(perName.value(name)) + " jobs"));
        QCOMPARE(jobs.size(), recordings);
        if (repeats == 0)
            QCOMPARE(repeated, 0);
        else
            QVERIFY(repeated >= repeats);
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
