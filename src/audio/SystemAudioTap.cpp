/*
 * Starts the computer-sound track and reports which sound it holds. start() probes the output
 * device, then records all sound into "system.caf", or for a target with an app also that app's
 * sound into "app.caf", with an AppSoundWatch fed along the way. level(), mode() and finalMode()
 * draw on that watch and on m_started.
 */
#include "audio/SystemAudioTap.h"

#include "common/Error.h"
#include "common/Text.h"

namespace {
constexpr int tapChannels = 2;

RecorderError captureFailed(int code) {
    const QString s = QString::number(code);
    return RecorderError(
        tx(QStringLiteral("没能开始录电脑声音（") + s + QStringLiteral("）"),
           QStringLiteral("Couldn't capture system audio (") + s + QStringLiteral(")")));
}
} // namespace

void SystemAudioTap::start(const QString& folder, const CaptureTarget& target, StreamFeed* feed) {
    try {
        m_track.setTarget(target);
        const AudioCapture::DeviceInfo device = m_track.probe();
        if (!device.present)
            throw RecorderError(tx("找不到电脑的扬声器", "No audio output device found"));
        if (device.channels <= 0 || device.rate <= 0)
            throw RecorderError(
                tx("读不到电脑声音的格式", "Couldn't read the system audio format"));
        const QString path = folder + QStringLiteral("/system.caf");
        if (target.app) {
            m_watch = std::make_unique<AppSoundWatch>(device.rate);
            // The callback keeps this raw pointer, so m_watch must stay alive for as long as the
            // track may call it.
            AppSoundWatch* watch = m_watch.get();
            m_track.start(path, tapChannels, device.rate, nullptr,
                          folder + QStringLiteral("/app.caf"), feed,
                          [watch](float all, float app, bool matched, std::size_t frames) {
                              watch->feed(all, app, matched, frames);
                          });
        } else {
            m_track.start(path, tapChannels, device.rate, feed);
        }
        // Set last, after m_watch: mode() answers None until then and does not touch the watch
        // before it is in place.
        m_started = true;
    } catch (const AudioCapture::Error& e) {
        m_track.stop();
        throw captureFailed(e.code());
    } catch (...) {
        // Also reached by the device and format errors thrown above; the track is stopped before
        // the error goes on to the caller.
        m_track.stop();
        throw;
    }
}

float SystemAudioTap::level() const {
    // After a fallback the recording keeps all sound, so the level of the whole track applies.
    if (mode() == ComputerMode::App) return m_track.appLevel();
    return m_track.level();
}

ComputerMode SystemAudioTap::mode() const {
    if (!m_started.load()) return ComputerMode::None;
    if (!m_watch) return ComputerMode::All;
    return m_watch->fellBack() ? ComputerMode::Fallback : ComputerMode::App;
}

ComputerMode SystemAudioTap::finalMode() const {
    const ComputerMode now = mode();
    // An app that never matched may not have made the watch fall back yet. At the end that still
    // counts as Fallback, since none of the app's own sound was found.
    if (now == ComputerMode::App && !m_watch->everMatched()) return ComputerMode::Fallback;
    return now;
}
