#pragma once

#include "audio/CaptureTrack.h"

#include <QString>

// Captures what the computer plays (the monitor of the default output, stereo float) into
// "system.caf" beside the microphone file: a capture track with the system capture's rules and
// messages. The capture follows the default output when the user switches it, and waits out a
// restart of the sound server (AudioCapture).
//
// Threading: as CaptureTrack. start() and stop() run on the thread that owns the recording
// (start on the main thread, stop on the finishing task or the main thread), never
// concurrently with each other; level() may be read from any thread.
class SystemAudioTap final {
  public:
    // Throws RecorderError ("No audio output device found", "Couldn't read the system audio
    // format", "Couldn't capture system audio (code)") or UserError for the file. A failed
    // start has released everything it created. feed: as CaptureTrack::start.
    void start(const QString& path, StreamFeed* feed = nullptr);
    // Ends capture, releases the capture and closes the file. Safe at any time, repeatedly;
    // no buffer is appended after it returns.
    void stop(bool keep = true) { m_track.stop(keep); }

    bool running() const { return m_track.running(); }
    float level() const { return m_track.level(); }
    bool interrupted() const { return m_track.interrupted(); }
    const CaptureTrack& track() const { return m_track; }
    std::int64_t framesInFile() { return m_track.framesInFile(); }

  private:
    CaptureTrack m_track{AudioCapture::Device::SystemOutput};
};
