/*
 * Drives the API client's calls and uploads over real loopback sockets and checks what is sent,
 * what comes back and what stays on disk. Replies, faults and redirects come from one
 * ReferenceService shared by the whole run; a CaptureServer stands in where the raw request or the
 * bytes of a reply matter. init gives each test run a new DefaultsScope and clears the faults, so
 * a test sets its own fault or "server" value after that and before it calls. CaptureServer lives
 * in the test's own thread and answers only while the event loop turns, as it must inside
 * waitForTask.
 */
#include "platform/Paths.h"
#include "service/Api.h"
#include "service/Config.h"
#include "support/Fakes.h"
#include "support/ReferenceService.h"
#include "support/WaitFor.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>
#include <sys/stat.h>

namespace {

// One HTTP request as it arrived on the wire.
struct Captured {
    QByteArray requestLine;
    QMap<QByteArray, QByteArray> headers; // lower-case names
    // Exactly content-length bytes, raw, so a multipart form can be compared byte for byte.
    QByteArray body;
};

// Accepts connections on loopback, records each complete request and answers it with a fixed
// reply. For checking exactly what the client puts on the wire.
class CaptureServer final : public QObject {
  public:
    // In order of completion: a request is added only once its whole body has arrived.
    QList<Captured> requests;
    // Summed over all connections, status line and headers included. It counts what has left the
    // socket's own buffer for the kernel, so it can run ahead of what the client has read.
    qint64 written = 0; // bytes of replies the client's side of the connection took
    // The length covers the 12 characters of {"id":"j-1"} and the newline. A test that needs
    // another reply must assign it before the client's request completes, as read() sends whatever
    // stands here then.
    QByteArray reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                       "13\r\nConnection: close\r\n\r\n{\"id\":\"j-1\"}\n";

    CaptureServer() {
        // With no port given the system picks a free one, so several servers can run side by side
        // and url() is right only after this line.
        m_server.listen(QHostAddress::LocalHost);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // One signal may stand for several waiting connections, so the queue is emptied each
            // time.
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                socket->setParent(this);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
            }
        });
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }

  private:
    // Runs for each piece that arrives and starts over from the collected bytes: it returns early
    // until the blank line after the headers, and then the full body, is there. A 3.5 MB upload
    // passes through here many times before it is recorded and answered once.
    void read(QTcpSocket* socket) {
        QByteArray& buffer = m_buffers[socket];
        buffer += socket->readAll();
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0) return;
        Captured c;
        // Splitting at the line feed leaves a carriage return on each line, which trimmed() takes
        // off. A repeated header keeps its last value, since insert replaces.
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        c.requestLine = lines.value(0).trimmed();
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            c.headers.insert(lines[i].left(colon).trimmed().toLower(),
                             lines[i].mid(colon + 1).trimmed());
        }
        // A request without the header counts as having no body, so a body sent without a declared
        // length would be missed.
        const qsizetype length = c.headers.value("content-length", "0").toLongLong();
        // The 4 is the blank line's "\r\n\r\n". With headers ending at offset 100 and a length of
        // 20, the request is complete at 124 bytes.
        if (buffer.size() < end + 4 + length) return;
        c.body = buffer.mid(end + 4, length);
        requests.append(c);
        // Ends the life of the entry that buffer refers to; nothing below may use buffer.
        m_buffers.remove(socket);
        connect(socket, &QTcpSocket::bytesWritten, this, [this](qint64 n) { written += n; });
        socket->write(reply);
        // Closes only after the pending reply has been written, so a long reply isn't cut off at
        // this end.
        socket->disconnectFromHost();
    }

    QTcpServer m_server;
    QHash<QTcpSocket*, QByteArray> m_buffers;
};

// The permission bits with set-id and sticky, without the file type. A path that can't be read
// gives -1, which equals no real mode, so a comparison with 0600 fails rather than passes.
int modeOf(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// The staged upload forms now on disk, by file name only. A folder that doesn't exist gives an
// empty list, the same as one with no forms.
QStringList leftoverForms() {
    return QDir(Paths::tempDir()).entryList({QStringLiteral("upload-*")}, QDir::Files);
}

// One text part, from its delimiter to the line break that the next delimiter needs before it.
// Parts can therefore be joined directly: part("b", "language", "zh") starts with --b and ends
// with zh and a line break.
QByteArray part(const QByteArray& boundary, const QByteArray& name, const QByteArray& value) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
           value + "\r\n";
}

} // namespace

class TestApi : public QObject {
    Q_OBJECT

    QTemporaryDir m_cache;
    // Holds the recording that the tests share. Nothing creates gone.m4a in it, which is how the
    // missing audio row gets its missing file.
    QTemporaryDir m_files;
    std::unique_ptr<ReferenceService> m_service;
    // Replaced before each test run, data rows included. Tests write the "server" key through it
    // to send the client to a CaptureServer or a closed port.
    std::unique_ptr<DefaultsScope> m_defaults;
    QString m_token;
    QString m_audio;

    // Uploads the test recording ("/api/jobs") or GETs path: the APIError's text, empty when
    // the exchange succeeds.
    QString failureOf(const QString& path) {
        // Only an APIError becomes text; any other exception leaves the function and fails the
        // calling test. An empty result means success, so a test that expects an error compares
        // with the full message.
        try {
            if (path == u"/api/jobs")
                waitForTask(API::upload(m_audio, QStringLiteral("Weekly"), QStringLiteral("auto"),
                                        m_token));
            else
                waitForTask(API::call(path, QStringLiteral("GET"), m_token));
        } catch (const APIError& e) {
            return e.message();
        }
        return {};
    }

  private slots:
    void initTestCase() {
        // The staged forms land in a folder of this run, never the user's cache.
        qputenv("XDG_CACHE_HOME", m_cache.path().toUtf8());
        // Started once and kept for the whole run; what one test changes in it through faults is
        // undone by clearFaults in init.
        m_service = std::make_unique<ReferenceService>();
        QVERIFY2(m_service->isRunning(), qPrintable(m_service->error()));
        m_token = m_service->token();
        QVERIFY(!m_token.isEmpty());
        // Three and a half chunks of a recognisable pattern, so chunk edges show in the form.
        m_audio = m_files.filePath(QStringLiteral("meeting.m4a"));
        QFile audio(m_audio);
        QVERIFY(audio.open(QIODevice::WriteOnly));
        // 7 MiB halved is 3,670,016 bytes, or 3.5 MiB.
        QByteArray bytes((7 << 20) / 2, Qt::Uninitialized);
        // i * 7 alone repeats every 256 bytes, and a whole chunk in the wrong place would look
        // right. i / 4093 shifts the pattern at steps that don't line up with powers of two: byte
        // 0 is 0, while byte 4096 is 1.
        for (qsizetype i = 0; i < bytes.size(); ++i)
            bytes[i] = char((i * 7 + i / 4093) & 0xff);
        audio.write(bytes);
    }

    // The order matters: the service is attached to the new defaults first, and a test that wants
    // another server overwrites the value afterwards.
    void init() {
        m_defaults = std::make_unique<DefaultsScope>();
        m_service->use(**m_defaults);
        QVERIFY(m_service->clearFaults());
    }

    // Runs after a failed test too, so a pinned language doesn't reach the next one.
    void cleanup() {
        pinLanguage(std::nullopt);
        m_defaults.reset();
    }

    void cleanupTestCase() { m_service.reset(); }

    // The rows fix three rules. A detail that is a string becomes the message as it stands. A
    // list, an object, HTML or no body gives the general text with the status number, in the
    // pinned language. A success whose body isn't a JSON object decodes to an empty object, not to
    // an error.
    void decodesReplies_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<bool>("chinese");
        QTest::addColumn<int>("errorStatus");  // 0: no error expected
        QTest::addColumn<QString>("expected"); // the message, or the reply as compact JSON

        const QString detail = QStringLiteral("{\"detail\":\"会议太长了 / Too long\"}");
        for (int status : {400, 401, 404, 500})
            QTest::addRow("%d with detail", status)
                << status << detail << false << status << QStringLiteral("会议太长了 / Too long");
        const QString list = QStringLiteral("{\"detail\":[{\"loc\":[\"body\"],\"msg\":\"x\"}]}");
        QTest::newRow("422 list detail, English")
            << 422 << list << false << 422 << QStringLiteral("Server error (422)");
        QTest::newRow("422 list detail, Chinese")
            << 422 << list << true << 422 << QStringLiteral("服务器出错了（422）");
        QTest::newRow("500 no body")
            << 500 << QString() << false << 500 << QStringLiteral("Server error (500)");
        QTest::newRow("502 html body") << 502 << QStringLiteral("<html>bad gateway</html>") << false
                                       << 502 << QStringLiteral("Server error (502)");
        QTest::newRow("403 object detail") << 403 << QStringLiteral("{\"detail\":{\"a\":1}}")
                                           << true << 403 << QStringLiteral("服务器出错了（403）");
        QTest::newRow("204 empty") << 204 << QString() << false << 0 << QStringLiteral("{}");
        QTest::newRow("200 array")
            << 200 << QStringLiteral("[1,2]") << false << 0 << QStringLiteral("{}");
        QTest::newRow("200 not JSON")
            << 200 << QStringLiteral("ok") << false << 0 << QStringLiteral("{}");
        QTest::newRow("200 object")
            << 200 << QStringLiteral("{\"default_language\":\"zh\"}") << false << 0
            << QStringLiteral("{\"default_language\":\"zh\"}");
    }
    void decodesReplies() {
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(bool, chinese);
        QFETCH(int, errorStatus);
        QFETCH(QString, expected);
        pinLanguage(chinese);
        QVERIFY(m_service->fault({{"path", "/api/settings"}, {"status", status}, {"body", body}}));
        try {
            const QJsonObject reply = waitForTask(
                API::call(QStringLiteral("/api/settings"), QStringLiteral("GET"), m_token));
            // Reached only when no error was thrown, so a row that expects one fails here: for the
            // 404 row this compares 0 with 404.
            QCOMPARE(0, errorStatus);
            QCOMPARE(QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Compact)),
                     expected);
        } catch (const APIError& e) {
            // A transport failure carries status 0, which would match a success row's errorStatus;
            // the message comparison below then makes the row fail.
            QCOMPARE(e.status(), errorStatus);
            QCOMPARE(e.message(), expected);
        }
    }

    // Marks the lower edge of what counts as an error: 0 and 399 return the object, even one with
    // a detail, while 400 throws in decodesReplies.
    void decodeWithoutHttpStatusReturnsTheObject() {
        QCOMPARE(API::decode(0, "{\"a\":1}").value("a").toInt(), 1);
        QVERIFY(API::decode(399, "{\"detail\":\"x\"}").contains("detail"));
    }

    // What call() puts on the wire: method, path under the server's own path, the token header
    // and the compact JSON body, and nothing of its own besides.
    void callSendsTheRequest_data() {
        QTest::addColumn<QString>("serverSuffix");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QByteArray>("requestLine");
        QTest::newRow("claim") << QString() << "POST" << QString()
                               << QByteArray(R"({"code":"c-1","name":"Büro"})")
                               << QByteArray("POST /api/devices/claim HTTP/1.1");
        // The suffix ends in a slash and the API path begins with one; the expected line shows
        // that they join without doubling it.
        QTest::newRow("settings with token, server with a path")
            << "/base/"
            << "GET"
            << "t0k3n" << QByteArray() << QByteArray("GET /base/api/settings HTTP/1.1");
        QTest::newRow("delete") << QString() << "DELETE"
                                << "t0k3n" << QByteArray()
                                << QByteArray("DELETE /api/devices/self HTTP/1.1");
    }
    void callSendsTheRequest() {
        QFETCH(QString, serverSuffix);
        QFETCH(QString, method);
        QFETCH(QString, token);
        QFETCH(QByteArray, json);
        QFETCH(QByteArray, requestLine);
        CaptureServer capture;
        (*m_defaults)->setValue("server", capture.url() + serverSuffix);
        // Recovers the argument for call() from the expected line: /base/api/settings becomes
        // /api/settings, while /api/devices/claim has no such prefix and stays whole.
        const QString path = QString::fromLatin1(requestLine.split(' ')[1])
                                 .remove(QRegularExpression(QStringLiteral("^/base")));
        std::optional<QJsonObject> body;
        if (!json.isEmpty()) body = QJsonDocument::fromJson(json).object();
        const QJsonObject reply = waitForTask(
            API::call(path, method, token.isEmpty() ? std::nullopt : std::optional(token), body));
        // The fixed reply has to come back decoded, so the exchange is checked in both directions.
        QCOMPARE(reply.value("id").toString(), QStringLiteral("j-1"));
        QCOMPARE(capture.requests.size(), 1);
        const Captured& c = capture.requests[0];
        QCOMPARE(c.requestLine, requestLine);
        // A missing header reads as an empty value here, so the row without a token shows that
        // none was sent.
        QCOMPARE(c.headers.value("authorization"),
                 token.isEmpty() ? QByteArray() : "Device " + token.toUtf8());
        QCOMPARE(c.headers.value("content-type"),
                 json.isEmpty() ? QByteArray() : "application/json");
        QVERIFY(!c.headers.contains("accept"));
        // Compared as objects, so the order of the keys and the way ü is written don't matter.
        if (!json.isEmpty()) QCOMPARE(QJsonDocument::fromJson(c.body).object(), *body);
        QCOMPARE(c.body.isEmpty(), json.isEmpty());
    }

    // The form, byte for byte: text parts in order, then the file under a fixed name and type,
    // then the closing delimiter; a random upper-case boundary.
    void uploadSendsTheForm_data() {
        QTest::addColumn<API::Fields>("fields");
        QTest::addColumn<int>("parts");
        QTest::addColumn<QString>("key");
        // Three parts are name, language and file; each extra field adds one, which makes five in
        // the next row.
        QTest::newRow("no fields") << API::Fields{} << 3 << QString();
        QTest::newRow("started and tracks, with a key")
            << API::Fields{{"started", "1764579600"}, {"tracks", "me_left"}} << 5
            << QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E");
    }
    void uploadSendsTheForm() {
        QFETCH(API::Fields, fields);
        QFETCH(int, parts);
        QFETCH(QString, key);
        CaptureServer capture;
        (*m_defaults)->setValue("server", capture.url());
        const QString name = QStringLiteral("周会 “Weekly” 12/01 09:00");
        const QString id = waitForTask(
            API::upload(m_audio, name, QStringLiteral("zh"), QStringLiteral("t0k3n"), fields, key));
        QCOMPARE(id, QStringLiteral("j-1"));
        QCOMPARE(capture.requests.size(), 1);
        const Captured& c = capture.requests[0];
        QCOMPARE(c.requestLine, QByteArray("POST /api/jobs HTTP/1.1"));
        QCOMPARE(c.headers.value("authorization"), QByteArray("Device t0k3n"));
        QCOMPARE(c.headers.contains("idempotency-key"), !key.isEmpty());
        QCOMPARE(c.headers.value("idempotency-key"), key.toLatin1());
        const QByteArray contentType = c.headers.value("content-type");
        // Anchored at both ends, so a quoted boundary or a further parameter fails the match. The
        // first capture is the boundary, and the expected form is built from it because it can't
        // be known beforehand.
        static const QRegularExpression form(QStringLiteral(
            "^multipart/form-data; boundary=(tavelko-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-"
            "[0-9A-F]{4}-[0-9A-F]{12})$"));
        const auto match = form.match(QString::fromLatin1(contentType));
        QVERIFY2(match.hasMatch(), contentType.constData());
        const QByteArray boundary = match.captured(1).toLatin1();

        QFile audio(m_audio);
        QVERIFY(audio.open(QIODevice::ReadOnly));
        QByteArray expected =
            part(boundary, "name", name.toUtf8()) + part(boundary, "language", "zh");
        // This key is the field's name and hides the idempotency key of the same name inside the
        // loop.
        for (const auto& [key, value] : fields)
            expected += part(boundary, key.toUtf8(), value.toUtf8());
        // The line break before the closing delimiter belongs to the delimiter, not to the
        // recording, so the audio bytes must come out unchanged.
        expected += "--" + boundary +
                    "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"recording.m4a\""
                    "\r\nContent-Type: audio/mp4\r\n\r\n" +
                    audio.readAll() + "\r\n--" + boundary + "--\r\n";
        // The declared length is the whole form's, text parts and delimiters included, not just
        // the recording's.
        QCOMPARE(c.headers.value("content-length").toLongLong(), expected.size());
        // The closing delimiter isn't counted, since two dashes and not a line break follow its
        // boundary.
        QCOMPARE(c.body.count("--" + boundary + "\r\n"), parts);
        QVERIFY(c.body == expected);
        QVERIFY(leftoverForms().isEmpty());
    }

    // The staged form goes whatever the outcome.
    void uploadLeavesNoForm_data() {
        QTest::addColumn<QJsonObject>("fault");
        // message: the error's text, or texts separated by "|" when the network stack may report
        // either
        QTest::addColumn<bool>("missingAudio");
        QTest::addColumn<bool>("badToken");
        QTest::addColumn<int>("errorStatus"); // -1: success
        QTest::addColumn<QString>("message");
        QTest::newRow("accepted") << QJsonObject() << false << false << -1 << QString();
        QTest::newRow("server error")
            << QJsonObject{{"path", "/api/jobs"}, {"status", 500}, {"detail", "Disk full"}} << false
            << false << 500 << QStringLiteral("Disk full");
        QTest::newRow("unauthorised")
            << QJsonObject() << false << true << 401
            << QStringLiteral("This device is not signed in. Sign in again.");
        QTest::newRow("dropped connection")
            << QJsonObject{{"path", "/api/jobs"}, {"drop", true}, {"count", -1}} << false << false
            << 0
            << QStringLiteral(
                   "The server closed the connection|The connection to the server failed");
        // The status and message of this row aren't compared: the failure comes as a UserError,
        // for which the test only asks for some text.
        QTest::newRow("missing audio") << QJsonObject() << true << false << 0 << QString();
    }
    void uploadLeavesNoForm() {
        QFETCH(QJsonObject, fault);
        QFETCH(bool, missingAudio);
        QFETCH(bool, badToken);
        QFETCH(int, errorStatus);
        QFETCH(QString, message);
        if (!fault.isEmpty()) QVERIFY(m_service->fault(fault));
        const QString file = missingAudio ? m_files.filePath(QStringLiteral("gone.m4a")) : m_audio;
        try {
            const QString id =
                waitForTask(API::upload(file, QStringLiteral("Weekly"), QStringLiteral("auto"),
                                        badToken ? QStringLiteral("nope") : m_token));
            QCOMPARE(errorStatus, -1);
            QVERIFY(!id.isEmpty());
        } catch (const APIError& e) {
            // A recording that can't be read must fail as a UserError; an APIError in that row is
            // wrong whatever it says.
            QVERIFY(!missingAudio);
            QCOMPARE(e.status(), errorStatus);
            // A drop shows as a close or as a reset, whichever the socket sees first.
            QVERIFY2(message.split(u'|').contains(e.message()), qPrintable(e.message()));
        } catch (const UserError& e) {
            QVERIFY2(missingAudio, qPrintable(e.message()));
            QVERIFY(!e.message().isEmpty());
        }
        // Checked once the task has ended, after success and failure alike, so a form still in use
        // can't be mistaken for one left behind.
        QCOMPARE(leftoverForms(), QStringList());
    }

    // A 200 isn't enough for an upload: the id must be a JSON string. The number 42 isn't
    // converted, and an empty body counts as no id.
    void uploadNeedsATextId_data() {
        QTest::addColumn<QString>("body");
        QTest::addColumn<bool>("chinese");
        QTest::addColumn<QString>("expected"); // the id, or the error
        QTest::newRow("number id") << QStringLiteral("{\"id\": 42}") << false
                                   << QStringLiteral("The server didn't return a recording");
        QTest::newRow("number id, Chinese")
            << QStringLiteral("{\"id\": 42}") << true << QStringLiteral("服务器没有返回记录");
        QTest::newRow("empty body")
            << QString() << false << QStringLiteral("The server didn't return a recording");
        QTest::newRow("text id") << QStringLiteral("{\"id\": \"abc\"}") << false
                                 << QStringLiteral("abc");
    }
    void uploadNeedsATextId() {
        QFETCH(QString, body);
        QFETCH(bool, chinese);
        QFETCH(QString, expected);
        pinLanguage(chinese);
        QVERIFY(m_service->fault({{"path", "/api/jobs"}, {"status", 200}, {"body", body}}));
        // Takes either the id or the error's text, so one expected column serves both kinds of
        // row.
        QString result;
        try {
            result = waitForTask(
                API::upload(m_audio, QStringLiteral("Weekly"), QStringLiteral("auto"), m_token));
        } catch (const APIError& e) {
            // The HTTP status was 200, yet the error carries 0: the failure lies in the answer's
            // content, not in a status the server reported.
            QCOMPARE(e.status(), 0);
            result = e.message();
        }
        QCOMPARE(result, expected);
        QCOMPARE(leftoverForms(), QStringList());
    }

    // Whatever the service does, an exchange ends: an answer that comes a byte at a time (each
    // byte restarting the time without progress) meets the whole-exchange deadline, and an
    // answer larger than the bound is cut, for calls and for an upload's answer alike.
    void answersAreBounded_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("trickleMs");
        QTest::addColumn<int>("bodyBytes");
        QTest::addColumn<QString>("expected");
        const QString late = QStringLiteral("The server took too long to answer");
        const QString large = QStringLiteral("The server's answer was too large");
        // Each row can meet only one bound. The slow body is 224 bytes (24 of JSON around 200 of
        // padding), well under 4096, and at 150 ms a byte would take about 33 s against a deadline
        // of 1 s. The large one is 5024 bytes, over the limit, and comes without delay.
        QTest::newRow("call, a byte at a time") << "/api/settings" << 150 << 200 << late;
        QTest::newRow("upload answer, a byte at a time") << "/api/jobs" << 150 << 200 << late;
        QTest::newRow("call, too large") << "/api/settings" << 0 << 5000 << large;
        QTest::newRow("upload answer, too large") << "/api/jobs" << 0 << 5000 << large;
    }
    void answersAreBounded() {
        QFETCH(QString, path);
        QFETCH(int, trickleMs);
        QFETCH(int, bodyBytes);
        QFETCH(QString, expected);
        pinLanguage(false);
        const QString body =
            QStringLiteral("{\"id\": \"abc\", \"pad\": \"%1\"}").arg(QString(bodyBytes, u'x'));
        QVERIFY(m_service->fault(
            {{"path", path}, {"status", 200}, {"body", body}, {"trickle_ms", trickleMs}}));
        // Must stay in scope until failureOf returns, as the limits are lowered only for this
        // test.
        const API::LimitsScope limits({.callMs = 1000, .answerMs = 1000, .answerBytes = 4096});
        const QString result = failureOf(path);
        // Without the deadline the slow answer would end well (after 30 s), and the large one too.
        QCOMPARE(result, expected);
        QCOMPARE(leftoverForms(), QStringList());
        m_service->clearFaults();
    }

    // An answer far past the bound is cut before it is read: the client takes no more of it
    // than the kernel's socket buffers hold (a few MB on loopback), never the whole of it.
    // Before, Qt's network thread read all 64 MB into memory ahead of the check.
    void aHugeAnswerIsNeverReadWhole_data() {
        QTest::addColumn<bool>("upload");
        QTest::addColumn<bool>("declared");
        QTest::newRow("call, length declared") << false << true;
        QTest::newRow("call, length not declared") << false << false;
        QTest::newRow("upload answer, length not declared") << true << false;
    }
    void aHugeAnswerIsNeverReadWhole() {
        QFETCH(bool, upload);
        QFETCH(bool, declared);
        pinLanguage(false);
        CaptureServer capture;
        // 67,108,864 bytes. No LimitsScope is set here, so the client's ordinary bound has to stop
        // it.
        const qint64 size = qint64(64) << 20;
        // The text is never closed, so even a full read wouldn't give valid JSON. With no length
        // declared, only the close of the connection marks the end, and the client has to count as
        // it reads instead of refusing by the header.
        capture.reply =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" +
            (declared ? "Content-Length: " + QByteArray::number(size) + "\r\n" : QByteArray()) +
            "Connection: close\r\n\r\n{\"id\": \"" + QByteArray(size, 'x');
        (*m_defaults)->setValue("server", capture.url());
        QCOMPARE(failureOf(upload ? QStringLiteral("/api/jobs") : QStringLiteral("/api/settings")),
                 QStringLiteral("The server's answer was too large"));
        // A quarter is 16 MiB: room for what the kernel buffers on both sides, yet far below the
        // full size.
        QVERIFY2(capture.written < size / 4,
                 qPrintable(QString::number(capture.written) + " bytes taken"));
    }

    // A redirect to another origin never takes the token (or a recording) along; one to the
    // service itself is followed; a request without a token follows redirects as before.
    void redirects_data() {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("withToken");
        QTest::addColumn<bool>("sameOrigin");
        QTest::newRow("settings elsewhere") << "GET"
                                            << "/api/settings" << true << false;
        QTest::newRow("job elsewhere") << "GET"
                                       << "/api/jobs/j-1" << true << false;
        QTest::newRow("device removal elsewhere") << "DELETE"
                                                  << "/api/devices/self" << true << false;
        QTest::newRow("upload elsewhere") << "POST"
                                          << "/api/jobs" << true << false;
        QTest::newRow("settings at home") << "GET"
                                          << "/api/settings" << true << true;
        QTest::newRow("upload at home") << "POST"
                                        << "/api/jobs" << true << true;
        QTest::newRow("claim without token elsewhere") << "POST"
                                                       << "/api/devices/claim" << false << false;
    }
    void redirects() {
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(bool, withToken);
        QFETCH(bool, sameOrigin);
        CaptureServer elsewhere; // 127.0.0.1 on another port: another origin
        const QString target = (sameOrigin ? m_service->url().toString() : elsewhere.url()) + path;
        // A 307 keeps the method and the body, so a client that followed the upload's redirect
        // would send the recording again to the new address.
        QVERIFY(m_service->fault(
            {{"path", path}, {"method", method}, {"status", 307}, {"location", target}}));
        const bool upload = path == "/api/jobs" && method == "POST";
        std::optional<QString> token;
        if (withToken) token = m_token;
        std::optional<QJsonObject> json;
        if (!withToken) json = QJsonObject{{"code", "c"}, {"name", "n"}};
        try {
            if (upload)
                waitForTask(API::upload(m_audio, "Weekly", "auto", m_token));
            else
                waitForTask(API::call(path, method, token, json));
            // Success is right in two cases: the target is the service itself, or there was no
            // token to protect.
            QVERIFY2(sameOrigin || !withToken, "a cross-origin redirect was followed");
        } catch (const APIError& e) {
            // The reference service answers a POST's redirect before reading its body and then
            // closes the connection, which Qt may report instead of following: a fault of the
            // test service, not of the policy, which the other rows show.
            if ((sameOrigin || !withToken) && method == "POST" && e.status() == 0 &&
                e.message() != QStringLiteral("The server sent the request on to another "
                                              "address; it wasn't sent there"))
                QSKIP("the reference service dropped the redirected POST's connection");
            QVERIFY2(!sameOrigin && withToken, qPrintable(e.message()));
            QCOMPARE(e.status(), 0);
            QCOMPARE(e.message(), QStringLiteral("The server sent the request on to another "
                                                 "address; it wasn't sent there"));
        }
        // Holds for the rows at home too: with a token, the other server must not see even a
        // connection that carries a complete request.
        if (withToken) {
            QCOMPARE(elsewhere.requests.size(), 0);
        } else {
            // The request without a token must arrive exactly once, and the wait allows for it
            // still being on its way.
            QTRY_COMPARE(elsewhere.requests.size(), 1);
            QVERIFY(!elsewhere.requests[0].headers.contains("authorization"));
        }
        QCOMPARE(leftoverForms(), QStringList());
    }

    // The staged form holds the recording: readable by the user alone from its creation.
    void uploadFormIsPrivate() {
        // The delay holds the answer back so that the form is still on disk when the modes are
        // read; a quick answer could remove it first.
        QVERIFY(m_service->fault({{"path", "/api/jobs"}, {"delay_ms", 1500}}));
        // Not waited for yet: the check below relies on the upload making progress while
        // QTRY_VERIFY turns the event loop. The task is kept and handed to waitForTask at the end,
        // so the upload finishes inside the test.
        auto running = API::upload(m_audio, "Weekly", "auto", m_token);
        QStringList forms;
        // The assignment keeps the list from the last poll, and its size of 1 makes forms[0] valid
        // below.
        QTRY_VERIFY((forms = leftoverForms()).size() == 1);
        QCOMPARE(modeOf(Paths::tempDir() + "/" + forms[0]), 0600);
        QCOMPARE(modeOf(Paths::tempDir()), 0700);
        QVERIFY(!waitForTask(std::move(running)).isEmpty());
    }

    void transportFailures_data() {
        QTest::addColumn<bool>("refused");
        QTest::addColumn<QString>("message");
        QTest::newRow("refused") << true << QStringLiteral("The server refused the connection");
        QTest::newRow("dropped")
            << false
            << QStringLiteral(
                   "The server closed the connection|The connection to the server failed");
    }
    void transportFailures() {
        QFETCH(bool, refused);
        QFETCH(QString, message);
        if (refused) {
            // Listening and closing again yields a port number on which nothing listens, so the
            // connection is refused at once instead of timing out.
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost));
            const quint16 port = probe.serverPort();
            probe.close();
            (*m_defaults)->setValue("server", QStringLiteral("http://127.0.0.1:%1").arg(port));
        } else {
            QVERIFY(m_service->fault({{"path", "/api/settings"}, {"drop", true}, {"count", -1}}));
        }
        try {
            waitForTask(API::call(QStringLiteral("/api/settings"), QStringLiteral("GET"), m_token));
            // Without this a call that wrongly succeeded would pass, since the checks are in the
            // handler.
            QFAIL("no error");
        } catch (const APIError& e) {
            // No HTTP answer arrived, so there is no status to report; 0 tells a transport failure
            // from a server's error.
            QCOMPARE(e.status(), 0);
            QVERIFY2(message.split(u'|').contains(e.message()), qPrintable(e.message()));
        }
    }
};

QTEST_MAIN(TestApi)
#include "tst_api.moc"
