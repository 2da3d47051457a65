// A second tavelko process started with callback URLs hands them to the running instance.
#include "app/UrlHandoff.h"
#include "support/Fakes.h"

#include <QProcess>
#include <QtTest>

class TestUrlHandoff : public QObject {
    Q_OBJECT
private slots:
    void urlsReachTheRunningInstanceInOrder() {
        QTemporaryDir runtime;
        QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
        // A socket file left by a crashed instance must not stop this one from listening.
        QFile stale(UrlHandoff::defaultSocketPath());
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.close();
        UrlHandoff running;
        QVERIFY(!running.sendToRunning({}, 500));
        QList<QUrl> received;
        running.onUrl = [&](const QUrl& url) { received << url; };
        QVERIFY(running.listen());

        QProcess second;
        second.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
        second.start(binPath("tavelko"), {"tavelko-helper://link?code=first", "--flag",
                                          "tavelko-helper://link?code=second"});
        QVERIFY(second.waitForStarted());
        QTRY_COMPARE_WITH_TIMEOUT(second.state(), QProcess::NotRunning, 20000);
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(received, (QList<QUrl>{QUrl("tavelko-helper://link?code=first"),
                                         QUrl("tavelko-helper://link?code=second")}));
    }

    void urlsIn() {
        QCOMPARE(UrlHandoff::urlsIn({"x", "TAVELKO-HELPER://link?code=1", "http://a"}),
                 QList<QUrl>{QUrl("tavelko-helper://link?code=1")});
    }
};

QTEST_GUILESS_MAIN(TestUrlHandoff)
#include "tst_urlhandoff.moc"
