#include "audio/Recorder.h"

#include "audio/Mixer.h"
#include "common/Clock.h"
#include "common/Error.h"
#include "common/Text.h"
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
    // A failing sound server shows its own description (AudioCapture::Error is a UserError).
    const AudioCapture::DeviceInfo device = m_mic.probe();
    if (!device.present || device.monitor || device.channels <= 0 || device.rate <= 0)
        throw RecorderError(tx("找不到麦克风", "No microphone found"));
    m_mic.start(m_folder + QStringLiteral("/mic.caf"), device.channels, device.rate);

    if (!includeSystemAudio) return;
    try {
        m_tap.start(m_folder + QStringLiteral("/system.caf"));
        m_hasTap = true;
    } catch (const std::exception& e) {
        m_systemError = errorText(e);
    }
}

std::optional<float> Recorder::systemLevel() const {
    if (!m_hasTap.load()) return std::nullopt;
    return m_tap.level();
}

bool Recorder::stopCapture() {
    m_mic.stop();
    const bool hadTap = m_hasTap.exchange(false);
    m_tap.stop();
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
