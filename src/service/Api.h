#pragma once

#include "common/Error.h"
#include "platform/Paths.h"

#include <QByteArray>
#include <QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

// A failed exchange with the service. status is the HTTP status of an error reply, or 0 when
// the failure is not an HTTP one (a transport failure, a reply without an expected member).
// 401 means the device token is no longer accepted; 404 on a job means it no longer exists.
class APIError final : public UserError {
  public:
    APIError(int status, QString message) : UserError(std::move(message)), m_status(status) {}
    int status() const noexcept { return m_status; }

  private:
    int m_status = 0;
};

// The application's only client of its web service. Keeps no state between calls; every
// request goes to Config::server() through network().
//
// Threading: call from a thread with a running event loop (in the application, the main
// thread). The operations are coroutines that suspend while Qt's network thread does the
// transfer; the upload form is written on a pool thread. Everything that fails throws a
// UserError whose message is the text to show: APIError for error replies and transport
// failures, plain UserError for file errors.
namespace API {

// Further form fields of an upload, written in this order after "name" and "language".
using Fields = QList<QPair<QString, QString>>;

// How long an exchange may take and how much the service may answer. Every byte of a reply
// restarts the time without progress, so a server that answers a byte at a time would hold a
// request for ever without the whole-exchange deadlines.
struct Limits {
    int idleMs = 30'000;          // a call, without progress
    int callMs = 90'000;          // a whole call, sent and answered
    int uploadIdleMs = 600'000;   // an upload, without progress
    int answerMs = 90'000;        // an upload's answer, from its last byte sent
    qint64 answerBytes = 1 << 20; // any answer's body
    int lookupMs = 15'000;        // a whole lookup (a call whose failure has a fallback)
};
// The limits in force; tests set shorter ones for the life of a scope guard.
const Limits& limits();
class LimitsScope final {
  public:
    explicit LimitsScope(Limits limits);
    ~LimitsScope();
    LimitsScope(const LimitsScope&) = delete;
    LimitsScope& operator=(const LimitsScope&) = delete;

  private:
    Limits m_previous;
};

// The body of a reply, collected as it arrives and held to a bound: an answer that declares, or
// reaches, more than `most` bytes aborts the reply and is dropped. The reply reads no more than
// readAhead bytes ahead of the collector, so not even Qt's network thread holds a larger answer.
// Main thread, like the reply; the connections go with the reply, the state with its last
// holder.
class BoundedBody final {
  public:
    static constexpr qint64 readAhead = 64 * 1024;
    static std::shared_ptr<BoundedBody> collect(QNetworkReply* reply, qint64 most);
    bool tooLarge() const { return m_tooLarge; }
    // Once the reply has finished: the whole body (empty when it was too large).
    QByteArray take(QNetworkReply& reply);

  private:
    void append(QNetworkReply& reply);
    void cut(QNetworkReply& reply);
    QByteArray m_bytes;
    qint64 m_most = 0;
    bool m_tooLarge = false;
};

// path starts with "/" and is appended to the server's path; method is "GET", "POST",
// "DELETE", ...; with a token the request carries "Authorization: Device <token>"; with json the
// body is that object, compact, as "application/json". Limited by limits(): a time-out ends as
// "The server took too long to answer", an answer too large as an error of its own.
QCoro::Task<QJsonObject> call(QString path, QString method, std::optional<QString> token = {},
                              std::optional<QJsonObject> json = {});
// A GET whose answer only refines what the caller does without it (the language an upload
// asks for): like call, but held to lookupMs, so a service answering slowly costs the caller
// seconds, not the minute and a half of a call.
QCoro::Task<QJsonObject> lookup(QString path, QString token);

// Sends the audio file as a multipart form (see the .cpp for the exact layout) to "/api/jobs"
// and gives the id of the job the service created. The form is staged in a temporary file in
// Paths::tempDir() and streamed from there, never held in memory; that file is removed
// whatever happens. limits() apply: without progress, and for the answer once the whole
// recording is sent (an upload of any length is never cut by a deadline). A non-empty key goes
// with the request as "Idempotency-Key": the service answers every upload with the same key
// (of the account) with the job the first one made, so sending a recording again makes no
// second job.
QCoro::Task<QString> upload(QString file, QString name, QString language, QString token,
                            Fields fields = {}, QString key = {});

// Removes the staged forms in Paths::tempDir() that no upload holds any more (left by a crash
// or a quit during an upload). A live form is locked by its upload, in any process. Any thread.
void removeStaleForms();

// The reply of an HTTP exchange: the body as a JSON object (empty when it is not one); a status
// of 400 or more throws APIError with the reply's text "detail" or a generic text.
QJsonObject decode(int status, const QByteArray& body);

// The manager requests go through: one per thread, created on first use (on the main thread
// it belongs to the application object and goes with it).
QNetworkAccessManager& network();

} // namespace API
