// A service that sends the upload on to another origin gets neither the token nor the
// recording; the recording stays queued.
#include "platform/Paths.h"
#include "support/AppRig.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

class TestRedirects : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase() { pinLanguage(false); }
    void cleanup() { QDir(Paths::pendingDir()).removeRecursively(); }

    void crossOriginUploadKeepsTheRecording() {
        AppRig f(AppRig::served);
        f.signIn();
        QTcpServer elsewhere; // another port: another origin
        QVERIFY(elsewhere.listen(QHostAddress::LocalHost));
        int connections = 0;
        connect(&elsewhere, &QTcpServer::newConnection, &elsewhere, [&] {
            while (QTcpSocket* s = elsewhere.nextPendingConnection()) {
                ++connections;
                s->abort();
            }
        });
        QVERIFY(f.service->fault(
            {{"path", "/api/jobs"},
             {"method", "POST"},
             {"status", 307},
             {"count", -1},
             {"location", QString("http://127.0.0.1:%1/api/jobs").arg(elsewhere.serverPort())}}));
        const Pending record = f.queue("Weekly");
        f.state->refreshPending();
        f.pass();
        QCOMPARE(f.state->pendingCount(), 1);
        QVERIFY(QFile::exists(Paths::pendingDir() + "/" + record.file));
        QVERIFY(f.state->token()); // not taken for a sign-out
        QVERIFY(f.state->uploads().isEmpty());
        QCOMPARE(connections, 0);
    }
};

QTEST_GUILESS_MAIN(TestRedirects)
#include "tst_redirects.moc"
