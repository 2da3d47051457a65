#include "audio/CaptureTrack.h"

#include "audio/Level.h"

AudioCapture::DeviceInfo CaptureTrack::probe() {
    if (!m_capture) m_capture = AudioCapture::create(m_device);
    return m_capture->probe();
}

void CaptureTrack::start(const QString& path, int channels, int rate, StreamFeed* feed) {
    if (!m_capture) m_capture = AudioCapture::create(m_device);
    try {
        {
            std::lock_guard lock(m_lock);
            m_channels = channels;
            m_file.open(path, channels, rate);
            m_feed = feed;
            if (m_feed) m_feed->open(channels, rate);
        }
        m_bytesPerSecond = std::int64_t(sizeof(float)) * channels * rate;
        // The capture is owned here and stopped before this object goes, so the callback may
        // hold a plain pointer.
        m_capture->start(channels, rate, [this](const float* samples, std::size_t frames) {
            captured(samples, frames);
        });
    } catch (...) {
        stop();
        throw;
    }
    m_running = true;
}

void CaptureTrack::stop(bool keep) {
    if (m_capture) {
        m_capture->stop();
        if (m_capture->interrupted()) m_interrupted = true;
        m_capture.reset();
    }
    m_running = false;
    std::lock_guard lock(m_lock);
    m_file.close(keep);
    m_feed = nullptr;
}

std::int64_t CaptureTrack::framesInFile() {
    std::lock_guard lock(m_lock);
    return m_file.framesWritten();
}

void CaptureTrack::captured(const float* samples, std::size_t frames) {
    std::lock_guard lock(m_lock);
    if (!m_file.isOpen()) return;
    m_file.write(samples, frames);
    if (m_feed) m_feed->push(samples, frames);
    m_level.store(Level::of(samples, frames, m_channels), std::memory_order_relaxed);
    // Published here, on the capture thread, so readers never touch the capture itself.
    if (!m_interrupted.load(std::memory_order_relaxed) && m_capture && m_capture->interrupted())
        m_interrupted = true;
}
