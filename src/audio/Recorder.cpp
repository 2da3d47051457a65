#include "audio/Recorder.h"

#include "audio/Mixer.h"
#include "common/Clock.h"
#include "common/Error.h"
#include "common/Text.h"
#include "platform/Paths.h"

#include <QDir>
#include <QFile>
#include <QUuid>
#include <algorithm>
#include <sys/stat.h>
#include <sys/statvfs.h>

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

bool Recorder::stopCapture(bool keep) {
    m_mic.stop(keep);
    const bool hadTap = m_hasTap.exchange(false);
    m_tap.stop(keep);
    return hadTap;
}

Recorder::Disk Recorder::disk() const {
    Disk disk;
    for (const CaptureTrack* track : {&m_mic, &m_tap.track()}) {
        const CaptureFile& file = track->file();
        if (file.rate() <= 0) continue;
        const double rate = file.rate();
        disk.writtenSeconds = std::max(disk.writtenSeconds, double(file.framesWritten()) / rate);
        const double held = double(file.framesHeld()) / rate;
        disk.heldSeconds = std::max(disk.heldSeconds, held);
        disk.lostSeconds = std::max(disk.lostSeconds, double(file.framesLost()) / rate);
        if (held > 0 && !disk.error) disk.error = file.writeError();
    }
    return disk;
}

std::int64_t Recorder::bytesPerSecond() const {
    return m_mic.bytesPerSecond() + (m_hasTap.load() ? m_tap.track().bytesPerSecond() : 0);
}

std::optional<std::int64_t> Recorder::freeBytes() const {
    struct statvfs fs {};
    if (::statvfs(QFile::encodeName(m_folder).constData(), &fs) != 0) return std::nullopt;
    return std::int64_t(fs.f_bavail) * std::int64_t(fs.f_frsize);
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
    result.lostSeconds = disk().lostSeconds;
    return result;
}

void Recorder::cleanup() {
    QDir(m_folder).removeRecursively();
}

void Recorder::discard() {
    stopCapture(false);
    cleanup();
}
