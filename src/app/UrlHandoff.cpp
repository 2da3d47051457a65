#include "app/UrlHandoff.h"

#include "platform/Paths.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QThread>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const QByteArray okReply = QByteArrayLiteral("ok");
const QByteArray refusedReply = QByteArrayLiteral("refused ");

std::optional<uid_t> peerUid(qintptr fd) {
    struct ucred cred {};
    socklen_t size = sizeof cred;
    if (fd < 0 || ::getsockopt(int(fd), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0)
        return std::nullopt;
    return cred.uid;
}

// A folder fit for the socket: a real folder (not a link), the user's own, closed to everyone
// else. With create, a missing one is made so.
bool privateFolder(const QString& path, bool create) {
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0) {
        if (!create || errno != ENOENT || ::mkdir(native.constData(), 0700) != 0 ||
            ::lstat(native.constData(), &st) != 0)
            return false;
    }
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 0777) == 0700;
}

bool fitsSocketAddress(const QString& path) {
    return QFile::encodeName(path).size() < qsizetype(sizeof(sockaddr_un::sun_path));
}

QString socketName() {
    return QStringLiteral("/tavelko-%1.sock").arg(::getuid());
}

QByteArray message(const QStringList& urls) {
    QByteArray payload;
    for (const QString& url : urls)
        payload += url.toUtf8() + '\n';
    return payload + '\n'; // an empty line ends the message
}

enum class Sent { Delivered, NoListener, Failed };

Sent send(const QString& path, const QStringList& urls, QString* error, int timeoutMs) {
    const auto fail = [error](const QString& why) {
        if (error) *error = why;
        return Sent::Failed;
    };
    const QByteArray payload = message(urls);
    if (payload.size() > UrlHandoff::maxMessage)
        return fail(QStringLiteral("the link is too long to hand over (%1 bytes, at most %2)")
                        .arg(payload.size())
                        .arg(UrlHandoff::maxMessage));
    QDeadlineTimer deadline(timeoutMs);
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(qMin(timeoutMs, 2000))) {
        const auto code = socket.error();
        if (code == QLocalSocket::ServerNotFoundError ||
            code == QLocalSocket::ConnectionRefusedError) {
            if (error) *error = socket.errorString();
            return Sent::NoListener;
        }
        return fail(QStringLiteral("can't reach the running instance: ") + socket.errorString());
    }
    // Nothing goes to a listener of another user, not even the URLs' existence.
    if (peerUid(socket.socketDescriptor()) != ::getuid()) {
        socket.abort();
        return fail(QStringLiteral("%1 is served by another user; nothing was sent").arg(path));
    }
    socket.write(payload);
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(int(deadline.remainingTime())))
            return fail(QStringLiteral("the running instance doesn't take the link"));
    }
    // A busy instance answers late; waited for up to the deadline, never replaced.
    while (!socket.canReadLine()) {
        if (deadline.hasExpired() || !socket.waitForReadyRead(int(deadline.remainingTime())))
            return fail(QStringLiteral("the running instance didn't confirm the link in time"));
    }
    const QByteArray reply = socket.readLine().trimmed();
    if (reply == okReply) return Sent::Delivered;
    if (reply.startsWith(refusedReply))
        return fail(QStringLiteral("the running instance refused the link: ") +
                    QString::fromUtf8(reply.mid(refusedReply.size())));
    return fail(QStringLiteral("the running instance gave an unknown answer"));
}

} // namespace

UrlHandoff::UrlHandoff(QString socketPath, QObject* parent)
    : QObject(parent), m_path(std::move(socketPath)) {}

UrlHandoff::~UrlHandoff() {
    if (m_server) m_server->close(); // removes the socket file
    if (m_lockFd >= 0) ::close(m_lockFd);
}

QString UrlHandoff::defaultSocketPath() {
    const QString runtime = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
    if (!runtime.isEmpty() && privateFolder(runtime, false) &&
        fitsSocketAddress(runtime + socketName()))
        return runtime + socketName();
    // The shared temporary folder only through a folder of the user's own that nobody else
    // could have made first (owner and mode checked); else the application's cache folder.
    const QString temp = QDir::tempPath() + QStringLiteral("/tavelko-%1").arg(::getuid());
    if (privateFolder(temp, true) && fitsSocketAddress(temp + socketName()))
        return temp + socketName();
    const QString cache = Paths::tempDir();
    if (privateFolder(cache, false) && fitsSocketAddress(cache + socketName()))
        return cache + socketName();
    return {};
}

QStringList UrlHandoff::urlsIn(const QStringList& arguments) {
    QStringList urls;
    for (const QString& arg : arguments) {
        if (arg.startsWith(QStringLiteral("tavelko-helper:"), Qt::CaseInsensitive) &&
            !arg.contains(u'\n') && !arg.contains(u'\r'))
            urls.append(arg);
    }
    return urls;
}

bool UrlHandoff::sendToRunning(const QStringList& urls, QString* error, int timeoutMs) const {
    if (m_path.isEmpty()) {
        if (error) *error = QStringLiteral("no private folder for the hand-over socket");
        return false;
    }
    return send(m_path, urls, error, timeoutMs) == Sent::Delivered;
}

UrlHandoff::Role UrlHandoff::start(const QStringList& urls, QString* error, int timeoutMs) {
    if (m_path.isEmpty()) {
        if (error) *error = QStringLiteral("no private folder for the hand-over socket");
        return Role::Failed;
    }
    // The lock decides who is the instance; its holder may still be starting (not listening
    // yet) or quitting, so a missing listener is retried until the deadline.
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        if (lock()) return listen(error) ? Role::Running : Role::Failed;
        switch (send(m_path, urls, error, int(qMax<qint64>(deadline.remainingTime(), 1)))) {
        case Sent::Delivered:
            return Role::Handed;
        case Sent::Failed:
            return Role::Failed;
        case Sent::NoListener:
            break;
        }
        if (deadline.hasExpired()) {
            if (error) *error = QStringLiteral("another instance is running but doesn't listen");
            return Role::Failed;
        }
        QThread::msleep(100);
    }
}

bool UrlHandoff::lock() {
    if (m_lockFd >= 0) return true;
    const QByteArray path = QFile::encodeName(m_path + QStringLiteral(".lock"));
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    m_lockFd = fd;
    return true;
}

bool UrlHandoff::listen(QString* error) {
    const auto fail = [error](const QString& why) {
        if (error) *error = why;
        return false;
    };
    // A socket file left by an instance that died: replaced only when it is this user's socket
    // and nothing answers on it.
    const QByteArray native = QFile::encodeName(m_path);
    struct stat st {};
    if (::lstat(native.constData(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode) || st.st_uid != ::getuid())
            return fail(
                QStringLiteral("%1 is not this user's socket; it is left alone").arg(m_path));
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
        const int connected =
            ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        const int why = errno;
        ::close(probe);
        if (connected == 0 || why != ECONNREFUSED)
            return fail(QStringLiteral("another program answers on %1").arg(m_path));
        ::unlink(native.constData());
    }
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_path)) return fail(m_server->errorString());
    connect(m_server.get(), &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = m_server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            if (peerUid(socket->socketDescriptor()) != ::getuid()) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] { receive(socket); });
        }
    });
    return true;
}

UrlHandoff::Taken UrlHandoff::takeMessages(QByteArray& buffer) {
    Taken taken;
    for (;;) {
        qsizetype end = -1;
        qsizetype next = 0;
        if (buffer.startsWith('\n')) {
            end = 0;
            next = 1;
        } else if (const qsizetype at = buffer.indexOf("\n\n"); at >= 0) {
            end = at + 1;
            next = at + 2;
        }
        if (end < 0 || end > maxMessage) break;
        QStringList lines;
        for (const QByteArray& line : buffer.left(end).split('\n')) {
            if (!line.isEmpty()) lines.append(QString::fromUtf8(line));
        }
        taken.messages.append(lines);
        buffer.remove(0, next);
    }
    taken.tooLong = buffer.size() > maxMessage;
    return taken;
}

void UrlHandoff::receive(QLocalSocket* socket) {
    if (socket->property("refused").toBool()) {
        socket->readAll();
        return;
    }
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    const Taken taken = takeMessages(buffer);
    for (const QStringList& lines : taken.messages) {
        socket->write(okReply + '\n');
        socket->flush();
        bool anyUrl = false;
        for (const QString& line : lines) {
            // Lines other than callback URLs are control messages this end doesn't know.
            if (!line.startsWith(QStringLiteral("tavelko-helper:"), Qt::CaseInsensitive))
                continue;
            anyUrl = true;
            if (onUrl)
                onUrl(line);
        }
        // Started again without a URL (from the application list): bring the instance forward.
        if (!anyUrl && onActivate)
            onActivate();
    }
    if (taken.tooLong) {
        // No honest sender needs this much: say so and hang up, reading nothing more.
        socket->setProperty("refused", true);
        socket->setProperty("buffer", QByteArray());
        socket->write(refusedReply + QByteArrayLiteral("message too long") + '\n');
        socket->flush();
        socket->disconnectFromServer();
        return;
    }
    socket->setProperty("buffer", buffer);
}
