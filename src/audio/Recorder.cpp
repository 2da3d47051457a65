#include "audio/Recorder.h"

#include "audio/MixStep.h"
#include "audio/Mixer.h"
#include "common/Clock.h"
#include "common/Error.h"
#include "common/Text.h"
#include "platform/Paths.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QUuid>
#include <algorithm>
#include <cstdio>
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

void Recorder::start(const CaptureTarget& computer) {
    {
        std::lock_guard lock(m_startLock);
        if (m_discarded) return;
        m_starting = true;
    }
    // A discard() that came while this ran takes effect now, whatever the outcome.
    auto discardIfAsked = qScopeGuard([this] {
        std::unique_lock lock(m_startLock);
        m_starting = false;
        if (!m_discarded) return;
        lock.unlock();
        discardNow();
    });
    std::lock_guard lifecycle(m_lifecycle);
    // A failing sound server shows its own description (AudioCapture::Error is a UserError).
    const AudioCapture::DeviceInfo device = m_mic.probe();
    if (!device.present || device.monitor || device.channels <= 0 || device.rate <= 0)
        throw RecorderError(tx("找不到麦克风", "No microphone found"));
    // Both tracks start at one moment, so that what the microphone and the computer heard at
    // one time sits at one place in each, however long each capture takes to begin.
    const AudioCapture::Clock::time_point origin = AudioCapture::Clock::now();
    m_mic.setOrigin(origin);
    m_tap.setOrigin(origin);
    m_mic.start(m_folder + QStringLiteral("/mic.caf"), device.channels, device.rate, &m_micFeed);

    if (computer.kind == CaptureTarget::Kind::Computer) {
        try {
            m_tap.start(m_folder, computer, &m_systemFeed);
            m_hasTap = true;
        } catch (const std::exception& e) {
            m_systemError = errorText(e);
        }
    }
    // The microphone's first frames wait in its feed meanwhile. Without a stream the recording
    // goes on just the same; only its end takes longer.
    std::vector<StreamFeed*> feeds{&m_micFeed};
    if (m_hasTap) feeds.push_back(&m_systemFeed);
    try {
        m_stream = std::make_unique<StreamingMix>(partialPath(), std::move(feeds), m_hasTap.load());
        m_streaming = true;
    } catch (const std::exception&) {
        QFile::remove(partialPath());
    }
}

ComputerMode Recorder::computerMode() const {
    return m_hasTap.load() ? m_tap.mode() : ComputerMode::None;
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
    for (const CaptureFile* f : {&m_mic.file(), &m_tap.track().file(), &m_tap.track().appFile()}) {
        const CaptureFile& file = *f;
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
    const bool tap = m_hasTap.load();
    // The streaming mix beside the capture files takes its share of the disk too.
    return m_mic.bytesPerSecond() + (tap ? m_tap.track().bytesPerSecond() : 0) +
           (m_streaming.load() ? MixStep::bitRate(tap) / 8 : 0);
}

std::optional<std::int64_t> Recorder::freeBytes() const {
    return freeBytesIn(m_folder);
}

std::int64_t Recorder::expectedBytesPerSecond(const CaptureTarget& computer) {
    const int tracks = 1 + (computer.kind == CaptureTarget::Kind::Computer ? 1 : 0) +
                       (computer.app.has_value() ? 1 : 0);
    return std::int64_t(sizeof(float)) * 2 * 48000 * tracks +
           MixStep::bitRate(computer.kind == CaptureTarget::Kind::Computer) / 8;
}

std::optional<std::int64_t> Recorder::freeBytesIn(const QString& folder) {
    struct statvfs fs {};
    if (::statvfs(QFile::encodeName(folder).constData(), &fs) != 0) return std::nullopt;
    return std::int64_t(fs.f_bavail) * std::int64_t(fs.f_frsize);
}

void Recorder::halt() {
    std::lock_guard lifecycle(m_lifecycle);
    m_mic.halt();
    m_tap.halt();
}

bool Recorder::writeHeld() {
    std::lock_guard lifecycle(m_lifecycle);
    const bool mic = m_mic.writeHeld();
    return m_tap.writeHeld() && mic;
}

Recorder::Result Recorder::finish() {
    std::lock_guard lifecycle(m_lifecycle);
    const ComputerMode mode = m_hasTap.load() ? m_tap.finalMode() : ComputerMode::None;
    const bool hadTap = stopCapture();
    const bool appOnly = mode == ComputerMode::App;
    Result result;
    result.url = m_folder + QStringLiteral("/recording.m4a");
    result.mode = mode;
    // The stream was fed the app's own sound in the meeting-app mode: after a fallback the
    // recording keeps all of it, which only the files have.
    if (mode == ComputerMode::Fallback && m_stream) {
        m_stream.reset();
        QFile::remove(partialPath());
    }
    std::optional<Mixer::Result> streamed;
    if (m_stream) {
        std::vector<std::int64_t> inFile{m_mic.framesInFile()};
        if (hadTap) inFile.push_back(appOnly ? m_tap.appFramesInFile() : m_tap.framesInFile());
        streamed = m_stream->finish(inFile);
        m_stream.reset();
        // rename() replaces a result left by an earlier attempt in one step.
        if (streamed && ::rename(QFile::encodeName(partialPath()).constData(),
                                 QFile::encodeName(result.url).constData()) != 0)
            streamed.reset();
        if (!streamed) QFile::remove(partialPath());
    }
    QStringList inputs{m_folder + QStringLiteral("/mic.caf")};
    if (hadTap)
        inputs.append(m_folder +
                      (appOnly ? QStringLiteral("/app.caf") : QStringLiteral("/system.caf")));
    const Mixer::Result mixed = streamed ? *streamed : Mixer::mix(inputs, result.url, hadTap);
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
    {
        std::lock_guard lock(m_startLock);
        m_discarded = true;
        // The start, on its thread, discards when it returns; this thread does not wait.
        if (m_starting) return;
    }
    discardNow();
}

void Recorder::discardNow() {
    std::lock_guard lifecycle(m_lifecycle);
    stopCapture(false);
    m_stream.reset();
    cleanup();
}

QString Recorder::partialPath() const {
    return m_folder + QStringLiteral("/recording.partial.m4a");
}
