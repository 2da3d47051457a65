#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>

class Defaults;

// Runs build/bin/tavelko-service on a free loopback port with a temporary data folder for the
// life of the object, and drives its admin switches. Main thread: the helpers block, spinning a
// local event loop until the service answers (10 s at most).
//
//     ReferenceService service;
//     QVERIFY2(service.isRunning(), qPrintable(service.error()));
//     DefaultsScope defaults;
//     service.use(*defaults);                 // Config::server() now points here
//     const QString token = service.token();       // a device of the built-in account
//     service.fault({{"path", "/api/jobs"}, {"status", 500}, {"detail", "Busy"}});
class ReferenceService final {
  public:
    struct Options {
        // Seconds from an upload until its job is done (or failed); 0: at once.
        double jobSeconds = 0;
        // Served at /download/: linux.json and the files beside it. Empty: nothing.
        QString releaseDir;
    };

    // The built-in account, the one the linking page and token() without an e-mail use.
    static constexpr const char* builtInEmail = "you@tavelko.test";

    ReferenceService() : ReferenceService(Options{}) {}
    explicit ReferenceService(const Options& options);
    ~ReferenceService();
    ReferenceService(const ReferenceService&) = delete;
    ReferenceService& operator=(const ReferenceService&) = delete;

    bool isRunning() const { return m_process.state() == QProcess::Running && m_url.isValid(); }
    // Why the service is not running.
    QString error() const { return m_error; }
    // http://127.0.0.1:PORT, without a trailing "/".
    QUrl url() const { return m_url; }
    // Tokens, jobs ("state.json") and uploads ("uploads/").
    QString dataDir() const { return m_data.path(); }

    // Points Config::server() at the service by writing "server" into the store (a test's
    // DefaultsScope store, never the user's).
    void use(Defaults& defaults) const;

    // Stops the service and starts it again on the same data folder and, when it is still free,
    // the same port (url() tells).
    bool restart();

    struct Reply {
        int status = 0; // 0: no HTTP reply (refused, dropped, timed out)
        QByteArray body;
        QJsonObject json() const;
    };
    // One request (path as it goes on the wire, percent-encoded), with "Authorization: Device
    // <token>" when a token is given.
    Reply request(const QByteArray& method, const QString& path, const QByteArray& body = {},
                  const QString& token = {},
                  const QByteArray& contentType = QByteArrayLiteral("application/json"));

    // A one-time code, as the linking page gets it (built-in account).
    QString linkCode();
    // A one-time code for any account, valid for ttlSeconds (0: already expired).
    QString code(const QString& email = QString::fromLatin1(builtInEmail), double ttlSeconds = 600);
    // Claims the code as a device; the token, or empty when the service refused.
    QString claim(const QString& code, const QString& deviceName = QStringLiteral("test"));
    // A fresh device token of the account.
    QString token(const QString& email = QString::fromLatin1(builtInEmail));
    bool setDefaultLanguage(const QString& language,
                            const QString& email = QString::fromLatin1(builtInEmail));

    // What the service received for a job of any account: "name", "language", "started",
    // "tracks", "fields" (any others), "size", "seconds", "channels", "status", "error",
    // "email", "key" (the upload's Idempotency-Key), "repeats" (later uploads with that key,
    // answered with this job). Empty when there is no such job.
    QJsonObject received(const QString& jobId);
    // The linked devices: [{"email", "name", "created_ms"}].
    QJsonArray devices();

    // Switches a fault on: {"path", "method"?, "status"?, "detail"? | "body"?, "count"?,
    // "delay_ms"?, "drop"?}. "path" is exact, or a prefix when it ends with "*"; "count" (default
    // 1) is the number of requests it applies to, negative for all until cleared. "detail" is
    // sent as {"detail": value}, "body" as it is. "drop" closes the connection without an
    // answer (an upload after about half of its body); Qt's network stack resends a request
    // whose connection closed up to twice, so a drop a client must see needs "count" >= 3.
    // With "after_store" (an upload only) the delay, drop or status come once the upload has
    // made its job (or was found to repeat one), in place of the answer: a late or lost reply.
    bool fault(const QJsonObject& fault);
    bool clearFaults();

  private:
    bool start(int port);
    void stop();

    Options m_options;
    QTemporaryDir m_data;
    QProcess m_process;
    QUrl m_url;
    QString m_error;
    QNetworkAccessManager m_network;
};
