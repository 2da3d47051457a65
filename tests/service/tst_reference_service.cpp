/*
 * Runs the application's API client and plain HTTP requests against a live ReferenceService,
 * checking linking, accounts, uploads, repeated keys, injected faults and downloads.
 * initTestCase() prepares the release folder and a stereo recording, then starts one service that
 * the tests share; init() points fresh settings at it and clears faults before each test or data
 * row. upload() goes through those settings, while job() and request() ask a given service object
 * directly. Because files pile up in the shared service, tests compare upload counts with a value
 * taken beforehand.
 */
#include "service/Api.h"
#include "service/Config.h"
#include "support/Fakes.h"
#include "support/ReferenceService.h"
#include "support/WaitFor.h"

#include <QDir>
#include <QJsonDocument>
#include <QUuid>
#include <QtEndian>
#include <QtTest>

namespace {

// A 16-bit PCM WAV of silence; the service reads any audio its probe understands.
void writeWav(const QString& path, double seconds, int channels) {
    const quint32 rate = 8000;
    // Fractions of a frame are cut off. For 1.5 seconds this gives 12000 frames, and with 2
    // channels of 2 bytes each, 48000 bytes of samples.
    const quint32 frames = quint32(seconds * rate);
    const quint32 data = frames * channels * 2;
    QByteArray b;
    auto u32 = [&](quint32 v) { b.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](quint16 v) { b.append(reinterpret_cast<const char*>(&v), 2); };
    // The lambdas append integers as they lie in memory, and WAV wants the low byte first, so this
    // must not compile on a big-endian host.
    static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN);
    b.append("RIFF");
    // The RIFF size leaves out the first 8 bytes of the file: 36 remaining header bytes plus the
    // samples, so 48036 in a 48044-byte file for 1.5 stereo seconds.
    u32(36 + data);
    b.append("WAVEfmt ");
    u32(16);
    u16(1);
    u16(quint16(channels));
    u32(rate);
    u32(rate * channels * 2);
    u16(quint16(channels * 2));
    u16(16);
    b.append("data");
    u32(data);
    b.append(QByteArray(data, '\0'));
    QFile file(path);
    // By default a failed QVERIFY returns from this helper only; the caller goes on, with the
    // failure already recorded.
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(b);
}

QByteArray json(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

} // namespace

class TestReferenceService : public QObject {
    Q_OBJECT

    QTemporaryDir m_files;
    // Declared before m_service, so the folder the service serves from still exists if the members
    // are destroyed in reverse order.
    QTemporaryDir m_release;
    std::unique_ptr<ReferenceService> m_service;
    std::unique_ptr<DefaultsScope> m_defaults;
    QString m_stereo;

    // Waits for the task and returns the job's id; a refused or broken upload surfaces as an
    // APIError. An empty key stands for an upload without one.
    QString upload(const QString& token, const QString& name, const QString& file,
                   const API::Fields& fields = {}, const QString& key = {}) {
        return waitForTask(API::upload(file, name, QStringLiteral("auto"), token, fields, key));
    }

    // Asks m_service itself, whatever server the settings name, so a test that runs its own
    // service cannot use this.
    QJsonObject job(const QString& id, const QString& token) {
        return m_service->request("GET", "/api/jobs/" + id, {}, token).json();
    }

    // Counts every regular file in the upload folder, any *.part file included, so a partial file
    // left behind also changes the result.
    int storedUploads() const {
        return int(QDir(m_service->dataDir() + "/uploads").entryList(QDir::Files).size());
    }

  private slots:
    void initTestCase() {
        qputenv("XDG_CACHE_HOME", m_files.filePath(QStringLiteral("cache")).toUtf8());
        QFile manifest(m_release.filePath(QStringLiteral("linux.json")));
        QVERIFY(manifest.open(QIODevice::WriteOnly));
        manifest.write(R"({"version":"0.2.0","build":2,"url":"/download/Tavelko-2.tar.gz"})");
        manifest.close();
        QFile bundle(m_release.filePath(QStringLiteral("Tavelko-2.tar.gz")));
        QVERIFY(bundle.open(QIODevice::WriteOnly));
        bundle.write(QByteArray(300'000, 'x'));
        bundle.close();
        QVERIFY(QDir(m_release.path()).mkpath(QStringLiteral("apt/dists/stable")));
        QFile index(m_release.filePath(QStringLiteral("apt/dists/stable/InRelease")));
        QVERIFY(index.open(QIODevice::WriteOnly));
        index.write("Suite: stable\n");
        index.close();

        // With jobSeconds at 0 a job is finished by the time it is first queried, so tests read
        // the final status without polling.
        m_service = std::make_unique<ReferenceService>(
            ReferenceService::Options{.jobSeconds = 0, .releaseDir = m_release.path()});
        QVERIFY2(m_service->isRunning(), qPrintable(m_service->error()));
        m_stereo = m_files.filePath(QStringLiteral("stereo.wav"));
        writeWav(m_stereo, 1.5, 2);
    }

    // QtTest calls this before each test and each data row. Clearing faults matters because a test
    // may end with one still installed, as droppedUploadKeepsNothing() does.
    void init() {
        m_defaults = std::make_unique<DefaultsScope>();
        m_service->use(**m_defaults);
        QVERIFY(m_service->clearFaults());
    }
    void cleanup() { m_defaults.reset(); }
    void cleanupTestCase() { m_service.reset(); }

    // Exchanges a code for a device token, a call that itself carries no token, then offers the
    // same code again and expects a 400.
    void linkingCodeClaimsOnce() {
        const QString code = m_service->linkCode();
        QVERIFY(!code.isEmpty());
        const QJsonObject claimed =
            waitForTask(API::call(QStringLiteral("/api/devices/claim"), QStringLiteral("POST"),
                                  std::nullopt, QJsonObject{{"code", code}, {"name", "Büro-PC"}}));
        const QString token = claimed.value("token").toString();
        // The check measures decoded bytes, not characters: 32 bytes take 43 base64url characters
        // without padding.
        QVERIFY(QByteArray::fromBase64(token.toLatin1(), QByteArray::Base64UrlEncoding).size() >=
                32);
        QCOMPARE(claimed.value("email").toString(),
                 QString::fromLatin1(ReferenceService::builtInEmail));
        // Another device gets another token.
        QVERIFY(m_service->token() != token);
        bool listed = false;
        for (const QJsonValue& device : m_service->devices())
            listed =
                listed || device.toObject().value("name").toString() == QStringLiteral("Büro-PC");
        QVERIFY(listed);
        try {
            waitForTask(API::call(QStringLiteral("/api/devices/claim"), QStringLiteral("POST"),
                                  std::nullopt, QJsonObject{{"code", code}, {"name", "again"}}));
            QFAIL("a used code was accepted");
        } catch (const APIError& e) {
            QCOMPARE(e.status(), 400);
            QVERIFY(e.message().contains(QLatin1String("expired or was already used")));
        }
    }

    void claimRefusals_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("expired code") << QByteArray("expired");
        QTest::newRow("unknown code") << json({{"code", "0123456789abcdef0123456789abcdef"}});
        QTest::newRow("code not text") << json({{"code", 7}});
        QTest::newRow("not JSON") << QByteArray("code=1");
    }
    void claimRefusals() {
        QFETCH(QByteArray, body);
        // The row carries only a marker, since this body needs a code from the service itself,
        // made with 0 as the second argument so that it counts as expired.
        if (body == "expired")
            body =
                json({{"code",
                       m_service->code(QString::fromLatin1(ReferenceService::builtInEmail), 0)}});
        const auto reply = m_service->request("POST", "/api/devices/claim", body);
        QCOMPARE(reply.status, 400);
        QVERIFY(reply.json().value("detail").isString());
    }

    // Uses an account of its own, so the language set here does not reach tests on the built-in
    // account. The same token sees auto before and zh after, so a change applies to devices
    // already linked.
    void settingsFollowTheAccount() {
        const QString token = m_service->token(QStringLiteral("lang@tavelko.test"));
        auto settings = [&] {
            return waitForTask(
                API::call(QStringLiteral("/api/settings"), QStringLiteral("GET"), token));
        };
        QCOMPARE(settings().value("default_language").toString(), QStringLiteral("auto"));
        QVERIFY(m_service->setDefaultLanguage(QStringLiteral("zh"),
                                              QStringLiteral("lang@tavelko.test")));
        QCOMPARE(settings().value("default_language").toString(), QStringLiteral("zh"));
    }

    void unauthorised_data() {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("token");
        // Two tokens times three routes give six rows. The job row expects 401 and not 404, so the
        // token has to be judged before the job is looked up.
        for (const QString& token : {QString(), QStringLiteral("not-a-token")}) {
            const char* which = token.isEmpty() ? "no token" : "unknown token";
            QTest::addRow("settings, %s", which) << QByteArray("GET") << "/api/settings" << token;
            QTest::addRow("job, %s", which) << QByteArray("GET") << "/api/jobs/0123abcd" << token;
            QTest::addRow("sign-out, %s", which)
                << QByteArray("DELETE") << "/api/devices/self" << token;
        }
    }
    void unauthorised() {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(QString, token);
        const auto reply = m_service->request(method, path, {}, token);
        QCOMPARE(reply.status, 401);
        QVERIFY(!reply.json().value("detail").toString().isEmpty());
    }

    void uploadWithoutTokenIsRefused() {
        const int before = storedUploads();
        try {
            upload(QStringLiteral("nope"), QStringLiteral("x"), m_stereo);
            QFAIL("accepted");
        } catch (const APIError& e) {
            QCOMPARE(e.status(), 401);
        }
        // The refusal alone is not enough: the file sent with the unknown token must not stay in
        // the upload folder.
        QCOMPARE(storedUploads(), before);
    }

    // Signing out withdraws the very token that made the call, so the next request with it gets
    // 401.
    void signOutRevokesTheToken() {
        const QString token = m_service->token();
        waitForTask(
            API::call(QStringLiteral("/api/devices/self"), QStringLiteral("DELETE"), token));
        QCOMPARE(m_service->request("GET", "/api/settings", {}, token).status, 401);
    }

    // A finished job reports the recording's name as its title and what the service received.
    void jobLifecycle() {
        const QString token = m_service->token();
        const QString id = upload(token, QStringLiteral("周会 Weekly"), m_stereo,
                                  {{"started", "1764579600"}, {"tracks", "me_left"}});
        QVERIFY(!id.isEmpty());
        const QJsonObject done = job(id, token);
        QCOMPARE(done.value("status").toString(), QStringLiteral("done"));
        QCOMPARE(done.value("summary").toObject().value("title").toString(),
                 QStringLiteral("周会 Weekly"));
        QCOMPARE(done.value("name").toString(), QStringLiteral("周会 Weekly"));

        const QJsonObject seen = m_service->received(id);
        QCOMPARE(seen.value("email").toString(),
                 QString::fromLatin1(ReferenceService::builtInEmail));
        // The web view has to match the service's own record field for field. The email is copied
        // over first, so it is the one value this comparison does not test.
        QJsonObject page = m_service->request("GET", "/web/jobs/" + id).json();
        page.insert("email", seen.value("email"));
        QCOMPARE(page, seen);
        // Neither value is among the fields passed to upload() above; 2 channels and 1.5 seconds
        // are the arguments given to writeWav().
        QCOMPARE(seen.value("channels").toInt(), 2);
        QCOMPARE(seen.value("seconds").toDouble(), 1.5);
        QCOMPARE(seen.value("tracks").toString(), QStringLiteral("me_left"));
        QCOMPARE(seen.value("started").toString(), QStringLiteral("1764579600"));
        QCOMPARE(seen.value("language").toString(), QStringLiteral("auto"));
        QFile file(m_stereo);
        QCOMPARE(seen.value("size").toInteger(), file.size());
        const QJsonArray listed =
            m_service->request("GET", "/web/jobs").json().value("jobs").toArray();
        QCOMPARE(listed.first().toObject().value("id").toString(), id);

        // Jobs and devices outlive the process.
        QVERIFY(m_service->restart());
        // The token from before the restart is used again, so this passes only if the device's
        // link was kept as well as the job.
        QCOMPARE(m_service->request("GET", "/api/jobs/" + id, {}, token).json().value("status"),
                 QJsonValue("done"));
    }

    // Until its time is up a job is still working, and says so without a title.
    void jobWorksForItsTime() {
        // A separate service is needed because the shared one finishes jobs at once; 3600 seconds
        // is far longer than the test takes.
        ReferenceService::Options options;
        options.jobSeconds = 3600;
        ReferenceService slow(options);
        QVERIFY2(slow.isRunning(), qPrintable(slow.error()));
        // upload() follows the settings, so they must name the slow service before the upload.
        // init() points the next test back at the shared one.
        slow.use(**m_defaults);
        const QString token = slow.token();
        const QString id = upload(token, QStringLiteral("Long"), m_stereo);
        const QJsonObject working = slow.request("GET", "/api/jobs/" + id, {}, token).json();
        QCOMPARE(working.value("status").toString(), QStringLiteral("processing"));
        QVERIFY(!working.contains("summary"));
    }

    // A file that is not audio is still accepted: upload() returns an id, and the failure appears
    // only in the job's status and error text, with the name kept.
    void unreadableRecordingFails() {
        const QString token = m_service->token();
        const QString bogus = m_files.filePath(QStringLiteral("bogus.m4a"));
        QFile file(bogus);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("this is not audio");
        file.close();
        const QJsonObject failed = job(upload(token, QStringLiteral("Broken"), bogus), token);
        QCOMPARE(failed.value("status").toString(), QStringLiteral("error"));
        QVERIFY(!failed.value("error").toString().isEmpty());
        QCOMPARE(failed.value("name").toString(), QStringLiteral("Broken"));
    }

    void jobsBelongToTheirAccount() {
        const QString mine = m_service->token();
        const QString theirs = m_service->token(QStringLiteral("other@tavelko.test"));
        const QString id = upload(theirs, QStringLiteral("Theirs"), m_stereo);
        // Another account's job gives the same 404 as the made-up id below, so the status does not
        // tell whether the job exists.
        const auto reply = m_service->request("GET", "/api/jobs/" + id, {}, mine);
        QCOMPARE(reply.status, 404);
        QVERIFY(reply.json().value("detail").isString());
        QCOMPARE(m_service->request("GET", "/api/jobs/ffffffffffffffffffffffff", {}, mine).status,
                 404);
        // No token is sent, yet jobLifecycle() finds the built-in account's job on this route. A
        // job of another account must not show up there.
        QCOMPARE(m_service->request("GET", "/web/jobs/" + id).status, 404);
    }

    void malformedUploads_data() {
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        const QByteArray noFile =
            "--b\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nx\r\n--b--\r\n";
        QTest::newRow("no file part")
            << QByteArray("multipart/form-data; boundary=b") << noFile << 400;
        QTest::newRow("two files") << QByteArray("multipart/form-data; boundary=b")
                                   << QByteArray("--b\r\nContent-Disposition: form-data; "
                                                 "name=\"file\"; filename=\"a\"\r\n\r\n1\r\n"
                                                 "--b\r\nContent-Disposition: form-data; "
                                                 "name=\"file\"; filename=\"b\"\r\n\r\n2\r\n"
                                                 "--b--\r\n")
                                   << 400;
        QTest::newRow("not a form") << QByteArray("application/json") << QByteArray("{}") << 400;
        // This form has no file part either, but the 70,000-byte field must be answered with 413,
        // not with the 400 of the first row.
        QTest::newRow("field too long")
            << QByteArray("multipart/form-data; boundary=b")
            << "--b\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\n" +
                   QByteArray(70'000, 'n') + "\r\n--b--\r\n"
            << 413;
    }
    void malformedUploads() {
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        // A valid token is sent, so the status comes from the form itself and not from a missing
        // sign-in.
        const auto reply =
            m_service->request("POST", "/api/jobs", body, m_service->token(), contentType);
        QCOMPARE(reply.status, status);
        QVERIFY(!reply.json().value("detail").toString().isEmpty());
        const QStringList partial =
            QDir(m_service->dataDir() + "/uploads").entryList({"*.part"}, QDir::Files);
        QCOMPARE(partial, QStringList());
    }

    void droppedUploadKeepsNothing() {
        const QString token = m_service->token();
        // The network stack may resend a dropped request on its own, so a drop used up by the
        // first attempt could let a resend succeed and store a file.
        QVERIFY(m_service->fault({{"path", "/api/jobs"}, {"drop", true}, {"count", -1}}));
        const int before = storedUploads();
        QVERIFY_THROWS_EXCEPTION(APIError, upload(token, QStringLiteral("Lost"), m_stereo));
        QCOMPARE(storedUploads(), before);
    }

    // An upload repeated with the key of an earlier one (of the same account) is answered with
    // the earlier job, also when both arrive at once; the repeat's file is not kept.
    void repeatedKeyGetsTheFirstJob_data() {
        QTest::addColumn<bool>("withKey");
        QTest::addColumn<bool>("sameKey");
        QTest::addColumn<bool>("sameAccount");
        QTest::addColumn<bool>("together");
        QTest::addColumn<int>("jobs");
        QTest::newRow("after the first was stored") << true << true << true << false << 1;
        QTest::newRow("while the first still arrives") << true << true << true << true << 1;
        QTest::newRow("another account's key") << true << true << false << false << 2;
        QTest::newRow("another key") << true << false << true << false << 2;
        QTest::newRow("no key") << false << false << true << false << 2;
    }
    void repeatedKeyGetsTheFirstJob() {
        QFETCH(bool, withKey);
        QFETCH(bool, sameKey);
        QFETCH(bool, sameAccount);
        QFETCH(bool, together);
        QFETCH(int, jobs);
        // Each call makes a fresh UUID, so calling it twice gives two different keys; without keys
        // it gives a null string both times.
        const auto newKey = [&] {
            return withKey ? QUuid::createUuid().toString(QUuid::WithoutBraces) : QString();
        };
        const QString firstKey = newKey();
        const QString secondKey = sameKey ? firstKey : newKey();
        const QString first = m_service->token();
        const QString second =
            sameAccount ? first : m_service->token(QStringLiteral("other@tavelko.test"));
        const int before = storedUploads();
        QStringList ids;
        if (together) {
            // The first waits before its body is read, so the second is under way meanwhile.
            QVERIFY(m_service->fault({{"path", "/api/jobs"}, {"delay_ms", 600}}));
            auto a = API::upload(m_stereo, "One", "auto", first, {}, firstKey);
            auto b = API::upload(m_stereo, "Two", "auto", second, {}, secondKey);
            ids << waitForTask(std::move(a)) << waitForTask(std::move(b));
        } else {
            // The operands of << are evaluated left to right, so the first upload is complete
            // before the second starts, and ids.first() belongs to firstKey.
            ids << upload(first, "One", m_stereo, {}, firstKey)
                << upload(second, "Two", m_stereo, {}, secondKey);
        }
        // A repeat answered with the earlier job yields the same id twice, so the distinct ids
        // left over are the jobs that were made.
        ids.removeDuplicates();
        QCOMPARE(ids.size(), jobs);
        QCOMPARE(storedUploads(), before + jobs);
        const QJsonObject job = m_service->received(ids.first());
        QCOMPARE(job.value("key").toString(), firstKey);
        // Of two uploads, one job means 2 - 1 = 1 repeat, and two jobs mean 2 - 2 = 0 repeats on
        // the first.
        QCOMPARE(job.value("repeats").toInt(), 2 - jobs);
    }

    // The reply lost after the job was made: the network stack's own resends and a later retry
    // with the same key all name that job.
    void lostReplyKeepsOneJob() {
        const QString token = m_service->token();
        const QString key = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const int before = storedUploads();
        // after_store lets the job be made before the connection is dropped. The count of 3 leaves
        // drops for resends, since a resend that got its reply would return the id and nothing
        // would be thrown.
        QVERIFY(m_service->fault(
            {{"path", "/api/jobs"}, {"after_store", true}, {"drop", true}, {"count", 3}}));
        QVERIFY_THROWS_EXCEPTION(APIError, upload(token, "Lost", m_stereo, {}, key));
        QCOMPARE(storedUploads(), before + 1);
        QVERIFY(m_service->clearFaults()); // the network stack may have resent fewer times
        // Without a count the fault is spent on one request: this retry gets the 503, and the
        // upload after it succeeds.
        QVERIFY(m_service->fault(
            {{"path", "/api/jobs"}, {"after_store", true}, {"status", 503}, {"detail", "Busy"}}));
        QVERIFY_THROWS_EXCEPTION(APIError, upload(token, "Lost", m_stereo, {}, key));
        const QString id = upload(token, "Lost", m_stereo, {}, key);
        QCOMPARE(storedUploads(), before + 1);
        // The retry answered with 503 and the final one make 2 repeats. Resends of the dropped
        // first upload add a number that varies, so only the lower bound is fixed.
        QVERIFY(m_service->received(id).value("repeats").toInt() >= 2);
    }

    void malformedKeyIsRefused() {
        const int before = storedUploads();
        try {
            // The space makes the key malformed. It must be refused with 400 rather than treated
            // as an upload without a key, which would store a file.
            upload(m_service->token(), "Bad", m_stereo, {}, "two words");
            QFAIL("accepted");
        } catch (const APIError& e) {
            QCOMPARE(e.status(), 400);
        }
        QCOMPARE(storedUploads(), before);
    }

    void faultsCountDown() {
        const QString token = m_service->token();
        // Both GETs match the * pattern and use up the count of 2, whichever id they name. The
        // third gets through to the service, which answers 404 because there is no job abc.
        QVERIFY(m_service->fault({{"path", "/api/jobs/*"},
                                  {"method", "GET"},
                                  {"status", 503},
                                  {"detail", "Busy"},
                                  {"count", 2}}));
        QCOMPARE(m_service->request("GET", "/api/jobs/abc", {}, token).status, 503);
        QCOMPARE(m_service->request("GET", "/api/jobs/def", {}, token).json().value("detail"),
                 QJsonValue("Busy"));
        QCOMPARE(m_service->request("GET", "/api/jobs/abc", {}, token).status, 404);
        // A fault with only a delay holds the reply back but does not replace it: the status is
        // still 200, at least 300 ms later.
        QVERIFY(m_service->fault({{"path", "/api/settings"}, {"delay_ms", 300}}));
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(m_service->request("GET", "/api/settings", {}, token).status, 200);
        QVERIFY(timer.elapsed() >= 300);
    }

    void adminTakesJsonOnly() {
        // The body is valid JSON, so the 415 is due to the text/plain type. The settings request
        // that follows would return 500 had the fault been installed.
        const auto reply = m_service->request(
            "POST", "/admin/fault", R"({"path":"/api/settings","status":500})", {}, "text/plain");
        QCOMPARE(reply.status, 415);
        QCOMPARE(m_service->request("GET", "/api/settings", {}, m_service->token()).status, 200);
    }

    void smallEndpointsBoundTheirBodies() {
        // An unknown code of ordinary length gets 400, as in claimRefusals(); 413 here means the
        // size is judged before the content.
        const QByteArray big = json({{"code", QString(100'000, u'c')}});
        QCOMPARE(m_service->request("POST", "/api/devices/claim", big).status, 413);
    }

    void downloads_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("file"); // empty: not found
        QTest::newRow("manifest") << "/download/linux.json"
                                  << "linux.json";
        QTest::newRow("bundle") << "/download/Tavelko-2.tar.gz"
                                << "Tavelko-2.tar.gz";
        QTest::newRow("unknown") << "/download/other.tar.gz" << QString();
        // %2F keeps .. and the name in one path segment, so the path is not shortened as a plain
        // ../ could be before it is sent.
        QTest::newRow("outside the folder") << "/download/..%2Fstate.json" << QString();
        QTest::newRow("apt repository file") << "/download/apt/dists/stable/InRelease"
                                             << "apt/dists/stable/InRelease";
        QTest::newRow("a folder") << "/download/apt/dists" << QString();
        // linux.json does exist one level up, so this 404 must come from the form of the path and
        // not from a missing file. The same holds for the empty segment in the next row.
        QTest::newRow("up from a folder") << "/download/apt/..%2Flinux.json" << QString();
        QTest::newRow("empty segment") << "/download/apt//dists/stable/InRelease" << QString();
    }
    void downloads() {
        QFETCH(QString, path);
        QFETCH(QString, file);
        const auto reply = m_service->request("GET", path);
        if (file.isEmpty()) {
            QCOMPARE(reply.status, 404);
            return;
        }
        QCOMPARE(reply.status, 200);
        QFile expected(m_release.filePath(file));
        QVERIFY(expected.open(QIODevice::ReadOnly));
        QVERIFY(reply.body == expected.readAll());
    }

    void webPageRoutesOnTheFragment() {
        const auto reply = m_service->request("GET", "/");
        QCOMPARE(reply.status, 200);
        // A browser does not send the part after #, so the request is for / alone and the page's
        // own text has to know the link-mac route.
        QVERIFY(reply.body.contains("link-mac"));
        QVERIFY(reply.body.contains("tavelko-helper://link?code="));
        QVERIFY(!reply.body.contains("innerHTML"));
        // The page the application opens for linking is served by this page.
        QCOMPARE(Config::page(QStringLiteral("link-mac")).toString(),
                 m_service->url().toString() + QStringLiteral("/#/link-mac"));
    }
};

QTEST_MAIN(TestReferenceService)
#include "tst_reference_service.moc"
