#include "audio/Recorder.h"

#include "audio/Level.h"
#include "audio/Mixer.h"
#include "audio/SystemAudioTap.h"
#include "common/Clock.h"
#include "common/Error.h"
#include "common/Text.h"
#include "platform/AudioCapture.h"
#include "platform/Paths.h"

#include <QDir>
#include <QFile>
#include <QUuid>
#include <sys/stat.h>

namespace {
// A system track quieter than this peak counts as not heard.
constexpr float heardThreshold = 0.0005f;
} // namespace

Recorder::Recorder()
    : m_folder(Paths::tempDir() + QStringLiteral("/tavelko-") +
               QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()),
      m_startedAt(Clock::shared().now()) {
    // Created private from the start: the capture files are the user's conversation.
    ::mkdir(QFile::encodeName(m_folder).constData(), 0700);
}

Recorder::~Recorder() {
    stopCapture();
}

void Recorder::start(bool includeSystemAudio) {
    auto capture = AudioCapture::create(AudioCapture::Device::Microphone);
    AudioCapture::DeviceInfo device;
    try {
        device = capture->probe();
    } catch (const AudioCapture::Error& e) {
        throw UserError(e.text());
    }
    if (!device.present || device.monitor || device.channels <= 0 || device.rate <= 0)
        throw RecorderError(tx("找不到麦克风", "No microphone found"));
    m_capture = std::move(capture);
    m_micChannels = device.channels;

    {
        std::lock_guard lock(m_micLock);
        m_micFile.open(m_folder + QStringLiteral("/mic.caf"), device.channels, device.rate);
    }
    try {
        // The capture is owned here and stopped before this object goes, so the callback may
        // hold a plain pointer.
        m_capture->start(
            device.channels, device.rate,
            [this](const float* samples, std::size_t frames) { captured(samples, frames); });
    } catch (const AudioCapture::Error& e) {
        throw UserError(e.text());
    }

    if (!includeSystemAudio) return;
    auto tap = std::make_unique<SystemAudioTap>();
    try {
        tap->start(m_folder + QStringLiteral("/system.caf"));
        m_tap = std::move(tap);
    } catch (const std::exception& e) {
        m_systemError = errorText(e);
    }
}

void Recorder::captured(const float* samples, std::size_t frames) {
    std::lock_guard lock(m_micLock);
    m_micFile.write(samples, frames);
    m_micLevel.store(Level::of(samples, frames, m_micChannels), std::memory_order_relaxed);
}

bool Recorder::stopCapture() {
    if (m_capture) {
        m_capture->stop();
        m_capture.reset();
    }
    {
        std::lock_guard lock(m_micLock);
        m_micFile.close();
    }
    const bool hadTap = m_tap != nullptr;
    if (m_tap) {
        m_tap->stop();
        m_tap.reset();
    }
    return hadTap;
}

Recorder::Result Recorder::finish() {
    const bool hadTap = stopCapture();
    Result result;
    result.url = m_folder + QStringLiteral("/recording.m4a");
    QStringList inputs{m_folder + QStringLiteral("/mic.caf")};
    if (hadTap) inputs.append(m_folder + QStringLiteral("/system.caf"));
    const Mixer::Result mixed = Mixer::mix(inputs, result.url, hadTap);
    result.seconds = mixed.seconds;
    result.stereo = mixed.stereo;
    result.systemHeard = hadTap && mixed.peaks.size() >= 2 && mixed.peaks[1] > heardThreshold;
    return result;
}

void Recorder::cleanup() {
    QDir(m_folder).removeRecursively();
}

void Recorder::discard() {
    stopCapture();
    cleanup();
}
