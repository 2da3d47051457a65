#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <chrono>
#include <cstdint>
#include <optional>

struct pa_threaded_mainloop;
struct pa_context;

// Lists the capture streams (source outputs) of a PulseAudio or pipewire-pulse server over one
// persistent connection. The connection lives on a libpulse threaded main loop owned by this
// object; when the server is down or restarts, the next call connects again.
//
// A listing asks for the source outputs and the sources. The facts of a stream's client
// (process, binary, portal id) are asked for once per client connection and kept while the
// server reports no change of that client: it sends an event when a client connects, changes
// or leaves (before any later reply), and each event drops what was kept of that index, so a
// reused index is never taken for the client it named before. Without that subscription
// nothing is kept.
//
// Threading: captureStreams() may be called from one thread at a time (not the loop thread);
// it holds the loop's lock only while it issues or collects requests and waits at most the
// budget given to the constructor. Nothing calls back.
class PulseClients final {
public:
    struct Stream {
        quint32 index = 0;
        // The stream's client; UINT32_MAX for streams of server modules.
        quint32 client = UINT32_MAX;
        bool corked = false;
        // Attached to the monitor of an output (or to no source at all).
        bool monitor = false;
        // Host process id of the client (from the server's socket credentials where it has
        // them), -1 when the server names no process.
        qint32 pid = -1;
        // What the client says about itself: application.process.binary, application.name.
        QString binary;
        QString appName;
        // The Flatpak id the sound server's portal check found for the client.
        QString portalAppId;
    };

    // server: a libpulse server string, empty for the user's default server.
    explicit PulseClients(QByteArray server = {},
                          std::chrono::milliseconds budget = std::chrono::milliseconds(250));
    ~PulseClients();
    PulseClients(const PulseClients&) = delete;
    PulseClients& operator=(const PulseClients&) = delete;

    // Every source output with its client's facts, in the server's order; nullopt when the
    // server cannot be reached or does not answer within the budget.
    std::optional<QList<Stream>> captureStreams();

    // What the server says of a client connection (see Stream).
    struct Client {
        qint32 pid = -1;
        QString binary;
        QString appName;
        QString portalAppId;
    };

private:
    friend struct PulseClientsAccess;

    void connectLocked();
    void dropContextLocked();
    // Waits (lock held) until the context is ready, failed, or the deadline passed.
    bool readyLocked(const bool& timedOut);

    QByteArray m_server;
    std::chrono::milliseconds m_budget;
    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    // Guarded by the loop's lock; written by the loop thread's callbacks.
    QHash<quint32, Client> m_clients;
    bool m_subscribed = false;
};
