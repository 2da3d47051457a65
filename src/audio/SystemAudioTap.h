#pragma once

#include "audio/AppSoundWatch.h"
#include "audio/CaptureTrack.h"
#include "platform/CaptureTarget.h"

#include <QString>
#include <atomic>
#include <memory>

// Captures what the computer plays (every process's playback on every output device, stereo
// float) into "system.caf" beside the microphone file: a capture track with the system
// capture's rules and messages. It waits out a restart of the sound server (AudioCapture).
//
// With a meeting app in the target, the app's own sound also goes into "app.caf", and an
// AppSoundWatch decides whether it can stand for the meeting; all of the computer's sound is
// kept in "system.caf" either way, so falling back to it loses nothing.
//
// Threading: as CaptureTrack. start() and stop() run on the thread that owns the recording
// (start on the main thread, stop on the finishing task or the main thread), never
// concurrently with each other; level(), mode() and the rest may be read from any thread.
class SystemAudioTap final {
  public:
    // Throws RecorderError ("No audio output device found", "Couldn't read the system audio
    // format", "Couldn't capture system audio (code)") or UserError for the file. A failed
    // start has released everything it created. feed: as CaptureTrack::start, given the sound
    // the recording keeps (the app's, in the meeting-app mode).
    void start(const QString& folder, const CaptureTarget& target, StreamFeed* feed = nullptr);
    // Before start(): the moment the files' first frame stands for, the microphone's too.
    void setOrigin(AudioCapture::Clock::time_point origin) { m_track.setOrigin(origin); }
    // Ends capture, releases the capture and closes the files. Safe at any time, repeatedly;
    // no buffer is appended after it returns.
    void stop(bool keep = true) { m_track.stop(keep); }
    void halt() { m_track.halt(); }
    bool writeHeld() { return m_track.writeHeld(); }

    bool running() const { return m_track.running(); }
    // The level of the sound the recording keeps.
    float level() const;
    bool interrupted() const { return m_track.interrupted(); }
    const CaptureTrack& track() const { return m_track; }
    std::int64_t framesInFile() { return m_track.framesInFile(); }
    std::int64_t appFramesInFile() { return m_track.appFramesInFile(); }
    // All while the tap runs without an app; App until the app's own sound could not be
    // found, then Fallback. None before start.
    ComputerMode mode() const;
    // At the end: Fallback also when no stream of the app was ever captured.
    ComputerMode finalMode() const;

  private:
    CaptureTrack m_track{CaptureTarget::computer()};
    std::unique_ptr<AppSoundWatch> m_watch; // set before capture starts
    std::atomic<bool> m_started{false};
};
