#pragma once

#include "app/Account.h"
#include "app/Announcer.h"
#include "app/JobWatcher.h"
#include "app/RecordingSession.h"
#include "app/Records.h"
#include "app/StatusLines.h"
#include "app/UploadQueue.h"
#include "audio/Meter.h"
#include "common/Installed.h"
#include "detect/MicWatcher.h"
#include "platform/Notifications.h"

#include <QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QUrl>
#include <memory>
#include <optional>

class Recorder;

// The one observable model the views read: its properties and changed(), emitted after any of
// them changed. The work is done by the coordinators it owns (the account, the upload queue,
// the job watcher and the recording session), each with its collaborators handed in; this
// class wires them together and forwards the operations the views call.
//
// Confined to the main thread: every member is read and written there; background work
// returns to the main thread before touching it.
class AppState final : public QObject, public InstalledService<AppState> {
    Q_OBJECT
  public:
    using Detected = RecordingSession::Detected;

    // Reads the settings and the login-item status; the token arrives in launch().
    AppState();
    ~AppState() override;
    static std::unique_ptr<AppState> createDefault() { return std::make_unique<AppState>(); }

    // Observable properties.
    const std::optional<QString>& token() const { return m_account.token(); }
    const QString& email() const { return m_account.email(); }
    bool linking() const { return m_account.linking(); }
    const std::shared_ptr<Recorder>& recorder() const { return m_session.recorder(); }
    const std::optional<QString>& meetingName() const { return m_session.meetingName(); }
    double elapsed() const { return m_session.elapsed(); }
    const std::optional<QString>& busy() const { return m_status.busy(); }
    const std::optional<QString>& message() const { return m_status.message(); }
    const std::optional<Detected>& detected() const { return m_session.detected(); }
    const std::optional<QDateTime>& endingAt() const { return m_session.endingAt(); }
    Meter& meter() { return m_session.meter(); }
    bool watchMeetings() const { return m_watchMeetings; }
    bool systemAudio() const { return m_systemAudio; }
    // Of the computer's sound, only the meeting app's own (meaningful while systemAudio).
    bool meetingAppOnly() const { return m_meetingAppOnly; }
    bool launchAtLogin() const { return m_launchAtLogin; }
    const QList<Upload>& uploads() const { return m_queue.uploads(); }
    int pendingCount() const { return m_queue.pendingCount(); }

    // Working state of the coordinators, for the diagnostic modes and tests.
    const QSet<QString>& skipped() const { return m_session.skipped(); }
    const QSet<QString>& watchingJobs() const { return m_jobs.watching(); }
    bool uploading() const { return m_queue.uploading(); }
    const std::optional<QString>& recordingKey() const { return m_session.recordingKey(); }
    // What the running recording was asked to capture of the computer's sound, and what it
    // holds now (read live from the recorder: App turns into Fallback).
    const CaptureTarget& computerTarget() const { return m_session.computer(); }
    ComputerMode computerMode() const { return m_session.computerMode(); }
    // Recordings being finished in the background (stopped but not yet queued).
    int finishing() const { return m_session.finishing(); }
    const MicWatcher& watcher() const { return m_watcher; }

    // Start-up sequence; once per process, on the main thread after the event loop runs.
    // Completes once the stored token has been read.
    QCoro::Task<> launch();

    // Reads the stored token off the main thread, as launch() does, for the diagnostic modes
    // that run without the rest of the start-up.
    QCoro::Task<> loadToken() { return m_account.load(); }

    // Settings.
    // Stores the flag and starts or stops detection, also when the value is unchanged.
    void setWatchMeetings(bool on);
    void setSystemAudio(bool on);
    void setMeetingAppOnly(bool on);
    // Registers or unregisters the login item; a failure's text goes to message. Then
    // launchAtLogin shows the real status.
    void setLaunchAtLogin(bool on);
    void setMessage(std::optional<QString> message) { m_status.setMessage(std::move(message)); }
    // The user closed the message (see StatusLines::dismiss).
    void dismissMessage() { m_status.dismiss(); }

    // Recording control.
    void meetingStarted(const QString& key, const QString& name) {
        m_session.meetingStarted(key, name);
    }
    void meetingEnded(const QString& key) { m_session.meetingEnded(key); }
    void skipDetected() { m_session.skipDetected(); }
    void keepRecording() { m_session.keepRecording(); }
    void startRecording(const std::optional<QString>& fromMeeting) {
        m_session.startRecording(fromMeeting);
    }
    // RecordingSession::checkRoom(), for the panel's start.
    void checkRoom() { m_session.checkRoom(); }
    void tick() { m_session.tick(); }
    void stopRecording() { m_session.stopRecording(); }
    void discardRecording() { m_session.discardRecording(); }

    // Device linking: the sign-in views set linking and open the link page; the browser comes
    // back through the "tavelko-helper" callback.
    void setLinking(bool linking) { m_account.setLinking(linking); }
    void handle(const QString& url) { m_account.handle(url); }
    void signOut() { m_account.signOut(); }
    void signedOutByServer() { m_account.signedOutByServer(); }

    // Upload queue.
    void refreshPending() { m_queue.refresh(); }
    // One upload pass; never fails. Callers may await it or let it run.
    QCoro::Task<> retryPending() { return m_queue.retry(); }
    void watchJob(const QString& id) { m_jobs.watch(id); }
    // Quitting: no further upload starts; completes when the upload in flight has ended, or
    // after UploadQueue::quitGrace (what is cut off goes again, with the same key, next time).
    QCoro::Task<> finishUploading() { return m_queue.finishSending(UploadQueue::quitGrace); }

  signals:
    void changed();
    // A finishing step ended (its recording queued, or lost with a message).
    void finished();

  private:
    friend struct AppStateStage;

    StatusLines m_status;
    Announcer m_announcer{Notifications::shared()};
    Account m_account{m_status, m_announcer};
    JobWatcher m_jobs{[this] { return m_account.token(); }};
    UploadQueue m_queue{m_account, m_jobs, m_status, m_announcer};
    MicWatcher m_watcher;
    RecordingSession m_session{
        m_watcher, m_queue, m_status, m_announcer, [this] {
            return RecordingSession::SoundChoices{m_systemAudio, m_meetingAppOnly};
        }};
    bool m_watchMeetings = true;
    bool m_systemAudio = true;
    bool m_meetingAppOnly = false;
    bool m_launchAtLogin = false;
};
