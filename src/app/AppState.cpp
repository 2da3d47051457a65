#include "app/AppState.h"

#include "app/Notifier.h"
#include "app/Presenter.h"
#include "audio/Recorder.h"
#include "common/Clock.h"
#include "platform/Autostart.h"
#include "platform/Defaults.h"
#include "service/Keychain.h"
#include "update/Updater.h"

#include <QPointer>

namespace {
const QString kWatchMeetings = QStringLiteral("watchMeetings");
const QString kSystemAudio = QStringLiteral("systemAudio");
const QString kEmail = QStringLiteral("email");
const QString kOnboarded = QStringLiteral("onboarded");
const QString kUploads = QStringLiteral("uploads");
constexpr double kRewatchSeconds = 21600; // jobs younger than six hours are watched again
} // namespace

AppState& AppState::shared() {
    static AppState* instance = new AppState; // never destroyed: lives as long as the process
    return *instance;
}

AppState::AppState()
    : m_token(Keychain::get()),
      m_email(Defaults::shared().stringValue(kEmail).value_or(QString())),
      m_watchMeetings(Defaults::shared().boolValue(kWatchMeetings).value_or(true)),
      m_systemAudio(Defaults::shared().boolValue(kSystemAudio).value_or(true)),
      m_launchAtLogin(Autostart::shared().isEnabled()) {}

AppState::~AppState() = default;

void AppState::setWatchMeetings(bool on) {
    assign(m_watchMeetings, on);
    Defaults::shared().setValue(kWatchMeetings, on);
    if (on)
        m_watcher.start();
    else
        m_watcher.stop();
}

void AppState::setSystemAudio(bool on) {
    assign(m_systemAudio, on);
    Defaults::shared().setValue(kSystemAudio, on);
}

void AppState::setLaunchAtLogin(bool on) {
    if (auto error = Autostart::shared().setEnabled(on))
        setMessage(*error);
    assign(m_launchAtLogin, Autostart::shared().isEnabled());
}

QCoro::Task<bool> AppState::micAllowed() {
    // Native Linux has no capture permission; a sandbox portal check would go here.
    co_return true;
}

void AppState::launch() {
    setUploads(decodeUploads(Defaults::shared().value(kUploads)).value_or(QList<Upload>{}));
    refreshPending();
    Notifier::setup();

    QPointer<AppState> self(this);
    m_watcher.onStart = [self](const QString& key, const QString& name) {
        QMetaObject::invokeMethod(
            self, [self, key, name] { self->meetingStarted(key, name); }, Qt::QueuedConnection);
    };
    m_watcher.onStop = [self](const QString& key) {
        QMetaObject::invokeMethod(self, [self, key] { self->meetingEnded(key); }, Qt::QueuedConnection);
    };
    if (m_watchMeetings)
        m_watcher.start();

    if (m_token)
        QMetaObject::invokeMethod(this, [this] { retryPending(); }, Qt::QueuedConnection);

    const QDateTime now = Clock::instance().now();
    for (const Upload& upload : std::as_const(m_uploads)) {
        if (!upload.state && upload.at.msecsTo(now) < qint64(kRewatchSeconds * 1000))
            watchJob(upload.id);
    }

    Updater::shared().start();

    if (!Defaults::shared().boolValue(kOnboarded).value_or(false))
        Presenter::shared().showOnboarding();
}

