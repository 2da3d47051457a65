#pragma once

#include "common/Installed.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <memory>

// Held by the running instance; the next process may take it once this is destroyed.
class InstanceLock {
  public:
    virtual ~InstanceLock() = default;
};

// A process of the same user connected to the instance. Owned by its listener and deleted
// after it disconnects. Main thread.
class InstancePeer : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    virtual QByteArray readAll() = 0;
    // Sends bytes at once, as far as the channel takes them without waiting.
    virtual void send(const QByteArray& bytes) = 0;
    // Sends what is still pending, then closes; nothing more is read.
    virtual void hangUp() = 0;

  signals:
    void readyRead();
};

// The instance's end of the channel. Only peers of the same user are handed out; any other is
// hung up on before a byte is read. Destroying it closes the channel. Main thread.
class InstanceListener : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;

  signals:
    void peerConnected(InstancePeer* peer);
};

// One running instance per user: a lock decides which process is the instance, and a channel
// only the user can reach carries bytes from later processes to it. What the bytes mean is the
// caller's. defaultAddress(), tryLock() and listen() on the main thread; exchange() blocks and
// may run on any thread.
class SingleInstance : public InstalledService<SingleInstance> {
  public:
    virtual ~SingleInstance() = default;

    // Where this user's instance listens; empty when no private place can be had.
    virtual QString defaultAddress() const = 0;
    // The instance's lock for address, or nullptr while another process holds it.
    virtual std::unique_ptr<InstanceLock> tryLock(const QString& address) = 0;
    // Starts listening at address; call while holding its lock. Whatever an instance that ended
    // left there is replaced only when it is plainly the user's own and nothing answers on it;
    // nullptr with the reason in error otherwise.
    virtual std::unique_ptr<InstanceListener> listen(const QString& address, QString* error) = 0;

    struct Exchange {
        enum class Status {
            Answered,    // answer holds the first line the instance sent
            NoListener,  // nothing listens at address (detail: the platform's words)
            Unreachable, // something listens but the connection failed (detail)
            OtherUser,   // the listener runs as another user: nothing was sent
            NotTaken,    // the message could not be written within the time
            NoAnswer,    // no whole line came back within the time
        };
        Status status = Status::Unreachable;
        QByteArray answer; // without its line end
        QString detail;
    };
    // Connects to the instance at address, checks that it runs as this user, sends message and
    // waits up to timeoutMs in all for one line of answer.
    virtual Exchange exchange(const QString& address, const QByteArray& message, int timeoutMs) = 0;

    static std::unique_ptr<SingleInstance> createDefault();
};
