#pragma once

#include "audio/Meter.h"
#include "platform/CaptureTarget.h"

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

    // The user's choices about the computer's sound, as the settings hold them.
    struct SoundChoices {
        bool computer = true;        // record the computer's sound too
        bool meetingAppOnly = false; // of it, only the meeting app's own
    };

    // choices: read at each start and stop, the user's current ones.
    RecordingSession(MicWatcher& watcher, UploadQueue& queue, StatusLines& status,
                     Announcer& announcer, std::function<SoundChoices()> choices,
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
    // What the running recording was asked to capture of the computer's sound; none between
    // recordings.
    const CaptureTarget& computer() const { return m_computer; }
    // Which computer sound the running recording holds now, as its recorder says (App turns
    // into Fallback when the app's own sound is lost); None between recordings.
    ComputerMode computerMode() const;
    // Recordings stopped but not yet in the queue.
    int finishing() const { return m_finishing; }

    void meetingStarted(const QString& key, const QString& name);
    void meetingEnded(const QString& key);
    void skipDetected();
    void keepRecording();
    void startRecording(const std::optional<QString>& fromMeeting);
    // Before a start (the panel opened, a meeting offered): whether the scratch disk has room
    // for less than an hour of recording with today's choices. Then the panel's notice says so,
    // and a notification once, until there is room again; returns the text. statvfs only. While
    // a stopped recording waits for room, its own message keeps the notice.
    std::optional<QString> checkRoom(const std::optional<QString>& meetingKey = std::nullopt);
    void tick();
    void stopRecording();
    void discardRecording();

  signals:
    void changed();
    // A finishing step ended (its recording queued, or lost with a message).
    void finished();

  private:
    friend struct AppStateStage;

    QCoro::Task<> start(std::optional<QString> key, std::optional<QString> name);
    // None when the user turned the computer's sound off; the meeting app of key when only its
    // sound is wanted and the watcher knows its processes; else all of it.
    CaptureTarget computerTarget(const std::optional<QString>& key) const;
    QCoro::Task<> finish(std::shared_ptr<Recorder> recorder, QString name, bool computer);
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
    std::function<SoundChoices()> m_choices;

    std::shared_ptr<Recorder> m_recorder;
    std::optional<QString> m_meetingName;
    double m_elapsed = 0;
    std::optional<Detected> m_detected;
    std::optional<QDateTime> m_endingAt;
    Meter m_meter;
    std::unique_ptr<QTimer> m_ticker;
    std::optional<QString> m_recordingKey;
    CaptureTarget m_computer;
    // Set only by AppStateStage (the pictures and the view tests): the mode shown in place of
    // the recorder's own.
    std::optional<ComputerMode> m_stagedMode;
    QSet<QString> m_skipped;
    int m_finishing = 0;
    // Stopped recordings whose end waits in memory for room on the disk: their message (what is
    // held, keep Tavelko running) stays in the notice over the low-room line.
    int m_waitingForRoom = 0;
    // The user was told that the sound server went away during this recording.
    bool m_toldInterrupted = false;
    bool m_toldMicLost = false;
    // The user was told that this recording keeps all computer sound after all.
    bool m_toldFallback = false;
    // What the user was last told about the scratch disk during this recording.
    // Little room on the scratch disk was notified; until a check finds room again.
    bool m_roomNotified = false;
    void tellRoom(double seconds);
    enum class DiskTold { Nothing, Full, Losing };
    DiskTold m_diskTold = DiskTold::Nothing;
};
