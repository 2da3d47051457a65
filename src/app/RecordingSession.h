#pragma once

#include "audio/Meter.h"

#include <QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

class MicWatcher;
class StatusLines;
class Announcer;
class Recorder;
class UploadQueue;

// The life of one recording: the offer card for a detected meeting, start, the one-second
// tick with its four-hour limit, the two-minute countdown after the meeting ended, stop or
// discard, and the finishing step that mixes the tracks and puts the file into the pending
// folder. Main thread, except the finishing step's mix and move, which run on the thread pool
// and come back before touching any member.
class RecordingSession final : public QObject {
    Q_OBJECT
  public:
    struct Detected {
        QString key;
        QString name;
        bool operator==(const Detected&) const = default;
    };

    // systemAudio: read at each start and stop, the user's current choice.
    RecordingSession(MicWatcher& watcher, UploadQueue& queue, StatusLines& status,
                     Announcer& announcer, std::function<bool()> systemAudio,
                     QObject* parent = nullptr);
    ~RecordingSession() override;

    const std::shared_ptr<Recorder>& recorder() const { return m_recorder; }
    const std::optional<QString>& meetingName() const { return m_meetingName; }
    double elapsed() const { return m_elapsed; }
    const std::optional<Detected>& detected() const { return m_detected; }
    const std::optional<QDateTime>& endingAt() const { return m_endingAt; }
    Meter& meter() { return m_meter; }
    const QSet<QString>& skipped() const { return m_skipped; }
    const std::optional<QString>& recordingKey() const { return m_recordingKey; }
    // Recordings stopped but not yet in the queue.
    int finishing() const { return m_finishing; }

    void meetingStarted(const QString& key, const QString& name);
    void meetingEnded(const QString& key);
    void skipDetected();
    void keepRecording();
    void startRecording(const std::optional<QString>& fromMeeting);
    void tick();
    void stopRecording();
    void discardRecording();

    // Whether the microphone may be captured.
    static QCoro::Task<bool> micAllowed();

  signals:
    void changed();
    // A finishing step ended (its recording queued, or lost with a message).
    void finished();

  private:
    friend struct AppStateStage;

    QCoro::Task<> start(std::optional<QString> key, std::optional<QString> name);
    QCoro::Task<> finish(std::shared_ptr<Recorder> recorder, QString name, bool systemAudio);
    // Tells a disk that stopped taking the capture, that took it again, or that cost audio.
    void watchDisk();

    template <typename T, typename U> void assign(T& field, U&& value) {
        T next(std::forward<U>(value));
        if (field == next) return;
        field = std::move(next);
        emit changed();
    }

    MicWatcher& m_watcher;
    UploadQueue& m_queue;
    StatusLines& m_status;
    Announcer& m_announcer;
    std::function<bool()> m_systemAudio;

    std::shared_ptr<Recorder> m_recorder;
    std::optional<QString> m_meetingName;
    double m_elapsed = 0;
    std::optional<Detected> m_detected;
    std::optional<QDateTime> m_endingAt;
    Meter m_meter;
    std::unique_ptr<QTimer> m_ticker;
    std::optional<QString> m_recordingKey;
    QSet<QString> m_skipped;
    int m_finishing = 0;
    // The user was told that the sound server went away during this recording.
    bool m_toldInterrupted = false;
    // What the user was last told about the scratch disk during this recording.
    enum class DiskTold { Nothing, Full, Losing };
    DiskTold m_diskTold = DiskTold::Nothing;
};
