// ctest-labels: sound-server
// The whole flow as `tavelko --selftest-flow` runs it: a real recording on the test
// environment's sound server, mixed, queued and uploaded to the reference service.
#include "platform/linux/JsonFileDefaults.h"
#include "service/Keychain.h"
#include "support/Fakes.h"
#include "support/ReferenceService.h"
#include "support/Tone.h"

#include <QProcess>
#include <QtTest>

namespace {
// Runs the flow in a child process, once with a token in the keychain and once without, and
// compares its key=value report with what the reference service received. Test and child share the
// settings file and the keychain, so both are prepared before runFlow() and cleared of the token
// and server after it. Signed in, the recording must have reached the service; signed out, it must
// still be pending.
QMap<QString, QString> runFlow(const QString& report) {
    QProcess flow;
    flow.setProcessChannelMode(QProcess::ForwardedChannels);
    flow.start(binPath("tavelko"), {"--selftest-flow", report, "3"});
    flow.waitForFinished(180000);
    QMap<QString, QString> lines;
    QFile file(report);
    // Only the first '=' separates, so "a=b=c" gives key "a" and value "b=c". Without a report the
    // map lacks "recording", and the test fails on that.
    if (file.open(QIODevice::ReadOnly))
        for (const QString& line :
             QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts))
            lines.insert(line.section('=', 0, 0), line.section('=', 1));
    // Entered only for a non-zero code, which is why the test reads it with "0" as the default.
    if (flow.exitCode() != 0) lines.insert("exit", QString::number(flow.exitCode()));
    return lines;
}
} // namespace

class TestSelfTestFlow : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase() { REQUIRE_TESTENV(); }

    void flow_data() {
        QTest::addColumn<bool>("signedIn");
        QTest::newRow("signed in") << true;
        QTest::newRow("signed out") << false;
    }
    void flow() {
        QFETCH(bool, signedIn);
        ReferenceService service;
        QVERIFY2(service.isRunning(), qPrintable(service.error()));
        JsonFileDefaults settings; // the file the application itself reads
        const QJsonValue savedPending = settings.value("pending");
        service.use(settings);
        // Together with the folder removed below, this clears what an earlier run left waiting, so
        // the pending count of 0 or 1 comes from this run alone.
        settings.remove("pending");
        settings.sync(); // the flow reads the file itself
        if (signedIn)
            QCoro::waitFor(Keychain::set(service.token()));
        else
            QCoro::waitFor(Keychain::remove());
        QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
             "/Tavelko/待上传")
            .removeRecursively();

        // Both tones live until the end of this function and so span the whole child run.
        Tone voice("micfeed", 440);
        Tone others("speakers", 660);
        QTemporaryDir dir;
        const auto report = runFlow(dir.path() + "/flow.txt");
        // Done before the checks, because a failing QCOMPARE returns at once and would leave the
        // token behind.
        QCoro::waitFor(Keychain::remove());
        settings.remove("server");

        QCOMPARE(report.value("exit", "0"), QString("0"));
        QCOMPARE(report.value("recording"), QString("true"));
        if (signedIn) {
            const QString uploaded = report.value("uploaded");
            // The value is an id, a space and a title: "x1 Recording 5" gives id "x1" and the rest
            // "Recording 5". The id then finds the same upload in the service.
            const QString id = uploaded.section(' ', 0, 0);
            QVERIFY2(uploaded.section(' ', 1).startsWith("Recording "), qPrintable(uploaded));
            QCOMPARE(report.value("pending"), QString("0"));
            QCOMPARE(report.value("message"), QString("none"));
            const QJsonObject received = service.received(id);
            QCOMPARE(received.value("tracks").toString(), QString("me_left"));
            QCOMPARE(received.value("channels").toInt(), 2);
            QVERIFY(received.value("seconds").toDouble() > 2.0);
        } else {
            QCOMPARE(report.value("uploaded"), QString("none"));
            QCOMPARE(report.value("pending"), QString("1"));
            QCOMPARE(report.value("message"), QString("Sign in and the recording will upload."));
        }
    }
};

QTEST_GUILESS_MAIN(TestSelfTestFlow)
#include "tst_selftest_flow.moc"
