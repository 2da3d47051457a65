// A minimal org.freedesktop.Notifications server for the private test session. Every Notify
// and CloseNotification is appended to the log file as one JSON object per line, so tests can
// read what the application sent. Tests click a notification through the extra interface
// app.tavelko.TestNotifications.Invoke(id, action), which emits ActionInvoked as a desktop would.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QVariantMap>
#include <cstdio>

// The interface name comes from Q_CLASSINFO, and the public slots become the D-Bus methods, so a
// slot's name and parameter types are what callers see. Renaming or reordering them changes the
// protocol.
class Server final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
  public:
    explicit Server(QString logPath) : m_log(std::move(logPath)) {}

  public slots:
    QStringList GetCapabilities() { return {QStringLiteral("actions"), QStringLiteral("body")}; }

    // QtDBus sends the return value first and then each non-const reference parameter, so the
    // reply carries name, vendor, version and specification version in that order.
    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion) {
        vendor = QStringLiteral("tavelko");
        version = QStringLiteral("1");
        specVersion = QStringLiteral("1.2");
        return QStringLiteral("tavelko-test-notifyd");
    }

    uint Notify(const QString& appName, uint replacesId, const QString& icon,
                const QString& summary, const QString& body, const QStringList& actions,
                const QVariantMap& hints, int timeout) {
        // A nonzero replacesId is handed back as the id and leaves the counter alone. Starting
        // fresh, calls with 0, 0, 1, 0 return 1, 2, 1, 3.
        const uint id = replacesId ? replacesId : ++m_last;
        QJsonObject hintObject;
        for (auto it = hints.begin(); it != hints.end(); ++it)
            hintObject.insert(it.key(), QJsonValue::fromVariant(it.value()));
        // The ids are widened to qint64 because QJsonValue has no constructor for uint.
        // QJsonObject sorts its keys, so the logged order is alphabetical, not the order written
        // here.
        write({{"op", "notify"},
               {"id", qint64(id)},
               {"replaces_id", qint64(replacesId)},
               {"app_name", appName},
               {"icon", icon},
               {"summary", summary},
               {"body", body},
               {"actions", QJsonArray::fromStringList(actions)},
               {"hints", hintObject},
               {"timeout", timeout}});
        return id;
    }

    // No list of open notifications is kept, so the signal goes out for whatever id is passed.
    // Reason 3 is the specification's value for a notification closed by this call.
    void CloseNotification(uint id) {
        write({{"op", "close"}, {"id", qint64(id)}});
        emit NotificationClosed(id, 3);
    }

  signals:
    void NotificationClosed(uint id, uint reason);
    // Emitted by TestControl::Invoke, not by this class.
    void ActionInvoked(uint id, const QString& actionKey);

  private:
    // The file is opened and closed for each entry, so the line has left the process's buffer
    // before the D-Bus call is answered. Compact JSON escapes line breaks inside strings, which
    // keeps each entry on one line.
    void write(const QJsonObject& entry) {
        QFile file(m_log);
        if (file.open(QIODevice::Append))
            file.write(QJsonDocument(entry).toJson(QJsonDocument::Compact) + '\n');
    }

    QString m_log;
    uint m_last = 0;
};

// A second object is needed because one class carries one interface name. It emits the signal on
// the Server, so clients see it come from the notification object and interface.
class TestControl final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "app.tavelko.TestNotifications")
  public:
    explicit TestControl(Server* server) : m_server(server) {}

  public slots:
    void Invoke(uint id, const QString& action) { emit m_server->ActionInvoked(id, action); }

  private:
    // Not owned. main declares the server before the control, so the server is destroyed last.
    Server* m_server;
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: tavelko-test-notifyd LOGFILE\n");
        return 64;
    }
    Server server(QString::fromLocal8Bit(argv[1]));
    TestControl control(&server);
    auto bus = QDBusConnection::sessionBus();
    // The objects are registered before the service name, so a client that sees the name appear
    // finds them ready to answer.
    if (!bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &server,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) ||
        !bus.registerObject(QStringLiteral("/test"), &control, QDBusConnection::ExportAllSlots) ||
        !bus.registerService(QStringLiteral("org.freedesktop.Notifications"))) {
        std::fprintf(stderr, "tavelko-test-notifyd: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    return app.exec();
}

#include "main.moc"
