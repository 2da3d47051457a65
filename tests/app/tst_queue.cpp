// The upload pass against the reference service.
#include "platform/Paths.h"
#include "app/AppStateStage.h"
#include "support/AppFixture.h"

#include <QtTest>

class TestQueue : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase() { QDir(Paths::pendingDir()).removeRecursively(); }
    void cleanup() { QDir(Paths::pendingDir()).removeRecursively(); }

    void emptyPassStillFetchesSettings() {
        AppFixture f;
        QVERIFY2(f.service.isRunning(), qPrintable(f.service.error()));
        f.signIn();
        // Fails the next settings request; a pass that asks for settings uses it up.
        QVERIFY(f.service.fault({{"path", "/api/settings"}, {"status", 503}}));
        f.pass();
        QCOMPARE(f.service.request("GET", "/api/settings", {}, *f.state->token()).status, 200);
        QVERIFY(!f.state->uploading());
        QCOMPARE(f.state->busy(), std::nullopt);
    }

    void uploadsInOrderAndStopsAtFirstFailure() {
        AppFixture f;
        f.signIn();
        QVERIFY(f.service.setDefaultLanguage("zh"));
        const Pending first =
            f.queue("First", true, QDateTime::fromMSecsSinceEpoch(1700000012900, Qt::UTC));
        const Pending second = f.queue("Second");
        const Pending third = f.queue("Third");
        // Refuse the second upload once the first is listed.
        connect(f.state.get(), &AppState::changed, this, [&] {
            static bool armed = false;
            if (f.state->uploads().size() == 1 && !armed) {
                armed = true;
                f.service.fault({{"path", "/api/jobs"},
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

        const QJsonObject job = f.service.received(f.state->uploads().first().id);
        QCOMPARE(job.value("name").toString(), QString("First"));
        QCOMPARE(job.value("language").toString(), QString("zh"));
        QCOMPARE(job.value("started").toString(), QString("1700000012")); // fraction dropped
        QCOMPARE(job.value("tracks").toString(), QString("me_left"));
        QCOMPARE(f.notifications.fake.posted.first().identifier,
                 "up-" + f.state->uploads().first().id);
        QVERIFY(f.state->watchingJobs().contains(f.state->uploads().first().id));
        QCOMPARE(f.defaults.store.value("uploads").toArray().size(), 1);
    }

    void monoRecordHasNoTracksAndSettingsFailureMeansAuto() {
        AppFixture f;
        f.signIn();
        QVERIFY(f.service.fault({{"path", "/api/settings"}, {"status", 500}}));
        f.queue("Mono", std::nullopt);
        f.queue("Mono too", false);
        f.pass();
        QCOMPARE(f.state->pendingCount(), 0);
        QCOMPARE(f.state->uploads().size(), 2);
        for (const Upload& upload : f.state->uploads()) {
            const QJsonObject job = f.service.received(upload.id);
            QCOMPARE(job.value("tracks").toString(), QString());
            QCOMPARE(job.value("language").toString(), QString("auto"));
        }
    }

    void keepsTheFiveNewest() {
        AppFixture f;
        f.signIn();
        for (int i = 1; i <= 6; ++i)
            f.queue(QString("R%1").arg(i));
        f.pass();
        QStringList names;
        for (const Upload& u : f.state->uploads())
            names << u.name;
        QCOMPARE(names, (QStringList{"R6", "R5", "R4", "R3", "R2"}));
        QCOMPARE(decodeUploads(f.defaults.store.value("uploads"))->size(), 5);
    }

    void rejectedTokenSignsOutAndKeepsTheRecording() {
        AppFixture f;
        f.secrets.store.setItems({"revoked"});
        AppStateStage::setToken(*f.state, QString("revoked"));
        f.defaults.store.setValue("email", "me@example.com");
        const Pending record = f.queue("Kept");
        f.pass();
        QCOMPARE(f.state->token(), std::nullopt);
        QTRY_VERIFY(f.secrets.store.items().isEmpty());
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

    void refreshDropsRecordsWithoutFiles() {
        AppFixture f;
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
