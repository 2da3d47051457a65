#pragma once

#include "platform/CaptureClients.h"
#include "platform/linux/DesktopNames.h"
#include "platform/linux/ProcAppIds.h"
#include "platform/linux/PulseClients.h"

#include <QHash>
#include <chrono>
#include <functional>
#include <memory>

// Capture clients of the PulseAudio / pipewire-pulse server, named from /proc and the desktop
// entries. One client connection of the sound server is one process object; it runs input
// while one of its streams records a real source, uncorked. Streams of server modules (no
// client, or no process) are not process objects.
//
// The application id of a client connection is derived once, when it is first seen running
// input, and kept while the connection exists: a connection belongs to one process for its
// life (libpulse's socket does not survive exec), whose sandbox, Snap and binary do not change,
// and a helper keeps the application it was folded into even when that one exits first. What
// comes afresh with every listing is the listing itself: the clients, their streams, which of
// them run input. This keeps a poll with many clients cheap: deriving an id reads several
// /proc files of the process and of its ancestors, tens of microseconds each.
//
// Running applications are the user's processes with the id: the processes of the latest
// listing answer at once (it is at most a second old), any other id costs one /proc scan.
// A running application's name is its desktop entry's Name, else the application name its
// capture stream gave in the latest listing.
//
// Threading: as CaptureClients, one caller thread at a time.
class LinuxCaptureClients final : public CaptureClients {
  public:
    // The source of the sound server's capture streams (PulseClients::captureStreams);
    // nullopt when the server cannot be asked.
    using StreamSource = std::function<std::optional<QList<PulseClients::Stream>>()>;

    explicit LinuxCaptureClients(std::unique_ptr<PulseClients> pulse,
                                 QString procRoot = QStringLiteral("/proc"),
                                 QStringList desktopDirs = DesktopNames::defaultDirs());
    LinuxCaptureClients(StreamSource streams, QString procRoot, QStringList desktopDirs);

    QList<Process> processes() override;
    qint32 ownPid() override;
    QString ownAppId() override;
    bool hasRunningApp(const QString& appId) override;
    std::optional<QString> appName(const QString& appId) override;
    std::optional<QString> appNameOfPid(qint32 pid) override;

  private:
    // A client connection's derived id, with the facts it was derived from.
    struct Known {
        qint32 pid = -1;
        QString binary;
        QString portalAppId;
        QString appId;
    };
    struct Listed {
        qint32 pid = -1;
        QString appId;
        QString streamName;
    };
    bool listingFresh() const;
    std::optional<QString> nameFromListing(const QString& appId, qint32 pid) const;

    StreamSource m_streams;
    ProcAppIds m_proc;
    DesktopNames m_desktop;
    QHash<quint32, Known> m_known; // by the server's client index
    QList<Listed> m_listed;
    std::chrono::steady_clock::time_point m_listedAt;
    std::optional<QString> m_ownAppId;
};
