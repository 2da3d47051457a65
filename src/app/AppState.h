#pragma once

#include "app/Records.h"
#include "audio/Meter.h"
#include "detect/MicWatcher.h"

#include <QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QSet>
#include <QTimer>
#include <QUrl>
#include <memory>
#include <optional>

class Recorder;

// The one application state and coordinator. Confined to the main thread: every member is read
// and written there; background work returns to the main thread before touching it. Observers
// connect to changed(), emitted after any observable property changed.
class AppState final : public QObject {
    Q_OBJECT
public:
    struct Detected {
        QString key;
        QString name;
        bool operator==(const Detected&) const = default;
    };

    // Created on first use, on the main thread, and kept until the process ends.
    static AppState& shared();
    // Reads the settings, the token and the login-item status; nothing else.
    AppState();
    ~AppState() override;

    // Observable properties.
    const std::optional<QString>& token() const { return m_token; }
    void setToken(std::optional<QString> token) { assign(m_token, std::move(token)); }
    const QString& email() const { return m_email; }
    void setEmail(QString email) { assign(m_email, std::move(email)); }
    bool linking() const { return m_linking; }
    void setLinking(bool linking) { assign(m_linking, linking); }
    const std::shared_ptr<Recorder>& recorder() const { return m_recorder; }
    void setRecorder(std::shared_ptr<Recorder> recorder) { assign(m_recorder, std::move(recorder)); }
    const std::optional<QString>& meetingName() const { return m_meetingName; }
    void setMeetingName(std::optional<QString> name) { assign(m_meetingName, std::move(name)); }
    double elapsed() const { return m_elapsed; }
    void setElapsed(double seconds) { assign(m_elapsed, seconds); }
    const std::optional<QString>& busy() const { return m_busy; }
    void setBusy(std::optional<QString> busy) { assign(m_busy, std::move(busy)); }
    const std::optional<QString>& message() const { return m_message; }
    void setMessage(std::optional<QString> message) { assign(m_message, std::move(message)); }
    const std::optional<Detected>& detected() const { return m_detected; }
    void setDetected(std::optional<Detected> detected) { assign(m_detected, std::move(detected)); }
    const std::optional<QDateTime>& endingAt() const { return m_endingAt; }
    void setEndingAt(std::optional<QDateTime> at) { assign(m_endingAt, std::move(at)); }
    Meter& meter() { return m_meter; }
    bool watchMeetings() const { return m_watchMeetings; }
    // Stores the flag and starts or stops detection, also when the value is unchanged.
    void setWatchMeetings(bool on);
    bool systemAudio() const { return m_systemAudio; }
    void setSystemAudio(bool on);
    bool launchAtLogin() const { return m_launchAtLogin; }
    const QList<Upload>& uploads() const { return m_uploads; }
    void setUploads(QList<Upload> uploads) { assign(m_uploads, std::move(uploads)); }
    int pendingCount() const { return m_pendingCount; }

    MicWatcher& watcher() { return m_watcher; }
    const QSet<QString>& skipped() const { return m_skipped; }
    const QSet<QString>& watchingJobs() const { return m_watchingJobs; }
    bool uploading() const { return m_uploading; }
    const std::optional<QString>& recordingKey() const { return m_recordingKey; }

    // Start-up sequence; once per process, on the main thread after the event loop runs.
    void launch();
    // Registers or unregisters the login item; a failure's text goes to message. Then
    // launchAtLogin shows the real status.
    void setLaunchAtLogin(bool on);
    // Whether the microphone may be captured.
    static QCoro::Task<bool> micAllowed();

    // Recording control.
    void meetingStarted(const QString& key, const QString& name);
    void meetingEnded(const QString& key);
    void skipDetected();
    void keepRecording();
    void startRecording(const std::optional<QString>& fromMeeting);
    void tick();
    void stopRecording();
    void discardRecording();
    // Recordings being finished in the background (stopped but not yet queued).
    int finishing() const { return m_finishing; }

    // Device linking: the "tavelko-helper" callback.
    void handle(const QUrl& url);
    void signOut();
    void signedOutByServer();

    // Upload queue.
    void refreshPending();
    // One upload pass; never fails. Callers may await it or let it run.
    QCoro::Task<> retryPending();
    // Job watching.
    void watchJob(const QString& id);

signals:
    void changed();
    // A finishing step ended (its recording queued, or lost with a message).
    void finished();

private:
    QCoro::Task<> startRecordingTask(std::optional<QString> key, std::optional<QString> name);
    QCoro::Task<> finishRecording(std::shared_ptr<Recorder> recorder, QString name, bool systemAudio);
    QCoro::Task<> watchJobTask(QString id);
    QCoro::Task<> claimTask(QString code);
    QList<Pending> pendingList() const;
    void setPendingList(const QList<Pending>& list);
    void storeUploads();

    template <typename T>
    void assign(T& field, T value) {
        if (field == value)
            return;
        field = std::move(value);
        emit changed();
    }

    std::optional<QString> m_token;
    QString m_email;
    bool m_linking = false;
    std::shared_ptr<Recorder> m_recorder;
    std::optional<QString> m_meetingName;
    double m_elapsed = 0;
    std::optional<QString> m_busy;
    std::optional<QString> m_message;
    std::optional<Detected> m_detected;
    std::optional<QDateTime> m_endingAt;
    Meter m_meter;
    bool m_watchMeetings = true;
    bool m_systemAudio = true;
    bool m_launchAtLogin = false;
    QList<Upload> m_uploads;
    int m_pendingCount = 0;
    MicWatcher m_watcher;
    std::unique_ptr<QTimer> m_ticker;
    std::optional<QString> m_recordingKey;
    QSet<QString> m_skipped;
    QSet<QString> m_watchingJobs;
    bool m_uploading = false;
    int m_finishing = 0;
};
