#include "platform/Desktop.h"

#include <QDesktopServices>
#include <QFile>
#include <QHostInfo>
#include <QProcess>
#include <QStandardPaths>

namespace {
// PRETTY_HOSTNAME from /etc/machine-info (shell-style KEY=VALUE, value optionally quoted).
QString prettyHostName() {
    QFile file(QStringLiteral("/etc/machine-info"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (!line.startsWith(QLatin1String("PRETTY_HOSTNAME="))) continue;
        QString value = line.mid(16).trimmed();
        if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') &&
            value.back() == value.front())
            value = value.mid(1, value.size() - 2);
        value.replace(QLatin1String("\\\""), QLatin1String("\""));
        return value;
    }
    return {};
}

// The sound settings programs, in order of preference, with the arguments that open them on
// a side. GNOME's and KDE's pages show both sides at once.
struct SoundSettingsProgram {
    const char* program;
    QStringList (*arguments)(SoundSide);
};
const SoundSettingsProgram soundSettingsPrograms[] = {
    {"gnome-control-center", [](SoundSide) { return QStringList{QStringLiteral("sound")}; }},
    {"systemsettings", [](SoundSide) { return QStringList{QStringLiteral("kcm_pulseaudio")}; }},
    {"pavucontrol",
     [](SoundSide side) {
         return QStringList{side == SoundSide::input ? QStringLiteral("--tab=4")
                                                     : QStringLiteral("--tab=3")};
     }},
    {"pavucontrol-qt",
     [](SoundSide side) {
         return QStringList{side == SoundSide::input ? QStringLiteral("--tab=4")
                                                     : QStringLiteral("--tab=3")};
     }},
};

class LinuxDesktop final : public Desktop {
  public:
    void openUrl(const QUrl& url) override { QDesktopServices::openUrl(url); }
    QString computerName() const override {
        const QString pretty = prettyHostName();
        return pretty.isEmpty() ? QHostInfo::localHostName() : pretty;
    }
    void openSoundSettings(SoundSide side) override {
        // Fixed programs and arguments, found on PATH; started detached, so the settings window
        // outlives nothing of ours and never blocks the main thread.
        for (const SoundSettingsProgram& candidate : soundSettingsPrograms) {
            const QString path =
                QStandardPaths::findExecutable(QLatin1String(candidate.program));
            if (path.isEmpty()) continue;
            if (QProcess::startDetached(path, candidate.arguments(side))) return;
        }
    }
};
} // namespace

std::unique_ptr<Desktop> Desktop::createPlatformDefault() {
    return std::make_unique<LinuxDesktop>();
}
