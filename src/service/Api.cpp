#include "service/Api.h"

#include "common/Text.h"
#include "platform/Paths.h"
#include "service/Config.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QCoroNetworkReply>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSet>
#include <QThread>
#include <QTimer>
#include <QUuid>
#include <QtConcurrent>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/file.h>
#include <unistd.h>

namespace {

API::Limits currentLimits;
constexpr qint64 copyChunk = 1 << 20;

// The built-in manager of one thread. On the main thread it is a child of the application
// object, so it goes before the application does; elsewhere it is deleted when its thread ends.
struct ThreadManager {
    QPointer<QNetworkAccessManager> manager;
    bool owned = false;
    ~ThreadManager() {
        if (owned) delete manager.data();
    }
};
thread_local ThreadManager threadManager;

struct DeleteLater {
    void operator()(QObject* object) const { object->deleteLater(); }
};
using ReplyHolder = std::unique_ptr<QNetworkReply, DeleteLater>;

const QString formPrefix = QStringLiteral("upload-");

// The forms of uploads still running in this process, removed when the application object
// goes: a quit during an upload never resumes the upload's coroutine.
std::mutex formsMutex;
QSet<QString> liveForms;

void removeLiveForms() {
    std::lock_guard lock(formsMutex);
    for (const QString& path : std::as_const(liveForms))
        QFile::remove(path);
    liveForms.clear();
}

// The staged form of one upload: created empty and locked (flock, so that no other process's
// clean-up takes it for stale) and removed when the upload ends, however it ends.
struct StagedForm {
    QString path;
    int lock = -1;
    explicit StagedForm(QString p) : path(std::move(p)) {
        lock = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                      0600);
        if (lock >= 0) ::flock(lock, LOCK_EX | LOCK_NB);
        std::lock_guard guard(formsMutex);
        static const bool registered = [] {
            if (QCoreApplication::instance()) qAddPostRoutine(removeLiveForms);
            return true;
        }();
        (void)registered;
        liveForms.insert(path);
    }
    ~StagedForm() {
        QFile::remove(path);
        if (lock >= 0) ::close(lock);
        std::lock_guard guard(formsMutex);
        liveForms.remove(path);
    }
    StagedForm(const StagedForm&) = delete;
    StagedForm& operator=(const StagedForm&) = delete;
};

QString newUuid() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

QUrl endpoint(const QString& path) {
    QUrl url = Config::server();
    QString base = url.path(QUrl::FullyDecoded);
    while (base.endsWith(u'/'))
        base.chop(1);
    url.setPath(base + path, QUrl::DecodedMode);
    return url;
}

QNetworkRequest request(const QString& path, int timeoutMs, const std::optional<QString>& token) {
    QNetworkRequest req(endpoint(path));
    req.setTransferTimeout(timeoutMs);
    // Answers are small JSON: uncompressed, which keeps Qt's decompression out of the way. Qt
    // 6.4 crashed in its Brotli decoder while following a redirect with no compressed body at
    // all, and the answer limit then counts the bytes that are read.
    req.setRawHeader("Accept-Encoding", "identity");
    if (token) {
        req.setRawHeader("Authorization", "Device " + token->toUtf8());
        // The token belongs to the service alone: a redirect elsewhere (another scheme, host or
        // port) would carry it, and an upload's recording, to whoever the reply names. Such a
        // reply ends the request with InsecureRedirectError instead.
        req.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::SameOriginRedirectPolicy);
    }
    return req;
}

// Errors below 200 are the connection's (network layer and proxy); the higher ranges are
// QNetworkReply's reading of an HTTP status, which decode() handles from the status itself.
bool isTransportFailure(QNetworkReply::NetworkError error) {
    return error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied;
}

APIError transportError(const QNetworkReply& reply) {
    switch (reply.error()) {
    case QNetworkReply::ConnectionRefusedError:
        return APIError(0, tx("服务器拒绝了连接", "The server refused the connection"));
    case QNetworkReply::RemoteHostClosedError:
        return APIError(0, tx("服务器断开了连接", "The server closed the connection"));
    case QNetworkReply::HostNotFoundError:
        return APIError(0, tx("找不到服务器，请检查网络连接",
                              "Couldn't find the server; check the network connection"));
    case QNetworkReply::TimeoutError:
    // The transfer timeout aborts the reply, which reports itself as cancelled; nothing else
    // here cancels a request.
    case QNetworkReply::OperationCanceledError:
        return APIError(0, tx("服务器太久没有响应", "The server took too long to answer"));
    case QNetworkReply::InsecureRedirectError:
        return APIError(0, tx("服务器把请求转到了别的地址，请求没有发出",
                              "The server sent the request on to another address; it wasn't "
                              "sent there"));
    case QNetworkReply::SslHandshakeFailedError:
        return APIError(
            0, tx("无法和服务器建立安全连接", "Couldn't make a secure connection to the server"));
    // A connection reset (a drop in the middle of a transfer, an unreachable network) ends
    // up here; Qt's own text for it is just "Unknown error".
    case QNetworkReply::UnknownNetworkError:
        return APIError(0, tx("和服务器的连接出错了", "The connection to the server failed"));
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::BackgroundRequestNotAllowedError:
        return APIError(0, tx("没有网络连接", "No network connection"));
    default:
        return APIError(0, reply.errorString());
    }
}

// Holds a reply to the limits: aborted when deadlineMs passes (from now, or from the last byte
// of the request body sent), and when its answer grows past answerBytes (API::BoundedBody). The
// timer is the reply's child and goes with it. Main thread, like the reply.
std::shared_ptr<API::BoundedBody> bound(QNetworkReply* reply, int deadlineMs,
                                        bool fromLastByteSent) {
    auto* deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    deadline->setInterval(deadlineMs);
    QObject::connect(deadline, &QTimer::timeout, reply, &QNetworkReply::abort);
    if (fromLastByteSent)
        QObject::connect(reply, &QNetworkReply::uploadProgress, deadline,
                         [deadline](qint64 sent, qint64 total) {
                             if (total > 0 && sent == total && !deadline->isActive())
                                 deadline->start();
                         });
    else
        deadline->start();
    return API::BoundedBody::collect(reply, currentLimits.answerBytes);
}

QJsonObject finish(QNetworkReply& reply, API::BoundedBody& bounded) {
    const QByteArray body = bounded.take(reply);
    if (bounded.tooLarge())
        throw APIError(0, tx("服务器的回复太大了", "The server's answer was too large"));
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (isTransportFailure(reply.error()) ||
        (!status.isValid() && reply.error() != QNetworkReply::NoError))
        throw transportError(reply);
    return API::decode(status.isValid() ? status.toInt() : 0, body);
}

QByteArray textPart(const QByteArray& boundary, const QString& key, const QString& value) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + key.toUtf8() +
           "\"\r\n\r\n" + value.toUtf8() + "\r\n";
}

// Pool thread: writes head, the audio file in 1 MiB chunks and tail to a new file at path. The
// error text of the first failure, or nothing.
std::optional<QString> writeForm(const QString& path, const QString& audioPath,
                                 const QByteArray& head, const QByteArray& tail) {
    QFile out(path);
    // The staged form already exists, created readable by the user alone (it holds the whole
    // recording) and locked while its upload runs.
    if (!out.open(QIODevice::WriteOnly | QIODevice::ExistingOnly | QIODevice::Truncate))
        return out.errorString();
    if (out.write(head) != head.size()) return out.errorString();
    QFile audio(audioPath);
    if (!audio.open(QIODevice::ReadOnly)) return audio.errorString();
    QByteArray chunk(copyChunk, Qt::Uninitialized);
    for (;;) {
        const qint64 n = audio.read(chunk.data(), chunk.size());
        if (n < 0) return audio.errorString();
        if (n == 0) break;
        if (out.write(chunk.constData(), n) != n) return out.errorString();
    }
    audio.close();
    if (out.write(tail) != tail.size() || !out.flush()) return out.errorString();
    out.close();
    if (out.error() != QFileDevice::NoError) return out.errorString();
    return std::nullopt;
}

} // namespace

namespace API {

std::shared_ptr<BoundedBody> BoundedBody::collect(QNetworkReply* reply, qint64 most) {
    auto state = std::make_shared<BoundedBody>();
    state->m_most = most;
    // Without a limit Qt's network thread reads all the server sends into the reply before the
    // main thread sees any of it: a 64 MB answer was in memory whole before it could be cut.
    reply->setReadBufferSize(readAhead);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, state] {
        const QVariant declared = reply->header(QNetworkRequest::ContentLengthHeader);
        if (declared.isValid() && declared.toLongLong() > state->m_most) state->cut(*reply);
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply,
                     [reply, state] { state->append(*reply); });
    return state;
}

QByteArray BoundedBody::take(QNetworkReply& reply) {
    append(reply);
    return std::exchange(m_bytes, QByteArray());
}

void BoundedBody::append(QNetworkReply& reply) {
    if (m_tooLarge) return;
    m_bytes += reply.read(m_most + 1 - m_bytes.size());
    if (m_bytes.size() > m_most) cut(reply);
}

void BoundedBody::cut(QNetworkReply& reply) {
    m_tooLarge = true;
    m_bytes.clear();
    reply.abort();
}

const Limits& limits() {
    return currentLimits;
}

LimitsScope::LimitsScope(Limits limits) : m_previous(currentLimits) {
    currentLimits = limits;
}

LimitsScope::~LimitsScope() {
    currentLimits = m_previous;
}

QJsonObject decode(int status, const QByteArray& body) {
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    QJsonObject object = doc.isObject() ? doc.object() : QJsonObject();
    if (status >= 400) {
        const QJsonValue detail = object.value(QLatin1String("detail"));
        if (detail.isString()) throw APIError(status, detail.toString());
        const QString n = QString::number(status);
        throw APIError(status, tx(QStringLiteral("服务器出错了（") + n + QStringLiteral("）"),
                                  QStringLiteral("Server error (") + n + u')'));
    }
    return object;
}

namespace {
QCoro::Task<QJsonObject> exchange(QString path, QString method, std::optional<QString> token,
                                  std::optional<QJsonObject> json, int deadlineMs) {
    QNetworkRequest req = request(path, currentLimits.idleMs, token);
    QByteArray body;
    if (json) {
        req.setRawHeader("Content-Type", "application/json");
        body = QJsonDocument(*json).toJson(QJsonDocument::Compact);
    }
    ReplyHolder reply(json ? network().sendCustomRequest(req, method.toLatin1(), body)
                           : network().sendCustomRequest(req, method.toLatin1()));
    const auto bounded = bound(reply.get(), deadlineMs, false);
    co_await reply.get();
    co_return finish(*reply, *bounded);
}
} // namespace

QCoro::Task<QJsonObject> call(QString path, QString method, std::optional<QString> token,
                              std::optional<QJsonObject> json) {
    return exchange(std::move(path), std::move(method), std::move(token), std::move(json),
                    currentLimits.callMs);
}

QCoro::Task<QJsonObject> lookup(QString path, QString token) {
    return exchange(std::move(path), QStringLiteral("GET"), std::move(token), std::nullopt,
                    currentLimits.lookupMs);
}

QCoro::Task<QString> upload(QString file, QString name, QString language, QString token,
                            Fields fields, QString key) {
    const QByteArray boundary = "tavelko-" + newUuid().toLatin1();
    const StagedForm form{Paths::tempDir() + u'/' + formPrefix + newUuid()};

    QByteArray head = textPart(boundary, QStringLiteral("name"), name) +
                      textPart(boundary, QStringLiteral("language"), language);
    for (const auto& [key, value] : fields)
        head += textPart(boundary, key, value);
    head += "--" + boundary +
            "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"recording.m4a\"\r\n"
            "Content-Type: audio/mp4\r\n\r\n";
    const QByteArray tail = "\r\n--" + boundary + "--\r\n";

    // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries twice.
    QFuture<std::optional<QString>> writing =
        QtConcurrent::run(writeForm, form.path, file, head, tail);
    const std::optional<QString> failure = co_await writing;
    if (failure) throw UserError(*failure);

    // The reply owns the file it streams from; both go when the reply does.
    auto* body = new QFile(form.path);
    if (!body->open(QIODevice::ReadOnly)) {
        const QString error = body->errorString();
        delete body;
        throw UserError(error);
    }
    QNetworkRequest req = request(QStringLiteral("/api/jobs"), currentLimits.uploadIdleMs, token);
    req.setRawHeader("Content-Type", "multipart/form-data; boundary=" + boundary);
    req.setHeader(QNetworkRequest::ContentLengthHeader, body->size());
    if (!key.isEmpty()) req.setRawHeader("Idempotency-Key", key.toLatin1());
    ReplyHolder reply(network().post(req, body));
    body->setParent(reply.get());
    const auto bounded = bound(reply.get(), currentLimits.answerMs, true);
    co_await reply.get();

    const QJsonValue id = finish(*reply, *bounded).value(QLatin1String("id"));
    if (!id.isString())
        throw APIError(0, tx("服务器没有返回记录", "The server didn't return a recording"));
    co_return id.toString();
}

void removeStaleForms() {
    const QDir temp(Paths::tempDir());
    const QStringList names =
        temp.entryList({formPrefix + u'*'}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        const QByteArray path = QFile::encodeName(temp.filePath(name));
        const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(path.constData());
        ::close(fd);
    }
}

QNetworkAccessManager& network() {
    if (!threadManager.manager) {
        auto* app = QCoreApplication::instance();
        const bool mainThread = app && app->thread() == QThread::currentThread();
        threadManager.manager = new QNetworkAccessManager(mainThread ? app : nullptr);
        threadManager.owned = !mainThread;
    }
    return *threadManager.manager;
}

} // namespace API
