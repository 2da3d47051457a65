/*
 * Lets a process either become the listening instance or pass its URLs to the one that already
 * listens. start() alternates between trying the lock and sending until one of them settles the
 * role. On the listening side, receive() joins arriving bytes to what the connection had left
 * over, takeMessages() cuts complete messages off the front, and the callbacks get their lines.
 * Sender and receiver share the reply texts, the token prefix and the token check above them, so a
 * change to the wire format has to be made for both.
 */
#include "app/UrlHandoff.h"

#include "platform/SingleInstance.h"

#include <QDeadlineTimer>
#include <QThread>
#include <QVariant>

namespace {

const QByteArray okReply = QByteArrayLiteral("ok");
const QByteArray refusedReply = QByteArrayLiteral("refused ");

const QString tokenControl = QStringLiteral("activation-token ");

// The token line goes first because receive() handles lines in order, and the token has to arrive
// before the URLs it is for. With neither token nor URLs the payload is a single LF, which
// takeMessages() reads as a message without lines.
QByteArray message(const QStringList& urls) {
    QByteArray payload;
    if (const QByteArray token = UrlHandoff::launchActivationToken(); !token.isEmpty())
        payload += tokenControl.toUtf8() + token + '\n';
    for (const QString& url : urls)
        payload += url.toUtf8() + '\n';
    return payload + '\n'; // an empty line ends the message
}

// Bytes from 0x80 up fail whether char is signed (they are negative, so below the space) or
// unsigned (above '~').
bool sendableToken(const QByteArray& token) {
    if (token.isEmpty() || token.size() > 512) return false;
    for (const char c : token)
        if (c <= ' ' || c > '~') return false;
    return true;
}

enum class Sent { Delivered, NoListener, Failed };

Sent send(const QString& path, const QStringList& urls, QString* error, int timeoutMs) {
    const auto fail = [error](const QString& why) {
        if (error) *error = why;
        return Sent::Failed;
    };
    const QByteArray payload = message(urls);
    // Checked before any exchange begins. The size here includes the closing LF, which
    // takeMessages() leaves out of its count, so a payload that passes also fits at the receiver.
    if (payload.size() > UrlHandoff::maxMessage)
        return fail(QStringLiteral("the link is too long to hand over (%1 bytes, at most %2)")
                        .arg(payload.size())
                        .arg(UrlHandoff::maxMessage));
    using Status = SingleInstance::Exchange::Status;
    const SingleInstance::Exchange exchange =
        SingleInstance::shared().exchange(path, payload, timeoutMs);
    switch (exchange.status) {
    case Status::Answered:
        break;
    // Kept apart from Failed because start() tries again after this result alone.
    case Status::NoListener:
        if (error) *error = exchange.detail;
        return Sent::NoListener;
    case Status::Unreachable:
        return fail(QStringLiteral("can't reach the running instance: ") + exchange.detail);
    case Status::OtherUser:
        return fail(QStringLiteral("%1 is served by another user; nothing was sent").arg(path));
    case Status::NotTaken:
        return fail(QStringLiteral("the running instance doesn't take the link"));
    case Status::NoAnswer:
        // A busy instance is waited for up to the deadline, never replaced.
        return fail(QStringLiteral("the running instance didn't confirm the link in time"));
    }
    const QByteArray& reply = exchange.answer;
    // The match is exact and okReply has no line end, so the answer must arrive here without the
    // LF that receive() appends.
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
    m_listener.reset();
    m_lock.reset();
}

QString UrlHandoff::defaultSocketPath() {
    return SingleInstance::shared().defaultAddress();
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

// Makes a single attempt: a missing listener gives false at once, where start() would keep trying.
bool UrlHandoff::sendToRunning(const QStringList& urls, QString* error, int timeoutMs) const {
    if (m_path.isEmpty()) {
        if (error) *error = QStringLiteral("no private folder for the hand-over socket");
        return false;
    }
    return send(m_path, urls, error, timeoutMs) == Sent::Delivered;
}

QByteArray UrlHandoff::launchActivationToken() {
    // A variable that is unset or holds an unsendable value is passed over, so a first value with
    // a space in it still lets the second one be used.
    for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
        const QByteArray token = qgetenv(name);
        if (sendableToken(token)) return token;
    }
    return {};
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
        // The lock is tried again in every round, so when its holder quits during the wait this
        // process takes over. An earlier round may have left text in error, so it means something
        // only when the role is Failed.
        if (lock()) return listen(error) ? Role::Running : Role::Failed;
        // At least 1 ms is passed on, since the time may have run out during the sleep. The
        // deadline is checked after the attempt, so even a zero timeout gets one try.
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
    if (!m_lock) m_lock = SingleInstance::shared().tryLock(m_path);
    return m_lock != nullptr;
}

bool UrlHandoff::listen(QString* error) {
    m_listener = SingleInstance::shared().listen(m_path, error);
    if (!m_listener) return false;
    connect(m_listener.get(), &InstanceListener::peerConnected, this, [this](InstancePeer* peer) {
        connect(peer, &InstancePeer::readyRead, this, [this, peer] { receive(peer); });
    });
    return true;
}

UrlHandoff::Taken UrlHandoff::takeMessages(QByteArray& buffer) {
    Taken taken;
    for (;;) {
        qsizetype end = -1;
        qsizetype next = 0;
        // A message without lines is just its closing LF, which the search for two LFs would miss.
        if (buffer.startsWith('\n')) {
            end = 0;
            next = 1;
        } else if (const qsizetype at = buffer.indexOf("\n\n"); at >= 0) {
            // end keeps the last line's LF and next skips the empty line too. For "a\n\nb\n" the
            // match is at 1, so end is 2 and next is 3: the message is "a", and "b\n" stays in the
            // buffer.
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
    // Also true for a complete but oversized message, which the loop left in place. Without an
    // empty line, 65,537 bytes are already too many: the earliest end still possible is 65,537,
    // one above the limit.
    taken.tooLong = buffer.size() > maxMessage;
    return taken;
}

void UrlHandoff::receive(InstancePeer* peer) {
    // Bytes that still arrive after the refusal are read and dropped, so they neither pile up nor
    // get a second answer.
    if (peer->property("refused").toBool()) {
        peer->readAll();
        return;
    }
    QByteArray buffer = peer->property("buffer").toByteArray() + peer->readAll();
    const Taken taken = takeMessages(buffer);
    for (const QStringList& lines : taken.messages) {
        // Sent before the callbacks run: it confirms that the message arrived, not what became of
        // its URLs.
        peer->send(okReply + '\n');
        bool anyUrl = false;
        for (const QString& line : lines) {
            if (line.startsWith(tokenControl)) {
                const QByteArray token = line.mid(tokenControl.size()).toLatin1();
                if (sendableToken(token) && onActivationToken) onActivationToken(token);
                continue;
            }
            // Lines other than callback URLs are control messages this end doesn't know.
            if (!line.startsWith(QStringLiteral("tavelko-helper:"), Qt::CaseInsensitive)) continue;
            anyUrl = true;
            if (onUrl) onUrl(line);
        }
        // Started again without a URL (from the application list): bring the instance forward.
        if (!anyUrl && onActivate) onActivate();
    }
    // Complete messages ahead of the oversized rest have been answered and delivered by now; the
    // refusal concerns the rest alone.
    if (taken.tooLong) {
        // No honest sender needs this much: say so and hang up, reading nothing more.
        peer->setProperty("refused", true);
        peer->setProperty("buffer", QByteArray());
        peer->send(refusedReply + QByteArrayLiteral("message too long") + '\n');
        peer->hangUp();
        return;
    }
    // What remains is the start of an unfinished message. It is kept on the peer, so connections
    // that send at the same time don't mix their bytes.
    peer->setProperty("buffer", buffer);
}
