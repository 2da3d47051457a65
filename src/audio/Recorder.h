#pragma once

#include "audio/CaptureFile.h"
#include "audio/ScratchFolder.h"
#include "platform/Paths.h"

#include <QDateTime>
#include <QString>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

class AudioCapture;
class SystemAudioTap;

// One recording in progress: its scratch folder, the microphone capture into "mic.caf" and,
// optionally, the system-audio tap writing "system.caf" beside it.
//
// Calling order: create → start → (finish → move the result away → cleanup) or discard;
// after a failed start the owner calls discard. A recorder is never restarted.
//
// Threading: created, started and discarded on the main thread; finish() and the cleanup()
// after it run on one background thread at a time, while the main thread reads only
// startedAt() (the meter is stopped first: tap() is not safe to read during finish()). The
// microphone capture thread appends to the file and publishes micLevel under `micLock` only;
// micLevel() may be read from any thread.
class Recorder final {
  public:
    struct Result {
        QString url;
        double seconds = 0;
        bool systemHeard = false;
        bool stereo = false;
    };

    // Makes the scratch folder (mode 0700) in Paths::tempDir(); a failure shows up in start().
    Recorder();
    // Ends any capture still running; the folder stays unless cleanup() or discard() ran.
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    const QString& folder() const { return m_folder; }
    const QDateTime& startedAt() const { return m_startedAt; }

    // Throws RecorderError("No microphone found") before "mic.caf" exists, or UserError with
    // the platform's text (file, sound server). A failing system tap is no error: see
    // systemError().
    void start(bool includeSystemAudio);
    // Stops capture and mixes the tracks into "recording.m4a"; throws the mixer's errors.
    Result finish();
    void cleanup();
    void discard();

    float micLevel() const { return m_micLevel.load(std::memory_order_relaxed); }
    SystemAudioTap* tap() const { return m_tap.get(); }
    const std::optional<QString>& systemError() const { return m_systemError; }

  private:
    void captured(const float* samples, std::size_t frames);
    // Ends both captures and closes both files; returns whether a tap was running.
    bool stopCapture();

    QString m_folder;
    QDateTime m_startedAt;
    // Held for the recorder's life: no recovery adopts the folder of a live recording.
    ScratchFolder m_claim{m_folder, m_startedAt};
    std::unique_ptr<AudioCapture> m_capture;
    std::mutex m_micLock;
    CaptureFile m_micFile; // guarded by m_micLock
    int m_micChannels = 0; // set before capture starts, read by the capture thread
    std::unique_ptr<SystemAudioTap> m_tap;
    std::optional<QString> m_systemError;
    std::atomic<float> m_micLevel{0.0f}; // written under m_micLock
};
