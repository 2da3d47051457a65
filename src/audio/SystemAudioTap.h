#pragma once

#include "audio/CaptureFile.h"

#include <QString>
#include <atomic>
#include <memory>
#include <mutex>

class AudioCapture;

// Captures what the computer plays (the monitor of the default output, stereo float) into
// "system.caf" beside the microphone file. The capture follows the default output when the
// user switches it, and ends quietly if the sound server goes away.
//
// Threading: start() and stop() run on the thread that owns the recording (start on the main
// thread, stop on the finishing task or the main thread), never concurrently with each other.
// The capture callback runs on the capture's own thread, one buffer at a time, and touches the
// file and level only under `lock`. level() may be read from any thread.
class SystemAudioTap final {
public:
    SystemAudioTap();
    ~SystemAudioTap();
    SystemAudioTap(const SystemAudioTap&) = delete;
    SystemAudioTap& operator=(const SystemAudioTap&) = delete;

    // Throws RecorderError ("No audio output device found", "Couldn't read the system audio
    // format", "Couldn't capture system audio (code)") or UserError for the file. A failed
    // start has released everything it created.
    void start(const QString& path);
    // Ends capture, releases the capture and closes the file. Safe at any time, repeatedly;
    // no buffer is appended after it returns.
    void stop();

    float level() const { return m_level.load(std::memory_order_relaxed); }

private:
    void captured(const float* samples, std::size_t frames);

    std::unique_ptr<AudioCapture> m_capture;
    std::mutex m_lock;
    CaptureFile m_file;               // guarded by m_lock
    std::atomic<float> m_level{0.0f}; // written under m_lock
};
