// tavelko-service: a small stand-in for the Tavelko web service on loopback, for tests and for
// trying the application on one machine. Device linking with one-time codes, settings, uploads
// and jobs that finish a few seconds after the upload, the web pages the application opens, the
// update manifest and its downloads, and fault switches for tests.
//
// Threading: cpp-httplib answers each connection on a worker thread; Store and Faults are
// thread-safe, everything else here is read-only after start-up.
#include "Faults.h"
#include "Probe.h"
#include "Store.h"
#include "WebPage.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <utility>

extern "C" {
#include <libavutil/log.h>
}

namespace {

constexpr size_t maxSmallBody = 64 * 1024;     // every request except the upload
constexpr size_t maxUpload = size_t(16) << 30; // 16 GiB
constexpr qsizetype maxFieldBytes = 64 * 1024;
constexpr int maxFields = 64;

struct Options {
    int port = 0;
    QString dataDir;
    double jobSeconds = 5;
    QString releaseDir;
};

using httplib::ContentReader;
using httplib::Request;
using httplib::Response;

QString qs(const std::string& s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

void sendJson(Response& res, int status, const QJsonObject& body) {
    res.status = status;
    res.set_content(QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(),
                    "application/json");
}

void sendDetail(Response& res, int status, const QString& detail) {
    sendJson(res, status, {{"detail", detail}});
}

std::optional<QJsonObject> jsonBody(const Request& req) {
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(req.body));
    if (!doc.isObject()) return std::nullopt;
    return doc.object();
}

// The server side of the request's connection, found by its two ports; -1 when it is gone.
int socketOf(const Request& req) {
    for (int fd = 0; fd < 65536; ++fd) {
        sockaddr_in peer{}, local{};
        socklen_t len = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
            if (errno == EBADF && fd > 1024) break;
            continue;
        }
        if (peer.sin_family != AF_INET || ntohs(peer.sin_port) != req.remote_port) continue;
        len = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
            ntohs(local.sin_port) == req.local_port)
            return fd;
    }
    return -1;
}

// Set while this worker thread answers a request without reading its body.
thread_local bool answeredBeforeBody = false;
// Whether the request this worker thread answers was counted in Service::answering().
thread_local bool answeringHere = false;

// After an answer given before the body was read: ends the sending side, then reads and drops
// what the client still sends, for up to a second. Closing a connection with unread data resets
// it, and the reset can destroy the answer before the client has read it.
void lingerAfterEarlyAnswer(const Request& req) {
    const int fd = socketOf(req);
    if (fd < 0) return;
    ::shutdown(fd, SHUT_WR);
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + seconds(1);
    char buffer[16384];
    for (;;) {
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, int(left)) <= 0 || ::recv(fd, buffer, sizeof buffer, 0) <= 0)
            return;
    }
}

void dropConnection(const Request& req) {
    if (const int fd = socketOf(req); fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// Reads and discards the body, so that an early answer still reaches the client intact.
void drain(const Request& req, const ContentReader& reader) {
    const auto sink = [](const char*, size_t) { return true; };
    if (req.is_multipart_form_data())
        reader([](const httplib::MultipartFormData&) { return true; }, sink);
    else
        reader(sink);
}

// Reads about half of the body, then closes the connection under the client.
void dropMidway(const Request& req, const ContentReader& reader) {
    const size_t length = req.get_header_value<uint64_t>("Content-Length");
    const size_t stopAt = std::min<size_t>(length / 2, 8 << 20);
    size_t seen = 0;
    const auto sink = [&](const char*, size_t n) { return (seen += n) < stopAt; };
    if (stopAt > 0) {
        if (req.is_multipart_form_data())
            reader([](const httplib::MultipartFormData&) { return true; }, sink);
        else
            reader(sink);
    }
    dropConnection(req);
}

void sendFault(Response& res, const Faults::Fault& fault) {
    res.status = fault.status;
    if (fault.trickleMs > 0 && !fault.body.isEmpty()) {
        // A server that answers but never finishes: every byte restarts a client's idle timer.
        res.set_content_provider(size_t(fault.body.size()), "application/json",
                                 [body = fault.body, ms = fault.trickleMs](
                                     size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset > 0)
                                         std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                                     return sink.write(body.constData() + offset, 1);
                                 });
    } else if (!fault.body.isEmpty())
        res.set_content(fault.body.toStdString(), "application/json");
    if (!fault.location.isEmpty()) res.set_header("Location", fault.location.toStdString());
}

class Service final {
  public:
    explicit Service(Options options) : m_options(std::move(options)), m_store(m_options.dataDir) {}

    bool start(QString* error) { return m_store.load(error); }

    // Requests between their routing and the end of their answer.
    int answering() const { return m_answering.load(); }

    void route(httplib::Server& svr) {
        svr.set_payload_max_length(maxUpload);
        // The library writes an answer's head and body separately; with Nagle's algorithm the
        // body then waits for the client's delayed acknowledgement of the head (40 ms on Linux).
        svr.set_tcp_nodelay(true);
        // The library logs a request once its answer is written, on the worker thread that
        // answered it. A request is counted from its routing until then; answers to requests
        // refused before routing (a malformed request line) are logged too, uncounted.
        svr.set_logger([this](const Request& req, const Response&) {
            if (std::exchange(answeredBeforeBody, false)) lingerAfterEarlyAnswer(req);
            if (std::exchange(answeringHere, false)) --m_answering;
        });
        // Only the upload streams; every other body is bounded before it is read.
        svr.set_pre_routing_handler([this](const Request& req, Response& res) {
            answeringHere = true;
            ++m_answering;
            if (req.method == "POST" && req.path == "/api/jobs")
                return httplib::Server::HandlerResponse::Unhandled;
            if (req.has_header("Transfer-Encoding")) {
                res.set_header("Connection", "close");
                answeredBeforeBody = true;
                sendDetail(res, 411, QStringLiteral("Send a Content-Length."));
                return httplib::Server::HandlerResponse::Handled;
            }
            if (req.get_header_value<uint64_t>("Content-Length") > maxSmallBody) {
                res.set_header("Connection", "close");
                answeredBeforeBody = true;
                sendDetail(res, 413, QStringLiteral("The request is too large."));
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });

        svr.Get("/", guarded([](const Request&, Response& res) {
                    res.set_header("Content-Security-Policy",
                                   "default-src 'none'; script-src 'unsafe-inline'; "
                                   "style-src 'unsafe-inline'; connect-src 'self'");
                    res.set_header("X-Content-Type-Options", "nosniff");
                    res.set_content(webPage, "text/html; charset=utf-8");
                }));

        svr.Post("/api/devices/code", guarded([this](const Request&, Response& res) {
                     sendJson(res, 200, {{"code", m_store.issueCode(Store::builtInEmail)}});
                 }));
        svr.Post("/api/devices/claim",
                 guarded([this](const Request& req, Response& res) { claim(req, res); }));
        svr.Delete("/api/devices/self", guarded([this](const Request& req, Response& res) {
                       const QString token = bearer(req);
                       if (token.isEmpty() || !m_store.revoke(token)) return unauthorized(res);
                       res.status = 204;
                   }));
        svr.Get("/api/settings", guarded([this](const Request& req, Response& res) {
                    const auto email = authorize(req);
                    if (!email) return unauthorized(res);
                    sendJson(res, 200, {{"default_language", m_store.defaultLanguage(*email)}});
                }));
        svr.Post("/api/jobs", [this](const Request& req, Response& res, const ContentReader& r) {
            upload(req, res, r);
        });
        svr.Get(R"(/api/jobs/([^/]+))", guarded([this](const Request& req, Response& res) {
                    const auto email = authorize(req);
                    if (!email) return unauthorized(res);
                    const auto job = m_store.job(qs(req.matches[1]), *email);
                    if (!job)
                        return sendDetail(res, 404, QStringLiteral("There is no such recording."));
                    sendJson(res, 200, jobReply(*job));
                }));

        // The web pages act for the built-in account; the service only listens on loopback.
        svr.Get("/web/account", guarded([](const Request&, Response& res) {
                    sendJson(res, 200, {{"email", Store::builtInEmail}});
                }));
        svr.Get("/web/jobs", guarded([this](const Request&, Response& res) {
                    QJsonArray jobs;
                    for (const Store::Job& job : m_store.jobs(Store::builtInEmail))
                        jobs.append(jobDetails(job));
                    sendJson(res, 200, {{"jobs", jobs}});
                }));
        svr.Get(R"(/web/jobs/([^/]+))", guarded([this](const Request& req, Response& res) {
                    const auto job = m_store.job(qs(req.matches[1]), Store::builtInEmail);
                    if (!job)
                        return sendDetail(res, 404, QStringLiteral("There is no such recording."));
                    sendJson(res, 200, jobDetails(*job));
                }));

        svr.Get(R"(/download/(.+))", guarded([this](const Request& req, Response& res) {
                    download(qs(req.matches[1]), res);
                }));

        svr.Post("/admin/fault", admin([this](const QJsonObject& body, Response& res) {
                     QString error;
                     const auto fault = Faults::parse(body, &error);
                     if (!fault) return sendDetail(res, 400, error);
                     m_faults.add(*fault);
                     res.status = 204;
                 }));
        svr.Post("/admin/faults/clear", admin([this](const QJsonObject&, Response& res) {
                     m_faults.clear();
                     res.status = 204;
                 }));
        svr.Post(
            "/admin/code", admin([this](const QJsonObject& body, Response& res) {
                const QString email = body.value("email").toString(Store::builtInEmail);
                const double lifetime =
                    body.value("ttl_seconds").toDouble(Store::codeLifetimeMs / 1000.0);
                sendJson(res, 200, {{"code", m_store.issueCode(email, qint64(lifetime * 1000))}});
            }));
        svr.Post("/admin/job", admin([this](const QJsonObject& body, Response& res) {
                     const auto job = m_store.anyJob(body.value("id").toString());
                     if (!job)
                         return sendDetail(res, 404, QStringLiteral("There is no such recording."));
                     QJsonObject details = jobDetails(*job);
                     details.insert("email", job->email);
                     sendJson(res, 200, details);
                 }));
        svr.Post("/admin/devices", admin([this](const QJsonObject&, Response& res) {
                     sendJson(res, 200, {{"devices", m_store.devices()}});
                 }));
        svr.Post("/admin/account", admin([this](const QJsonObject& body, Response& res) {
                     const QString email = body.value("email").toString(Store::builtInEmail);
                     const QJsonValue language = body.value("default_language");
                     if (!language.isString())
                         return sendDetail(res, 400,
                                           QStringLiteral("\"default_language\" is required"));
                     m_store.setDefaultLanguage(email, language.toString());
                     res.status = 204;
                 }));
    }

  private:
    template <typename Handler> httplib::Server::Handler guarded(Handler handler) {
        return [this, handler](const Request& req, Response& res) {
            if (const auto fault = m_faults.take(qs(req.method), qs(req.path))) {
                if (fault->delayMs > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
                if (fault->drop) return dropConnection(req);
                if (fault->status != 0) return sendFault(res, *fault);
            }
            handler(req, res);
        };
    }

    // Admin switches take JSON only: a browser cannot send that to another origin without a
    // preflight, which is never granted, so web pages cannot flip them.
    template <typename Handler> httplib::Server::Handler admin(Handler handler) {
        return [handler](const Request& req, Response& res) {
            if (req.remote_addr != "127.0.0.1" && req.remote_addr != "::1")
                return sendDetail(res, 403, QStringLiteral("Loopback only."));
            if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0)
                return sendDetail(res, 415, QStringLiteral("Send JSON."));
            const auto body = jsonBody(req);
            if (!body)
                return sendDetail(res, 400, QStringLiteral("The body is not a JSON object."));
            handler(*body, res);
        };
    }

    static QString bearer(const Request& req) {
        const std::string header = req.get_header_value("Authorization");
        static const std::string prefix = "Device ";
        if (header.size() <= prefix.size() || header.compare(0, prefix.size(), prefix) != 0)
            return {};
        return qs(header.substr(prefix.size()));
    }

    std::optional<QString> authorize(const Request& req) const {
        const QString token = bearer(req);
        if (token.isEmpty()) return std::nullopt;
        return m_store.account(token);
    }

    static void unauthorized(Response& res) {
        sendDetail(res, 401, QStringLiteral("This device is not signed in. Sign in again."));
    }

    void claim(const Request& req, Response& res) {
        const auto body = jsonBody(req);
        if (!body || !body->value("code").isString())
            return sendDetail(res, 400, QStringLiteral("Send the sign-in code."));
        const auto claimed =
            m_store.claim(body->value("code").toString(), body->value("name").toString());
        if (!claimed)
            return sendDetail(res, 400,
                              QStringLiteral("This sign-in link has expired or was already "
                                             "used. Start again from Tavelko."));
        sendJson(res, 200, {{"token", claimed->token}, {"email", claimed->email}});
    }

    struct Receiving {
        QString id = Store::newJobId();
        std::FILE* out = nullptr;
        bool haveFile = false;
        bool inFile = false;
        QString partName;
        QByteArray text;
        QList<QPair<QString, QByteArray>> fields;
        qint64 size = 0;
        int failStatus = 0;
        QString failure;

        void endTextPart() {
            if (!inFile && !partName.isNull() && !failStatus) fields.append({partName, text});
            partName = QString();
            text.clear();
        }
        // Remembers the first failure; the rest of the form is then read and dropped.
        bool fail(int status, const QString& why) {
            failStatus = status;
            failure = why;
            if (out) {
                std::fclose(out);
                out = nullptr;
            }
            inFile = false;
            return true;
        }
        ~Receiving() {
            if (out) std::fclose(out);
        }
    };

    void upload(const Request& req, Response& res, const ContentReader& reader) {
        const auto fault = m_faults.take(QStringLiteral("POST"), QStringLiteral("/api/jobs"));
        if (fault && !fault->afterStore) {
            if (fault->delayMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
            if (fault->drop) return dropMidway(req, reader);
            if (fault->status != 0) {
                drain(req, reader);
                return sendFault(res, *fault);
            }
        }
        const auto email = authorize(req);
        if (!email) {
            drain(req, reader);
            return unauthorized(res);
        }
        if (!req.is_multipart_form_data()) {
            drain(req, reader);
            return sendDetail(res, 400, QStringLiteral("Send the recording as a multipart form."));
        }
        // A repeated upload (a retry after a lost answer, a second process) gets the job the
        // first one made. One still arriving when this one ends is settled by Store::addJob.
        const QString key = qs(req.get_header_value("Idempotency-Key"));
        if (req.has_header("Idempotency-Key") && !validKey(key)) {
            drain(req, reader);
            return sendDetail(res, 400, QStringLiteral("The Idempotency-Key is not valid."));
        }
        if (const auto first = m_store.repeatOf(*email, key)) {
            drain(req, reader);
            return answerStored(req, res, fault, 200, first->id);
        }

        // A refused form is still read to its end (and dropped), so that the answer reaches
        // the client and the connection stays in step.
        Receiving in;
        const QString partial = m_store.partialPath(in.id);
        const bool complete = reader(
            [&](const httplib::MultipartFormData& part) {
                in.endTextPart();
                in.inFile = false;
                if (in.failStatus) return true;
                if (part.name == "file") {
                    if (in.haveFile)
                        return in.fail(400, QStringLiteral("The form has more than one file."));
                    in.out = std::fopen(QFile::encodeName(partial).constData(), "wbx");
                    if (!in.out)
                        return in.fail(500, QStringLiteral("The recording could not be stored."));
                    std::setvbuf(in.out, nullptr, _IOFBF, 1 << 20);
                    in.haveFile = in.inFile = true;
                    return true;
                }
                if (in.fields.size() >= maxFields)
                    return in.fail(400, QStringLiteral("The form has too many fields."));
                in.partName = qs(part.name);
                return true;
            },
            [&](const char* data, size_t n) {
                if (in.failStatus) return true;
                if (in.inFile) {
                    in.size += qint64(n);
                    return std::fwrite(data, 1, n, in.out) == n ||
                           in.fail(500, QStringLiteral("The recording could not be stored."));
                }
                if (in.text.size() + qsizetype(n) > maxFieldBytes)
                    return in.fail(413, QStringLiteral("A form field is too long."));
                in.text.append(data, qsizetype(n));
                return true;
            });
        in.endTextPart();
        bool stored = false;
        if (in.out) {
            stored = std::fclose(in.out) == 0;
            in.out = nullptr;
        }
        if (!complete || in.failStatus || !in.haveFile || !stored) {
            QFile::remove(partial);
            if (in.failStatus) return sendDetail(res, in.failStatus, in.failure);
            if (!complete) {
                res.set_header("Connection", "close");
                return sendDetail(res, 400, QStringLiteral("The form could not be read."));
            }
            if (!in.haveFile)
                return sendDetail(res, 400, QStringLiteral("The form has no \"file\" part."));
            return sendDetail(res, 500, QStringLiteral("The recording could not be stored."));
        }
        const QString path = m_store.uploadPath(in.id);
        if (!QFile::rename(partial, path)) {
            QFile::remove(partial);
            return sendDetail(res, 500, QStringLiteral("The recording could not be stored."));
        }

        Store::Job job;
        job.id = in.id;
        job.email = *email;
        for (const auto& [key, value] : in.fields) {
            const QString text = QString::fromUtf8(value);
            if (key == u"name")
                job.name = text;
            else if (key == u"language")
                job.language = text;
            else if (key == u"started")
                job.started = text;
            else if (key == u"tracks")
                job.tracks = text;
            else
                job.fields.insert(key, text);
        }
        job.size = in.size;
        const Probe probe = probeAudio(path);
        job.seconds = probe.seconds;
        job.channels = probe.channels;
        job.probeError = probe.error;
        job.receivedMs = nowMs();
        job.key = key;
        const Store::Job kept = m_store.addJob(job);
        if (kept.id != job.id) QFile::remove(path);
        answerStored(req, res, fault, kept.id == job.id ? 201 : 200, kept.id);
    }

    // The answer to an upload that has a job: late, lost or replaced when a fault says so.
    static void answerStored(const Request& req, Response& res,
                             const std::optional<Faults::Fault>& fault, int status,
                             const QString& id) {
        if (fault && fault->afterStore) {
            if (fault->delayMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
            if (fault->drop) return dropConnection(req);
            if (fault->status != 0) return sendFault(res, *fault);
        }
        sendJson(res, status, {{"id", id}});
    }

    // Printable ASCII without spaces, at most 200 characters.
    static bool validKey(const QString& key) {
        if (key.isEmpty() || key.size() > 200) return false;
        for (const QChar c : key)
            if (c.unicode() <= 0x20 || c.unicode() >= 0x7f) return false;
        return true;
    }

    QString status(const Store::Job& job) const {
        if (nowMs() < job.receivedMs + qint64(m_options.jobSeconds * 1000))
            return QStringLiteral("processing");
        return job.probeError.isEmpty() ? QStringLiteral("done") : QStringLiteral("error");
    }

    QJsonObject jobReply(const Store::Job& job) const {
        const QString state = status(job);
        QJsonObject reply{{"id", job.id}, {"status", state}, {"name", job.name}};
        if (state == u"done")
            reply.insert("summary", QJsonObject{{"title", job.name}});
        else if (state == u"error")
            reply.insert("error", job.probeError);
        return reply;
    }

    // What the pages show of a job: the stored form without the owner, with its status.
    QJsonObject jobDetails(const Store::Job& job) const {
        QJsonObject details = job.toJson();
        details.remove("email");
        details.remove("probe_error");
        details.insert("status", status(job));
        details.insert("error", job.probeError);
        return details;
    }

    // Release files, and an apt repository's nested folders beside them, are looked up one
    // path segment at a time among the names each folder lists, so the request's text never
    // becomes part of a path: "..", "." and links are never listed and never match.
    void download(const QString& name, Response& res) const {
        QString path;
        if (!m_options.releaseDir.isEmpty()) {
            QDir dir(m_options.releaseDir);
            const QStringList segments = name.split(u'/');
            for (qsizetype i = 0; i < segments.size(); ++i) {
                const bool last = i == segments.size() - 1;
                const QStringList entries = dir.entryList(
                    (last ? QDir::Files : QDir::Dirs | QDir::NoDotAndDotDot) | QDir::NoSymLinks);
                if (!entries.contains(segments[i])) break;
                if (last)
                    path = dir.filePath(segments[i]);
                else
                    dir.setPath(dir.filePath(segments[i]));
            }
        }
        auto file = std::make_shared<QFile>(path);
        if (path.isEmpty() || !file->open(QIODevice::ReadOnly))
            return sendDetail(res, 404, QStringLiteral("No such download."));
        res.set_header("Cache-Control", "no-store");
        const char* type =
            name.endsWith(QLatin1String(".json")) ? "application/json" : "application/octet-stream";
        res.set_content_provider(
            size_t(file->size()), type,
            [file](size_t offset, size_t length, httplib::DataSink& sink) {
                if (!file->seek(qint64(offset))) return false;
                const QByteArray chunk = file->read(qint64(std::min<size_t>(length, 1 << 20)));
                return !chunk.isEmpty() && sink.write(chunk.constData(), size_t(chunk.size()));
            });
    }

    const Options m_options;
    Store m_store;
    Faults m_faults;
    std::atomic<int> m_answering{0};
};

[[noreturn]] void usage(int status) {
    std::fprintf(
        status ? stderr : stdout,
        "usage: tavelko-service [--port N] [--data DIR] [--job-seconds S] "
        "[--release DIR]\n"
        "  --port N         port on 127.0.0.1 (0 or none: a free one)\n"
        "  --data DIR       where tokens, jobs and uploads are kept\n"
        "                   (default $XDG_DATA_HOME/tavelko-service)\n"
        "  --job-seconds S  how long a job takes after its upload (default 5)\n"
        "  --release DIR    serves DIR/linux.json and the files and folders beside it (an apt\n"
        "                   repository in DIR/apt) at /download/\n");
    std::exit(status);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg == u"--help" || arg == u"-h") usage(0);
        if (i + 1 >= argc) usage(2);
        const QString value = QString::fromLocal8Bit(argv[++i]);
        bool ok = true;
        if (arg == u"--port") {
            o.port = value.toInt(&ok);
            ok = ok && o.port >= 0 && o.port <= 65535;
        } else if (arg == u"--data") {
            o.dataDir = value;
        } else if (arg == u"--job-seconds") {
            o.jobSeconds = value.toDouble(&ok);
            ok = ok && o.jobSeconds >= 0;
        } else if (arg == u"--release") {
            o.releaseDir = value;
        } else {
            ok = false;
        }
        if (!ok) usage(2);
    }
    if (o.dataDir.isEmpty())
        o.dataDir = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                    QStringLiteral("/tavelko-service");
    o.dataDir = QFileInfo(o.dataDir).absoluteFilePath();
    return o;
}

} // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    av_log_set_level(AV_LOG_QUIET);
    std::signal(SIGPIPE, SIG_IGN);
    // Termination signals are taken by a thread of their own, which stops the server; the
    // workers started later inherit the mask and never see them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    Service service(options);
    QString error;
    if (!service.start(&error)) {
        std::fprintf(stderr, "tavelko-service: %s\n", qPrintable(error));
        return 1;
    }
    httplib::Server svr;
    // The demo runs this beside a real browser: a client that sends half a request (or reads
    // nothing) holds a worker for at most a couple of seconds, and the workers are a fixed,
    // generous number, so a handful of stuck connections never stall the others.
    svr.set_read_timeout(std::chrono::seconds(2));
    svr.set_write_timeout(std::chrono::seconds(5));
    svr.set_keep_alive_timeout(2);
    svr.set_keep_alive_max_count(20);
    svr.new_task_queue = [] { return new httplib::ThreadPool(64); };
    service.route(svr);
    const int port = options.port == 0
                         ? svr.bind_to_any_port("127.0.0.1")
                         : (svr.bind_to_port("127.0.0.1", options.port) ? options.port : -1);
    if (port <= 0) {
        std::fprintf(stderr, "tavelko-service: can't listen on 127.0.0.1:%d\n", options.port);
        return 1;
    }
    std::thread([&svr, &service, stopSignals] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        // stop() does nothing until the server runs: a signal right after start-up waits for it.
        while (!svr.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        svr.stop();
        // The library's listen returns only when every worker has ended, and a worker holding
        // an idle keep-alive connection notices the stop only when the client closes it or it
        // times out (5 s). So the process ends here once the answers being written are done;
        // the store has put every change on disk before its answer went out.
        while (service.answering() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::fflush(nullptr);
        std::_Exit(0);
    }).detach();
    std::printf("listening on http://127.0.0.1:%d\n", port);
    std::fflush(stdout);
    return svr.listen_after_bind() ? 0 : 1;
}
