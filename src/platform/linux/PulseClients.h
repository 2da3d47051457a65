#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

class PulseContext;
struct pa_proplist;

// Lists the capture streams (source outputs) of a PulseAudio or pipewire-pulse server over one
// persistent connection (a PulseContext owned by this object); when the server is down or
// restarts, the next call connects again.
//
// The connection keeps a copy of the server's source outputs, sources and clients: it asks for
// all of them once after connecting, subscribes to the server's events about them, asks again
// for each one an event reports new or changed and drops each one reported removed. A listing
// sends one cheap request and waits for its answer and for the answers to every request the
// events before it caused, so the copy then shows the server as it was when that request was
// answered; a server that does not answer within the budget gives no listing. A listing thus
// costs the same for any number of streams, where asking for every stream each time would not
// (PulseAudio asks each stream's audio thread for its latency when it describes the stream).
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

    // The copy of the server's objects; guarded by the loop's lock, kept up to date by the
    // loop thread's callbacks.
    struct Output {
        quint32 client = UINT32_MAX;
        quint32 source = UINT32_MAX;
        bool corked = false;
        qint32 pid = -1;
        QString binary;
        QString appName;
    };
    struct Client {
        // pipewire-pulse's pipewire.sec.pid, and the client's own application.process.id.
        qint32 secPid = -1;
        qint32 pid = -1;
        QString binary;
        QString appName;
        QString portalAppId;

        // The facts of the client that sent proplist (a pa_client_info's).
        static Client from(const pa_proplist* proplist);
        // The process this client is, given the pids that name the server itself
        // (serverPids): the socket's pid where pipewire-pulse gives a real one, else the
        // client's own; -1 when neither is known.
        qint32 hostPid(const QSet<qint32>& serverPids) const {
            return secPid > 0 && !serverPids.contains(secPid) ? secPid : pid;
        }
        // pipewire-pulse takes pipewire.sec.pid from the socket's credentials, so it is the
        // host's pid even for a sandboxed client, whose own application.process.id is the
        // sandbox's. Older versions (0.3.65, Debian 12) put pipewire-pulse's own pid there for
        // every client: a pid that the server's own clients (binary "pipewire", the same pid
        // both ways) also carry names the server, and then the client's own pid is taken.
        static QSet<qint32> serverPids(const QHash<quint32, Client>& clients);
    };

  private:
    friend struct PulseClientsAccess;

    void clearLocked();

    std::chrono::milliseconds m_budget;
    std::unique_ptr<PulseContext> m_pulse;
    // The connection the copy was taken on (PulseContext::generation()).
    std::uint64_t m_copyOf = 0;
    QHash<quint32, Output> m_outputs;
    QHash<quint32, bool> m_monitorSources;
    QHash<quint32, Client> m_clients;
    // Requests that refresh the copy, not answered yet.
    int m_inFlight = 0;
    // The full lists were asked for on this connection.
    bool m_synced = false;
    // A refresh failed: the copy may be wrong until the full lists are taken again.
    bool m_broken = false;
};
