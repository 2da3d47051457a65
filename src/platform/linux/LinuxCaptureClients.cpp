/*
 * Turns the sound server's list of capture streams into one process entry per client connection,
 * and answers questions about running applications and their names. processes() does the main
 * work: it groups the streams by client, derives an application id for those running input, and
 * leaves behind both the ids to reuse next time and a short listing. The other queries consult
 * that listing first while it is under a second old, then fall back to /proc. Names come from the
 * desktop entries, then from the listing.
 */
#include "platform/linux/LinuxCaptureClients.h"

#include "common/Text.h"

#include <QHash>
#include <unistd.h>

std::unique_ptr<CaptureClients> CaptureClients::createDefault() {
    return std::make_unique<LinuxCaptureClients>(std::make_unique<PulseClients>());
}

// A std::function must be copyable and a unique_ptr is not, so the client is moved into a
// shared_ptr. A null client acts like a server that cannot be asked.
LinuxCaptureClients::LinuxCaptureClients(std::unique_ptr<PulseClients> pulse, QString procRoot,
                                         QStringList desktopDirs)
    : LinuxCaptureClients(
          [pulse = std::shared_ptr<PulseClients>(
               std::move(pulse))]() -> std::optional<QList<PulseClients::Stream>> {
              return pulse ? pulse->captureStreams() : std::nullopt;
          },
          std::move(procRoot), std::move(desktopDirs)) {}

LinuxCaptureClients::LinuxCaptureClients(StreamSource streams, QString procRoot,
                                         QStringList desktopDirs)
    : m_streams(std::move(streams)), m_proc(std::move(procRoot)),
      m_desktop(std::move(desktopDirs)) {}

QList<CaptureClients::Process> LinuxCaptureClients::processes() {
    const std::optional<QList<PulseClients::Stream>> streams =
        m_streams ? m_streams() : std::nullopt;
    m_proc.clear();
    m_listed.clear();
    // Stamped before the result is checked, so a failed poll also counts as a fresh listing, an
    // empty one.
    m_listedAt = std::chrono::steady_clock::now();
    if (!streams) {
        // The server is gone or hung: its client indexes may mean other clients next time.
        m_known.clear();
        return {};
    }

    QList<Process> out;
    QList<ProcAppIds::Hints> hints;
    QStringList names;
    // Maps a client index to its position in out; clientOf, hints and names run parallel to out
    // and must grow together with it.
    QHash<quint32, qsizetype> byClient;
    QList<quint32> clientOf;
    for (const PulseClients::Stream& s : *streams) {
        if (s.client == UINT32_MAX || s.pid < 0) continue;
        qsizetype at = byClient.value(s.client, -1);
        if (at < 0) {
            at = out.size();
            byClient.insert(s.client, at);
            out.append(Process{s.pid, false, {}});
            clientOf.append(s.client);
            hints.append({s.binary, s.portalAppId});
            names.append(s.appName);
        }
        // The first running stream replaces the facts of the stream that opened the entry. With a
        // corked stream "A" followed by a live "B" on one client, the entry runs input and is
        // named "B"; later streams change nothing.
        if (!s.corked && !s.monitor && !out[at].runningInput) {
            out[at].runningInput = true;
            hints[at] = {s.binary, s.portalAppId};
            names[at] = s.appName;
        }
    }
    QHash<quint32, Known> known;
    for (qsizetype i = 0; i < out.size(); ++i) {
        const quint32 client = clientOf[i];
        // Carried over even if the client is not recording now, so a pause does not lose its id.
        if (const auto kept = m_known.constFind(client); kept != m_known.cend())
            known.insert(client, *kept);
        // Idle clients are returned with pid only: no id is derived and they stay out of m_listed.
        if (!out[i].runningInput) continue;
        out[i].binary = hints[i].binary;
        out[i].portalAppId = hints[i].portalAppId;
        const auto it = known.constFind(client);
        // The index alone is not enough: the id is reused only if pid, binary and portal id all
        // agree, otherwise it is derived again and replaces the carried entry.
        if (it != known.cend() && it->pid == out[i].pid && it->binary == hints[i].binary &&
            it->portalAppId == hints[i].portalAppId) {
            out[i].appId = it->appId;
        } else {
            out[i].appId = m_proc.appIdOf(out[i].pid, hints[i]);
            known.insert(client,
                         Known{out[i].pid, hints[i].binary, hints[i].portalAppId, out[i].appId});
        }
        m_listed.append({out[i].pid, out[i].appId, names[i]});
    }
    // Only the clients of this listing are kept.
    m_known = std::move(known);
    return out;
}

qint32 LinuxCaptureClients::ownPid() {
    return qint32(::getpid());
}

QString LinuxCaptureClients::ownAppId() {
    // The optional records that the lookup was done, so an empty id is remembered too.
    if (!m_ownAppId) {
        m_proc.clear();
        m_ownAppId = m_proc.ownAppIdOf(ownPid());
    }
    return *m_ownAppId;
}

bool LinuxCaptureClients::listingFresh() const {
    return std::chrono::steady_clock::now() - m_listedAt < std::chrono::seconds(1);
}

// A fresh listing can only confirm. It holds just the processes running input, so a miss still
// needs the /proc scan.
bool LinuxCaptureClients::hasRunningApp(const QString& appId) {
    if (appId.isEmpty()) return false;
    if (listingFresh()) {
        for (const Listed& l : std::as_const(m_listed)) {
            if (l.appId == appId) return true;
        }
    }
    m_proc.clear();
    return !m_proc.pidsWithAppId(appId).isEmpty();
}

// Searches by id, or by pid when the id is empty, and passes over entries without a stream name.
// The listing's age is not checked.
std::optional<QString> LinuxCaptureClients::nameFromListing(const QString& appId,
                                                            qint32 pid) const {
    for (const Listed& l : m_listed) {
        const bool match = appId.isEmpty() ? l.pid == pid : l.appId == appId;
        if (match && !l.streamName.isEmpty()) return l.streamName;
    }
    return std::nullopt;
}

std::optional<QString> LinuxCaptureClients::appName(const QString& appId) {
    if (!hasRunningApp(appId)) return std::nullopt;
    if (auto name = m_desktop.nameFor(appId, isChinese())) return name;
    return nameFromListing(appId, -1);
}

std::optional<QString> LinuxCaptureClients::appNameOfPid(qint32 pid) {
    QString appId;
    bool found = false;
    if (listingFresh()) {
        for (const Listed& l : std::as_const(m_listed)) {
            if (l.pid == pid) {
                appId = l.appId;
                found = true;
                break;
            }
        }
    }
    // A separate flag is needed because a listed process may have an empty id, which is an answer
    // and not a miss.
    if (!found) {
        m_proc.clear();
        if (!m_proc.isUsers(pid)) return std::nullopt;
        appId = m_proc.appIdOf(pid);
    }
    if (auto name = m_desktop.nameFor(appId, isChinese())) return name;
    // The empty id selects matching by pid, so the name comes from this very process and not from
    // another one of the same application.
    return nameFromListing(QString(), pid);
}
