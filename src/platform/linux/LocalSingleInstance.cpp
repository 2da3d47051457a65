/*
 * Lets one instance per user hold a lock and listen on a local socket, and lets a later one send
 * it a message and read a one-line answer. defaultAddress() picks a socket path in a private
 * folder; tryLock() and listen() both work from that address, the lock on a file beside the
 * socket. exchange() is the other end of the channel. Accepted and outgoing connections both go
 * through the same uid check before any data is handed on.
 */
#include "platform/linux/LocalSingleInstance.h"

#include "platform/Paths.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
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

// Asks the kernel for the uid at the other end. Callers compare the optional with getuid(), and an
// empty one never equals a value, so a failed lookup is treated as another user.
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
    // lstat looks at the link itself, so a symbolic link fails the S_ISDIR test below even when it
    // points to a good folder.
    if (::lstat(native.constData(), &st) != 0) {
        // Only a missing folder is created; a mkdir that fails, for example because somebody else
        // just made the folder, gives false. After creation the folder is examined again by the
        // same test.
        if (!create || errno != ENOENT || ::mkdir(native.constData(), 0700) != 0 ||
            ::lstat(native.constData(), &st) != 0)
            return false;
    }
    // The mode must match exactly: 0750 is refused for being open to the group, 0500 for lacking
    // the owner's write bit.
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 0777) == 0700;
}

// Counts encoded bytes, not characters, and the strict comparison leaves room for the closing
// zero: with Linux's 108-byte sun_path, 107 bytes still fit.
bool fitsSocketAddress(const QString& path) {
    return QFile::encodeName(path).size() < qsizetype(sizeof(sockaddr_un::sun_path));
}

QString socketName() {
    return QStringLiteral("/tavelko-%1.sock").arg(::getuid());
}

// Owns the descriptor that carries the flock; closing it releases the lock. The lock file itself
// stays on disk: if it were deleted, two processes could each lock a different file of the same
// name.
class FileLock final : public InstanceLock {
  public:
    explicit FileLock(int fd) : m_fd(fd) {}
    ~FileLock() override { ::close(m_fd); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

  private:
    int m_fd;
};

// Takes over the socket as its child and deletes itself once the connection ends, so a holder must
// not keep a plain pointer beyond that. deleteLater waits for the event loop, which lets a running
// slot finish first.
class LocalPeer final : public InstancePeer {
  public:
    LocalPeer(QLocalSocket* socket, QObject* parent) : InstancePeer(parent), m_socket(socket) {
        socket->setParent(this);
        connect(socket, &QLocalSocket::readyRead, this, &InstancePeer::readyRead);
        connect(socket, &QLocalSocket::disconnected, this, &QObject::deleteLater);
    }
    QByteArray readAll() override { return m_socket->readAll(); }
    void send(const QByteArray& bytes) override {
        m_socket->write(bytes);
        m_socket->flush();
    }
    void hangUp() override {
        m_socket->flush();
        // Closes only after pending bytes are written; the disconnected signal that follows also
        // disposes of this object.
        m_socket->disconnectFromServer();
    }

  private:
    QLocalSocket* m_socket; // owned as a child
};

class LocalListener final : public InstanceListener {
  public:
    LocalListener() {
        m_server->setSocketOptions(QLocalServer::UserAccessOption);
        connect(m_server, &QLocalServer::newConnection, this, [this] {
            // Several connections may be waiting behind one signal, so the queue is drained.
            while (QLocalSocket* socket = m_server->nextPendingConnection()) {
                if (peerUid(socket->socketDescriptor()) != ::getuid()) {
                    socket->abort();
                    socket->deleteLater();
                    continue;
                }
                // The listener is the parent, so peers still connected are destroyed along with
                // it.
                emit peerConnected(new LocalPeer(socket, this));
            }
        });
    }
    ~LocalListener() override { m_server->close(); } // removes the socket file
    bool listen(const QString& path) { return m_server->listen(path); }
    QString errorString() const { return m_server->errorString(); }

  private:
    QLocalServer* m_server = new QLocalServer(this);
};

} // namespace

std::unique_ptr<SingleInstance> SingleInstance::createDefault() {
    return std::make_unique<LocalSingleInstance>();
}

// Tries three folders in turn and takes the first that is private and gives a path short enough.
// For uid 1000 the name adds 18 bytes, so a runtime folder of 100 bytes makes 118 and the next
// candidate is tried. Only the folder under the temporary directory is created here.
QString LocalSingleInstance::defaultAddress() const {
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

// Never waits. A null result means either that the file could not be opened or that the lock is
// taken. The lock belongs to this open of the file, so a second call in the same process fails too
// while the first lock lives.
std::unique_ptr<InstanceLock> LocalSingleInstance::tryLock(const QString& address) {
    const QByteArray path = QFile::encodeName(address + QStringLiteral(".lock"));
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return nullptr;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<FileLock>(fd);
}

std::unique_ptr<InstanceListener> LocalSingleInstance::listen(const QString& address,
                                                              QString* error) {
    const auto fail = [error](const QString& why) -> std::unique_ptr<InstanceListener> {
        if (error) *error = why;
        return nullptr;
    };
    // A socket file left by an instance that died: replaced only when it is this user's socket
    // and nothing answers on it.
    const QByteArray native = QFile::encodeName(address);
    struct stat st {};
    if (::lstat(native.constData(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode) || st.st_uid != ::getuid())
            return fail(
                QStringLiteral("%1 is not this user's socket; it is left alone").arg(address));
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un socketAddress{};
        socketAddress.sun_family = AF_UNIX;
        std::memcpy(socketAddress.sun_path, native.constData(), size_t(native.size()));
        const int connected = ::connect(probe, reinterpret_cast<const sockaddr*>(&socketAddress),
                                        sizeof socketAddress);
        // Saved at once, because close() may overwrite errno.
        const int why = errno;
        ::close(probe);
        // Only a refused connection shows that nobody listens. Any other failure, such as EACCES,
        // or EBADF when no probe socket could be made, leaves the file in place.
        if (connected == 0 || why != ECONNREFUSED)
            return fail(QStringLiteral("another program answers on %1").arg(address));
        ::unlink(native.constData());
    }
    auto listener = std::make_unique<LocalListener>();
    if (!listener->listen(address)) return fail(listener->errorString());
    return listener;
}

// Sends message and waits for one line back. The status tells how far it got: no connection, wrong
// user, message not fully written, no answer line in time, or answered.
SingleInstance::Exchange LocalSingleInstance::exchange(const QString& address,
                                                       const QByteArray& message, int timeoutMs) {
    using Status = Exchange::Status;
    QDeadlineTimer deadline(timeoutMs);
    QLocalSocket socket;
    socket.connectToServer(address);
    // Connecting gets at most two seconds of the total: a timeout of 10000 waits 2000 here, one of
    // 500 waits 500. The deadline already runs, so this time counts against it.
    if (!socket.waitForConnected(qMin(timeoutMs, 2000))) {
        const auto code = socket.error();
        const bool nobody = code == QLocalSocket::ServerNotFoundError ||
                            code == QLocalSocket::ConnectionRefusedError;
        return {nobody ? Status::NoListener : Status::Unreachable, {}, socket.errorString()};
    }
    // Nothing goes to a listener of another user, not even that there is a message.
    if (peerUid(socket.socketDescriptor()) != ::getuid()) {
        socket.abort();
        return {Status::OtherUser, {}, {}};
    }
    socket.write(message);
    // One wait may write only part of the message, so it repeats until the buffer is empty.
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(int(deadline.remainingTime())))
            return {Status::NotTaken, {}, socket.errorString()};
    }
    // A busy instance answers late; waited for up to the deadline.
    while (!socket.canReadLine()) {
        // NoAnswer means the message was written in full; it also covers a peer that closed
        // without sending a line.
        if (deadline.hasExpired() || !socket.waitForReadyRead(int(deadline.remainingTime())))
            return {Status::NoAnswer, {}, {}};
    }
    return {Status::Answered, socket.readLine().trimmed(), {}};
}
