#include "app/UrlHandoff.h"

#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>
#include <unistd.h>

UrlHandoff::UrlHandoff(QString socketPath, QObject* parent)
    : QObject(parent), m_path(std::move(socketPath)) {}

UrlHandoff::~UrlHandoff() = default;

QString UrlHandoff::defaultSocketPath() {
    QString dir = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
    if (dir.isEmpty() || !QDir(dir).exists())
        dir = QDir::tempPath();
    return dir + QStringLiteral("/tavelko-%1.sock").arg(getuid());
}

QList<QUrl> UrlHandoff::urlsIn(const QStringList& arguments) {
    QList<QUrl> urls;
    for (const QString& arg : arguments) {
        if (arg.startsWith(QStringLiteral("tavelko-helper:"), Qt::CaseInsensitive))
            urls.append(QUrl(arg));
    }
    return urls;
}

bool UrlHandoff::sendToRunning(const QList<QUrl>& urls, int timeoutMs) const {
    QLocalSocket socket;
    socket.connectToServer(m_path);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    QByteArray payload;
    for (const QUrl& url : urls)
        payload += url.toEncoded() + '\n';
    payload += '\n'; // an empty line ends the message
    socket.write(payload);
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    // The running instance answers once it has queued the URLs.
    return socket.waitForReadyRead(timeoutMs) && socket.readAll().startsWith("ok");
}

bool UrlHandoff::listen() {
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_path)) {
        // Nobody answered on it (sendToRunning failed first), so the socket file is stale.
        QLocalServer::removeServer(m_path);
        if (!m_server->listen(m_path))
            return false;
    }
    connect(m_server.get(), &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = m_server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
                if (buffer.size() > 64 * 1024) { // no honest sender needs this much
                    socket->abort();
                    return;
                }
                socket->setProperty("buffer", buffer);
                if (!buffer.endsWith("\n\n") && buffer != "\n")
                    return;
                socket->write("ok\n");
                socket->flush();
                bool any = false;
                for (const QByteArray& line : buffer.split('\n')) {
                    if (line.isEmpty())
                        continue;
                    any = true;
                    if (onUrl)
                        onUrl(QUrl::fromEncoded(line));
                }
                if (!any && onActivate)
                    onActivate();
                socket->setProperty("buffer", QByteArray());
            });
        }
    });
    return true;
}
