#pragma once

#include <QObject>
#include <QStringList>
#include <functional>
#include <memory>

class InstanceLock;
class InstanceListener;
class InstancePeer;

// Keeps one application per user. The first instance holds the instance lock and listens on a
// channel only the user can reach (SingleInstance: on Linux a lock file and a local socket
// beside it, in a folder only the user can enter); a later process hands its "tavelko-helper:"
// URLs to it, in order, and exits. Main thread.
//
// On the wire (UTF-8, lines end with LF):
//   sender → instance: one line per URL, exactly as it was given on the command line, then an
//                      empty line. A line that is not a "tavelko-helper:" URL is reserved for
//                      control messages; a receiver that does not know it skips it. At most
//                      maxMessage bytes in all. Known control line: "activation-token " + the
//                      token the launcher gave the sender (XDG_ACTIVATION_TOKEN, else
//                      DESKTOP_STARTUP_ID), so the instance may come forward for the user.
//   instance → sender: "ok" once the URLs are queued, or "refused " + a reason (too long), after
//                      which the instance closes the connection.
// Both ends check that the other runs as the same user (on Linux SO_PEERCRED) before they read
// or write.
class UrlHandoff final : public QObject {
    Q_OBJECT
  public:
    static constexpr qsizetype maxMessage = 64 * 1024;

    explicit UrlHandoff(QString socketPath = defaultSocketPath(), QObject* parent = nullptr);
    ~UrlHandoff() override;

    enum class Role {
        Handed,  // a running instance took the URLs: this process ends
        Running, // this process is now the instance: it listens
        Failed,  // neither (error tells why): this process ends without starting a second one
    };
    // Hands urls (possibly none) to the running instance or, when there is none, becomes it.
    // The socket is replaced only while this process holds the lock, the file is the user's own
    // socket and nothing answers a connect on it. A slow or busy instance is waited for
    // (timeoutMs), never replaced.
    Role start(const QStringList& urls, QString* error = nullptr, int timeoutMs = 10'000);

    // The sending half of start(): true when a running instance confirmed the URLs.
    bool sendToRunning(const QStringList& urls, QString* error = nullptr,
                       int timeoutMs = 10'000) const;
    // Received URLs go to onUrl, as the text that was sent, in order.
    std::function<void(const QString&)> onUrl;
    // A message without URLs: the application was started again while running.
    std::function<void()> onActivate;
    // The launcher's activation token a message carried; called before its onUrl/onActivate.
    std::function<void(const QByteArray&)> onActivationToken;

    // The activation token this process was started with, when it is one that may be sent:
    // printable ASCII without spaces, at most 512 characters; empty otherwise.
    static QByteArray launchActivationToken();

    // The installed SingleInstance's default address: on Linux $XDG_RUNTIME_DIR/tavelko-UID.sock
    // when that folder is the user's own with mode 0700, otherwise the same name in a folder of
    // the user's (<temp>/tavelko-UID, created 0700 and checked, else the application's cache
    // folder). Empty when no such folder can be had.
    static QString defaultSocketPath();
    // The callback URLs among the command-line arguments, in order, as given. An argument with a
    // line break is no URL and cannot be sent as one line: it is left out.
    static QStringList urlsIn(const QStringList& arguments);

    // Takes the complete messages from the front of buffer, each as its lines (URLs and control
    // lines); tooLong when what is left cannot become a message within maxMessage. Pure.
    struct Taken {
        QList<QStringList> messages;
        bool tooLong = false;
    };
    static Taken takeMessages(QByteArray& buffer);

  private:
    bool lock();
    bool listen(QString* error);
    void receive(InstancePeer* peer);

    QString m_path;
    // Released after the listener has closed, so no later process finds the lock free while
    // this channel still answers.
    std::unique_ptr<InstanceLock> m_lock;
    std::unique_ptr<InstanceListener> m_listener;
};
