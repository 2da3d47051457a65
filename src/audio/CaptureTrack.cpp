/*
 * Runs one capture and sends each buffer to a file, an optional feed and a level, with a parallel
 * path for one app's sound. start() opens the files and feeds before the capture, whose callbacks
 * then enter captured() and capturedApp(). The two share m_lock and m_lastPeak, which lets the app
 * observer compare both peaks. halt() ends only the capture, while stop() calls it first and then
 * closes the files.
 */
#include "audio/CaptureTrack.h"

#include "audio/Level.h"

#include <algorithm>
#include <cmath>

namespace {
// Scans interleaved values, so the peak covers every channel; an empty buffer gives 0.
float peakOf(const float* samples, std::size_t count) {
    float peak = 0;
    for (std::size_t i = 0; i < count; ++i)
        peak = std::max(peak, std::fabs(samples[i]));
    return peak;
}
} // namespace

AudioCapture::DeviceInfo CaptureTrack::probe() {
    if (!m_capture) m_capture = AudioCapture::create(m_target);
    return m_capture->probe();
}

void CaptureTrack::start(const QString& path, int channels, int rate, StreamFeed* feed) {
    start(path, channels, rate, feed, {}, nullptr, {});
}

void CaptureTrack::start(const QString& path, int channels, int rate, StreamFeed* feed,
                         const QString& appPath, StreamFeed* appFeed, AppObserver onApp) {
    if (!m_capture) m_capture = AudioCapture::create(m_target);
    const bool app = m_target.app.has_value() && !appPath.isEmpty();
    try {
        {
            // Files and feeds are ready before the capture starts, because a callback that finds
            // its file closed drops the buffer.
            std::lock_guard lock(m_lock);
            m_channels = channels;
            m_file.open(path, channels, rate);
            m_feed = feed;
            if (m_feed) m_feed->open(channels, rate);
            if (app) {
                m_appFile.open(appPath, channels, rate);
                m_appFeed = appFeed;
                if (m_appFeed) m_appFeed->open(channels, rate);
            }
        }
        // Stereo at 48000 Hz gives 4 × 2 × 48000 = 384000 bytes per second, or 768000 with the app
        // file.
        m_bytesPerSecond = std::int64_t(sizeof(float)) * channels * rate * (app ? 2 : 1);
        m_onApp = std::move(onApp);
        // The capture is owned here and stopped before this object goes, so the callbacks may
        // hold a plain pointer.
        if (app)
            m_capture->setAppCallback(
                [this](const float* samples, std::size_t frames, bool matched) {
                    capturedApp(samples, frames, matched);
                });
        if (m_origin) m_capture->setOrigin(*m_origin);
        m_capture->start(channels, rate, [this](const float* samples, std::size_t frames) {
            captured(samples, frames);
        });
    } catch (...) {
        // Also undoes a partial start: closing a file that was never opened does nothing.
        stop();
        throw;
    }
    m_running = true;
}

void CaptureTrack::halt() {
    if (m_capture) {
        // m_lock is not held here: the callbacks take it, so a stop that waited for one would
        // deadlock.
        m_capture->stop();
        // The flags are copied before the reset destroys their source.
        if (m_capture->interrupted()) m_interrupted = true;
        if (m_capture->inputLost()) m_inputLost = true;
        m_capture.reset();
    }
    m_running = false;
}

bool CaptureTrack::writeHeld() {
    std::lock_guard lock(m_lock);
    const bool track = m_file.writeHeld();
    // The call stands left of && so that the app file is flushed even when the track's file still
    // holds audio.
    return m_appFile.writeHeld() && track;
}

void CaptureTrack::stop(bool keep) {
    halt();
    std::lock_guard lock(m_lock);
    m_file.close(keep);
    m_feed = nullptr;
    m_appFile.close(keep);
    m_appFeed = nullptr;
}

std::int64_t CaptureTrack::framesInFile() {
    std::lock_guard lock(m_lock);
    return m_file.framesWritten();
}

std::int64_t CaptureTrack::appFramesInFile() {
    std::lock_guard lock(m_lock);
    return m_appFile.framesWritten();
}

void CaptureTrack::captured(const float* samples, std::size_t frames) {
    std::lock_guard lock(m_lock);
    if (!m_file.isOpen()) return;
    m_file.write(samples, frames);
    if (m_feed) m_feed->push(samples, frames);
    m_level.store(Level::of(samples, frames, m_channels), std::memory_order_relaxed);
    // Kept for the next capturedApp(), which reports it as the full mix's peak.
    if (m_appFile.isOpen()) m_lastPeak = peakOf(samples, frames * std::size_t(m_channels));
    // Published here, on the capture thread, so readers never touch the capture itself.
    if (!m_interrupted.load(std::memory_order_relaxed) && m_capture && m_capture->interrupted())
        m_interrupted = true;
    if (!m_inputLost.load(std::memory_order_relaxed) && m_capture && m_capture->inputLost())
        m_inputLost = true;
}

void CaptureTrack::capturedApp(const float* samples, std::size_t frames, bool matched) {
    float allPeak = 0;
    float appPeak = 0;
    {
        std::lock_guard lock(m_lock);
        if (!m_appFile.isOpen()) return;
        m_appFile.write(samples, frames);
        if (m_appFeed) m_appFeed->push(samples, frames);
        m_appLevel.store(Level::of(samples, frames, m_channels), std::memory_order_relaxed);
        allPeak = m_lastPeak;
        appPeak = peakOf(samples, frames * std::size_t(m_channels));
    }
    // Runs after m_lock is released, so the observer can call methods that lock it, such as
    // framesInFile().
    if (m_onApp) m_onApp(allPeak, appPeak, matched, frames);
}
