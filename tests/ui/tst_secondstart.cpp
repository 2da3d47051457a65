// Starting tavelko again while it runs opens the running instance's panel: the second process
// sends a message without URLs, which the running instance takes as "show yourself". A
// callback URL stays a URL and opens nothing.
#include "app/UrlHandoff.h"
#include "service/Config.h"
#include "support/Fakes.h"

#include <QProcess>
#include <QtTest>

// Plays the running instance inside the test process and starts the real tavelko binary as a
// child, to see what reaches the instance's callbacks. The hand-over tests set a temporary
// XDG_RUNTIME_DIR, connect the callbacks and call start() before they launch the child; the child
// copies that environment, delivers its message and exits, and the callbacks record what came. The
// switch test instead lets the child run alone and reads its standard output.
class TestSecondStart final : public QObject {
    Q_OBJECT
  private slots:
    void secondStartActivatesTheRunningInstance() {
        QTemporaryDir runtime;
        QFile::setPermissions(runtime.path(),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // Set in this process and not just for the child: the instance below lives here, and
        // systemEnvironment() passes the same folder on to the children.
        qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
        UrlHandoff running;
        int activations = 0;
        QStringList received;
        running.onUrl = [&](const QString& url) { received << url; };
        running.onActivate = [&] { ++activations; };
        QCOMPARE(running.start({}), UrlHandoff::Role::Running);

        // The running instance answers from this event loop, so the waits below must keep it
        // turning.
        QProcess second;
        second.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
        second.start(binPath("tavelko"), QStringList{});
        // A child that failed to start is also NotRunning, with exit code 0 by default, so the
        // checks below would take it for one that ended well.
        QVERIFY(second.waitForStarted());
        QTRY_COMPARE_WITH_TIMEOUT(second.state(), QProcess::NotRunning, 20000);
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        // The child may exit before its message has been read here, so the count is waited for and
        // not compared once.
        QTRY_COMPARE(activations, 1);
        QVERIFY(received.isEmpty());

        QProcess third;
        third.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
        third.start(binPath("tavelko"), {QStringLiteral("tavelko-helper://link?code=1")});
        QVERIFY(third.waitForStarted());
        QTRY_COMPARE_WITH_TIMEOUT(third.state(), QProcess::NotRunning, 20000);
        QCOMPARE(third.exitCode(), 0);
        QTRY_COMPARE(received.size(), 1);
        // Still the 1 from the second process: the URL went to onUrl alone.
        QCOMPARE(activations, 1);
    }

    // The launcher's activation token travels with the hand-over, before the URL or the
    // activation it belongs to; one the instance could misread is not sent.
    void activationTokenTravels_data() {
        QTest::addColumn<QString>("variable");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("expected");
        const QStringList link{QStringLiteral("tavelko-helper://link?code=7")};
        QTest::newRow("Wayland token, activation")
            << "XDG_ACTIVATION_TOKEN"
            << "abc-123" << QStringList{} << QByteArray("abc-123");
        QTest::newRow("X11 startup id, callback")
            << "DESKTOP_STARTUP_ID"
            << "xfce4-panel-1-host-_TIME4242" << link << QByteArray("xfce4-panel-1-host-_TIME4242");
        // An empty expected value means no token event, yet the link must still arrive: the list
        // wanted is then just the URL.
        QTest::newRow("token with a space") << "XDG_ACTIVATION_TOKEN"
                                            << "a b" << link << QByteArray();
    }
    void activationTokenTravels() {
        QFETCH(QString, variable);
        QFETCH(QString, value);
        QFETCH(QStringList, args);
        QFETCH(QByteArray, expected);
        QTemporaryDir runtime;
        QFile::setPermissions(runtime.path(),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
        UrlHandoff running;
        // One list for all three callbacks, so the comparison at the end checks their order as
        // well as their content.
        QStringList events;
        running.onActivationToken = [&](const QByteArray& token) {
            events << QStringLiteral("token ") + QString::fromLatin1(token);
        };
        running.onUrl = [&](const QString& url) { events << url; };
        running.onActivate = [&] { events << QStringLiteral("activate"); };
        QCOMPARE(running.start({}), UrlHandoff::Role::Running);

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The desktop that runs the test may have set either variable; a leftover could travel as
        // a token the row does not expect.
        env.remove(QStringLiteral("XDG_ACTIVATION_TOKEN"));
        env.remove(QStringLiteral("DESKTOP_STARTUP_ID"));
        env.insert(variable, value);
        QProcess second;
        second.setProcessEnvironment(env);
        second.start(binPath("tavelko"), args);
        QVERIFY(second.waitForStarted());
        QTRY_COMPARE_WITH_TIMEOUT(second.state(), QProcess::NotRunning, 20000);
        QCOMPARE(second.exitCode(), 0);
        // The first row gives "token abc-123", "activate"; the second gives its token and then the
        // link, with no "activate", since the arguments take its place.
        QStringList want;
        if (!expected.isEmpty()) want << QStringLiteral("token ") + QString::fromLatin1(expected);
        want << (args.isEmpty() ? QStringList{QStringLiteral("activate")} : args);
        QTRY_COMPARE(events, want);
    }

    // --help and --version answer and end at once, with no instance running, and start nothing.
    void informationSwitchesStartNothing_data() {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("answer");
        QTest::newRow("help") << "--help"
                              << "Usage: tavelko";
        QTest::newRow("version") << "--version"
                                 << "Tavelko " + Config::version() + " (build ";
    }
    void informationSwitchesStartNothing() {
        QFETCH(QString, option);
        QFETCH(QString, answer);
        QTemporaryDir runtime;
        QFile::setPermissions(runtime.path(),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(binPath("tavelko"), {option});
        // Blocking is fine here, unlike above: no instance in this process has to answer while the
        // child runs. It also returns false when the child never started.
        QVERIFY(process.waitForFinished(20000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        // Only the beginning is compared, so the build text and the rest of the help may vary.
        QVERIFY2(process.readAllStandardOutput().startsWith(answer.toUtf8()), qPrintable(option));
        // No instance took the hand-over: this process becomes the running one.
        UrlHandoff after;
        QCOMPARE(after.start({}), UrlHandoff::Role::Running);
    }
};

QTEST_MAIN(TestSecondStart)
#include "tst_secondstart.moc"
