// One application per user: a second tavelko process hands its callback URLs to the running
// instance over a socket only the user can reach, and never takes that socket over.
#include "app/UrlHandoff.h"
#include "support/Fakes.h"

#include <QLocalSocket>
#include <QProcess>
#include <QThread>
#include <QtConcurrent>
#include <QtTest>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int modeOf(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

sockaddr_un addressOf(const QString& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(path);
    std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
    return address;
}

// A socket file with nobody behind it, as a crashed instance leaves it.
bool leaveDeadSocket(const QString& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = addressOf(path);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// The sending side runs on a pool thread while this thread's event loop serves the instance.
struct Sent {
    bool ok = false;
    QString error;
};
QFuture<Sent> sendFromThread(const QString& path, const QStringList& urls) {
    return QtConcurrent::run([path, urls] {
        Sent sent;
        sent.ok = UrlHandoff(path).sendToRunning(urls, &sent.error, 5000);
        return sent;
    });
}

// The reply a raw client gets for bytes, read until the instance hangs up.
QByteArray rawExchange(const QString& path, const QByteArray& bytes) {
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(2000)) return "no connection";
    socket.write(bytes);
    socket.waitForBytesWritten(5000);
    QByteArray reply;
    while (socket.waitForReadyRead(5000))
        reply += socket.readAll();
    return reply + socket.readAll();
}

} // namespace

class TestUrlHandoff : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    QString m_runtime;
    QString m_path;
    std::unique_ptr<UrlHandoff> m_running;
    QStringList m_received;
    int m_count = 0;

    void becomeInstance() {
        m_running = std::make_unique<UrlHandoff>(m_path);
        QString error;
        QCOMPARE(m_running->start({}, &error), UrlHandoff::Role::Running);
        m_running->onUrl = [this](const QString& url) { m_received << url; };
    }
    void verifyStillReachable() {
        const QFuture<Sent> check = sendFromThread(m_path, {"tavelko-helper://link?code=check"});
        QTRY_VERIFY_WITH_TIMEOUT(check.isFinished(), 10000);
        QVERIFY2(check.result().ok, qPrintable(check.result().error));
        QCOMPARE(m_received.last(), QString("tavelko-helper://link?code=check"));
    }

  private slots:
    void init() {
        // Short: a socket's path has room for about a hundred bytes.
        m_runtime = m_home.filePath(QString("r%1").arg(++m_count));
        QVERIFY(QDir().mkpath(m_runtime));
        QVERIFY(QFile::setPermissions(m_runtime,
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        qputenv("XDG_RUNTIME_DIR", m_runtime.toUtf8());
        m_path = UrlHandoff::defaultSocketPath();
        QVERIFY(m_path.startsWith(m_runtime + "/"));
        m_received.clear();
    }
    void cleanup() { m_running.reset(); }

    void urlsReachTheRunningInstanceAsWritten() {
        QVERIFY(leaveDeadSocket(m_path)); // a crashed instance's socket is replaced
        becomeInstance();
        QProcess second;
        second.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
        const QStringList urls{"tavelko-helper://link?code=a+b", "TAVELKO-HELPER://Link?code=2"};
        second.start(binPath("tavelko"), {urls[0], "--flag", urls[1]});
        QVERIFY(second.waitForStarted());
        QTRY_COMPARE_WITH_TIMEOUT(second.state(), QProcess::NotRunning, 20000);
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(m_received, urls);
    }

    // An instance that does not read for a while is waited for, not replaced.
    void busyInstanceIsWaitedFor() {
        becomeInstance();
        QProcess second;
        second.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
        second.start(binPath("tavelko"), {"tavelko-helper://link?code=late"});
        QVERIFY(second.waitForStarted());
        QThread::sleep(3); // the instance's thread is busy elsewhere
        QTRY_COMPARE_WITH_TIMEOUT(second.state(), QProcess::NotRunning, 20000);
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(m_received, QStringList{"tavelko-helper://link?code=late"});
        verifyStillReachable();
    }

    void oversizedMessageIsRefused() {
        becomeInstance();
        const QString huge = "tavelko-helper://link?code=" + QString(70 * 1024, 'x');
        // The sender knows the limit and says so without sending ...
        QProcess second;
        second.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
        second.start(binPath("tavelko"), {huge});
        QVERIFY(second.waitForStarted());
        QTRY_COMPARE_WITH_TIMEOUT(second.state(), QProcess::NotRunning, 20000);
        QCOMPARE(second.exitCode(), 1);
        QVERIFY(second.readAllStandardError().contains("too long"));
        // ... and the instance refuses whoever sends it anyway.
        const QFuture<QByteArray> raw =
            QtConcurrent::run(rawExchange, m_path, huge.toUtf8() + "\n\n");
        QTRY_VERIFY_WITH_TIMEOUT(raw.isFinished(), 15000);
        QCOMPARE(raw.result(), QByteArray("refused message too long\n"));
        QVERIFY(m_received.isEmpty());
        verifyStillReachable();
    }

    // Lines other than callback URLs are reserved for control messages and skipped.
    void unknownLinesAreSkipped() {
        becomeInstance();
        const QFuture<QByteArray> raw = QtConcurrent::run(
            rawExchange, m_path, QByteArray("show\ntavelko-helper://link?code=1\n\n"));
        QTRY_VERIFY_WITH_TIMEOUT(raw.isFinished(), 15000);
        QVERIFY(raw.result().startsWith("ok\n"));
        QCOMPARE(m_received, QStringList{"tavelko-helper://link?code=1"});
    }

    void secondStartHandsOver() {
        becomeInstance();
        const QFuture<UrlHandoff::Role> second = QtConcurrent::run(
            [this] { return UrlHandoff(m_path).start({"tavelko-helper://link?code=x"}); });
        QTRY_VERIFY_WITH_TIMEOUT(second.isFinished(), 15000);
        QCOMPARE(second.result(), UrlHandoff::Role::Handed);
        QCOMPARE(m_received, QStringList{"tavelko-helper://link?code=x"});
    }

    // What stands at the socket's place and is not this user's dead socket stays untouched.
    void foreignFilesAreLeftAlone_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("plain file") << "file";
        QTest::newRow("link to a dead socket") << "link";
        if (::geteuid() == 0) QTest::newRow("another user's dead socket") << "foreign";
    }
    void foreignFilesAreLeftAlone() {
        QFETCH(QString, kind);
        if (kind == "file") {
            QFile file(m_path);
            QVERIFY(file.open(QIODevice::WriteOnly));
        } else if (kind == "link") {
            QVERIFY(leaveDeadSocket(m_runtime + "/elsewhere.sock"));
            QVERIFY(QFile::link(m_runtime + "/elsewhere.sock", m_path));
        } else {
            QVERIFY(leaveDeadSocket(m_path));
            QCOMPARE(::lchown(QFile::encodeName(m_path).constData(), 65534, 65534), 0);
        }
        struct stat before {};
        QCOMPARE(::lstat(QFile::encodeName(m_path).constData(), &before), 0);
        UrlHandoff second(m_path);
        QString error;
        QCOMPARE(second.start({}, &error, 500), UrlHandoff::Role::Failed);
        QVERIFY(error.contains("not this user's socket"));
        struct stat after {};
        QCOMPARE(::lstat(QFile::encodeName(m_path).constData(), &after), 0);
        QCOMPARE(after.st_ino, before.st_ino);
    }

    // Without a usable $XDG_RUNTIME_DIR the socket lives in a folder of the user's own, 0700.
    void fallbackFolder_data() {
        QTest::addColumn<bool>("runtimeSet");
        QTest::addColumn<int>("tempFolderMode"); // -1: not there yet
        QTest::addColumn<bool>("inTemp");
        QTest::newRow("unset, made") << false << -1 << true;
        QTest::newRow("unset, ours") << false << 0700 << true;
        QTest::newRow("unset, open to others") << false << 0755 << false;
        QTest::newRow("runtime open to others") << true << -1 << true;
    }
    void fallbackFolder() {
        QFETCH(bool, runtimeSet);
        QFETCH(int, tempFolderMode);
        QFETCH(bool, inTemp);
        QTemporaryDir tmp, cache;
        const QByteArray oldTmp = qgetenv("TMPDIR"), oldCache = qgetenv("XDG_CACHE_HOME");
        qputenv("TMPDIR", tmp.path().toUtf8());
        qputenv("XDG_CACHE_HOME", cache.path().toUtf8());
        if (runtimeSet)
            QVERIFY(QFile::setPermissions(m_runtime, QFile::permissions(m_runtime) |
                                                         QFile::ReadOther | QFile::ExeOther));
        else
            qunsetenv("XDG_RUNTIME_DIR");
        const QString folder = tmp.filePath(QString("tavelko-%1").arg(::getuid()));
        if (tempFolderMode >= 0) {
            QVERIFY(QDir().mkdir(folder));
            QCOMPARE(::chmod(QFile::encodeName(folder).constData(), mode_t(tempFolderMode)), 0);
        }
        const QString path = UrlHandoff::defaultSocketPath();
        qputenv("TMPDIR", oldTmp);
        qputenv("XDG_CACHE_HOME", oldCache);
        if (inTemp) {
            QCOMPARE(path, folder + QString("/tavelko-%1.sock").arg(::getuid()));
            QCOMPARE(modeOf(folder), 0700);
        } else {
            QVERIFY2(path.startsWith(cache.path() + "/"), qPrintable(path));
            QCOMPARE(modeOf(QFileInfo(path).path()), 0700);
        }
    }

    // Each end checks the other's uid: the instance hangs up on another user, and the sender
    // tells another user's socket nothing.
    void foreignUidIsRefused() {
        if (::geteuid() != 0) QSKIP("needs root to act as a second user");
        becomeInstance();
        // Open the way as a careless setup would; the uid check must still hold.
        QCOMPARE(::chmod(QFile::encodeName(m_home.path()).constData(), 0711), 0);
        QCOMPARE(::chmod(QFile::encodeName(m_runtime).constData(), 0777), 0);
        QCOMPARE(::chmod(QFile::encodeName(m_path).constData(), 0777), 0);
        // Children of a threaded process: only system calls after the fork. The child reports
        // through a pipe (Qt may reap children it did not start).
        const sockaddr_un instance = addressOf(m_path);
        int result[2];
        QCOMPARE(::pipe2(result, O_NONBLOCK), 0);
        const pid_t client = ::fork();
        if (client == 0) {
            const auto report = [&](char c) {
                [[maybe_unused]] auto n = ::write(result[1], &c, 1);
                ::_exit(0);
            };
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) report('u');
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            const sockaddr_un address = instance;
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
                report('c');
            const char message[] = "tavelko-helper://link?code=stolen\n\n";
            [[maybe_unused]] auto n = ::write(fd, message, sizeof message - 1);
            char reply[8] = {};
            report(::read(fd, reply, sizeof reply) > 0 ? 'a' : '0');
        }
        ::close(result[1]);
        char outcome = 0;
        const auto reported = [&] { return outcome != 0 || ::read(result[0], &outcome, 1) == 1; };
        QTRY_VERIFY_WITH_TIMEOUT(reported(), 10000);
        ::close(result[0]);
        ::waitpid(client, nullptr, WNOHANG);
        QCOMPARE(outcome, '0'); // connected, but hung up on without an answer
        QVERIFY(m_received.isEmpty());

        // The other direction: a listener of another user in a folder anyone may write.
        const QString open = m_home.filePath("open");
        QVERIFY(QDir().mkpath(open));
        QCOMPARE(::chmod(QFile::encodeName(open).constData(), 0777), 0);
        const QString foreign = open + "/tavelko.sock";
        int ready[2];
        QCOMPARE(::pipe(ready), 0);
        const sockaddr_un foreignAddress = addressOf(foreign);
        const pid_t server = ::fork();
        if (server == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            const sockaddr_un address = foreignAddress;
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                ::chmod(address.sun_path, 0777) != 0 || ::listen(fd, 1) != 0)
                ::_exit(4);
            [[maybe_unused]] auto w = ::write(ready[1], "r", 1);
            const int peer = ::accept(fd, nullptr, nullptr);
            char got[64];
            ::_exit(::read(peer, got, sizeof got) > 0 ? 1 : 0);
        }
        ::close(ready[1]);
        char r;
        QCOMPARE(::read(ready[0], &r, 1), 1);
        ::close(ready[0]);
        QString error;
        QVERIFY(!UrlHandoff(foreign).sendToRunning({"tavelko-helper://link?code=mine"}, &error));
        QVERIFY2(error.contains("another user"), qPrintable(error));
        int status = -1;
        if (::waitpid(server, &status, 0) == server)
            QCOMPARE(WEXITSTATUS(status), 0); // read nothing
    }

    // What start() decides, with a fake playing the channel's far side: the same user's
    // instance takes the URLs; another user's is told nothing; a lock held by an instance that
    // never listens, a channel that cannot be opened, or a link too long ends this process.
    void decisionsAgainstAFakeChannel_data() {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<int>("role");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("delivered");
        QTest::newRow("an instance of the same user")
            << "same user" << int(UrlHandoff::Role::Handed) << "" << true;
        QTest::newRow("an instance of another user")
            << "other user" << int(UrlHandoff::Role::Failed)
            << "fake-instance is served by another user; nothing was sent" << false;
        QTest::newRow("locked, nobody listens")
            << "locked" << int(UrlHandoff::Role::Failed)
            << "another instance is running but doesn't listen" << false;
        QTest::newRow("the channel cannot be opened")
            << "no channel" << int(UrlHandoff::Role::Failed) << "no room for a channel" << false;
        QTest::newRow("a link too long") << "too long" << int(UrlHandoff::Role::Failed)
                                         << "the link is too long to hand over" << false;
    }
    void decisionsAgainstAFakeChannel() {
        QFETCH(QString, situation);
        QFETCH(int, role);
        QFETCH(QString, error);
        QFETCH(bool, delivered);
        FakeSingleInstance fake;
        const auto installed = SingleInstance::install(fake);
        QCOMPARE(UrlHandoff::defaultSocketPath(), fake.address);
        UrlHandoff running;
        if (situation == "same user" || situation == "other user" || situation == "too long") {
            QCOMPARE(running.start({}), UrlHandoff::Role::Running);
            running.onUrl = [this](const QString& url) { m_received << url; };
        }
        fake.otherUser = situation == "other user";
        fake.heldElsewhere = situation == "locked";
        if (situation == "no channel") fake.listenError = "no room for a channel";
        const QStringList urls{situation == "too long"
                                   ? "tavelko-helper://link?code=" + QString(70 * 1024, 'x')
                                   : "tavelko-helper://link?code=f"};

        UrlHandoff second;
        QString said;
        QCOMPARE(int(second.start(urls, &said, 300)), role);
        QVERIFY2(error.isEmpty() ? said.isEmpty() : said.startsWith(error), qPrintable(said));
        QCOMPARE(fake.delivered.size(), delivered ? 1 : 0);
        QCOMPARE(m_received, delivered ? urls : QStringList());
    }

    void urlsIn() {
        QCOMPARE(UrlHandoff::urlsIn({"x", "TAVELKO-HELPER://link?code=1", "http://a",
                                     "tavelko-helper://link?code=2\nshow"}),
                 QStringList{"TAVELKO-HELPER://link?code=1"});
    }
};

QTEST_GUILESS_MAIN(TestUrlHandoff)
#include "tst_urlhandoff.moc"
