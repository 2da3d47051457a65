#pragma once

#include "audio/CaptureTrack.h"
#include "audio/ScratchFolder.h"
#include "audio/StreamingMix.h"
#include "audio/SystemAudioTap.h"
#include "platform/CaptureTarget.h"
#include "platform/Paths.h"

#include <QDateTime>
#include <QString>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

// One recording in progress: its scratch folder, and two capture tracks: the microphone into
// "mic.caf" and, optionally, the system-audio tap writing "system.caf" beside it. While they
// capture, a streaming mix of the same audio is written to "recording.partial.m4a", so finish()
// has only the last second to mix; where the stream cannot stand for the capture files (see
// StreamingMix), finish() mixes the files as they are.
//
// Calling order: create → start → (finish → move the result away → cleanup) or discard;
// after a failed start the owner calls discard. A recorder is never restarted.
//
// A restart of the sound server does not end the recording: both tracks wait for the server,
// go on from the devices that are the defaults when it is back, and hold silence for the time
// without it, so they stay aligned; interrupted() then turns true. A server that never comes
// back leaves the tracks running on silence until the owner finishes the recording.
//
// A full scratch disk does not end it either: each capture file holds what the disk refuses in
// memory and writes it once there is room (CaptureFile); disk() tells the owner how it stands.
// A disk still full when the recording ends: halt() ends capture and keeps what is held, the
// owner calls writeHeld() until it returns true, then finish().
//
// Threading: start() talks to the sound server, so the owner runs it off the main thread; a
// finish() called meanwhile (on another background thread) waits for it, and a discard() (any
// thread) never waits: a start still running discards when it returns. finish() and the
// cleanup() after it run on one background thread at a time. micLevel(), systemLevel(),
// interrupted(), folder() and startedAt() may be read from any thread at any time, during
// start() and finish() too; each track's capture thread writes its own file, feed and level
// only; the streaming mix has a worker thread of its own.
class Recorder final {
  public:
    struct Result {
        QString url;
        double seconds = 0;
        bool systemHeard = false;
        bool stereo = false;
        // Of the longest track: audio a full disk cost (none when the disk kept up).
        double lostSeconds = 0;
        // Which computer sound the file holds.
        ComputerMode mode = ComputerMode::None;
    };

    // Where the capture files stand against the disk; any thread.
    struct Disk {
        double writtenSeconds = 0; // in the files (the longest track)
        double heldSeconds = 0;    // waiting in memory for room (the track most behind)
        double lostSeconds = 0;    // dropped (the track that lost most)
        int error = 0;             // errno of a failing write while audio is held, else 0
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
    // the platform's text (file, sound server). computer: CaptureTarget::none() for no
    // computer sound, else a Computer target (with the meeting app for its own sound only).
    // A failing system tap is no error: see systemError().
    void start(const CaptureTarget& computer);
    // Ends capture (also of a start still running, which the call waits for); what a full disk
    // made the files hold stays in memory. Background thread, as finish().
    void halt();
    // Writes what is held, as far as the disk takes it; true when nothing is held any more.
    // After halt(), on the finishing thread.
    bool writeHeld();
    // Stops capture and mixes the tracks into "recording.m4a" (what is still held then is lost,
    // and counted); throws the mixer's errors.
    Result finish();
    void cleanup();
    void discard();

    float micLevel() const { return m_mic.level(); }
    // The level of the system track while it captures; none without one. In the meeting-app
    // mode, the level of the sound the recording keeps (the app's, or all after a fallback).
    std::optional<float> systemLevel() const;
    // Which computer sound the recording holds now; any thread. App turns into Fallback (for
    // the rest of the recording) once the app's own sound could not be found.
    ComputerMode computerMode() const;
    // The sound server went away during the recording (and capture went on when it was back,
    // or is still waiting for it).
    bool interrupted() const { return m_mic.interrupted() || m_tap.interrupted(); }
    // The microphone went away during the recording; its track is silent for that time.
    bool micLost() const { return m_mic.inputLost(); }
    // Main thread, after start().
    const std::optional<QString>& systemError() const { return m_systemError; }

    Disk disk() const;
    // Bytes the running tracks and the streaming mix write per second of recording; after
    // start(), any thread.
    std::int64_t bytesPerSecond() const;
    // Bytes the file system of the scratch folder still has for this user; none when unknown.
    std::optional<std::int64_t> freeBytes() const;
    // The same for folder (before a recording: Paths::tempDir()); any thread.
    static std::optional<std::int64_t> freeBytesIn(const QString& folder);
    // Bytes a recording with computer would write per second, before it starts: at most two
    // channels at 48 kHz per track, the meeting app's part counted as a track, and the
    // streaming mix.
    static std::int64_t expectedBytesPerSecond(const CaptureTarget& computer);

  private:
    // Ends both captures and closes both files (writing what is held unless keep is false);
    // returns whether a tap was running.
    bool stopCapture(bool keep = true);
    void discardNow();
    QString partialPath() const;

    QString m_folder;
    QDateTime m_startedAt;
    // Held for the recorder's life: no recovery adopts the folder of a live recording.
    ScratchFolder m_claim{m_folder, m_startedAt};
    // start(), finish() and discard() one at a time.
    std::mutex m_lifecycle;
    std::mutex m_startLock;   // guards the two flags below
    bool m_starting = false;  // start() runs
    bool m_discarded = false; // discard() was called
    // Before the tracks, which push into them until they stop.
    StreamFeed m_micFeed;
    StreamFeed m_systemFeed;
    CaptureTrack m_mic{CaptureTarget::microphone()};
    SystemAudioTap m_tap;
    std::atomic<bool> m_hasTap{false}; // the tap started; until stopCapture()
    std::optional<QString> m_systemError;
    // None when it could not be set up (the files are mixed at the end then).
    std::unique_ptr<StreamingMix> m_stream;
    std::atomic<bool> m_streaming{false}; // m_stream was set up; read from any thread
};
