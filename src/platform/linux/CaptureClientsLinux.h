#pragma once

#include "platform/CaptureClients.h"
#include "platform/linux/CaptureClientsDesktop.h"
#include "platform/linux/CaptureClientsProc.h"
#include "platform/linux/PulseClients.h"

#include <chrono>
#include <memory>

// Capture clients of the PulseAudio / pipewire-pulse server, named from /proc and the desktop
// entries. One client connection of the sound server is one process object; it runs input
// while one of its streams records a real source, uncorked. Streams of server modules (no
// client, or no process) are not process objects.
//
// Running applications are the user's processes with the id: the processes of the latest
// listing answer at once (it is at most a second old), any other id costs one /proc scan.
// A running application's name is its desktop entry's Name, else the application name its
// capture stream gave in the latest listing.
//
// Threading: as CaptureClients, one caller thread at a time.
class LinuxCaptureClients final : public CaptureClients {
public:
    explicit LinuxCaptureClients(std::unique_ptr<PulseClients> pulse,
                                 QString procRoot = QStringLiteral("/proc"),
                                 QStringList desktopDirs = DesktopNames::defaultDirs());

    QList<Process> processes() override;
    qint32 ownPid() override;
    QString ownAppId() override;
    bool hasRunningApp(const QString& appId) override;
    std::optional<QString> appName(const QString& appId) override;
    std::optional<QString> appNameOfPid(qint32 pid) override;

private:
    struct Listed {
        qint32 pid = -1;
        QString appId;
        QString streamName;
    };
    bool listingFresh() const;
    std::optional<QString> nameFromListing(const QString& appId, qint32 pid) const;

    std::unique_ptr<PulseClients> m_pulse;
    ProcAppIds m_proc;
    DesktopNames m_desktop;
    QList<Listed> m_listed;
    std::chrono::steady_clock::time_point m_listedAt;
    std::optional<QString> m_ownAppId;
};
