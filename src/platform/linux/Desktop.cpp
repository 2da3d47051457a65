#include "platform/Desktop.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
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

// The appearance setting of the settings portal.
const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString portalSettings = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearance = QStringLiteral("org.freedesktop.appearance");
const QString colorScheme = QStringLiteral("color-scheme");

// color-scheme: 1 dark, 2 light, 0 (or anything else) no preference. The value may come
// wrapped in one or two variants.
std::optional<bool> darkFromScheme(QVariant v) {
    while (v.userType() == qMetaTypeId<QDBusVariant>())
        v = v.value<QDBusVariant>().variant();
    bool ok = false;
    const uint scheme = v.toUInt(&ok);
    if (ok && scheme == 1) return true;
    if (ok && scheme == 2) return false;
    return std::nullopt;
}

class LinuxDesktop final : public Desktop {
    Q_OBJECT
  public:
    LinuxDesktop() {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) return;
        if (thread() == app->thread()) {
            watchAppearance();
            return;
        }
        // First used off the main thread: the answers belong to the main thread's loop.
        moveToThread(app->thread());
        QMetaObject::invokeMethod(
            this, [this] { watchAppearance(); }, Qt::QueuedConnection);
    }

    void openUrl(const QUrl& url) override { QDesktopServices::openUrl(url); }
    QString computerName() const override {
        const QString pretty = prettyHostName();
        return pretty.isEmpty() ? QHostInfo::localHostName() : pretty;
    }
    void openSoundSettings(SoundSide side) override {
        // Fixed programs and arguments, found on PATH; started detached, so the settings window
        // outlives nothing of ours and never blocks the main thread.
        for (const SoundSettingsProgram& candidate : soundSettingsPrograms) {
            const QString path = QStandardPaths::findExecutable(QLatin1String(candidate.program));
            if (path.isEmpty()) continue;
            if (QProcess::startDetached(path, candidate.arguments(side))) return;
        }
    }
    bool hasSoundSettings() const override {
        for (const SoundSettingsProgram& candidate : soundSettingsPrograms)
            if (!QStandardPaths::findExecutable(QLatin1String(candidate.program)).isEmpty())
                return true;
        return false;
    }
    std::optional<bool> prefersDark() const override { return m_dark; }

  private slots:
    void settingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
        if (group == appearance && key == colorScheme) set(darkFromScheme(value.variant()));
    }

  private:
    // Subscribes to the portal's change signal, then asks for the current value; both answers
    // arrive on the event loop, so a slow or missing portal never holds up the main thread.
    void watchAppearance() {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) return;
        bus.connect(portalService, portalPath, portalSettings, QStringLiteral("SettingChanged"),
                    this, SLOT(settingChanged(QString, QString, QDBusVariant)));
        QDBusMessage read = QDBusMessage::createMethodCall(portalService, portalPath,
                                                           portalSettings, QStringLiteral("Read"));
        read << appearance << colorScheme;
        auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(read), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
                [this](QDBusPendingCallWatcher* call) {
                    call->deleteLater();
                    const QDBusMessage reply = call->reply();
                    // A change heard meanwhile is newer than this answer.
                    if (m_heard || reply.type() != QDBusMessage::ReplyMessage ||
                        reply.arguments().isEmpty())
                        return;
                    set(darkFromScheme(reply.arguments().first()));
                });
    }

    void set(std::optional<bool> dark) {
        m_heard = true;
        if (dark == m_dark) return;
        m_dark = dark;
        emit prefersDarkChanged();
    }

    std::optional<bool> m_dark;
    bool m_heard = false;
};
} // namespace

std::unique_ptr<Desktop> Desktop::createDefault() {
    return std::make_unique<LinuxDesktop>();
}

#include "Desktop.moc"
