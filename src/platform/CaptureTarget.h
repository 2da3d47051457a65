#pragma once

#include <QList>
#include <QString>
#include <optional>

// One process of an application as the sound server knows its client connections. A process
// often holds several connections (a browser records with "Chromium input" and plays with
// "Chromium"), with different client indexes and application names: only the host process id
// and the binary tell that they are one process, and where the server ran its portal check
// (a real Flatpak on PipeWire), the portal's application id.
struct AppProcess {
    qint32 pid = -1;     // host process id; -1 when the server names none
    QString binary;      // application.process.binary; may be empty
    QString portalAppId; // pipewire.access.portal.app_id; empty elsewhere
    bool operator==(const AppProcess&) const = default;

    // Whether a client with these facts is this process: the same portal application id (both
    // known), or the same pid and the same binary (pid known, binaries equal or both unknown).
    bool matches(const AppProcess& client) const {
        if (!portalAppId.isEmpty() && portalAppId == client.portalAppId) return true;
        return pid > 0 && pid == client.pid && binary == client.binary;
    }
};

// The detected meeting application: its name as the user is shown it, and the processes that
// recorded the microphone when it was detected.
struct MeetingTarget {
    QString name;
    QList<AppProcess> processes;
    bool operator==(const MeetingTarget&) const = default;

    bool matches(const AppProcess& client) const {
        for (const AppProcess& p : processes) {
            if (p.matches(client)) return true;
        }
        return false;
    }
};

// What one capture records. Travels as one value from detection through the recording to the
// platform's capture.
struct CaptureTarget {
    enum class Kind {
        None,       // nothing (the user turned the computer's sound off)
        Microphone, // the default input
        Computer,   // every process's playback, on every output device, each sound once
    };
    Kind kind = Kind::None;
    // Computer only: the meeting app whose own playback is also delivered on its own (the "only
    // the meeting app's sound" setting). The full mix is always captured alongside it, so the
    // recording can fall back to it without losing anything.
    std::optional<MeetingTarget> app;
    bool operator==(const CaptureTarget&) const = default;

    static CaptureTarget none() { return {}; }
    static CaptureTarget microphone() { return {Kind::Microphone, std::nullopt}; }
    static CaptureTarget computer(std::optional<MeetingTarget> app = std::nullopt) {
        return {Kind::Computer, std::move(app)};
    }
};

// Which computer sound a recording holds: none, all of it, the meeting app's own, or all of it
// because the meeting app's own could not be found (stored with the pending record as
// "none", "all", "app", "fallback").
enum class ComputerMode { None, All, App, Fallback };

inline QString computerModeName(ComputerMode mode) {
    switch (mode) {
    case ComputerMode::None:
        return QStringLiteral("none");
    case ComputerMode::All:
        return QStringLiteral("all");
    case ComputerMode::App:
        return QStringLiteral("app");
    case ComputerMode::Fallback:
        return QStringLiteral("fallback");
    }
    return QStringLiteral("all");
}

inline std::optional<ComputerMode> computerModeFromName(const QString& name) {
    for (ComputerMode m :
         {ComputerMode::None, ComputerMode::All, ComputerMode::App, ComputerMode::Fallback}) {
        if (computerModeName(m) == name) return m;
    }
    return std::nullopt;
}
