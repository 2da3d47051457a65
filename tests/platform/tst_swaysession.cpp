// sway over its IPC socket, against a stand-in for sway on a socket of the test's own: the
// visible workspace is taken, a workspace event asks again, the bar's colour is followed, a window
// is moved where asked at once and again each time sway maps it, and a stream that is no IPC stream
// (a foreign magic, a reply too large to be a workspace list) is dropped with what was last heard
// kept.
#include "platform/linux/SwaySession.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTemporaryDir>
#include <QtTest>
#include <cstring>
#include <memory>

namespace {

QByteArray message(quint32 type, const QByteArray& payload, const char* magic = "i3-ipc") {
    QByteArray out(magic, qsizetype(std::strlen(magic)));
    const auto size = quint32(payload.size());
    out.append(reinterpret_cast<const char*>(&size), 4);
    out.append(reinterpret_cast<const char*>(&type), 4);
    return out + payload;
}

QByteArray workspaces(const QRect& visible) {
    const auto workspace = [](const QRect& r, bool shown) {
        return QJsonObject{
            {QStringLiteral("visible"), shown},
            {QStringLiteral("rect"), QJsonObject{{QStringLiteral("x"), r.x()},
                                                 {QStringLiteral("y"), r.y()},
                                                 {QStringLiteral("width"), r.width()},
                                                 {QStringLiteral("height"), r.height()}}}};
    };
    return QJsonDocument(
               QJsonArray{workspace(QRect(0, 0, 1280, 800), false), workspace(visible, true)})
        .toJson(QJsonDocument::Compact);
}

QByteArray barConfig(const QString& background) {
    return QJsonDocument(QJsonObject{{QStringLiteral("id"), QStringLiteral("top")},
                                     {QStringLiteral("colors"),
                                      QJsonObject{{QStringLiteral("background"), background}}}})
        .toJson(QJsonDocument::Compact);
}

// sway 1.7 as far as the reader sees it: answers each GET_WORKSPACES with the current rectangle
// and GET_BAR_CONFIG with its one bar "top", and sends events to the connections whose
// subscription it took; like sway 1.7, it refuses a subscription that names "output".
struct FakeSway {
    QTemporaryDir dir;
    QLocalServer server;
    QRect visible{0, 30, 1280, 770};
    QString bar = QStringLiteral("#000000ff");
    QList<QPointer<QLocalSocket>> clients;
    QList<QPointer<QLocalSocket>> subscribed;
    int asked = 0;
    QStringList commands;

    FakeSway() {
        QObject::connect(&server, &QLocalServer::newConnection, [this] {
            while (QLocalSocket* c = server.nextPendingConnection()) {
                clients << c;
                auto buffer = std::make_shared<QByteArray>();
                QObject::connect(c, &QLocalSocket::readyRead, c, [this, c, buffer] {
                    *buffer += c->readAll();
                    while (buffer->size() >= 14) {
                        quint32 size = 0, type = 0;
                        std::memcpy(&size, buffer->constData() + 6, 4);
                        std::memcpy(&type, buffer->constData() + 10, 4);
                        if (buffer->size() < 14 + qsizetype(size)) return;
                        answer(c, type, buffer->mid(14, size));
                        buffer->remove(0, 14 + size);
                    }
                });
            }
        });
        server.listen(dir.filePath(QStringLiteral("sway.sock")));
        qputenv("SWAYSOCK", server.fullServerName().toUtf8());
    }
    ~FakeSway() { qunsetenv("SWAYSOCK"); }
    void answer(QLocalSocket* c, quint32 type, const QByteArray& payload) {
        if (type == 0) {
            commands << QString::fromLatin1(payload);
            c->write(message(0, R"([{"success":true}])"));
        } else if (type == 1) {
            ++asked;
            c->write(message(1, workspaces(visible)));
        } else if (type == 2) {
            const bool known = !payload.contains("\"output\"");
            if (known) subscribed << c;
            c->write(message(2, known ? R"({"success":true})" : R"({"success":false})"));
        } else if (type == 6) {
            c->write(message(6, payload.isEmpty() ? QByteArray(R"(["top"])") : barConfig(bar)));
        }
    }
    // Sends an event to the connections subscribed to events.
    void sendEvent(const QByteArray& bytes) {
        for (const auto& c : subscribed)
            if (c) c->write(bytes);
    }
    // Sends every connection raw bytes (the reader's event connection among them).
    void sendAll(const QByteArray& bytes) {
        for (const auto& c : clients)
            if (c) c->write(bytes);
    }
};

} // namespace

class TestSwaySession final : public QObject {
    Q_OBJECT
  private slots:
    void outsideSwayNothing() {
        qunsetenv("SWAYSOCK");
        const SwaySession area;
        QVERIFY(!area.running());
        QVERIFY(!area.within(QRect(0, 0, 1280, 800)).isValid());
    }

    void visibleWorkspaceAndEvents() {
        FakeSway sway;
        const SwaySession area;
        QVERIFY(area.running());
        const QRect screen(0, 0, 1280, 800);
        QTRY_COMPARE(area.within(screen), QRect(0, 30, 1280, 770));
        // Another screen holds no visible workspace of this one.
        QVERIFY(!area.within(QRect(1280, 0, 1920, 1080)).isValid());
        // The bar went away: sway reports a workspace event, the reader asks again.
        sway.visible = screen;
        const int before = sway.asked;
        sway.sendEvent(message(0x80000000u, R"({"change":"focus"})"));
        QTRY_VERIFY(sway.asked > before);
        QTRY_COMPARE(area.within(screen), screen);
    }

    // The bar's background, for the tray icon: asked for at the start, and followed through
    // sway's bar events ("#rrggbbaa", read without its alpha).
    void barColourFollowsSway() {
        FakeSway sway;
        SwaySession session;
        QSignalSpy changed(&session, &SwaySession::barChanged);
        QTRY_COMPARE(session.barBackground(), QColor(Qt::black));
        sway.bar = QStringLiteral("#f2f2f2ff");
        sway.sendEvent(message(0x80000004u, barConfig(sway.bar)));
        QTRY_COMPARE(session.barBackground(), QColor(0xf2, 0xf2, 0xf2));
        QCOMPARE(changed.count(), 2);
        // Something that is no colour keeps what was heard.
        sway.sendEvent(message(0x80000004u, barConfig(QStringLiteral("none"))));
        QTest::qWait(50);
        QCOMPARE(session.barBackground(), QColor(0xf2, 0xf2, 0xf2));
    }

    void windowPlacedWhenMapped() {
        FakeSway sway;
        SwaySession session;
        QTRY_VERIFY(session.within(QRect(0, 0, 1280, 800)).isValid());
        const auto mapped = [](quint32 window, const char* change = "new") {
            const QJsonObject event{{QStringLiteral("change"), QLatin1String(change)},
                                    {QStringLiteral("container"),
                                     QJsonObject{{QStringLiteral("window"), qint64(window)}}}};
            return message(0x80000003u, QJsonDocument(event).toJson(QJsonDocument::Compact));
        };
        const QString move = QStringLiteral("[id=4194307] move absolute position 960 23");
        session.place(4194307, QPoint(960, 23));
        QTRY_COMPARE(sway.commands, QStringList{move});
        // Another window mapped, or ours changing otherwise: nothing asked.
        sway.sendEvent(mapped(4194308) + mapped(4194307, "focus"));
        // Ours mapped again (shown after being hidden): sway centred it, it is moved back.
        sway.sendEvent(mapped(4194307));
        QTRY_COMPARE(sway.commands, (QStringList{move, move}));
    }

    void noIpcStreamIsDropped_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("foreign magic") << message(0x80000000u, "{}", "xx-ipc");
        QByteArray huge = message(0x80000000u, {});
        const quint32 size = 64u << 20;
        std::memcpy(huge.data() + 6, &size, 4);
        QTest::newRow("a reply of 64 MiB announced") << huge;
    }
    void noIpcStreamIsDropped() {
        QFETCH(QByteArray, bytes);
        FakeSway sway;
        const SwaySession area;
        const QRect screen(0, 0, 1280, 800);
        QTRY_COMPARE(area.within(screen), QRect(0, 30, 1280, 770));
        sway.sendAll(bytes);
        // Both connections are dropped; what was heard stays.
        QTRY_VERIFY(std::all_of(sway.clients.cbegin(), sway.clients.cend(), [](const auto& c) {
            return !c || c->state() != QLocalSocket::ConnectedState;
        }));
        QCOMPARE(area.within(screen), QRect(0, 30, 1280, 770));
    }
};

QTEST_GUILESS_MAIN(TestSwaySession)

#include "tst_swaysession.moc"
