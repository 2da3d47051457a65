/*
 * Runs the service as a child process and talks to it over HTTP. start() launches it and takes the
 * address from the first line it prints; request() builds its URLs on that address. The account,
 * device, job and fault helpers are thin wrappers that post JSON through request() and reduce the
 * reply to one value, so a request that fails shows up as an empty value or false. The temporary
 * folder outlives a restart, which is how the service finds its earlier data again.
 */
#include "support/ReferenceService.h"

#include "platform/Defaults.h"
#include "support/Fakes.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace {
constexpr int startTimeoutMs = 10'000;
constexpr int requestTimeoutMs = 10'000;
} // namespace

ReferenceService::ReferenceService(const Options& options) : m_options(options) {
    // Without a folder the child is never started, so isRunning() stays false and error() tells
    // why.
    if (!m_data.isValid()) {
        m_error = QStringLiteral("no temporary folder: ") + m_data.errorString();
        return;
    }
    start(0);
}

ReferenceService::~ReferenceService() {
    stop();
}

// Clears the old address and error first, so after a failed start url() is empty and error()
// belongs to this attempt. Port 0 asks for any free port.
bool ReferenceService::start(int port) {
    m_url = QUrl();
    m_error.clear();
    QStringList args{QStringLiteral("--port"),        QString::number(port),
                     QStringLiteral("--data"),        m_data.path(),
                     QStringLiteral("--job-seconds"), QString::number(m_options.jobSeconds)};
    if (!m_options.releaseDir.isEmpty())
        args << QStringLiteral("--release") << m_options.releaseDir;
    m_process.setProgram(binPath("tavelko-service"));
    m_process.setArguments(args);
    // Only standard error is passed through to the test's own output; standard output stays a
    // pipe, since the address is read from it below.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start();
    if (!m_process.waitForStarted(startTimeoutMs)) {
        m_error = m_process.program() + QStringLiteral(": ") + m_process.errorString();
        return false;
    }
    // A fresh limit, apart from the one for launching. The loop is needed because
    // waitForReadyRead() can return with only part of a line.
    const QDeadlineTimer deadline(startTimeoutMs);
    QByteArray line;
    while (!m_process.canReadLine()) {
        if (m_process.state() != QProcess::Running || deadline.hasExpired() ||
            !m_process.waitForReadyRead(int(deadline.remainingTime()))) {
            m_error = QStringLiteral("tavelko-service did not start: ") + m_process.errorString();
            stop();
            return false;
        }
    }
    line = m_process.readLine().trimmed();
    static const QByteArray prefix("listening on ");
    const QUrl url(QString::fromLatin1(line.mid(prefix.size())));
    if (!line.startsWith(prefix) || !url.isValid() || url.port() <= 0) {
        m_error = QStringLiteral("unexpected first line: ") + QString::fromUtf8(line);
        stop();
        return false;
    }
    // Set only after the line has passed the checks, so isRunning() is not true while the service
    // is still starting.
    m_url = url;
    return true;
}

// Asks the process to end, then kills it after 5 s. Waiting for the exit matters to restart(), as
// a QProcess can't be started again while it runs.
void ReferenceService::stop() {
    if (m_process.state() == QProcess::NotRunning) return;
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool ReferenceService::restart() {
    // Read before start() clears the URL. After a failed start it is -1, and restart() goes
    // straight to a free port.
    const int port = m_url.port();
    stop();
    // Another process may have taken the port in between; then any free one will do.
    return (port > 0 && start(port)) || start(0);
}

void ReferenceService::use(Defaults& defaults) const {
    defaults.setValue(QStringLiteral("server"), m_url.toString());
    // Programs the test starts read the file itself.
    defaults.sync();
}

// A body that is not a JSON object gives an empty object, so the helpers' value() chains end in
// empty strings or arrays.
QJsonObject ReferenceService::Reply::json() const {
    return QJsonDocument::fromJson(body).object();
}

ReferenceService::Reply ReferenceService::request(const QByteArray& method, const QString& path,
                                                  const QByteArray& body, const QString& token,
                                                  const QByteArray& contentType) {
    QUrl url = m_url;
    url.setPath(path, QUrl::TolerantMode);
    QNetworkRequest req(url);
    // Aborts a stalled transfer, which also emits finished; without it the loop below could wait
    // forever.
    req.setTransferTimeout(requestTimeoutMs);
    if (!token.isEmpty()) req.setRawHeader("Authorization", "Device " + token.toUtf8());
    if (!body.isEmpty() || method == "POST") req.setRawHeader("Content-Type", contentType);
    QNetworkReply* reply = m_network.sendCustomRequest(req, method, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A reply that has already finished won't emit the signal again, and the loop would never
    // quit.
    if (!reply->isFinished()) loop.exec();
    Reply out;
    // Without an HTTP answer the attribute is an invalid QVariant, which toInt() turns into 0.
    out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    out.body = reply->readAll();
    reply->deleteLater();
    return out;
}

QString ReferenceService::linkCode() {
    return request("POST", QStringLiteral("/api/devices/code"), "{}")
        .json()
        .value("code")
        .toString();
}

QString ReferenceService::code(const QString& email, double ttlSeconds) {
    const QJsonObject body{{"email", email}, {"ttl_seconds", ttlSeconds}};
    return request("POST", QStringLiteral("/admin/code"), QJsonDocument(body).toJson())
        .json()
        .value("code")
        .toString();
}

QString ReferenceService::claim(const QString& code, const QString& deviceName) {
    const QJsonObject body{{"code", code}, {"name", deviceName}};
    return request("POST", QStringLiteral("/api/devices/claim"), QJsonDocument(body).toJson())
        .json()
        .value("token")
        .toString();
}

// Two requests: one makes a code for the account, the other claims it under the default device
// name.
QString ReferenceService::token(const QString& email) {
    return claim(code(email));
}

bool ReferenceService::setDefaultLanguage(const QString& language, const QString& email) {
    const QJsonObject body{{"email", email}, {"default_language", language}};
    return request("POST", QStringLiteral("/admin/account"), QJsonDocument(body).toJson()).status ==
           204;
}

QJsonObject ReferenceService::received(const QString& jobId) {
    const Reply reply = request("POST", QStringLiteral("/admin/job"),
                                QJsonDocument(QJsonObject{{"id", jobId}}).toJson());
    // The status is checked so that the JSON body of an error is not taken for a job.
    return reply.status == 200 ? reply.json() : QJsonObject();
}

QJsonArray ReferenceService::devices() {
    return request("POST", QStringLiteral("/admin/devices"), "{}")
        .json()
        .value("devices")
        .toArray();
}

bool ReferenceService::fault(const QJsonObject& fault) {
    return request("POST", QStringLiteral("/admin/fault"), QJsonDocument(fault).toJson()).status ==
           204;
}

bool ReferenceService::clearFaults() {
    return request("POST", QStringLiteral("/admin/faults/clear"), "{}").status == 204;
}
