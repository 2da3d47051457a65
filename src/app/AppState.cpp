/*
 * Connects the coordinators to one another and to the views: their change signals are merged into
 * changed(), and the end of a job goes to the queue and then to the announcer. The setters of
 * stored settings update the member, signal a change and write the value. launch() starts the
 * queue first, then meeting detection and the updater, and leaves for last what has to wait for
 * the token.
 */
#include "app/AppState.h"

#include "app/Presenter.h"
#include "platform/Autostart.h"
#include "platform/Defaults.h"
#include "platform/DefaultsKeys.h"
#include "update/Updater.h"

#include <QPointer>

AppState::AppState()
    : m_watchMeetings(Defaults::shared().boolValue(Keys::watchMeetings).value_or(true)),
      m_systemAudio(Defaults::shared().boolValue(Keys::systemAudio).value_or(true)),
      m_meetingAppOnly(Defaults::shared().boolValue(Keys::meetingAppOnly).value_or(false)),
      m_launchAtLogin(Autostart::shared().isEnabled()) {
    connect(&m_status, &StatusLines::changed, this, &AppState::changed);
    connect(&m_account, &Account::changed, this, &AppState::changed);
    connect(&m_queue, &UploadQueue::changed, this, &AppState::changed);
    connect(&m_session, &RecordingSession::changed, this, &AppState::changed);
    connect(&m_session.meter(), &Meter::changed, this, &AppState::changed);
    connect(&m_session, &RecordingSession::finished, this, &AppState::finished);
    connect(&m_jobs, &JobWatcher::finished, this,
            [this](const QString& id, const QString& status, const QString& title,
                   const QString& error) {
                // The queue learns of the end before the notification is posted. Any status other
                // than "done" is announced as a failure.
                m_queue.jobFinished(id, status, title);
                if (status == QLatin1String("done"))
                    m_announcer.notesReady(title, id);
                else
                    m_announcer.failed(title, error, id);
            });
    // Recordings made while signed out go up as soon as the sign-in completes.
    connect(&m_account, &Account::signedIn, this, [this] { m_queue.retry(); });
}

AppState::~AppState() = default;

void AppState::setWatchMeetings(bool on) {
    // Directly connected slots of changed() run before the value is stored below, so they must
    // read the member and not Defaults.
    if (on != m_watchMeetings) {
        m_watchMeetings = on;
        emit changed();
    }
    Defaults::shared().setValue(Keys::watchMeetings, on);
    if (on)
        m_watcher.start();
    else
        m_watcher.stop();
}

void AppState::setSystemAudio(bool on) {
    if (on != m_systemAudio) {
        m_systemAudio = on;
        emit changed();
    }
    Defaults::shared().setValue(Keys::systemAudio, on);
}

void AppState::setMeetingAppOnly(bool on) {
    if (on != m_meetingAppOnly) {
        m_meetingAppOnly = on;
        emit changed();
    }
    Defaults::shared().setValue(Keys::meetingAppOnly, on);
}

void AppState::setLaunchAtLogin(bool on) {
    if (auto error = Autostart::shared().setEnabled(on)) m_status.setMessage(*error);
    // Asked again after the attempt, so a failed registration leaves the flag at what the system
    // reports and not at what was requested.
    const bool enabled = Autostart::shared().isEnabled();
    if (enabled != m_launchAtLogin) {
        m_launchAtLogin = enabled;
        emit changed();
    }
}

QCoro::Task<> AppState::launch() {
    m_queue.load();
    m_queue.refresh();
    // Recordings of a crashed or failed earlier run come back off the main thread; the pass
    // below (or the recovery itself, once signed in) uploads them.
    m_queue.recover();

    QPointer<AppState> self(this);
    // The queued call runs on this object's thread, whichever thread the watcher calls from, and
    // never inside the watcher's own call. Qt drops it if this object is destroyed first, so the
    // inner lambda can use self without a check.
    m_watcher.onStart = [self](const QString& key, const QString& name) {
        QMetaObject::invokeMethod(
            self, [self, key, name] { self->meetingStarted(key, name); }, Qt::QueuedConnection);
    };
    m_watcher.onStop = [self](const QString& key) {
        QMetaObject::invokeMethod(
            self, [self, key] { self->meetingEnded(key); }, Qt::QueuedConnection);
    };
    // Comes after both callbacks are set, so a meeting found at once is reported.
    if (m_watchMeetings) m_watcher.start();

    Updater::shared().start();

    // The secret service may take seconds; the tray and detection are up meanwhile.
    auto loading = m_account.load();
    co_await std::move(loading);
    // This object may have been destroyed during the wait, so no member may be touched before this
    // check.
    if (!self) co_return;
    if (m_account.token()) m_queue.retry();

    if (!Defaults::shared().boolValue(Keys::onboarded).value_or(false))
        Presenter::shared().showOnboarding();
}
