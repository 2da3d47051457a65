#pragma once

#include "audio/CaptureFile.h"
#include "audio/StreamingMix.h"
#include "platform/AudioCapture.h"

#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

// One track of a recording: a capture of one target written into its own capture file, and
// the level of its last buffer. The recorder holds one for the microphone, the system-audio
// tap one for what the computer plays. A computer capture with a meeting app also writes the
// app's own sound into a second file (the app part), with its own feed and level.
//
// Threading: probe(), start() and stop() run on the thread that owns the recording, never
// concurrently. The capture callback runs on the capture's own thread and touches the file and
// the level only under the track's lock. level(), running(), interrupted(), bytesPerSecond()
// and the file's counters may be read from any thread at any time, also while stop() runs.
class CaptureTrack final {
  public:
    explicit CaptureTrack(CaptureTarget target) : m_target(std::move(target)) {}
    ~CaptureTrack() { stop(); }
    CaptureTrack(const CaptureTrack&) = delete;
    CaptureTrack& operator=(const CaptureTrack&) = delete;

    // Before the first probe() or start(): what to capture.
    void setTarget(CaptureTarget target) { m_target = std::move(target); }
    // Before start(): the moment the file's first frame stands for (AudioCapture::setOrigin).
    void setOrigin(AudioCapture::Clock::time_point origin) { m_origin = origin; }
    // The device capture would use now (creates the capture). Throws AudioCapture::Error.
    AudioCapture::DeviceInfo probe();
    // Creates path (channels × rate) and captures into it; with a feed, every buffer the file
    // is given also goes to the feed (opened here for channels × rate), which must outlive the
    // capture. Throws UserError for the file and AudioCapture::Error for the capture; a failed
    // start has released the capture and closed the file (which stays on disk).
    void start(const QString& path, int channels, int rate, StreamFeed* feed = nullptr);
    // As start(), and the meeting app's own sound into appPath (and appFeed) when the target
    // names an app. onApp runs on the capture thread after each app buffer, with the peaks of
    // the full mix and of the app's sound over it and whether any stream of the app was
    // captured; it must not block.
    using AppObserver =
        std::function<void(float allPeak, float appPeak, bool matched, std::size_t frames)>;
    void start(const QString& path, int channels, int rate, StreamFeed* feed,
               const QString& appPath, StreamFeed* appFeed, AppObserver onApp);
    // Ends capture, releases it and closes the file: audio held for a full disk is written
    // first unless keep is false (a discarded recording). Safe at any time, repeatedly; no
    // buffer is appended after it returns.
    void stop(bool keep = true);
    // Ends capture and releases it, leaving the files open with what a full disk made them
    // hold; stop() closes them. Safe at any time, repeatedly.
    void halt();
    // Writes what the files hold, as far as the disk takes it; true when nothing is held.
    bool writeHeld();

    bool running() const { return m_running.load(); }
    // Frames in the capture file. After stop(), from the thread that stopped it.
    std::int64_t framesInFile();
    float level() const { return m_level.load(std::memory_order_relaxed); }
    // The sound server went away while this track captured (the gap holds silence).
    bool interrupted() const { return m_interrupted.load(); }
    // The microphone went away and the computer's sound was offered in its place (AudioCapture::
    // inputLost(); that stretch is silence).
    bool inputLost() const { return m_inputLost.load(); }
    // The file's counters (CaptureFile), readable from any thread without the track's lock.
    const CaptureFile& file() const { return m_file; }
    const CaptureFile& appFile() const { return m_appFile; }
    float appLevel() const { return m_appLevel.load(std::memory_order_relaxed); }
    // Frames in the app part's file; as framesInFile().
    std::int64_t appFramesInFile();
    // Bytes of capture per second of audio once started (float × channels × rate).
    std::int64_t bytesPerSecond() const { return m_bytesPerSecond.load(); }

  private:
    void captured(const float* samples, std::size_t frames);
    void capturedApp(const float* samples, std::size_t frames, bool matched);

    CaptureTarget m_target;
    std::optional<AudioCapture::Clock::time_point> m_origin;
    std::unique_ptr<AudioCapture> m_capture;
    std::mutex m_lock;
    CaptureFile m_file;               // guarded by m_lock
    StreamFeed* m_feed = nullptr;     // guarded by m_lock
    int m_channels = 0;               // set before capture starts, read by the capture thread
    std::atomic<float> m_level{0.0f}; // written under m_lock
    float m_lastPeak = 0;             // of the last full-mix buffer; under m_lock
    CaptureFile m_appFile;            // guarded by m_lock
    StreamFeed* m_appFeed = nullptr;  // guarded by m_lock
    AppObserver m_onApp;              // set before capture starts
    std::atomic<float> m_appLevel{0.0f};
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_interrupted{false}; // kept after stop()
    std::atomic<bool> m_inputLost{false};   // kept after stop()
    std::atomic<std::int64_t> m_bytesPerSecond{0};
};
