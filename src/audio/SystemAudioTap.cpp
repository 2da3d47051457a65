#include "audio/SystemAudioTap.h"

#include "audio/Level.h"
#include "common/Error.h"
#include "common/Text.h"
#include "platform/AudioCapture.h"

namespace {
constexpr int tapChannels = 2;

RecorderError captureFailed(int code) {
    const QString s = QString::number(code);
    return RecorderError(
        tx(QStringLiteral("没能开始录电脑声音（") + s + QStringLiteral("）"),
           QStringLiteral("Couldn't capture system audio (") + s + QStringLiteral(")")));
}
} // namespace

SystemAudioTap::SystemAudioTap() = default;

SystemAudioTap::~SystemAudioTap() {
    stop();
}

void SystemAudioTap::start(const QString& path) {
    m_capture = AudioCapture::create(AudioCapture::Device::SystemOutput);
    AudioCapture::DeviceInfo device;
    try {
        device = m_capture->probe();
    } catch (const AudioCapture::Error& e) {
        stop();
        throw captureFailed(e.code());
    }
    if (!device.present) {
        stop();
        throw RecorderError(tx("找不到电脑的扬声器", "No audio output device found"));
    }
    if (device.channels <= 0 || device.rate <= 0) {
        stop();
        throw RecorderError(
            tx("读不到电脑声音的格式", "Couldn't read the system audio format"));
    }
    try {
        std::lock_guard lock(m_lock);
        m_file.open(path, tapChannels, device.rate);
    } catch (const UserError&) {
        stop();
        throw;
    }
    try {
        // The capture is owned here and stopped before this object goes, so the callback may
        // hold a plain pointer.
        m_capture->start(
            tapChannels, device.rate,
            [this](const float* samples, std::size_t frames) { captured(samples, frames); });
    } catch (const AudioCapture::Error& e) {
        stop();
        throw captureFailed(e.code());
    }
}

void SystemAudioTap::stop() {
    if (m_capture) {
        m_capture->stop();
        m_capture.reset();
    }
    std::lock_guard lock(m_lock);
    m_file.close();
}

void SystemAudioTap::captured(const float* samples, std::size_t frames) {
    std::lock_guard lock(m_lock);
    if (!m_file.isOpen())
        return;
    m_file.write(samples, frames);
    m_level.store(Level::of(samples, frames, tapChannels), std::memory_order_relaxed);
}
