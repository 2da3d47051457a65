// Following jobs until their notes are ready, in injected time, against the reference service.
#include "app/AppStateStage.h"
#include "support/AppRig.h"

#include <QtTest>

namespace {
// Uploads one recording through the service and returns its job id.
QString uploadedJob(AppRig& f, const QString& name) {
    // The boundary stands with two leading dashes before each part and two more after the last
    // one. It must not occur in the name or in the file's bytes.
    const QString boundary = "b0undary";
    QByteArray body =
        "--" + boundary.toUtf8() + "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\n" +
        name.toUtf8() + "\r\n--" + boundary.toUtf8() +
        "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"recording.m4a\"\r\n"
        "Content-Type: audio/mp4\r\n\r\nnot audio\r\n--" +
        boundary.toUtf8() + "--\r\n";
    // Dereferences the token, so the rig has to be signed in first.
    const auto reply = f.service->request("POST", "/api/jobs", body, *f.state->token(),
                                          "multipart/form-data; boundary=" + boundary.toUtf8());
    // A reply without an id gives an empty string, which the caller has to check.
    return reply.json().value("id").toString();
}

// Replaces the whole list with this one upload, which is why the tests can read uploads().first().
// The empty state means that the job has no final result yet.
void addUpload(AppRig& f, const QString& id, const QString& name) {
    AppStateStage::setUploads(*f.state,
                              {Upload{id, name, QDateTime::currentDateTimeUtc(), std::nullopt}});
}
} // namespace

// The rig's clock counts the sleeps of a watch, and a watch sleeps once before each poll, so
// clock.sleeps tells how many polls were made. A test arranges the service's replies, calls
// watchJob(), waits until watchingJobs() is empty and then looks at the upload and the
// notifications.
class TestJobs : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase() { pinLanguage(false); }
    void finishedJob_data() {
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("name");  // the recent upload's name afterwards
        QTest::addColumn<QString>("title"); // notification title
        QTest::addColumn<QString>("body");
        // The summary's title wins over the reply's name, both in the list and in the
        // notification.
        QTest::newRow("summary title renames")
            << QJsonObject{{"status", "done"},
                           {"summary", QJsonObject{{"title", "Roadmap"}}},
                           {"name", "n"}}
            << "done"
            << "Roadmap"
            << "Notes are ready"
            << "“Roadmap”. Click to open.";
        // The list and the notification part ways here: an empty title does not overwrite "Mine",
        // but the notification quotes the reply's title as it is.
        QTest::newRow("empty title keeps the name")
            << QJsonObject{{"status", "done"}, {"summary", QJsonObject{{"title", ""}}}} << "done"
            << "Mine"
            << "Notes are ready"
            << "“”. Click to open.";
        // A summary that is a string has no title, so the reply's name is used.
        QTest::newRow("name when no summary")
            << QJsonObject{{"status", "done"}, {"summary", "text"}, {"name", "Named"}} << "done"
            << "Named"
            << "Notes are ready"
            << "“Named”. Click to open.";
        QTest::newRow("error without reason")
            << QJsonObject{{"status", "error"}, {"name", "Broken"}} << "error"
            << "Broken"
            << "Couldn't process “Broken”"
            << "Click to see why.";
        const QString huge(30'000, u'x');
        // The ellipsis counts towards the limit: 199 characters and the ellipsis make 200 for a
        // title. A reason gets 499 and the ellipsis, 500 in total.
        const QString cut = QString(199, u'x') + QChar(0x2026);
        QTest::newRow("a huge title is cut before it goes anywhere")
            << QJsonObject{{"status", "done"}, {"summary", QJsonObject{{"title", huge}}}} << "done"
            << cut << "Notes are ready" << QStringLiteral("“%1”. Click to open.").arg(cut);
        QTest::newRow("a huge reason is cut")
            << QJsonObject{{"status", "error"}, {"name", "Broken"}, {"error", huge}} << "error"
            << "Broken"
            << "Couldn't process “Broken”" << QString(499, u'x') + QChar(0x2026);
        // Without a name in the reply the list keeps "Mine", while the notification has nothing to
        // quote.
        QTest::newRow("error with reason")
            << QJsonObject{{"status", "error"}, {"error", "Too short"}} << "error"
            << "Mine"
            << "Couldn't process “”"
            << "Too short";
    }
    void finishedJob() {
        QFETCH(QJsonObject, reply);
        AppRig f(AppRig::fakeTime | AppRig::served);
        f.signIn();
        addUpload(f, "abc123", "Mine");
        // Two polls still working, then the final reply.
        QVERIFY(f.service->fault({{"path", "/api/jobs/abc123"},
                                  {"status", 200},
                                  {"body", QJsonObject{{"status", "processing"}}},
                                  {"count", 2}}));
        // Faults for one path are used up in the order they were added: the first answers two
        // polls, then this one takes over. A count of -1 does not run out.
        QVERIFY(f.service->fault(
            {{"path", "/api/jobs/abc123"}, {"status", 200}, {"body", reply}, {"count", -1}}));
        f.state->watchJob("abc123");
        // A second watch would show up below as extra sleeps and a second notification.
        f.state->watchJob("abc123"); // one watch per job
        QTRY_VERIFY_WITH_TIMEOUT(f.state->watchingJobs().isEmpty(), 30000);
        // Two polls that were still processing and the final one.
        QCOMPARE(f.clock.sleeps, 3);
        // A missing state becomes an empty string, so it fails the comparison instead of being an
        // invalid access.
        QTEST(f.state->uploads().first().state.value_or(""), "state");
        QTEST(f.state->uploads().first().name, "name");
        // The result must also have been stored, or the job would be unfinished again at the next
        // start.
        QCOMPARE(decodeUploads(f.defaults->value("uploads")).value(), f.state->uploads());
        QCOMPARE(f.notifications->posted.size(), 1);
        QTEST(f.notifications->posted.first().title, "title");
        QTEST(f.notifications->posted.first().body, "body");
        QCOMPARE(f.notifications->posted.first().identifier, QString("done-abc123"));
        QCOMPARE(f.notifications->withdrawn, QStringList{"up-abc123"});
    }

    void realJobFinishes() {
        AppRig f(AppRig::fakeTime | AppRig::served);
        f.signIn();
        const QString id = uploadedJob(f, "Standup 12/1 09:00");
        QVERIFY(!id.isEmpty());
        addUpload(f, id, "Standup 12/1 09:00");
        f.state->watchJob(id);
        // Sleeps pass in injected time, but the requests are real, hence a timeout in real time.
        QTRY_VERIFY_WITH_TIMEOUT(f.state->watchingJobs().isEmpty(), 30000);
        // Not audio: the service reports an error for it.
        QCOMPARE(f.state->uploads().first().state, std::optional<QString>("error"));
        QCOMPARE(f.notifications->posted.size(), 1);
    }

    void endsWithoutNotification_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("sleeps");
        // A 401 or 404 ends the watch at the first poll, after a single sleep.
        QTest::newRow("401") << 401 << 1;
        QTest::newRow("404") << 404 << 1;
        // The service never finishes this job; the watch gives up after 540 polls.
        QTest::newRow("still working after 540 polls") << 200 << 540;
    }
    void endsWithoutNotification() {
        QFETCH(int, status);
        AppRig f(AppRig::fakeTime | AppRig::served);
        f.signIn();
        addUpload(f, "j1", "Mine");
        QJsonObject fault{{"path", "/api/jobs/j1"}, {"status", status}, {"count", -1}};
        // A 200 needs a job that is still processing as its body; the error statuses do without
        // one.
        if (status == 200) fault.insert("body", QJsonObject{{"status", "processing"}});
        QVERIFY(f.service->fault(fault));
        f.state->watchJob("j1");
        // Twice the usual timeout, since the last row makes 540 real requests.
        QTRY_VERIFY_WITH_TIMEOUT(f.state->watchingJobs().isEmpty(), 60000);
        QTEST(f.clock.sleeps, "sleeps");
        // Giving up stores no final state, so a later launch() can watch the job again while it is
        // young enough.
        QCOMPARE(f.state->uploads().first().state, std::nullopt);
        QVERIFY(f.notifications->posted.isEmpty());
        QVERIFY(f.state->token()); // a 401 on a job does not sign out
    }

    void otherFailuresCountAsAttempts() {
        AppRig f(AppRig::fakeTime | AppRig::served);
        f.signIn();
        addUpload(f, "j2", "Mine");
        QVERIFY(f.service->fault({{"path", "/api/jobs/j2"}, {"status", 500}, {"count", 3}}));
        // A 200 whose body is not a job object is a failed attempt too, not an end of the watch.
        QVERIFY(f.service->fault(
            {{"path", "/api/jobs/j2"}, {"status", 200}, {"body", "not json"}, {"count", 1}}));
        QVERIFY(f.service->fault({{"path", "/api/jobs/j2"},
                                  {"status", 200},
                                  {"body", QJsonObject{{"status", "done"}}},
                                  {"count", -1}}));
        f.state->watchJob("j2");
        QTRY_VERIFY_WITH_TIMEOUT(f.state->watchingJobs().isEmpty(), 30000);
        // Three replies with 500, one unusable body and the final reply: five polls with a sleep
        // before each.
        QCOMPARE(f.clock.sleeps, 5);
        QCOMPARE(f.state->uploads().first().state, std::optional<QString>("done"));
    }

    void signOutEndsTheWatch() {
        AppRig f(AppRig::fakeTime | AppRig::served);
        f.signIn();
        addUpload(f, "j3", "Mine");
        f.state->watchJob("j3");
        // Taken away before the event loop runs again, while the watch is still in its first
        // round.
        AppStateStage::setToken(*f.state, std::nullopt);
        QTRY_VERIFY_WITH_TIMEOUT(f.state->watchingJobs().isEmpty(), 30000);
        // The watch does not go on to a second round.
        QCOMPARE(f.clock.sleeps, 1);
    }
};

QTEST_GUILESS_MAIN(TestJobs)
#include "tst_jobs.moc"
